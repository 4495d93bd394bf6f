/*
 * Checks how the receipt, signature, process and plist probes parse tool output and what they
 * return when a tool fails. In the fixture tests a fake runner answers each exact command line, so
 * both the parsed value and the commands started can be asserted. The budget test adds a manual
 * clock to compare timeouts exactly. The last test leaves the fakes aside and looks for a real
 * child process by the folder of its executable.
 */
#include "platform/macos/uninstall/probe.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <thread>

#include "core/time.hpp"
#include "tests/support/fake_process.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::uninstall {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeProcessRunner;
using Paths = std::optional<std::vector<std::string>>;

// scoped_ takes runner_ by reference, so runner_ is declared first: it is built before scoped_ and
// outlives it.
class ProbeTest : public ::testing::Test {
 protected:
  ProbeTest() : scoped_(runner_) {}
  FakeProcessRunner runner_;
  ScopedProcessRunner scoped_;
};

TEST_F(ProbeTest, ReceiptListsAndOwners) {
  // Carriage returns, padding and blank lines must go: this answer holds exactly two ids.
  runner_.on("pkgutil", {"--pkgs"}, {"com.vendor.app\r\n  com.vendor.helper  \n\n"});
  // Only "pkgid:" lines with a value name an owner. The empty one is dropped, and "pkg-version:"
  // must not be taken for one.
  runner_.on("pkgutil", {"--file-info", "/Applications/Foo.app"},
             {"volume: /\npath: /Applications/Foo.app\n\npkgid: com.vendor.app\npkgid:  \npkg-version: 1\n"
              "pkgid: com.vendor.extra\n"});
  RealPkgUtil pkg;
  EXPECT_EQ(pkg.pkgs(), (Paths{{"com.vendor.app", "com.vendor.helper"}}));
  EXPECT_EQ(pkg.owners_of("/Applications/Foo.app"), (Paths{{"com.vendor.app", "com.vendor.extra"}}));
  EXPECT_EQ(pkg.owners_of("/elsewhere"), std::nullopt);  // pkgutil fails to run

  // The new answer for the same arguments takes the place of the first. A non-zero exit gives
  // nullopt, not an empty list.
  runner_.on("pkgutil", {"--pkgs"}, {.exit_code = 1});
  EXPECT_EQ(pkg.pkgs(), std::nullopt);
}

TEST_F(ProbeTest, PayloadJoinsVolumeLocationAndFiles) {
  struct Case {
    std::string info;
    std::string files;
    Paths want;
  };
  // The first case has a file line starting with "/", which is still joined below /Library. The
  // second has no volume and falls back to "/", and keeps the space inside a name while dropping
  // the carriage return. The third has no location, and the volume's trailing slash must not be
  // doubled.
  const std::vector<Case> cases = {
      {"package-id: p\nvolume: /\nlocation: /Library\n", "LaunchDaemons/a.plist\n/PrivilegedHelperTools/h\n",
       Paths{{"/Library/LaunchDaemons/a.plist", "/Library/PrivilegedHelperTools/h"}}},
      {"package-id: p\nlocation: Applications\n", "Foo.app\nFoo.app/Contents/a b.txt\r\n",
       Paths{{"/Applications/Foo.app", "/Applications/Foo.app/Contents/a b.txt"}}},
      {"volume: /Volumes/Disk/\n", "usr/local/bin/x\n", Paths{{"/Volumes/Disk/usr/local/bin/x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    runner_.on("pkgutil", {"--pkg-info", "p"}, {c.info});
    runner_.on("pkgutil", {"--files", "p"}, {c.files});
    EXPECT_EQ(RealPkgUtil().payload("p"), c.want);
  }
  // An id starting with "-" would reach pkgutil as an option, so it is refused beforehand. The six
  // calls counted below are two for each of the three cases.
  EXPECT_EQ(RealPkgUtil().payload("-rf"), std::nullopt);
  EXPECT_EQ(runner_.call_lines().size(), 6u);  // the option-like id started nothing
}

TEST_F(ProbeTest, TeamRunningAndGroups) {
  // The signature details are answered on the error stream, so a probe that reads only standard
  // output would find no team.
  runner_.on("codesign", {"-dv", "--verbose=2", "/A.app"},
             {.err = "Executable=/A.app/Contents/MacOS/A\nTeamIdentifier= ABCDE12345 \n", .exit_code = 0});
  runner_.on("codesign", {"-dv", "--verbose=2", "/Adhoc.app"},
             {.err = "Signature=adhoc\nTeamIdentifier=not set\n", .exit_code = 0});
  runner_.on("codesign", {"-d", "--entitlements", "-", "--xml", "/A.app"}, {"<plist>groups</plist>"});
  // The 7 is not a string and is skipped, while the two strings around it are kept in order.
  runner_.on("plutil", {"-convert", "json", "-o", "-", "-"},
             {R"({"com.apple.security.application-groups":["ABCDE12345.group",7,"group.x"]})"});
  // "/A.application" begins with "/A.app", and "/A.applicat" is in turn a bare prefix of it. A
  // match has to end at a folder boundary, so "/A.applicat" counts as not running.
  runner_.on("ps", {"-axo", "comm="}, {"/sbin/launchd\n  /A.app/Contents/MacOS/A\n/A.application/Contents/x\n"});
  RealBundleProbe probe;
  EXPECT_EQ(probe.team_id("/A.app"), "ABCDE12345");
  EXPECT_EQ(probe.team_id("/Adhoc.app"), std::nullopt);
  EXPECT_EQ(probe.team_id("/Unknown.app"), std::nullopt);
  EXPECT_EQ(probe.app_groups("/A.app"), (std::vector<std::string>{"ABCDE12345.group", "group.x"}));
  EXPECT_TRUE(probe.app_groups("/Adhoc.app").empty());
  EXPECT_TRUE(probe.running("/A.app"));
  EXPECT_FALSE(probe.running("/A.applicat"));
  EXPECT_FALSE(probe.running("/B.app"));
  // The entitlements go from codesign to plutil through standard input. The other commands must be
  // started with no input at all.
  for (const ProcessSpec& spec : runner_.calls()) {
    if (spec.program.ends_with("plutil")) {
      EXPECT_EQ(spec.input, "<plist>groups</plist>");
    } else {
      EXPECT_FALSE(spec.input.has_value());
    }
  }
}

TEST_F(ProbeTest, EntitlementsThatAreNotOneCleanJsonValueGiveNoGroups) {
  runner_.on("codesign", {"-d", "--entitlements", "-", "--xml", "/A.app"}, {"<plist>groups</plist>"});
  // The same key appears twice, first with a group and then empty. The first copy must not win, so
  // x.group may not be reported.
  runner_.on("plutil", {"-convert", "json", "-o", "-", "-"},
             {R"({"com.apple.security.application-groups":["x.group"],"com.apple.security.application-groups":[]})"});
  EXPECT_TRUE(RealBundleProbe().app_groups("/A.app").empty());
}

TEST_F(ProbeTest, PlistStringKeepsTheValueAsPrinted) {
  // Just one trailing newline is taken off, so "two\n\n" keeps its second one. A value that is
  // then empty, a byte that is not valid UTF-8 and a failing exit code each give nullopt, even
  // when something was printed.
  const std::vector<std::pair<FakeAnswer, std::optional<std::string>>> cases = {
      {{"com.vendor.app\n"}, "com.vendor.app"},
      {{"two\n\n"}, "two\n"},
      {{"\n"}, std::nullopt},
      {{"\xff\n"}, std::nullopt},
      {{.out = "x\n", .exit_code = 1}, std::nullopt},
  };
  for (const auto& [answer, want] : cases) {
    SCOPED_TRACE(answer.out);
    runner_.on("plutil", {"-extract", "K", "raw", "-o", "-", "/p.plist"}, answer);
    EXPECT_EQ(plist_string("/p.plist", "K"), want);
  }
}

TEST_F(ProbeTest, EveryCommandRunsWithinTheBudget) {
  ManualClock clock;
  ScopedClock scoped(clock);
  runner_.on("pkgutil", {"--pkgs"}, {.hang = true});
  runner_.on("codesign", {"-dv", "--verbose=2", "/A.app"}, {.err = "TeamIdentifier=T\n"});
  const MonoTime deadline = clock.mono() + 3s;
  EXPECT_EQ(RealPkgUtil(deadline).pkgs(), std::nullopt);  // ended at its deadline
  EXPECT_EQ(runner_.calls().back().timeout, std::chrono::nanoseconds(3s));
  EXPECT_EQ(RealBundleProbe().team_id("/A.app"), "T");
  // With no deadline given, the command gets the fixed per-command limit.
  EXPECT_EQ(runner_.calls().back().timeout, std::chrono::nanoseconds(kProbeCommandLimit));

  {
    // A scan's deadline on the thread bounds probes made without one.
    const ScopedProbeDeadline scoped_deadline(clock.mono() + 2s);
    EXPECT_EQ(RealBundleProbe().team_id("/A.app"), "T");
    EXPECT_EQ(runner_.calls().back().timeout, std::chrono::nanoseconds(2s));
  }
  // This takes the clock to the deadline or beyond, so the probes below have no time left and must
  // answer without starting a tool.
  clock.advance(3s);
  const std::size_t before = runner_.calls().size();
  EXPECT_EQ(RealBundleProbe(deadline).team_id("/A.app"), std::nullopt);
  EXPECT_FALSE(RealBundleProbe(deadline).running("/A.app"));
  EXPECT_EQ(runner_.calls().size(), before);  // nothing started once the budget is spent
}

TEST(ProcessesInside, FindsAChildRunningFromTheFolder) {
  testing::TempDir tmp;
  const std::filesystem::path app = tmp.path() / "Tool.app";
  std::filesystem::create_directories(app / "Contents/MacOS");
  // The copy makes the child's executable path lie inside the bundle folder, which is what the
  // lookup goes by.
  std::filesystem::copy_file("/bin/sleep", app / "Contents/MacOS/sleep");
  const pid_t child = ::fork();
  // The child must leave through _exit if exec fails; returning would run the rest of the test
  // program a second time.
  if (child == 0) {
    ::execl((app / "Contents/MacOS/sleep").c_str(), "sleep", "30", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  std::vector<int> pids;
  // The child shows up once exec is done; a generous backstop, never a fixed wait.
  for (int i = 0; i < 5000 && pids.empty(); ++i) {
    pids = pids_inside(app.string());
    if (pids.empty()) std::this_thread::yield();
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The child is killed and reaped before the result is checked, so a mismatch does not leave it
  // sleeping.
  EXPECT_EQ(pids, std::vector<int>{child});
  EXPECT_TRUE(pids_inside((tmp.path() / "Tool").string()).empty());
}

}  // namespace
}  // namespace tolk::uninstall
