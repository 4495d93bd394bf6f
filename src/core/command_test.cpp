#include "core/command.hpp"

#include <gtest/gtest.h>

#include "tests/support/child_scripts.hpp"
#include "tests/support/fake_process.hpp"

namespace tolk {
namespace {

using namespace std::chrono_literals;
using testing::ChildScripts;
using testing::eventually;
using testing::process_dead;
using testing::process_gone;

using Clock = std::chrono::steady_clock;

// Long enough for sh to start and write its pid file on a loaded machine.
constexpr auto kDeadline = 500ms;
// Generous room above a time-out for a loaded machine; the children below would otherwise
// keep a run going for ten seconds.
constexpr auto kSlack = 700ms;

class BoundedRunTest : public ::testing::Test {
 protected:
  ChildScripts scripts;
};

TEST_F(BoundedRunTest, AShortLineAndExitZero) {
  auto r = run_cmd_bounded_streams(scripts.script("ok.sh", "echo hello; echo noise >&2"), {}, 5s, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "hello\n");
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->err, "");  // not captured
}

TEST_F(BoundedRunTest, ErrorTextAndExitOneWithStandardErrorCaptured) {
  auto r = run_cmd_bounded_streams(scripts.script("fail.sh", "echo partial; echo 'no such volume' >&2; exit 1"),
                                   {}, 5s, true);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->out, "partial\n");
  EXPECT_EQ(r->err, "no such volume\n");
}

TEST_F(BoundedRunTest, ArgumentsArePassedInOrderAndUnexpanded) {
  auto r = run_cmd_bounded_streams(scripts.script("args.sh", R"(for a in "$@"; do echo "[$a]"; done)"),
                                   {"a b", "$HOME", "*", "", "; rm -rf x"}, 5s, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "[a b]\n[$HOME]\n[*]\n[]\n[; rm -rf x]\n");
}

TEST_F(BoundedRunTest, ExitBySignalIsFinishedButNotSuccess) {
  auto r = run_cmd_bounded_streams(scripts.script("killed.sh", "echo before; kill -9 $$; echo after"),
                                   {}, 5s, false);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->out, "before\n");
}

TEST_F(BoundedRunTest, AMissingOrUnstartableProgramIsAbsentAtOnce) {
  testing::write_file(scripts.dir() / "plain.txt", "echo hi\n");  // not executable
  const std::vector<std::string> programs = {
      (scripts.dir() / "missing").string(),
      "tolk-no-such-program-on-path",
      (scripts.dir() / "plain.txt").string(),
      scripts.dir().string(),
  };
  for (const auto& p : programs) {
    const auto start = Clock::now();
    EXPECT_FALSE(run_cmd_bounded_streams(p, {}, 5s, true)) << p;
    EXPECT_LT(Clock::now() - start, 1s) << p;
  }
}

TEST_F(BoundedRunTest, SeveralMegabytesOnBothStreamsComeBackWhole) {
  // Both streams far beyond a pipe's buffer at once: neither may block the other.
  auto r = run_cmd_bounded_streams(
      scripts.script("big.sh", "yes 0123456789abcde | head -c 3000000 >&2\n"
                               "yes 0123456789abcde | head -c 6000000\n"
                               "yes 0123456789abcde | head -c 1000000 >&2"),
      {}, 20s, true);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success);
  ASSERT_EQ(r->out.size(), 6000000u);
  ASSERT_EQ(r->err.size(), 4000000u);
  std::string line = "0123456789abcde\n";
  EXPECT_EQ(r->out.substr(0, 16), line);
  EXPECT_EQ(r->out.substr(5999984), line);
  EXPECT_EQ(r->out.find_first_not_of("0123456789abcde\n"), std::string::npos);
}

TEST_F(BoundedRunTest, InvalidUtf8IsDecodedWithReplacementCharacters) {
  auto r = run_cmd_bounded_streams(scripts.script("bytes.sh", R"(printf 'ok \377\376 \342\202 end\n'; printf '\300\257' >&2)"),
                                   {}, 5s, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "ok \uFFFD\uFFFD \uFFFD end\n");
  EXPECT_EQ(r->err, "\uFFFD\uFFFD");
}

TEST_F(BoundedRunTest, AChildPastTheDeadlineIsKilledAndReaped) {
  const std::string s =
      scripts.script("slow.sh", "echo $$ > pid; echo started; sleep 10");
  const auto start = Clock::now();
  auto r = run_cmd_bounded_streams(s, {}, kDeadline, false);
  const auto took = Clock::now() - start;
  EXPECT_FALSE(r);  // nothing of an abandoned run reaches the caller
  EXPECT_GE(took, kDeadline);
  EXPECT_LT(took, kDeadline + kSlack);
  auto pid = scripts.read_pid("pid");
  ASSERT_TRUE(pid);
  EXPECT_TRUE(eventually([&] { return process_gone(*pid); })) << "child " << *pid << " left behind";
}

TEST_F(BoundedRunTest, TheDeadlineEndsTheWholeGroupIncludingAGrandchildHoldingThePipe) {
  // The grandchild inherits standard output and would keep the pipe open for ten seconds.
  const std::string s = scripts.script(
      "family.sh", "sleep 10 & echo $! > gpid; echo $$ > pid; wait");
  const auto start = Clock::now();
  auto r = run_cmd_bounded_streams(s, {}, kDeadline, true);
  const auto took = Clock::now() - start;
  EXPECT_FALSE(r);
  EXPECT_LT(took, kDeadline + kSlack);
  auto pid = scripts.read_pid("pid");
  auto gpid = scripts.read_pid("gpid");
  ASSERT_TRUE(pid && gpid);
  EXPECT_TRUE(eventually([&] { return process_gone(*pid); })) << "child left behind";
  EXPECT_TRUE(eventually([&] { return process_dead(*gpid); })) << "grandchild still runs";
}

TEST_F(BoundedRunTest, AGrandchildLeftBehindCannotStretchAFinishedRun) {
  // The child ends at once, but its background grandchild keeps standard output open.
  const std::string s = scripts.script(
      "leaver.sh", "echo started; sleep 10 & echo $! > gpid; exit 0");
  const auto start = Clock::now();
  auto r = run_cmd_bounded_streams(s, {}, kDeadline, false);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(r);  // the child itself ended in time
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->out, "started\n");
  EXPECT_LT(took, kDeadline + kSlack);
  auto gpid = scripts.read_pid("gpid");
  ASSERT_TRUE(gpid);
  EXPECT_TRUE(eventually([&] { return process_dead(*gpid); })) << "grandchild still runs";
}

TEST_F(BoundedRunTest, AZeroTimeOutAbandonsARunningChild) {
  const std::string s = scripts.script("zero.sh", "echo $$ > pid; sleep 10");
  const auto start = Clock::now();
  EXPECT_FALSE(run_cmd_bounded_streams(s, {}, 0ms, false));
  EXPECT_LT(Clock::now() - start, kSlack);
  // The child may have been killed before it could write its pid; if it did, it is gone.
  if (auto pid = scripts.read_pid("pid")) {
    EXPECT_TRUE(eventually([&] { return process_gone(*pid); }));
  }
}

TEST_F(BoundedRunTest, AFinishedChildIsReapedBeforeTheCallReturns) {
  auto r = run_cmd_bounded_streams(scripts.script("me.sh", "echo $$"), {}, 5s, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(process_gone(static_cast<pid_t>(std::stol(r->out))));
}

TEST(RunCmdTest, TrimmedOutputOrTheFallback) {
  ChildScripts scripts;
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"version between spaces", "printf '  14.5 \\n'", "14.5"},
      {"inner lines kept", "printf 'a\\n b\\n\\n'", "a\n b"},
      {"unicode white space", "printf '\\343\\200\\200x\\302\\205\\n'", "x"},
      {"prints nothing", "exit 0", "fallback"},
      {"only white space", "printf ' \\n\\t\\n'", "fallback"},
      {"exits non-zero", "echo 14.5; exit 3", "fallback"},
      {"killed", "echo 14.5; kill -9 $$", "fallback"},
      {"error text only", "echo oops >&2", "fallback"},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string s = scripts.script("c" + std::to_string(i++) + ".sh", c.body);
    EXPECT_EQ(run_cmd(s, {}, "fallback"), c.expected) << c.name;
  }
  EXPECT_EQ(run_cmd("tolk-no-such-program-on-path", {"-n"}, "fallback"), "fallback");
}

TEST(RunCmdFakeTest, RunnersGoThroughTheInstalledProcessRunner) {
  testing::FakeProcessRunner fake;
  testing::FakeAnswer version, killed, hang, failing;
  version.out = "14.5\n";
  killed.out = "partial";
  killed.signal = 9;
  hang.hang = true;
  failing.out = "/dev/disk1";
  failing.err = "warn";
  failing.exit_code = 1;
  fake.on("sw_vers", {"-productVersion"}, version);
  fake.on("diskutil", {"info", "/"}, killed);
  fake.on("system_profiler", {"SPDisplaysDataType"}, hang);
  fake.on("df", {"-h"}, failing);
  ScopedProcessRunner use(fake);

  EXPECT_EQ(run_cmd("/usr/bin/sw_vers", {"-productVersion"}, "?"), "14.5");
  EXPECT_EQ(run_cmd("sw_vers", {"-buildVersion"}, "?"), "?");  // no rule: cannot start

  auto signalled = run_cmd_bounded_streams("diskutil", {"info", "/"}, 5s, false);
  ASSERT_TRUE(signalled);
  EXPECT_FALSE(signalled->success);
  EXPECT_EQ(signalled->out, "partial");

  EXPECT_FALSE(run_cmd_bounded_streams("system_profiler", {"SPDisplaysDataType"}, 5s, false));

  auto failed = run_cmd_bounded_streams("df", {"-h"}, 5s, true);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->err, "warn");
  EXPECT_EQ(run_cmd_bounded_streams("df", {"-h"}, 5s, false)->err, "");

  EXPECT_EQ(fake.call_lines(),
            (std::vector<std::string>{"/usr/bin/sw_vers -productVersion", "sw_vers -buildVersion",
                                      "diskutil info /", "system_profiler SPDisplaysDataType",
                                      "df -h", "df -h"}));
  const auto calls = fake.calls();
  EXPECT_EQ(calls[2].timeout, std::chrono::nanoseconds(5s));
  EXPECT_FALSE(calls[0].timeout);  // run_cmd has no deadline
  EXPECT_TRUE(calls[4].capture_stderr);
  EXPECT_FALSE(calls[5].capture_stderr);
  EXPECT_FALSE(calls[0].input);  // standard input is the null device
}

}  // namespace
}  // namespace tolk
