// The real side effects behind the test guard, the account's home folder and the desktop
// opener out of every test's reach, and the administrator step through the stand-in.
#include "platform/macos/uninstall/effects.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "core/fs.hpp"
#include "core/sys_paths.hpp"
#include "platform/macos/apps/trash.hpp"
#include "tests/support/nothing_lost.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::uninstall {
namespace {

namespace fs = std::filesystem;
using Kind = apps_trash_outcome::Kind;
using Vars = std::map<std::string, std::optional<std::string>>;

class UninstallEffectsTest : public testing::TempEnvTest {};

TEST_F(UninstallEffectsTest, TheGuardRefusesEveryPromptProcessAndLaunchdCall) {
  // The value is empty on purpose: the guard asks whether the variable is set, not what it holds.
  ScopedEnv guard(Vars{{"TOLK_TEST_NO_AUTH", ""}});
  RealEffects fx;
  auto refusal = [](const char* name) {
    return "TOLK_TEST_NO_AUTH: refused to run " + std::string(name) + " (no prompt, launchd or process call in tests)";
  };
  EXPECT_EQ(fx.terminate_app("com.acme.app").error, refusal("NSRunningApplication.terminate"));
  EXPECT_EQ(fx.open("/Applications/Foo.app").error, refusal("open"));
  EXPECT_EQ(fx.launchctl("bootout", "gui/501/com.acme").error, refusal("launchctl"));
  EXPECT_EQ(fx.loaded("system/com.acme").error, refusal("launchctl print"));
  EXPECT_EQ(fx.elevate("true").error, refusal("osascript (admin prompt)"));
  // Every process would match the root folder's contents, so an empty list shows that the guard
  // answered and not the process table.
  EXPECT_TRUE(fx.pids_inside("/").empty());

  // The Trash still works, in the test's own home.
  const fs::path file = home() / "Desktop" / "a.txt";
  // Written before tracking starts, so that the file is there when the watch over the home folder
  // and the Trash begins.
  testing::write_file(file, "a");
  testing::NothingLost nothing_lost;
  nothing_lost.track(home());
  nothing_lost.watch_trash(*platform::macos::apps::home_trash_folder());
  const auto moved = fx.trash({file.string()});
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].kind, Kind::Trashed);
  EXPECT_TRUE(nothing_lost.lost().empty());
  // A cancelled turn takes the move back.
  EXPECT_TRUE(fx.put_back(moved[0].landed_at, file.string()).ok());
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(nothing_lost.lost().empty());

  // A file that took the place meanwhile stays, and the trashed item stays in the Trash.
  const auto again = fx.trash({file.string()});
  // Works a second time only because the put-back above returned the file to its place.
  ASSERT_EQ(again.size(), 1u);
  ASSERT_EQ(again[0].kind, Kind::Trashed);
  testing::write_file(file, "newcomer");
  EXPECT_EQ(fx.put_back(again[0].landed_at, file.string()).error, file.string() + " is taken, so it was left in the Trash");
  // Checks both copies: the newcomer was not overwritten, and the trashed original still has its
  // content.
  EXPECT_EQ(read_file(file), "newcomer");
  EXPECT_EQ(read_file(again[0].landed_at), "a");
  EXPECT_TRUE(nothing_lost.lost().empty());
}

// Needs TOLK_TEST_NO_AUTH to be unset and test mode to be on through TOLK_TEST; with the guard
// set, `open` would answer with the guard's text instead.
TEST_F(UninstallEffectsTest, TestsNeverReachTheAccountsHomeOrTheDesktopOpener) {
  RealEffects fx;
  const struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // The file is never created, since the refusal rests on the path alone. It has to come from the
  // password database, because HOME may point elsewhere in a test.
  const std::string inside = std::string(pw->pw_dir) + "/.tolk-test-must-not-move";
  const auto refused = fx.trash({inside});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].kind, Kind::Refused);
  EXPECT_EQ(refused[0].reason, "a test may not touch the account's own home folder");

  // The path check comes first, so a relative and an empty path get its message, and only the
  // absolute one reaches the refusal for tests.
  EXPECT_EQ(fx.open("Applications/Foo.app").error, "not an absolute path: Applications/Foo.app");
  EXPECT_EQ(fx.open("").error, "not an absolute path: ");
  EXPECT_EQ(fx.open("/Applications/Foo.app").error, "open is not run in tests");
}

TEST_F(UninstallEffectsTest, StatusAndTheAdminStepReportWhatHappened) {
  sys_paths::Scoped paths;
  ProcessSpec missing;
  missing.program = (root() / "no-such-program").string();
  // Only the start is compared, as the rest is the system's own error text.
  EXPECT_TRUE(status(missing, "launchctl bootout").error->starts_with("launchctl bootout could not run: "));
  ProcessSpec failing;
  failing.program = "/bin/sh";
  // The padding and the final newline check that error output is trimmed before it goes into the
  // message.
  failing.args = {"-c", "echo '  Boot-out failed: 3: No such process  ' >&2; exit 3"};
  EXPECT_EQ(status(failing, "launchctl bootout").error, "launchctl bootout failed: Boot-out failed: 3: No such process");
  ProcessSpec ok;
  ok.program = "/bin/true";
  EXPECT_TRUE(status(ok, "open").ok());
  // A command that hangs ends at its deadline and says so; the test waits only that long.
  ProcessSpec hanging;
  hanging.program = "/bin/sleep";
  hanging.args = {"30"};
  // A limit set by the caller is kept, since `status` fills in its own only when there is none.
  // 200 is not a whole number of seconds, so the message gives milliseconds.
  hanging.timeout = std::chrono::milliseconds(200);
  EXPECT_EQ(status(hanging, "launchctl print").error, "launchctl print failed: it did not end within 200 ms");

  const std::string standin = std::string(TOLK_SOURCE_DIR) + "/standin/macos/osascript";
  sys_paths::set("osascript", standin);
  RealEffects fx;
  // The shell is meant to see printf '%s\n' "it's \"quoted\"", so a single quote, double quotes
  // and backslashes all have to survive being wrapped in AppleScript and unwrapped again. The
  // newline expected below shows that the output is not trimmed.
  const ElevateAnswer ran = fx.elevate("printf '%s\\n' \"it's \\\"quoted\\\"\"");
  ASSERT_FALSE(ran.error) << *ran.error;
  EXPECT_EQ(ran.output, "it's \"quoted\"\n");
  const ElevateAnswer failed = fx.elevate("exit 3");
  // The script's exit status 3 comes back as the number in parentheses at the end of the osascript
  // error.
  EXPECT_EQ(failed.error, "the admin step was declined or failed: 0:0: execution error: The administrator step failed. (3)");
  // A program that does not exist reaches the branch for a failed start, which has a different
  // text from a declined or failed step.
  sys_paths::set("osascript", (root() / "missing-osascript").string());
  EXPECT_TRUE(fx.elevate("true").error->starts_with("the admin step could not start: "));
}

}  // namespace
}  // namespace tolk::uninstall
