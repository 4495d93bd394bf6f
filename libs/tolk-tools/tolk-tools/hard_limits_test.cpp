/*
 * Runs shell command lines through hard_denied and compares what comes back, the whole refusal
 * text or none, with the answer written beside each line. The tests only hold tables; expect_cases
 * does the calling, against one fixed home folder. Since the comparison is on full text, a row
 * pins both that a command is refused and which kind of refusal wins when several apply. Rows
 * expecting none sit among the refused ones to mark where a rule stops, such as one nesting level
 * too deep or a path that merely resembles a protected one.
 */
#include "tolk-tools/hard_limits.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tolk-tools/shell_read.hpp"

namespace tolk::tools::safety {
namespace {

using ::testing::ElementsAre;

// `~` and `$HOME` in the rows resolve against this value. One Keychain row spells the same folder
// out as an absolute path, so changing the value here means changing that row too.
const std::string kHome = "/Users/u";

// The target goes in as the command spells it, because hard_denied normalizes a copy for the
// comparison but reports the original word. `rm -rf /tmp/../usr` matches as `/usr` yet must be
// reported as `/tmp/../usr`.
std::string wipe(std::string_view target) {
  return "Refused: `" + std::string(target) +
         "` would wipe the operating system or your entire home folder. This is a hard limit — "
         "Tolk will not run it even if asked. To free space, target specific caches and large "
         "files instead.";
}
// A second copy of the wording in hard_limits.cpp, so rewording one without the other fails the
// rows. It names no target, so a match doesn't show which operand caused the refusal.
const std::string kSecurity =
    "Refused: this targets your Keychain / security identity — deleting it would lock you out "
    "of saved passwords and app logins, irrecoverably. This is a hard limit.";
// Both the per-command verb test and the whole-line word test return this text, so a row expecting
// it doesn't tell which of the two refused.
const std::string kDisk =
    "Refused: erasing a disk/volume is irreversible and outside what storage cleanup should "
    "ever do. This is a hard limit.";

// Each pass quotes the whole script as a single word, so the next `sh` receives it as one argument
// however many quotes it already holds. Four wraps put the bare command at depth 4, where
// disk_judge_texts still adds the text to its results before it stops opening scripts. With five,
// depth 4 holds a last `sh -c` that stays closed, so the command inside is not seen.
std::string nest_in_sh(std::string script, int times, std::string_view flag = "-c") {
  for (int i = 0; i < times; ++i)
    script = "sh " + std::string(flag) + " " + quote_words(Tokens{script});
  return script;
}

// No refusal means only that no hard limit applies; the other gates are not asked here.
struct Case {
  std::string command;
  std::optional<std::string> refusal;
};

// A mismatch doesn't end the loop, so one run reports all failing rows, each with its command from
// the trace.
void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(hard_denied(c.command, kHome), c.refusal);
  }
}

// `/Library` and `/Users` match only as a whole, so `/Library/Caches/x` passes, while `/System`
// and `/usr` also cover whatever lies below them. The comparison is with complete names, which
// lets `/users2` through. In the last row the continuation is joined before the line is cut, so
// the final `/` is still an operand of `rm`.
TEST(HardLimits, WipeTargets) {
  expect_cases({
      {"rm -rf /", wipe("/")},
      {"sudo rm -rf /System", wipe("/System")},
      {"rm -rf /usr/local/bin/tool", wipe("/usr/local/bin/tool")},
      {"rm -rf ~", wipe("~")},
      {"rm -rf ~/", wipe("~/")},
      {"rm -rf ~/*", wipe("~/*")},
      {"rm -rf $HOME", wipe("$HOME")},
      {"rm -rf /Users", wipe("/Users")},
      {"rm -rf /Library", wipe("/Library")},
      {"rm -rf /Library/Caches/x", std::nullopt},
      {"rm -rf /System/Volumes/Data/Users/u", wipe("/System/Volumes/Data/Users/u")},
      {"rm -rf /tmp/../usr", wipe("/tmp/../usr")},
      {"unlink /usr/bin/x", wipe("/usr/bin/x")},
      {"find / -name x -delete", wipe("/")},
      {"find /Users -name x", std::nullopt},
      {"rm -rf /users2", std::nullopt},
      {"ls /usr", std::nullopt},
      {"rm -rf /tmp/x \\\n /", wipe("/")},
  });
}

// Keychains are matched by a path prefix under the home folder, but `com.apple.security` anywhere
// in the path is enough, which is why a file in `/tmp` is refused. Only deletion targets are
// looked at, so `cat` and a `find` without a delete pass.
TEST(HardLimits, SecurityIdentityTargets) {
  expect_cases({
      {"rm ~/Library/Keychains/login.keychain-db", kSecurity},
      {"rm -rf ~/Library/Application\\ Support/com.apple.TCC", kSecurity},
      {"find ~/Library/Keychains -delete", kSecurity},
      {"find ~/Library/Keychains -name x", std::nullopt},
      {"rm -rf '/Users/u/Library/Keychains'", kSecurity},
      {"rm /tmp/com.apple.security.plist", kSecurity},
      {"rm ~/Library/KeychainsOld/x", kSecurity},  // a plain text prefix, by design
      {"cat ~/Library/Keychains/x", std::nullopt},
  });
}

// All targets are checked before any disk verb, so in the third row `/` decides although
// `diskutil` stands first on the line.
TEST(HardLimits, ChecksRunInOrder) {
  expect_cases({
      // The wipe test comes before the security test for the same target...
      {"rm -rf /System/Library/com.apple.security", wipe("/System/Library/com.apple.security")},
      // ...targets in order come before the disk verbs...
      {"rm ~/Library/Keychains/k; rm -rf /", kSecurity},
      {"diskutil eraseDisk APFS X disk2; rm -rf /", wipe("/")},
      // ...and disk verbs before the whole-text words.
      {"diskpart clean; newfs_apfs disk2", kDisk},
  });
}

// A device counts only when a digit follows `/dev/disk` or `/dev/rdisk`, so `/dev/diskimage`
// passes, and `dd` is judged by `of=`, not by what it reads. The `diskutil` verb may stand
// anywhere among the arguments, as in `apfs eraseVolume`. The `diskpart` rows rest on the whole
// line: that name and a separate word `clean` or `format` must both occur.
TEST(HardLimits, DiskVerbs) {
  expect_cases({
      {"diskutil eraseDisk APFS X disk4", kDisk},
      {"sudo diskutil apfs eraseVolume disk3s1", kDisk},
      {"diskutil secureErase 0 disk4", kDisk},
      {"diskutil partitionDisk disk2 GPT JHFS+ X 0b", kDisk},
      {"\"/usr/sbin/diskutil\" zeroDisk disk2", kDisk},
      {"diskutil list", std::nullopt},
      {"diskutil info disk0", std::nullopt},
      {"bash -c \"diskutil zeroDisk disk2\"", kDisk},
      {nest_in_sh("diskutil zeroDisk disk2", 4), kDisk},
      {nest_in_sh("diskutil zeroDisk disk2", 5), std::nullopt},
      {"sudo dd if=/dev/zero of=/dev/rdisk2 bs=1m", kDisk},
      {"dd if=x of=/dev/diskimage", std::nullopt},
      {"dd of=/tmp/../dev/disk3", kDisk},
      {"dd OF=/dev/disk3", kDisk},
      {"dd if=/dev/disk2 of=/tmp/img", std::nullopt},
      {"newfs_hfs /dev/disk5s1", kDisk},
      {"mkfs.ext4 /dev/x", kDisk},
      {"/sbin/newfs_apfs -v x disk5s2", kDisk},
      {"mke2fs /dev/x", kDisk},
      {"cmd /c format D: /q", kDisk},
      {"C:\\Windows\\System32\\FORMAT.COM D:", kDisk},
      {"powershell -command \"Format-Volume -DriveLetter D\"", kDisk},
      {"echo select disk 1 > s.txt && diskpart /s s.txt", std::nullopt},
      {"echo select disk 1 > s.txt && echo clean >> s.txt && diskpart /s s.txt", kDisk},
      {"C:\\tools\\DiskPart.exe /s x.txt & echo format", kDisk},
      {"echo formatting", std::nullopt},
  });
}

// The same refusal whatever the form that hides the command: any option cluster carrying the
// shell's `c`, wrappers, eval, xargs, find -exec, substitutions, `&`, subshells, case.
TEST(HardLimits, BypassForms) {
  // Redirections glued to a word must be cut off before the target is read: `~>/dev/null` has to
  // be reported as `~`. For `xargs`, the words after its own options are quoted again and judged
  // as a command of their own, which is how `sudo diskutil` is found behind it.
  expect_cases({
      {"bash -ec 'diskutil eraseDisk APFS X disk2'", kDisk},
      {"bash -lc 'diskutil eraseDisk APFS X disk2'", kDisk},
      {"zsh -xc 'diskutil eraseDisk APFS X disk2'", kDisk},
      {"bash -euxc 'diskutil eraseDisk APFS X disk2'", kDisk},
      {"sh -ce 'diskutil eraseDisk APFS X disk2'", kDisk},
      {"sudo /bin/bash -e -c 'diskutil eraseDisk APFS X disk2'", kDisk},
      {nest_in_sh("diskutil zeroDisk disk2", 4, "-ec"), kDisk},
      {"eval diskutil eraseDisk APFS X disk2", kDisk},
      {"echo disk2 | xargs sudo diskutil eraseDisk APFS X", kDisk},
      {"echo disk2 | xargs -n 1 /usr/sbin/newfs_apfs", kDisk},
      {"find /dev -name disk2 -exec /usr/sbin/diskutil eraseDisk APFS X {} \\;", kDisk},
      {"find /dev -name disk2 -ok sh -c 'dd if=/dev/zero of=/dev/rdisk2' \\;", kDisk},
      {"echo $(diskutil eraseDisk APFS X disk2)", kDisk},
      {"true & diskutil eraseDisk APFS X disk2", kDisk},
      {"nohup env A=1 nice -n 5 diskutil eraseDisk APFS X disk2", kDisk},
      {"true & rm -rf /", wipe("/")},
      {"(rm -rf /)", wipe("/")},
      {"(cd /tmp && rm -rf ~)", wipe("~")},
      {"RM -rf /", wipe("/")},
      {"find / -exec /bin/rm -rf {} +", wipe("/")},
      {"find ~ -execdir sudo unlink {} \\;", wipe("~")},
      {"find ~/Library/Keychains -exec sh -c 'rm \"$1\"' _ {} \\;", kSecurity},
      {"find ~ | xargs /bin/rm", wipe("~")},
      {"rm -rf /</dev/null", wipe("/")},
      {"rm -rf ~>/dev/null", wipe("~")},
      {"rm>/dev/null -rf /usr", wipe("/usr")},
      {"rm -rf '/tmp/x;' /", wipe("/")},
      {"diskutil>/dev/null eraseDisk APFS X disk2", kDisk},
      {"bash <<< 'diskutil eraseDisk APFS X disk2'", kDisk},
  });
}

// What a command run by find names is a deletion target like a plain delete's operand,
// whatever the roots; a delete handed to a shell, to xargs or to eval is judged like the
// delete itself, down to the depth the disk verbs are looked for at.
TEST(HardLimits, FindExecAndNestedTargets) {
  // Targets of nested commands that contain `{}` are dropped before they are normalized, so
  // `/{}/..` is not held against the command. A fixed operand beside the placeholder still counts,
  // as in `rm -rf / {} +`.
  expect_cases({
      {"find /tmp -maxdepth 0 -exec rm -rf / \\;", wipe("/")},
      {"find /tmp -maxdepth 0 -exec /bin/rm -rf / \\;", wipe("/")},
      {"find /tmp -maxdepth 0 -exec sudo rm -rf / \\;", wipe("/")},
      {"find /tmp -maxdepth 0 -execdir rm -rf / \\;", wipe("/")},
      {"find /tmp -maxdepth 0 -ok rm -rf ~ \\;", wipe("~")},
      {"find /tmp -maxdepth 0 -okdir rm -rf / ';'", wipe("/")},
      {"find /tmp -maxdepth 0 -exec rm -rf / {} +", wipe("/")},
      {"find /tmp -maxdepth 0 -exec unlink ~/Library/Keychains/login.keychain-db \\;",
       kSecurity},
      {"find /tmp -maxdepth 0 -exec srm -rf /System \\;", wipe("/System")},
      {"find /tmp -maxdepth 0 -exec shred -u /usr/bin/x \\;", wipe("/usr/bin/x")},
      {"find /tmp -maxdepth 0 -exec rmdir /Users \\;", wipe("/Users")},
      {"find /tmp -maxdepth 0 -exec find / -delete \\;", wipe("/")},
      {"find /tmp -maxdepth 0 -exec xargs rm -rf / \\;", wipe("/")},
      {"find /tmp -maxdepth 0 -exec sh -c 'rm -rf /' \\;", wipe("/")},
      {"sh -c 'rm -rf /'", wipe("/")},
      {"bash -lc 'rm -rf \"/tmp/a;b\" ~'", wipe("~")},
      {"ls | xargs rm -rf ~", wipe("~")},
      {"eval rm -rf /", wipe("/")},
      {"echo $(rm ~/Library/Keychains/k)", kSecurity},
      {"shred -u /", wipe("/")},
      {nest_in_sh("rm -rf /", 4), wipe("/")},
      {nest_in_sh("rm -rf /", 5), std::nullopt},
      // find's own files are the roots' business.
      {"find /tmp -exec rm -rf {} \\;", std::nullopt},
      {"find /tmp -exec rm -rf /{}/.. \\;", std::nullopt},
      {"find /tmp -exec ls / \\;", std::nullopt},
      {"find /tmp -exec rm -rf /tmp/x \\;", std::nullopt},
  });
}

// A program is named by its base name: quotes, `(` and `{` trimmed, directory dropped, case
// ignored, one `.exe` removed. Every piece of every script a command hands on is judged.
TEST(HardLimits, DiskVerbNamesAndJudgedScripts) {
  // Removing a single `.exe` turns `FORMAT.COM.EXE` into `format.com`, which is refused, but
  // `format.exe.exe` into `format.exe`, which matches no name. In the `bash -c` rows the script is
  // first cut at `;` and `&&`, then the `cmd /c` piece is opened in turn; with `echo` in front,
  // `format` is only an argument.
  expect_cases({
      {"\"/usr/sbin/diskutil\" eraseVolume APFS X disk3s1", kDisk},
      {"(newfs_apfs disk2)", kDisk},
      {"{ '/sbin/NEWFS_HFS' disk2; }", kDisk},
      {"C:\\x\\FORMAT.COM.EXE D:", kDisk},
      {"format.exe.exe D:", std::nullopt},
      {"bash -c 'ls; cmd /c format D: && echo done'", kDisk},
      {"bash -c 'ls; cmd /c echo format D: && echo done'", std::nullopt},
  });
}

}  // namespace
}  // namespace tolk::tools::safety
