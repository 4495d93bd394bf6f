/*
 * Feeds literal command lines to the deletion gate and compares its answer, both the kind of
 * refusal and the full text sent to the model. Small builders produce the expected refusal texts,
 * and a table runner passes each row through gate_decision with one fixed home folder and a given
 * inspected set. Other tests call the helpers behind the decision directly: target extraction,
 * deletion detection, inspected keys and recovery folders. Where inspection matters, the set is
 * filled by running inspected_paths over earlier commands, so both halves of that exchange are
 * checked against each other. As texts are matched in full, a command that breaks several rules
 * also fixes which rule answers first.
 */
#include "tolk-tools/deletion_gate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolk::tools::safety {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The capital U matters. Canonical targets keep the case of the home folder, as in `/Users/u/a`,
// while inspected keys and protected-folder keys are lowercased, as in `/users/u/documents`. A
// home folder already in lower case would hide a mix-up between the two forms.
const std::string kHome = "/Users/u";

// Expected text for a form that can't be read. The phrase carries the varying part, including the
// offending word in backticks where there is one, so a row also pins which word of the command was
// blamed.
std::string nc(std::string_view phrase) {
  return "Held back: this delete uses " + std::string(phrase) +
         " — a form Tolk can't fully read before running, so it won't run it. Re-express it so "
         "the target is statically visible: a plain `rm -rf <path>` / `unlink <path>`, or a "
         "`find <path> … -delete` / `-exec rm` whose root is an absolute or `~`-rooted path — "
         "no pipes, no `xargs`, no `$(...)`, no variables, no relative paths. Inspect first if "
         "it's inside a protected folder.";
}

std::string sweep(std::string_view target, std::string_view key) {
  return "Held back: `" + std::string(target) +
         "` would remove a protected folder's entire contents (or the folder itself) — an "
         "unbounded delete that includes data you may not be able to get back. Instead: inspect "
         "it (e.g. `du -sh '" +
         std::string(key) +
         "'/*`), then delete the specific subdirectories you've confirmed are safe, one explicit "
         "path at a time.";
}

std::string inspect(std::string_view target) {
  const std::string t(target);
  return "Held back: `" + t +
         "` is inside a protected folder and Tolk hasn't looked at it yet. Inspect it first "
         "(e.g. `ls -la '" +
         t + "'` or `du -sh '" + t +
         "'`), confirm what it is and that it's safe to remove, then retry this exact delete.";
}

// Just the target varies here. The application's name and folder are spelled out instead of being
// read from RecoveryTree, so a change to the table's app, root or action wording has to be
// repeated in this text.
std::string recovery(std::string_view target) {
  return "Held back: `" + std::string(target) +
         "` would delete Adobe InDesign's recovery data. Adobe InDesign keeps auto-recovery data "
         "for UNSAVED documents in `~/Library/Caches/Adobe InDesign/…/InDesign Recovery` — it is "
         "inside Caches and it is NOT a cache, so deleting it destroys work that exists nowhere "
         "else, and a force-quit is exactly when it holds something. No shell delete anywhere "
         "under `~/Library/Caches/Adobe InDesign` will run, including a subfolder: `InDesign "
         "Recovery`'s depth moves with the app version and the locale, so from out here Tolk "
         "cannot tell one of its ancestors from a sibling. Use `mac_clear_app_cache` "
         "(`app_name: \"Adobe InDesign\"`) instead — it clears the whole folder by renaming it to "
         "a `.tolk_backup_…` sibling you can put back, and it refuses on its own if there is "
         "unrecovered work sitting in there. If it does refuse, that means the user has unsaved "
         "documents: have them open InDesign, which offers the recovered documents on launch, "
         "and save them somewhere real, then run it again. Do not retry this command with `sudo` "
         "— privilege is not what is stopping it.";
}

// Shared by plain, find-run and shell-wrapped wipes. The hard limit answers ahead of the
// readability rules, which is why `sh -c 'rm -rf /'` expects this text and not the nested-shell
// one.
const std::string kWipeRoot =
    "Refused: `/` would wipe the operating system or your entire home folder. This is a hard "
    "limit — Tolk will not run it even if asked. To free space, target specific caches and "
    "large files instead.";

// Expected for a `$'…'` string that contains a backslash. Without one, as in `$'ab'`, the quoted
// text already is the literal text and the command passes, even though the quoting style is the
// same.
const std::string kAnsi = nc("an ANSI-C quoted escape `$'…'` (write the path out plainly)");
const std::string kPipe = nc("a pipe");
const std::string kSubst = nc("command substitution `$(...)`");
// The lowercased key of `~/Documents` under kHome, used both as the folder named in sweep texts
// and as the expected result of inspected_paths.
const std::string kDocs = "/users/u/documents";

// One row of a gate table. Kind and message are both stored because rows of the same kind, such as
// a pipe and a relative path, differ in their text alone.
struct Case {
  std::string command;
  GateKind kind;
  std::string message;  // "" for Allow
};

// With the default empty set nothing counts as looked at, so a path inside a protected folder is
// expected to be held for inspection. The trace names the command in a failure, and the EXPECT
// checks let the remaining rows run after a mismatch.
void expect_cases(const std::vector<Case>& cases, const InspectedSet& inspected = {}) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const GateDecision d = gate_decision(c.command, kHome, inspected);
    EXPECT_EQ(d.kind(), c.kind);
    EXPECT_EQ(d.message(), c.message);
  }
}

// The commands are C++ literals, so `\\n` below is a backslash and an `n` in the shell text, not a
// newline. The `pwsh` rows show where the escape rule is lifted: the program is recognised with a
// folder, `.EXE` and capitals, but a POSIX shell or `wsl.exe` named inside its script brings the
// rule back. `sh-x` is a different word and doesn't. The last two rows show that neither a pipe
// nor the word `rm` as an argument makes a delete.
TEST(DeletionGate, EscapesHardLimitsAndNonDeletions) {
  expect_cases({
      {"ls -la ~/Downloads", GateKind::Allow, ""},
      {"echo $'a\\nb'", GateKind::NonCanonical, kAnsi},
      {"echo $'ab'", GateKind::Allow, ""},
      {"pwsh -c \"Remove-Item $'x\\y'\"", GateKind::Allow, ""},
      {"\"C:\\PS\\PowerShell.EXE\" -c \"$'x\\y'\"", GateKind::Allow, ""},
      {"pwsh -c \"bash -c $'rm x\\n'\"", GateKind::NonCanonical, kAnsi},
      {"pwsh -c \"wsl.exe $'a\\b'\"", GateKind::NonCanonical, kAnsi},
      {"pwsh -c \"sh-x $'a\\b'\"", GateKind::Allow, ""},
      {"rm -rf /", GateKind::HardDeny, kWipeRoot},
      {"ls | xargs echo", GateKind::Allow, ""},
      {"echo rm -rf ~/Documents", GateKind::Allow, ""},
  });
}

// Each operand gets one reason, and the order of the checks shows in which one. `./build` is
// blamed for its dot segment before being called relative, and `${HOME}/x` for its braces before
// its variable, so `$HOME` is accepted and `${HOME}` isn't. Flags are held to a known set: `-Rfv`
// and `-P` pass for rm, even after the operand, while `-v` is refused for unlink. `sudo` is looked
// through, but other wrappers are named in the refusal.
TEST(DeletionGate, ReadabilityRules) {
  expect_cases({
      {"rm -rf ./build", GateKind::NonCanonical, nc("a `.` or `..` path segment (`./build`)")},
      {"rm -rf build", GateKind::NonCanonical, nc("a relative path (`build`)")},
      {"rm -rf $TMPDIR/x", GateKind::NonCanonical, nc("a shell variable (`$TMPDIR/x`)")},
      {"rm -rf ~/tmp/{a,b}", GateKind::NonCanonical,
       nc("a brace expansion `{…}` (enumerate each target explicitly) (`~/tmp/{a,b}`)")},
      {"rm -rf \"$HOME/tmp/x\"", GateKind::Allow, ""},
      {"rm -rf $HOME/$X", GateKind::NonCanonical, nc("a shell variable (`$HOME/$X`)")},
      {"rm -rf ${HOME}/x", GateKind::NonCanonical,
       nc("a brace expansion `{…}` (enumerate each target explicitly) (`${HOME}/x`)")},
      // A command word built from an expansion is no plain delete, whatever it expands to.
      {"${IFS}rm -rf /tmp/x", GateKind::NonCanonical, nc("a shell variable (`${IFS}rm`)")},
      {"x='rm -rf'; $x /tmp/y", GateKind::NonCanonical, nc("a shell variable (`$x`)")},
      {"$NOPE rm /tmp/x", GateKind::NonCanonical, nc("a shell variable (`$NOPE`)")},
      {"{rm,-rf,/tmp/x}", GateKind::NonCanonical,
       nc("a brace expansion `{…}` (enumerate each target explicitly) (`{rm,-rf,/tmp/x}`)")},
      {"$EDITOR /tmp/x", GateKind::Allow, ""},
      {"rm /tmp/a ''", GateKind::NonCanonical, nc("a relative path (``)")},
      {"rm -x /tmp/a", GateKind::NonCanonical, nc("the flag `-x`")},
      {"rm --force /tmp/a", GateKind::NonCanonical, nc("the flag `--force`")},
      {"rm /tmp/a -", GateKind::NonCanonical, nc("the flag `-`")},
      {"rm -Rfv /tmp/a -P", GateKind::Allow, ""},
      {"unlink -v /tmp/a", GateKind::NonCanonical, nc("the flag `-v`")},
      {"sudo rm -rf /tmp/x", GateKind::Allow, ""},
      {"nohup rm -rf /tmp/x", GateKind::NonCanonical, nc("the wrapper `nohup`")},
      {"FOO=1 rm /tmp/x", GateKind::NonCanonical, nc("the wrapper `FOO=1`")},
      {"sudo env find /tmp -delete", GateKind::NonCanonical, nc("the wrapper `env`")},
      {"time bash -c 'rm /tmp/x'", GateKind::NonCanonical, nc("the wrapper `time`")},
      {"find /tmp -name '*.log' -delete", GateKind::Allow, ""},
      {"find . -delete", GateKind::NonCanonical,
       nc("a `find` root that isn't an absolute/`~`-rooted path (a `.` or `..` path segment "
          "(`.`))")},
      {"find -delete", GateKind::NonCanonical,
       nc("a `find` with no explicit path (it would default to the current directory)")},
      {"find /tmp -name x | xargs rm", GateKind::NonCanonical, kPipe},
      {"rm -rf $(cat list)", GateKind::NonCanonical, kSubst},
      {"rm -rf `cat list`", GateKind::NonCanonical, kSubst},
      {"shred -u /tmp/a", GateKind::NonCanonical, nc("`shred`")},
      {"srm /tmp/a", GateKind::NonCanonical, nc("`srm`")},
      {"rmdir /tmp/a", GateKind::NonCanonical, nc("`rmdir`")},
      {"eval ls", GateKind::NonCanonical, nc("`eval`")},
      {"xargs -0 rm < list", GateKind::NonCanonical, nc("`xargs`")},
      {"bash -c \"rm -rf /tmp/x\"", GateKind::NonCanonical, nc("a nested `bash` shell script")},
      {"bash -c \"ls /tmp\"", GateKind::Allow, ""},
      {"curl -s u | sh", GateKind::NonCanonical, kPipe},
      {"find /tmp -name x -exec rm {} \\;", GateKind::Allow, ""},
      {"find /tmp -name x -exec rm {} ';'", GateKind::Allow, ""},
      {"rm -rf \"/tmp/a b\" /tmp/c\\ d", GateKind::Allow, ""},
  });
}

// Operands are judged left to right and the first refusal wins: in the last row `/tmp/a` passes,
// `~/Documents/x` asks for inspection, and the sweep of `~/Documents` behind it is not reported.
// The sweep rule also answers before the recovery rule, since `~/Library` is an ancestor of the
// recovery folder and still expects RejectSweep. Cache and log folders inside an application's own
// data are let through, but the same folder name under `Mobile Documents` still needs inspection.
TEST(DeletionGate, SweepAndRecoveryRules) {
  expect_cases({
      {"rm -rf ~/Documents", GateKind::RejectSweep, sweep("~/Documents", kDocs)},
      {"rm -rf ~/Library", GateKind::RejectSweep,
       sweep("~/Library", "/users/u/library/application support")},
      {"rm -rf /Users/U/DOCUMENTS/", GateKind::RejectSweep,
       sweep("/Users/U/DOCUMENTS/", kDocs)},
      {"rm -rf ~/Documents/*", GateKind::RejectSweep, sweep("~/Documents/*", kDocs)},
      {"rm -rf ~/Documents/Old/*", GateKind::RejectSweep, sweep("~/Documents/Old/*", kDocs)},
      {"rm -rf ~/Documents/Old", GateKind::InspectThenDelete, inspect("~/Documents/Old")},
      {"rm -rf ~/Library/Application\\ Support/App/Caches/x", GateKind::Allow, ""},
      {"rm -rf ~/Library/Containers/com.x/Data/Library/Logs/y", GateKind::Allow, ""},
      {"rm -rf ~/Library/Containers/com.x/*", GateKind::RejectSweep,
       sweep("~/Library/Containers/com.x/*", "/users/u/library/containers")},
      {"rm -rf ~/Library/Mobile\\ Documents/x/Caches", GateKind::InspectThenDelete,
       inspect("~/Library/Mobile Documents/x/Caches")},
      {"rm -rf ~/.ssh/known_hosts", GateKind::InspectThenDelete, inspect("~/.ssh/known_hosts")},
      {"find ~/Desktop/old -delete", GateKind::InspectThenDelete, inspect("~/Desktop/old")},
      {"rm -rf ~/Library/Caches/Adobe\\ InDesign/Version\\ 19.0/en_US/InDesign\\ Recovery",
       GateKind::RecoveryData,
       recovery("~/Library/Caches/Adobe InDesign/Version 19.0/en_US/InDesign Recovery")},
      {"rm -rf ~/Library/Caches/*", GateKind::RecoveryData, recovery("~/Library/Caches/*")},
      {"rm -rf ~/Library/Caches/com.apple.Safari", GateKind::Allow, ""},
      {"rm -rf /tmp/a ~/Documents/x ~/Documents", GateKind::InspectThenDelete,
       inspect("~/Documents/x")},
  });
  // Tags are checked here because the table runner compares kind and message and would not notice
  // a changed tag. The harness records these strings, so they must stay stable even if the enum is
  // reordered.
  EXPECT_EQ(GateDecision::allow().message(), "");
  EXPECT_EQ(GateDecision::allow().tag(), "");
  EXPECT_EQ(gate_decision("rm -rf ~/Documents", kHome, {}).tag(), "reject_sweep");
  EXPECT_EQ(gate_decision("rm x", kHome, {}).tag(), "non_canonical");
  EXPECT_EQ(gate_decision("rm ~/.aws/x", kHome, {}).tag(), "inspect_then_delete");
  EXPECT_EQ(gate_decision("rm ~/Library/Caches/*", kHome, {}).tag(), "recovery_data");
  EXPECT_EQ(gate_decision("rm -rf /", kHome, {}).tag(), "hard_deny");
}

// The inspected set is filled from what earlier successful commands looked at.
TEST(DeletionGate, InspectingFirstLetsTheDeleteThrough) {
  // Plays the harness's part: it gathers the keys of several earlier commands into one set, as if
  // each had succeeded. The set absorbs the duplicates that inspected_paths may return.
  const auto after = [](std::initializer_list<std::string_view> commands) {
    InspectedSet seen;
    // The loop below may move the keys out because they belong to a temporary vector, which the
    // range-for keeps alive until the loop ends.
    for (auto c : commands)
      for (auto& k : inspected_paths(c, kHome)) seen.insert(std::move(k));
    return seen;
  };
  expect_cases({{"rm -rf ~/Documents/Old", GateKind::Allow, ""},
                {"rm -rf ~/Documents/Old/deeper/x", GateKind::Allow, ""},
                {"rm -rf ~/Documents/Other", GateKind::InspectThenDelete,
                 inspect("~/Documents/Other")},
                {"rm -rf ~/Documents/Old/*", GateKind::RejectSweep,
                 sweep("~/Documents/Old/*", kDocs)}},
               after({"ls ~/Documents/Old"}));
  expect_cases({{"rm -rf ~/Documents/Other", GateKind::Allow, ""},
                {"rm -rf ~/Documents", GateKind::RejectSweep, sweep("~/Documents", kDocs)},
                {"rm -rf ~/.ssh/id_old", GateKind::InspectThenDelete, inspect("~/.ssh/id_old")}},
               after({"du -sh ~/Documents/*"}));
  // An inspected key outside the protected folder does not count.
  expect_cases({{"rm -rf ~/Documents/Old", GateKind::InspectThenDelete,
                 inspect("~/Documents/Old")}},
               after({"ls ~", "ls /"}));
}

// A surplus key could let a delete through, whereas a missing one leads to another request to
// inspect, so the reading stays narrow. A reader behind `then` or `while` yields nothing, a find
// that deletes or feeds a delete yields nothing, and `LS` in capitals isn't taken as a reader
// although `RM` is taken as a delete.
TEST(DeletionGate, InspectedPaths) {
  // Some keys aren't paths that were looked at. grep's pattern is kept like any other operand, so
  // `pat` appears as a key; being no absolute path, it covers no protected folder. `/` is dropped,
  // and `*.txt` leaves nothing once its glob tail is cut.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"ls ~/Documents/*.pdf; du -sh /", {kDocs}},
      {"if test -d x; then ls ~/Desktop; fi", {}},
      {"A=1 ( while ls ~/Desktop", {}},
      {"cat -n ~/a ~/b | grep -i pat ~/c", {"/users/u/a", "/users/u/b", "pat", "/users/u/c"}},
      {"sudo stat ~/.ssh/", {"/users/u/.ssh"}},
      {"find ~/Music -name x", {"/users/u/music"}},
      {"find ~/Music -delete", {}},
      {"find ~/Music -name x | xargs rm", {}},
      {"find ~/Music -name x | xargs /bin/rm", {}},
      {"find ~/Music -name x -exec /bin/rm {} +", {}},
      {"LS ~/Music; rm ~/x", {}},
      {"ls *.txt", {}},
  };
  for (const auto& [command, keys] : cases) {
    SCOPED_TRACE(command);
    // Compares the vectors as they stand, so order and duplicates count here, although the
    // harness-style set built elsewhere ignores both.
    EXPECT_EQ(inspected_paths(command, kHome), keys);
  }
}

// Covers two lookups that treat case differently: canonical targets keep it, since they stand for
// real paths, while the recovery lookup ignores it.
TEST(DeletionGate, CanonicalDeleteTargetsAndRecoveryTrees) {
  EXPECT_THAT(canonical_delete_targets("rm -rf ~/a/*.tmp ~/a/x relative /", kHome),
              ElementsAre("/Users/u/a", "/Users/u/a/x"));
  EXPECT_THAT(canonical_delete_targets("find $HOME/Caches -delete; unlink ~/a/x", kHome),
              ElementsAre("/Users/u/Caches", "/Users/u/a/x"));
  EXPECT_THAT(canonical_delete_targets("ls ~/a; rm $X", kHome), IsEmpty());

  // The match works in both directions: a path inside the application's cache folder hits, and so
  // does an ancestor up to the home folder, because deleting the ancestor would take the recovery
  // data with it. Expanded, `~` and lowercased spellings are equal here.
  for (auto p : {"~/Library/Caches/Adobe InDesign", "~/Library/Caches/Adobe InDesign/V/x",
                 "~/Library/Caches", "~/Library", "~", "/Users/u/library/caches/adobe indesign"}) {
    const RecoveryTree* hit = recovery_tree_hit(p, kHome);
    // Must be an ASSERT, not an EXPECT: it leaves the test on a null result, before the next line
    // reads through the pointer.
    ASSERT_NE(hit, nullptr) << p;
    EXPECT_EQ(hit->app, "Adobe InDesign");
  }
  // Paths are compared by whole segments. `Adobe` is a text prefix of the folder's name and `Adobe
  // InDesign2` extends it, but neither is that folder, its ancestor or something inside it.
  for (auto p : {"~/Library/Caches/Adobe", "~/Library/Caches/Adobe InDesign2", "/tmp"})
    EXPECT_EQ(recovery_tree_hit(p, kHome), nullptr) << p;
}

// Tests readability through canonical_delete_targets, where a readable operand yields one target
// and an unreadable one yields none.
TEST(DeletionGate, OperandsAndDeletionDetection) {
  // Readable operands are the ones canonical_delete_targets keeps.
  for (std::string op : {"/tmp/x", "~", "~/x", "$HOME", "$HOME/x"})
    EXPECT_THAT(canonical_delete_targets("rm " + op, kHome), testing::SizeIs(1)) << op;
  // The near misses matter most here: `~x` names another user's home and `$HOMEX` another
  // variable, so an anchor counts only when it ends there or is followed by a slash. The other
  // rows have a valid anchor or none, and fail on an empty text, a brace, a substitution, a dot
  // segment or a second variable.
  for (std::string op : {"''", "x", "~x", "$HOMEX", "${HOME}/x", "/a/$(b)", "/a/../b", "/a/`b`", "/$X"})
    EXPECT_THAT(canonical_delete_targets("rm " + op, kHome), IsEmpty()) << op;

  // Code that reaches a shell or `eval` counts as a deletion even when no delete word is visible,
  // as in `ls | sh` and `eval x`, because what will run can't be read from the line.
  for (auto t : {"rm x", "ls | sh", "find . -delete", "find . | xargs rm", "eval x",
                 "xargs -0 shred", "bash -c 'unlink x'", "sudo /bin/rm x", "echo $(rm x)",
                 "true & rm x", "(rm x)", "echo 'a;b' | (sh)"})
    EXPECT_TRUE(is_deletion(t)) << t;
  // The list holds one deliberate exception: a bare `rm` without operands still counts as a
  // deletion, and the comparison on the next line flips the expectation for that entry. A shell
  // given a script file, as in `bash x.sh`, doesn't count.
  for (auto t : {"ls", "bash x.sh", "find . -name x", "xargs echo", "echo rm", "rm"})
    EXPECT_EQ(is_deletion(t), std::string_view(t) == "rm") << t;
  // A newline right after `;` leaves an empty piece between the two cuts, which must not hide the
  // command that follows.
  EXPECT_EQ(is_deletion("ls;\nrm x"), true);

  // Raw targets keep what the canonical list drops. The empty operand and the relative names
  // survive, so the readability rules can still refuse them; flags and `--` are removed, and `find
  // f` contributes no root because it doesn't delete.
  EXPECT_THAT(delete_targets_raw("rm -f a '' -- b; unlink c | find d e -delete; find f"),
              ElementsAre("a", "", "b", "c", "d", "e"));
}

// Forms that would otherwise slip a delete past the rules: every way of handing a shell its
// inline script, path-qualified or wrapped programs run by find and xargs, and the other
// shapes a shell reads as a plain delete. Each is judged exactly like its plain form.
TEST(DeletionGate, BypassForms) {
  // The plain `-c` form serves as the reference for the flag spellings below. Asserting its text
  // first keeps the later equalities from passing on two answers that are equally wrong.
  const GateDecision nested_bash = gate_decision("bash -c 'rm -rf ~/Documents'", kHome, {});
  ASSERT_EQ(nested_bash.message(), nc("a nested `bash` shell script"));
  // `c` may stand anywhere in a cluster (`-lc`, `-ce`), and other options may come before it. A
  // reader that knew just `-c` would take the script for an ordinary argument and miss the delete.
  for (const std::string flag : {"-lc", "-ec", "-xc", "-euxc", "-ce", "-e -c", "--norc -c"}) {
    const std::string cmd = "bash " + flag + " 'rm -rf ~/Documents'";
    SCOPED_TRACE(cmd);
    EXPECT_EQ(gate_decision(cmd, kHome, {}), nested_bash);
    EXPECT_TRUE(is_deletion(cmd));
    // With two reasons to refuse, the wrapper is reported ahead of the nested shell. `sudo` is
    // skipped, so the word named is `nice`.
    EXPECT_EQ(gate_decision("sudo nice " + cmd, kHome, {}).message(),
              nc("the wrapper `nice`"));
  }

  // A find that deletes is judged by its root, so its refusal has the same text as `rm -rf
  // ~/Documents`. The assertion below checks that before the table relies on it.
  const std::string find_sweep = sweep("~/Documents", kDocs);
  ASSERT_EQ(gate_decision("find ~/Documents -exec rm {} \\;", kHome, {}).message(), find_sweep);
  // A find row refused with the sweep text shows that the program run by `-exec` was recognised as
  // a delete, whether through its folder, a wrapper or a shell script; otherwise the find would
  // count as a mere listing. For xargs, `sudo` with nothing after it is refused as well, since the
  // input supplies the command. Redirections glued to a word, as in `rm>/dev/null`, must be split
  // off or the command name is lost.
  const std::vector<Case> cases = {
      {"find ~/Documents -exec /bin/rm {} \\;", GateKind::RejectSweep, find_sweep},
      {"find ~/Documents -execdir /usr/bin/unlink {} +", GateKind::RejectSweep, find_sweep},
      {"find ~/Documents -ok rm {} \\;", GateKind::RejectSweep, find_sweep},
      {"find ~/Documents -okdir ./rm {} \\;", GateKind::RejectSweep, find_sweep},
      {"find ~/Documents -exec sudo -u root rm -f {} +", GateKind::RejectSweep, find_sweep},
      {"find ~/Documents -exec env A=1 shred -u {} +", GateKind::RejectSweep, find_sweep},
      {"find ~/Documents -exec sh -c 'rm \"$1\"' _ {} \\;", GateKind::RejectSweep, find_sweep},
      {"find ~/Documents -exec bash -ec 'unlink \"$1\"' _ {} \\;", GateKind::RejectSweep,
       find_sweep},
      // Its script leaves a `do` wrapper in front of unlink, which is not a plain delete.
      {"find ~/Documents -exec bash -c 'for f; do unlink \"$f\"; done' _ {} +",
       GateKind::NonCanonical, nc("a nested `bash` shell script")},
      {"find ~/Documents -exec xargs rm \\;", GateKind::RejectSweep, find_sweep},
      {"find ~/Documents -type d -exec find {} -delete \\;", GateKind::RejectSweep, find_sweep},
      {"find -exec /bin/rm {} +", GateKind::NonCanonical,
       nc("a `find` with no explicit path (it would default to the current directory)")},
      {"find ~/Documents | xargs /bin/rm", GateKind::NonCanonical, kPipe},
      {"ls | xargs sudo /bin/rm", GateKind::NonCanonical, kPipe},
      {"ls | xargs env shred -u", GateKind::NonCanonical, kPipe},
      {"ls | xargs nohup sh -c 'rm \"$@\"' _", GateKind::NonCanonical, kPipe},
      {"ls | xargs -I{} find {} -delete", GateKind::NonCanonical, kPipe},
      {"cat cmds | xargs sudo", GateKind::NonCanonical, kPipe},
      {"xargs -a list /bin/rm", GateKind::NonCanonical, nc("`xargs`")},
      {"xargs -a list command rm", GateKind::NonCanonical, nc("`xargs`")},
      {"command find ~/Documents -delete", GateKind::NonCanonical, nc("the wrapper `command`")},
      {"exec /bin/rm -rf ~/Documents", GateKind::NonCanonical, nc("the wrapper `exec`")},
      {"RM -rf ~/Documents", GateKind::RejectSweep, sweep("~/Documents", kDocs)},
      {"/BIN/Rm -rf ~/Documents", GateKind::RejectSweep, sweep("~/Documents", kDocs)},
      {"FIND ~/Documents -delete", GateKind::RejectSweep, find_sweep},
      {"true & rm -rf ~/Documents", GateKind::RejectSweep, sweep("~/Documents", kDocs)},
      {"sleep 1 & find ~/Documents -delete", GateKind::RejectSweep, find_sweep},
      {"(rm -rf ~/Documents)", GateKind::RejectSweep, sweep("~/Documents", kDocs)},
      {"(cd /tmp && rm -rf ~/Documents )", GateKind::RejectSweep, sweep("~/Documents", kDocs)},
      {"(find ~/Documents -delete)", GateKind::RejectSweep, find_sweep},
      {"echo $(rm -rf ~/Documents)", GateKind::NonCanonical, kSubst},
      {"echo `rm -rf ~/Documents`", GateKind::NonCanonical, kSubst},
      {"cat <(rm -rf ~/Documents)", GateKind::NonCanonical, kSubst},
      {"bash <<< 'rm -rf ~/Documents'", GateKind::NonCanonical,
       nc("a nested `bash` shell script")},
      {"zsh <<<'unlink ~/x'", GateKind::NonCanonical, nc("a nested `zsh` shell script")},
      {"rm -rf ~/Documents</dev/null", GateKind::RejectSweep, sweep("~/Documents", kDocs)},
      {"rm>/dev/null -rf ~/Documents", GateKind::RejectSweep, sweep("~/Documents", kDocs)},
      {"find ~/Documents -delete>/dev/null", GateKind::RejectSweep, find_sweep},
      // Separators inside quotes or after a backslash: the words after them are read too.
      {"rm -rf \"/tmp/x;\" ~/Documents", GateKind::RejectSweep, sweep("~/Documents", kDocs)},
      {"rm -rf /tmp/x\\& ~/Documents", GateKind::RejectSweep, sweep("~/Documents", kDocs)},
      {"rm -rf '/tmp/x|' ~/Documents", GateKind::NonCanonical, kPipe},
      {"rm -rf \"/tmp/a;b\" $X", GateKind::NonCanonical, nc("a shell variable (`$X`)")},
      {"find ~/Documents -name 'a;' -delete", GateKind::RejectSweep, find_sweep},
      {"echo 'a;' | xargs -I '{;}' rm", GateKind::NonCanonical, nc("`xargs`")},
      {"xargs -a l -I '{;}' /bin/rm", GateKind::NonCanonical, nc("`xargs`")},
      {"rm -rf '/tmp/x;' /", GateKind::HardDeny, kWipeRoot},
  };
  // No row expects Allow, so a form that stopped being recognised as a delete would show up as a
  // kind mismatch.
  expect_cases(cases);
}

// A command that find runs deletes what it names besides find's own files, whatever the
// roots: each form is judged like the same delete given on its own.
TEST(DeletionGate, FindExecOperandForms) {
  const std::string docs = sweep("~/Documents", kDocs);
  // Most roots are `/tmp`, which passes by itself, so a refusal must come from the operands after
  // `-exec`. The placeholder is covered by the roots when it stands alone or begins a path, as in
  // `{}/cache`. Glued text isn't: with the root `~/Doc`, `{}uments` becomes `~/Documents`, a
  // folder the root check did not see. A script's positional arguments follow the same line: `{}`
  // passes, while a path typed there is refused as a nested shell.
  expect_cases({
      {"find /tmp -maxdepth 0 -exec rm -rf / \\;", GateKind::HardDeny, kWipeRoot},
      {"find /tmp -maxdepth 0 -exec rm -rf ~/Documents \\;", GateKind::RejectSweep, docs},
      {"find /tmp -maxdepth 0 -exec /bin/rm -rf ~/Documents \\;", GateKind::RejectSweep, docs},
      {"find /tmp -maxdepth 0 -exec sudo rm -rf ~/Documents \\;", GateKind::RejectSweep, docs},
      {"find /tmp -maxdepth 0 -execdir rm -rf ~/Documents \\;", GateKind::RejectSweep, docs},
      {"find /tmp -maxdepth 0 -ok rm -rf ~/Documents \\;", GateKind::RejectSweep, docs},
      {"find /tmp -maxdepth 0 -okdir rm -rf ~/Documents ';'", GateKind::RejectSweep, docs},
      {"find /tmp -maxdepth 0 -exec rm -rf ~/Documents {} +", GateKind::RejectSweep, docs},
      {"find /tmp -maxdepth 0 -exec unlink ~/Documents \\;", GateKind::RejectSweep, docs},
      {"find /tmp -maxdepth 0 -exec srm -rf ~/Documents \\;", GateKind::RejectSweep, docs},
      {"find /tmp -maxdepth 0 -exec shred -u ~/Documents \\;", GateKind::RejectSweep, docs},
      {"find /tmp -maxdepth 0 -exec rmdir ~/Documents \\;", GateKind::RejectSweep, docs},
      {"find /tmp -maxdepth 0 -exec sh -c 'rm -rf ~/Documents' \\;", GateKind::RejectSweep,
       docs},
      {"find /tmp -exec find ~/Documents -delete \\;", GateKind::RejectSweep, docs},
      {"find /tmp -exec xargs rm -rf ~/Documents \\;", GateKind::RejectSweep, docs},
      {"find /tmp -exec rm -rf ~/Documents/Old \\;", GateKind::InspectThenDelete,
       inspect("~/Documents/Old")},
      {"find /tmp -exec rm -rf ~/Library/Caches/* \\;", GateKind::RecoveryData,
       recovery("~/Library/Caches/*")},
      // A wipe handed to a shell is the same wipe, inside find or not.
      {"find /tmp -maxdepth 0 -exec sh -c 'rm -rf /' \\;", GateKind::HardDeny, kWipeRoot},
      {"sh -c 'rm -rf /'", GateKind::HardDeny, kWipeRoot},
      // What the command names must be readable like a plain delete's operands.
      {"find /tmp -exec rm -rf $X \\;", GateKind::NonCanonical,
       nc("a shell variable (`$X`)")},
      {"find /tmp -execdir rm -rf build \\;", GateKind::NonCanonical,
       nc("a relative path (`build`)")},
      {"find /tmp -exec rm -rf {}/../.. \\;", GateKind::NonCanonical,
       nc("a `.` or `..` path segment (`{}/../..`)")},
      // Text glued to the placeholder names a place find's roots do not answer for.
      {"find ~/Doc -maxdepth 0 -exec rm -rf {}uments \\;", GateKind::NonCanonical,
       nc("a brace expansion `{…}` (enumerate each target explicitly) (`{}uments`)")},
      {"find /tmp -name Old -execdir rm -rf ~/Documents/{} \\;", GateKind::NonCanonical,
       nc("a brace expansion `{…}` (enumerate each target explicitly) (`~/Documents/{}`)")},
      {"find /tmp -exec find build -delete \\;", GateKind::NonCanonical,
       nc("a `find` root that isn't an absolute/`~`-rooted path (a relative path (`build`))")},
      {"find /tmp -exec sh -c 'rm -rf \"$1\"' _ ~/Documents \\;", GateKind::NonCanonical,
       nc("a nested `sh` shell script")},
      {"find /tmp -exec sh -c 'eval rm x' \\;", GateKind::NonCanonical,
       nc("a nested `sh` shell script")},
      {"find /tmp -exec sh -c 'rm -rf \"$0\"' ~/Documents \\;", GateKind::NonCanonical,
       nc("a nested `sh` shell script")},
      // find's own files are the roots' business.
      {"find /tmp -name x -exec rm -f {} +", GateKind::Allow, ""},
      {"find /tmp -name x -exec rm -rf {}/cache {}/{} \\;", GateKind::Allow, ""},
      {"find /tmp -name x -exec sh -c 'rm \"$1\"' _ {} \\;", GateKind::Allow, ""},
      {"find /tmp -name x -exec bash -ec 'unlink \"$@\"' sh {} +", GateKind::Allow, ""},
      {"find /tmp -name x -exec rm /tmp/lock \\;", GateKind::Allow, ""},
  });
  // The root comes first, then the operands of the command it runs. `{}` is left out because the
  // root already stands for find's files, and `$X` is dropped as unreadable.
  EXPECT_THAT(canonical_delete_targets("find /tmp -exec rm -rf ~/a {} $X \\;", kHome),
              ElementsAre("/tmp", "/Users/u/a"));
  // One find may run several commands, and each adds its targets in turn. The quoted `';'` has to
  // end the first command without becoming a target, or the second, a shell script, would be
  // misread.
  EXPECT_THAT(delete_targets_raw("find /t -exec sudo rm x {} ';' -ok sh -c 'unlink y' \\;"),
              ElementsAre("/t", "x", "y"));
}

}  // namespace
}  // namespace tolk::tools::safety
