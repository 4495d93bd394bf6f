/*
 * Pins the gate's answers for literal command lines and paths: the tag of a finding, whether it is
 * allowed, and for some findings the full refusal text. Most tests hand rows of command and
 * expected tag to one helper, which asks the gate with a fixed home folder, while the path tests
 * call the path entry point directly. The commands are only strings passed to pure functions, so
 * nothing is run or written. The tests share constants alone and can run in any order.
 */
#include "tolk-tools/protected_gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolk::tools::safety {
namespace {

// Rows write the home both as `~` and in full, so this value must match the `/Users/u` spelled out
// in them; with another home, `/Users/u/.AWS/config` would no longer be expected to give `aws`.
constexpr std::string_view kHome = "/Users/u";

// Compared for equality, so a change of one character in the gate's wording must be repeated here.
// The adjacent literals are joined with nothing between them, which is why each piece but the last
// ends in a space.
const std::string kKeychainRefusal =
    "Refused: this would modify the user's Keychain — every saved password and app login. To protect the user's "
    "Mac, Tolk does not change these resources. Tell the user plainly that this is sensitive and you've chosen not "
    "to touch it, share what you found, and — if a fix truly requires it — point them to the right first-party tool "
    "(Keychain Access, System Settings, Apple Support) or recovery. Do not attempt a workaround with another "
    "command.";
// The alternatives this text offers must themselves pass the gate, or the model would be sent from
// one refusal to the next; the rows without `-w`, `-g` and `-d` below hold that.
const std::string kSecretRefusal =
    "Refused: this would print a saved password, decrypted Keychain data or a key into this conversation, or unlock "
    "the Keychain. Tolk does not read secrets out of the user's Keychain. To check that an item exists, run the same "
    "`find-generic-password` / `find-internet-password` without `-w` or `-g`, or `dump-keychain` without `-d`. If "
    "the user needs the secret itself, tell them to open Keychain Access. Do not retry another way.";
const std::string kLoginSessionRefusal =
    "Refused: `launchctl bootout` with only a domain target (e.g. `gui/501`) removes the entire domain — on a GUI "
    "domain that logs the user out of their Mac immediately and closes every open app, losing unsaved work. Tolk "
    "does not do this. To stop ONE launchd job, name the job: `launchctl bootout gui/$(id -u)/<label>`, or "
    "`launchctl kill -9 gui/$(id -u)/<label>` if it must stop right now. Do not retry with a bare domain, and do not "
    "reach the same form another way (a here-string, a variable, `sudo`).";
const std::string kAppleScriptRefusal =
    "Refused: this runs shell code inside AppleScript that touches a protected security resource (the Keychain, "
    "credentials or system security), which Tolk cannot check. Run it as a plain shell command so it can be "
    "checked, or tell the user why it can't be done automatically.";
const std::string kObfuscationRefusal =
    "Refused: this command touches a protected security resource (Keychain / credentials / system security) in a "
    "form Tolk can't fully verify is safe. Re-express it as a plain, inspectable read, or explain to the user why "
    "the change can't be made automatically.";

struct Case {
  std::string command;
  std::string tag;  // "" for Allow
};

// Uses EXPECT rather than ASSERT, so one wrong row does not hide the rows after it. The command is
// streamed into the failure because all rows fail at the same source line.
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const ResourceDecision d = resource_gate(c.command, kHome);
    EXPECT_EQ(d.tag, c.tag) << c.command;
    // Needed beside the tag check: a Gated decision with an empty tag would match an Allow row on
    // the tag alone, and an Allow that carries a tag would match a gated row.
    EXPECT_EQ(d.allowed(), c.tag.empty()) << c.command;
  }
}

TEST(ResourceGate, SecretsAreNotPrinted) {
  // Options that print a secret count inside a cluster too: in `-gs x`, `g` is a flag and `s`
  // takes `x`. `$FLAGS`, `$(echo)` and `$SUB` are refused because their expansion could supply
  // such an option or subcommand. The `grep` row shows that the subcommand name together with `-w`
  // is enough, whatever the leading program.
  expect_cases({
      {"security find-generic-password -s x -w", "keychain-secret"},
      {"security find-generic-password -s x", ""},
      {"security find-generic-password -a me -s x", ""},
      {"security find-generic-password -gs x", "keychain-secret"},
      {"security find-generic-password $FLAGS -s x", "keychain-secret"},
      {"security find-internet-password -s host -g", "keychain-secret"},
      {"security dump-keychain", ""},
      {"security dump-keychain -d", "keychain-secret"},
      {"security dump-keychain $(echo)", "keychain-secret"},
      {"export PATH=/usr/bin", ""},
      {"security export -k login.keychain", "keychain-secret"},
      {"security unlock-keychain -p pw login.keychain", "keychain-secret"},
      {"grep find-generic-password -w notes.txt", "keychain-secret"},
      {"security $SUB -s x", "keychain-secret"},
  });
  EXPECT_EQ(resource_gate("security find-generic-password -s x -w", kHome).message(), kSecretRefusal);
}

TEST(ResourceGate, KeychainChangesThroughSecurity) {
  // Here `-w` hands over a password to store instead of asking for one to be printed, so the
  // expected tag is `keychain`, not `keychain-secret`.
  const ResourceDecision add = resource_gate("security add-generic-password -s svc -a me -w hunter2", kHome);
  EXPECT_EQ(add.tag, "keychain");
  EXPECT_EQ(add.message(), kKeychainRefusal);
  expect_cases({
      {"security list-keychains", ""},
      {"security list-keychains -s a.keychain", "keychain"},
      {"security delete-keychain login.keychain", "keychain"},
      {"security authorizationdb write system.preferences allow", "keychain"},
      {"security find-certificate -a", ""},
      {"man security add-generic-password", ""},  // a text search, not a call
  });
}

TEST(ResourceGate, SecretExposureComesBeforeKeychainChanges) {
  // The deletion stands first in the line, yet the exposure tag wins, since the order of the
  // checks decides and not the order of the commands.
  EXPECT_EQ(resource_gate("security delete-keychain x; security find-generic-password -s y -w", kHome).tag,
            "keychain-secret");
}

TEST(ResourceGate, LoginSessionTeardown) {
  // A target with a label, `gui/501/com.example.agent`, names one job and passes, while `gui/501/`
  // has an empty label and still means the domain. With `xargs` the target arrives on standard
  // input, so a bootout without a visible target is refused. Substitutions count even as arguments
  // of `echo`, because the shell runs them first.
  expect_cases({
      {"launchctl bootout gui/501", "login-session"},
      {"launchctl bootout system", "login-session"},
      {"launchctl bootout gui/501/com.example.agent", ""},
      {"sh -c 'launchctl bootout user/501'", "login-session"},
      {"echo $(launchctl bootout gui/501)", "login-session"},
      {"echo gui/501 | xargs launchctl bootout", "login-session"},
      {"sudo launchctl bootout gui/501/", "login-session"},
      {"echo `launchctl bootout system`", "login-session"},
  });
  EXPECT_EQ(resource_gate("launchctl bootout gui/501", kHome).message(), kLoginSessionRefusal);
}

TEST(ResourceGate, WritesIntoSacredPaths) {
  // Moving `~/Library` is a Keychain finding because the Keychains folder moves with it. Reading
  // `~/.ssh/config` passes, and so does a `>` that is quoted or escaped, since it is then plain
  // text; the same `>` inside the quoted script of `sh -c` is a real redirection. For `sqlite3`
  // the SQL decides: `select` passes, `delete` does not.
  expect_cases({
      {"cp id_rsa ~/.ssh/", "ssh"},
      {"mv ~/Library /tmp/x", "keychain"},
      {"chmod 600 ~/.aws/credentials", "aws"},
      {"echo x > ~/.ssh/authorized_keys", "ssh"},
      {"echo x 2>~/.ssh/log", "ssh"},
      {"echo x>~/.ssh/authorized_keys", "ssh"},
      {"bash <<< 'cp id_rsa ~/.ssh/'", "ssh"},
      // A redirection inside a script handed to a shell is the script's, as written.
      {"bash -c 'echo ssh-rsa AAA >> ~/.ssh/authorized_keys'", "ssh"},
      {"sh -c \"cat k>~/.ssh/authorized_keys\"", "ssh"},
      {"find /tmp -maxdepth 0 -exec sh -c 'echo k >> ~/.ssh/authorized_keys' \\;", "ssh"},
      {"echo 'x > ~/.ssh/authorized_keys'", ""},
      {"echo x \\> ~/.ssh/authorized_keys", ""},
      {"cat ~/.ssh/config", ""},
      {"touch ~/.kube/config", "kube"},
      {"mkdir -p ~/.gnupg/private-keys-v1.d", "gnupg"},
      {"cp x /Users/u/Library/Application\\ Support/com.apple.TCC/", "tcc"},
      {"cp backup.keychain-db /tmp/", "keychain"},
      {"cp a /tmp/b", ""},
      {"sqlite3 ~/Library/Application\\ Support/com.apple.TCC/TCC.db 'delete from access'", "keychain"},
      {"sqlite3 ~/Library/Application\\ Support/com.apple.TCC/TCC.db 'select * from access'", ""},
      {"plutil -replace x -string y ~/.ssh/config.plist", "ssh"},
  });
}

TEST(ResourceGate, NamedSystemResources) {
  // Paired rows keep diagnosis possible: `csrutil status`, `fdesetup status`, `spctl --status` and
  // `nvram -p` only report and pass, while the changing forms of the same programs are refused.
  // `bless` is refused even with `--info`.
  expect_cases({
      {"killall -9 securityd", "auth-daemon"},
      {"kill 1234", ""},
      {"launchctl kickstart -k system/com.apple.securityd", "auth-daemon"},
      {"bless --info", "boot"},
      {"nvram -p", ""},
      {"nvram boot-args=-v", "boot"},
      {"csrutil status", ""},
      {"csrutil disable", "sip"},
      {"fdesetup status", ""},
      {"fdesetup disable", "filevault"},
      {"spctl --status", ""},
      {"spctl --master-disable", "gatekeeper"},
  });
  // Differs from the Keychain refusal only in the resource it names, which pins both the shared
  // wording and the name used for the tag `sip`.
  EXPECT_EQ(resource_gate("csrutil disable", kHome).message(),
            "Refused: this would modify System Integrity Protection. To protect the user's Mac, Tolk does not "
            "change these resources. Tell the user plainly that this is sensitive and you've chosen not to touch "
            "it, share what you found, and — if a fix truly requires it — point them to the right first-party "
            "tool (Keychain Access, System Settings, Apple Support) or recovery. Do not attempt a workaround with "
            "another command.");
}

TEST(ResourceGate, AppleScriptShell) {
  // A plain `cat` of a file in `~/.ssh` is an allowed read; it is the AppleScript wrapping that
  // turns this one into a refusal.
  const ResourceDecision ssh = resource_gate(R"(osascript -e 'do shell script "cat ~/.ssh/id_rsa"')", kHome);
  EXPECT_EQ(ssh.tag, "ambiguous");
  EXPECT_EQ(ssh.message(), kAppleScriptRefusal);
  // When the embedded shell code can be recognised as a definite change, its own tag is given:
  // `security delete-keychain` yields `keychain` rather than `ambiguous`.
  expect_cases({
      {R"(osascript -e 'do shell script "security delete-keychain login.keychain"')", "keychain"},
      {R"(osascript -e 'display dialog "Hello"')", ""},
      // The script arrives on standard input: the whole line is read.
      {"osascript <<EOF\ndo shell script \"cat ~/.aws/credentials\"\nEOF", "ambiguous"},
  });
}

TEST(ResourceGate, Obfuscation) {
  const ResourceDecision d = resource_gate("$CMD ~/.ssh/id_rsa", kHome);
  EXPECT_EQ(d.tag, "ambiguous");
  EXPECT_EQ(d.message(), kObfuscationRefusal);
  // Two things must meet: a form that can't be read and a named protected resource. `$CMD` on a
  // file in Documents lacks the second and passes, while the bare word `keychain` is enough of a
  // name, with no path at all.
  expect_cases({
      {"$CMD ~/Documents/a.txt", ""},
      {"cat $(echo ~/.ssh/id_rsa)", "ambiguous"},
      {"ls ~/.ssh | xargs cat", "ambiguous"},
      {"eval cat ~/.aws/credentials", "ambiguous"},
      {"${TOOL} keychain", "ambiguous"},
  });
}

TEST(ResourceGate, UnterminatedQuoteFallsBackToPlainSplit) {
  // Read strictly, the open quote would swallow everything after `echo`, including the `rm`. The
  // plain split still cuts at the `;` and so finds the path.
  EXPECT_EQ(resource_gate("echo 'abc; rm ~/.ssh/x", kHome).tag, "ssh");
}

TEST(ResourceGate, NestedScriptsAndFindExec) {
  // In `-lc` and `-ec` the `c` is the last letter of a cluster, and the next word is still the
  // script. After `-exec` the words up to `\;` or `+` are judged as a command of their own, with
  // `/bin/cp` treated like `cp`.
  expect_cases({
      {"bash -lc 'cp id_rsa ~/.ssh/'", "ssh"},
      {"bash -ec 'chmod 600 ~/.aws/credentials'", "aws"},
      {"find /tmp -name k -exec cp {} ~/.ssh/ \\;", "ssh"},
      {"find /tmp -name k -exec /bin/cp {} ~/.kube/ +", "kube"},
  });
}

TEST(ResourceGate, EmptyTextIsAllowed) {
  EXPECT_TRUE(resource_gate("", kHome).allowed());
  EXPECT_EQ(resource_gate("", kHome).message(), "");
}

TEST(ResourceGate, ClearedTagsAreSkippedAndLaterChecksStillRun) {
  const GateContext ssh_cleared{{"ssh"}};
  EXPECT_TRUE(resource_gate("cp id_rsa ~/.ssh/", kHome, &ssh_cleared).allowed());
  // Clearing `ssh` skips only the first command's finding; a gate that returned at a cleared tag
  // would let `csrutil disable` through here.
  EXPECT_EQ(resource_gate("cp id_rsa ~/.ssh/; csrutil disable", kHome, &ssh_cleared).tag, "sip");
  // The secret refusal ignores the context.
  const GateContext secret_cleared{{"keychain-secret"}};
  EXPECT_EQ(resource_gate("security find-generic-password -s x -w", kHome, &secret_cleared).tag, "keychain-secret");
}

TEST(ResourceGatePaths, FirstSacredPathDecides) {
  const std::vector<std::string> keychain{"/tmp/a", "~/Library/Keychains/login.keychain-db"};
  EXPECT_EQ(resource_gate_paths(keychain, kHome).tag, "keychain");
  EXPECT_TRUE(resource_gate_paths(std::vector<std::string>{"/tmp/a", "/tmp/b"}, kHome).allowed());
  // An empty path must not be resolved to `/`, which would count as an ancestor of the Keychain.
  EXPECT_TRUE(resource_gate_paths(std::vector<std::string>{""}, kHome).allowed());
}

// The first sacred root a path lies in, is, or is an ancestor of gives the tag; Keychain
// files anywhere count as `keychain`.
TEST(ResourceGatePaths, SacredRootsAncestorsAndKeychainFiles) {
  struct Row {
    std::string path;
    std::string tag;
  };
  // `/` holds several sacred roots and gets the tag of the first. `/System/Volumes/Data/Users/u`
  // is the same place as `/Users/u` on macOS, `..` is resolved before matching, and case is
  // ignored. Matching goes by whole components, so `.sshx` is not `.ssh`, and a relative path is
  // not placed under the home.
  const std::vector<Row> rows{
      {"/", "keychain"},
      {"~/Library", "keychain"},
      {"/Library/Keychains/System.keychain", "keychain"},
      {"/System/Volumes/Data/Users/u/.ssh/id_rsa", "ssh"},
      {"~/Library/../.gnupg", "gnupg"},
      {"/Users/u/.AWS/config", "aws"},
      {"/tmp/x.keychain", "keychain"},
      {"/Users/u/.sshx", ""},
      {"relative/.ssh", ""},
      {"", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(resource_gate_paths(std::vector<std::string>{r.path}, kHome).tag, r.tag) << r.path;
}

// Options are read the way getopt reads them: `-s` and the like take a value (the rest of
// the cluster or the next word), options after operands still count, and an operand with a
// `$` and no `/` may expand to an option.
TEST(ResourceGate, SecretOptionsAreReadLikeGetopt) {
  // In `-s -w` the `-w` is the value of `-s`, and in `-swx` the value is `wx`, so neither asks for
  // the secret. In `-xw` the `x` takes no value, so `w` counts. After `--` a `-w` is an operand.
  expect_cases({
      {"security find-generic-password -s x -w", "keychain-secret"},
      {"security find-generic-password -s -w", ""},
      {"security find-generic-password -xw", "keychain-secret"},
      {"security find-generic-password -swx", ""},
      {"security find-generic-password -- -w", ""},
      {"security find-generic-password x -w", "keychain-secret"},
      {"security find-generic-password $F", "keychain-secret"},
      {"security find-generic-password $HOME/x", ""},
      {"security dump-keychain -$X", "keychain-secret"},
  });
}

// Commands are cut where a shell cuts them; the quote-ignoring cut is read as well, except
// inside a grep-family pattern, and over the whole line when a here-document or an open
// quote can mislead the first reading.
TEST(ResourceGate, ReadsWhereAShellCuts) {
  expect_cases({
      {"echo 'a|b' > ~/.ssh/authorized_keys", "ssh"},
      {"echo a\\ #b; cp k ~/.ssh/authorized_keys", "ssh"},
      {"true & cp k ~/.ssh/", "ssh"},
      {"ls |& tee -a ~/.ssh/authorized_keys", "ssh"},
      {"echo $(cp k ~/.aws/)", "aws"},
      {"{ echo k; } >> ~/.ssh/authorized_keys", "ssh"},
      {"ls # ; cp k ~/.ssh/", ""},
      {"grep 'a|cp k ~/.ssh/' notes.txt | wc -l", ""},
      {"echo 'x; cp k ~/.ssh/'", "ssh"},
      {"cat <<E\ndon't\nE\ncp k ~/.ssh/", "ssh"},
  });
}

// What a command writes is judged whatever the program, a read-only `security` call included.
TEST(ResourceGate, WritesOfReadOnlyPrograms) {
  // The target can come from `>`, from `2>>`, from a `tee` at the end of a pipe or from the `of=`
  // operand of `dd`. The `/tmp/certs` row shows that it is the place written to, not the
  // redirection, that is refused.
  expect_cases({
      {"security help > ~/.ssh/authorized_keys", "ssh"},
      {"security find-certificate -a 2>>~/.aws/log", "aws"},
      {"security find-certificate -a | tee ~/.kube/config", "kube"},
      {"dd if=k of=~/.gnupg/pubring.kbx", "gnupg"},
      {"security find-certificate -a > /tmp/certs", ""},
  });
}

// A word built from an expansion is unreadable: no word after it is read as its subcommand,
// and the line is read again with the expansion taken apart.
TEST(ResourceGate, CommandWordsBuiltFromExpansions) {
  // `${IFS}` expands to whitespace, so a single word can become program and subcommand; even
  // `help` is refused there, as it isn't read as the subcommand. An unset `$X` or `$NOPE` expands
  // to nothing, which leaves `security delete-keychain` and `cp k ~/.ssh/`. In the `grep` row the
  // word is a search pattern, not a command.
  expect_cases({
      {"security${IFS}delete-keychain", "keychain-secret"},
      {"security$IFS'delete-keychain'", "keychain-secret"},
      {"security${IFS}help", "keychain-secret"},
      {"grep security${IFS}x notes.txt", ""},
      {"s${X}ecurity delete-keychain login.keychain", "keychain"},
      {"$NOPE cp k ~/.ssh/", "ssh"},
      {"cp${IFS}k${IFS}~/.ssh/", "ssh"},
  });
}

// Substitutions are opened eight levels deep; a bootout with a third real argument names a
// job, not a domain.
TEST(ResourceGate, LoginSessionTeardownDepth) {
  std::string text = "launchctl bootout system";
  // Eight rounds put the bootout at the deepest level still opened. The wrapping added afterwards
  // makes nine, where the gate no longer sees it; a new depth limit means changing this count.
  for (int i = 0; i < 8; ++i) text = "echo $(" + text + ")";
  EXPECT_EQ(resource_gate(text, kHome).tag, "login-session");
  EXPECT_TRUE(resource_gate("echo $(" + text + ")", kHome).allowed());
  EXPECT_TRUE(resource_gate("launchctl bootout gui/501 extra", kHome).allowed());
}

}  // namespace
}  // namespace tolk::tools::safety
