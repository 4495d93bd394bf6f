#include "core/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "core/env.hpp"
#include "core/sys_paths.hpp"
#include "tests/support/child_scripts.hpp"

namespace tolk {
namespace {

using namespace std::chrono_literals;
using testing::ChildScripts;

class RealRunnerTest : public ::testing::Test {
 protected:
  ProcessResult run(ProcessSpec spec) { return runner.run(spec); }
  ProcessSpec spec_for(const std::string& name, const std::string& body) {
    ProcessSpec s;
    s.program = scripts.script(name, body);
    s.timeout = 10s;
    return s;
  }
  RealProcessRunner runner;
  ChildScripts scripts;
};

TEST_F(RealRunnerTest, StandardInputIsTheNullDeviceUnlessInputIsGiven) {
  ProcessSpec s = spec_for("cat.sh", "cat; echo \"|$?\"");
  ProcessResult none = run(s);
  EXPECT_EQ(none.outcome, ProcessOutcome::Exited);
  EXPECT_EQ(none.out, "|0\n");

  s.input = "line one\nline two\n";
  EXPECT_EQ(run(s).out, "line one\nline two\n|0\n");

  // Input far beyond a pipe's buffer while the output pipe fills up as well.
  std::string big;
  for (int i = 0; i < 100000; ++i) big += "input line " + std::to_string(i) + "\n";
  s.input = big;
  EXPECT_EQ(run(s).out, big + "|0\n");

  s.input = "";
  EXPECT_EQ(run(s).out, "|0\n");
}

TEST_F(RealRunnerTest, AChildThatIgnoresItsInputDoesNotHurtTheCaller) {
  ProcessSpec s = spec_for("deaf.sh", "exec 0<&-; echo done");
  s.input = std::string(1 << 20, 'x');
  ProcessResult r = run(s);
  EXPECT_EQ(r.outcome, ProcessOutcome::Exited);
  EXPECT_EQ(r.out, "done\n");
}

TEST_F(RealRunnerTest, ExitCodesAndSignalsAreReported) {
  ProcessResult code = run(spec_for("code.sh", "exit 7"));
  EXPECT_EQ(code.outcome, ProcessOutcome::Exited);
  EXPECT_EQ(code.exit_code, 7);
  EXPECT_FALSE(code.success());
  EXPECT_TRUE(code.finished());

  ProcessResult sig = run(spec_for("sig.sh", "kill -TERM $$; sleep 5"));
  EXPECT_EQ(sig.outcome, ProcessOutcome::Signaled);
  EXPECT_EQ(sig.signal, SIGTERM);
  EXPECT_FALSE(sig.success());
  EXPECT_TRUE(sig.finished());
}

TEST_F(RealRunnerTest, SpawnFailureSaysWhy) {
  ProcessSpec s;
  s.program = (scripts.dir() / "missing").string();
  ProcessResult r = run(s);
  EXPECT_EQ(r.outcome, ProcessOutcome::SpawnFailed);
  EXPECT_FALSE(r.finished());
  EXPECT_NE(r.error.find("No such file or directory"), std::string::npos) << r.error;
}

TEST_F(RealRunnerTest, TheChildLeadsAProcessGroupOfItsOwn) {
  // Field 5 of /proc/<pid>/stat is the process group.
  ProcessResult r = run(spec_for("group.sh", "echo $$; cut -d' ' -f5 /proc/$$/stat"));
  ASSERT_EQ(r.outcome, ProcessOutcome::Exited);
  auto nl = r.out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  const std::string pid = r.out.substr(0, nl);
  EXPECT_EQ(r.out, pid + "\n" + pid + "\n");
  EXPECT_NE(std::stol(pid), static_cast<long>(::getpgrp()));
}

TEST_F(RealRunnerTest, ANewSessionHasNoTerminalAndStillItsOwnGroup) {
  // Fields 5, 6 and 7 of /proc/<pid>/stat: process group, session, controlling terminal.
  ProcessSpec s = spec_for("session.sh", "echo $$; cut -d' ' -f5,6,7 /proc/$$/stat");
  s.new_session = true;
  ProcessResult r = run(s);
  ASSERT_EQ(r.outcome, ProcessOutcome::Exited);
  auto nl = r.out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  const std::string pid = r.out.substr(0, nl);
  EXPECT_EQ(r.out, pid + "\n" + pid + " " + pid + " 0\n");
}

TEST_F(RealRunnerTest, ACancelFlagStopsTheWholeGroup) {
  // The child starts a grandchild in its group, says it is ready, and would wait 30 s.
  const auto ready = scripts.dir() / "ready";
  const auto pid_file = scripts.dir() / "grandchild";
  ProcessSpec s =
      spec_for("long.sh", "sleep 30 & echo $! > '" + pid_file.string() + "'; touch '" + ready.string() + "'; wait");
  std::atomic<bool> cancel{false};
  std::thread watcher([&] {
    while (!std::filesystem::exists(ready)) std::this_thread::sleep_for(5ms);
    cancel = true;
  });
  ProcessResult r;
  {
    ScopedProcessCancel scope(&cancel);
    r = run(s);
  }
  watcher.join();
  EXPECT_EQ(r.outcome, ProcessOutcome::Signaled);
  EXPECT_EQ(r.signal, SIGKILL);
  auto grandchild = scripts.read_pid("grandchild");
  ASSERT_TRUE(grandchild);
  EXPECT_TRUE(testing::eventually([&] { return testing::process_dead(*grandchild); }));

  // Already set: a child started under the scope is stopped at once; outside it, nothing.
  {
    ScopedProcessCancel scope(&cancel);
    EXPECT_EQ(run(spec_for("late.sh", "sleep 30")).outcome, ProcessOutcome::Signaled);
  }
  EXPECT_EQ(run(spec_for("free.sh", "exit 0")).outcome, ProcessOutcome::Exited);
}

TEST_F(RealRunnerTest, AChildEndsWhenTheApplicationIsKilled) {
  // A process of our own stands for the application: it runs a long child through the
  // runner and is then killed without a chance to clean up.
  const std::string leader = scripts.script("leader.sh", "echo $$ > leader; exec sleep 30");
  const pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    RealProcessRunner r;
    ProcessSpec s;
    s.program = leader;
    (void)r.run(s);
    ::_exit(0);
  }
  std::optional<pid_t> child;
  EXPECT_TRUE(testing::eventually([&] { return (child = scripts.read_pid("leader")).has_value(); }, 10s));
  ::kill(app, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(app, &status, 0), app);
  ASSERT_TRUE(child);
  EXPECT_TRUE(testing::eventually([&] { return testing::process_dead(*child); }, 10s));
  if (!testing::process_dead(*child)) ::kill(*child, SIGKILL);
}

// Ending the application's children is for good, so it runs in a process of its own.
int end_of_application_scenario() {
  ChildScripts scripts;
  RealProcessRunner runner;
  const auto ready = scripts.dir() / "ready";
  ProcessSpec s;
  s.program = scripts.script("long.sh", "sleep 30 & echo $! > grandchild; touch ready; wait");
  ProcessResult r;
  std::thread tool([&] { r = runner.run(s); });
  if (!testing::eventually([&] { return std::filesystem::exists(ready); }, 10s)) return 2;
  end_running_processes();
  tool.join();
  if (r.outcome != ProcessOutcome::Signaled || r.signal != SIGKILL) return 3;
  auto grandchild = scripts.read_pid("grandchild");
  if (!grandchild || !testing::eventually([&] { return testing::process_dead(*grandchild); }, 10s)) return 4;
  // A tool that starts after the end is stopped at once.
  ProcessSpec late;
  late.program = scripts.script("late.sh", "sleep 30");
  if (runner.run(late).outcome != ProcessOutcome::Signaled) return 5;
  return 0;
}

TEST(ProcessRunnerDeathTest, EndingTheApplicationEndsEveryGroupAndEveryLaterChild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(end_of_application_scenario()), ::testing::ExitedWithCode(0), "");
}

TEST_F(RealRunnerTest, EnvironmentAndWorkingFolderOnTopOfOurOwn) {
  ProcessSpec s;
  s.program = sys_paths::get("sh");
  s.args = {"-c", "echo \"${TOLK_A-unset}|${PATH:+path}|${TOLK_GONE-unset}\"; pwd"};
  s.env = {{"TOLK_A", "a value"}, {"TOLK_GONE", std::nullopt}};
  std::filesystem::create_directory(scripts.dir() / "work");
  s.cwd = (scripts.dir() / "work").string();
  ProcessResult r = run(s);
  EXPECT_EQ(r.out, "a value|path|unset\n" +
                       std::filesystem::canonical(scripts.dir() / "work").string() + "\n");
  // The child sees what this process sees through its overrides (a test's HOME), and the
  // variables given for the child still have the last word.
  const ScopedEnv seen({{"TOLK_A", std::string("seen")}, {"HOME", std::nullopt}, {"TOLK_B", std::string("b")}});
  s.args = {"-c", "echo \"${TOLK_A-unset}|${HOME-unset}|${TOLK_B-unset}\""};
  s.env = {{"TOLK_B", "given"}};
  EXPECT_EQ(run(s).out, "seen|unset|given\n");
}

TEST_F(RealRunnerTest, OutputCanBeLeftUncaptured) {
  ProcessSpec s = spec_for("both.sh", "echo out; echo err >&2");
  s.capture_stdout = false;
  ProcessResult r = run(s);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "err\n");
  s.capture_stdout = true;
  s.capture_stderr = false;
  r = run(s);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(RealRunnerTest, OutputPastTheCapIsReadAndDropped) {
  // A flood far beyond the cap on both streams: the child is never blocked on a full pipe, so
  // it runs to its end, and only the first bytes of each stream are kept.
  ProcessSpec s = spec_for("flood.sh", "i=0; while [ $i -lt 3000 ]; do echo 0123456789abcdef0123456789abcdef; "
                                       "echo e >&2; i=$((i+1)); done; echo end");
  s.max_output = 100;
  ProcessResult r = run(s);
  EXPECT_EQ(r.outcome, ProcessOutcome::Exited);
  EXPECT_EQ(r.out.size(), 100u);
  EXPECT_EQ(r.out.substr(0, 33), "0123456789abcdef0123456789abcdef\n");
  EXPECT_TRUE(r.out_truncated);
  EXPECT_EQ(r.err.size(), 100u);
  EXPECT_TRUE(r.err_truncated);

  s.max_output = 1 << 20;
  r = run(s);
  EXPECT_FALSE(r.out_truncated);
  EXPECT_TRUE(r.out.ends_with("end\n"));
}

// A stream with a sink reaches it in order and never the result; a sink that has had enough
// ends the whole group, however much the child would still write.
TEST_F(RealRunnerTest, SinksTakeTheStreamsAndCanEndTheChild) {
  ProcessSpec s = spec_for("both.sh", "seq 1 20000; echo oops >&2");
  std::string out, err;
  s.stdout_sink = [&](std::string_view chunk) { return out.append(chunk), true; };
  s.stderr_sink = [&](std::string_view chunk) { return err.append(chunk), true; };
  ProcessResult r = run(s);
  EXPECT_EQ(r.outcome, ProcessOutcome::Exited);
  EXPECT_TRUE(r.out.empty());
  EXPECT_TRUE(r.err.empty());
  EXPECT_FALSE(r.sink_stopped);
  EXPECT_EQ(out.size(), 108894u);  // the bytes of `seq 1 20000`, all of them
  EXPECT_TRUE(out.ends_with("19999\n20000\n"));
  EXPECT_EQ(err, "oops\n");

  ProcessSpec endless = spec_for("endless.sh", "yes & yes; wait");
  std::size_t seen = 0;
  endless.stdout_sink = [&](std::string_view chunk) { return (seen += chunk.size()) < (1u << 20); };
  r = run(endless);
  EXPECT_EQ(r.outcome, ProcessOutcome::Signaled);
  EXPECT_TRUE(r.sink_stopped);
  EXPECT_GE(seen, 1u << 20);
}

TEST_F(RealRunnerTest, ParallelRunsKeepTheirOwnOutput) {
  const std::string s = scripts.script("echo.sh", "echo \"$1\"; echo \"$1\" >&2");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        ProcessSpec spec;
        spec.program = s;
        spec.args = {"run " + std::to_string(t) + "." + std::to_string(i)};
        spec.timeout = 10s;
        ProcessResult r = RealProcessRunner().run(spec);
        if (r.out != spec.args[0] + "\n" || r.err != r.out || !r.success()) wrong++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ProcessRunnerTest, ScopedRunnerSwapsTheProcessWideRunner) {
  struct Recorder final : ProcessRunner {
    std::vector<std::string> programs;
    ProcessResult run(const ProcessSpec& spec) override {
      programs.push_back(spec.program);
      return {};
    }
  } recorder;
  ProcessRunner* before = &process_runner();
  {
    ScopedProcessRunner use(recorder);
    EXPECT_EQ(&process_runner(), &recorder);
    ProcessSpec spec;
    spec.program = "x";
    process_runner().run(spec);
  }
  EXPECT_EQ(&process_runner(), before);
  EXPECT_EQ(recorder.programs, std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace tolk
