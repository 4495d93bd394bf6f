#include "platform/macos/process_tools.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "core/error.hpp"
#include "core/own_processes.hpp"
#include "core/sys_paths.hpp"
#include "tests/support/fake_process.hpp"

extern char** environ;

namespace tolk::platform::macos {
namespace {

using nlohmann::json;
using testing::FakeAnswer;
using testing::FakeProcessRunner;

FakeAnswer says(std::string out) {
  FakeAnswer a;
  a.out = std::move(out);
  return a;
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(ProcSamplerTest, ParsesLinesOfPs) {
  struct Case {
    const char* line;
    bool kept;
    std::int64_t pid;
    double rss_mb, cpu, cpu_min;
    const char* name;
    bool system;
  };
  const Case cases[] = {
      {"  412  1  20480  3.5  1-02:03:04 /Applications/Some App.app/Contents/MacOS/Some App", true, 412, 20, 3.5,
       93784.0 / 60, "Some App", false},
      {"1 0 100 0.0 12:34.56 /sbin/launchd", true, 1, 100.0 / 1024, 0, 12.576, "launchd", true},
      {"7 1 n/a 1.0 0:07 mds_stores", true, 7, 0, 1.0, 7.0 / 60, "mds_stores", true},
      {"8 1 1024 2 0:00 mdsync", true, 8, 1, 2, 0, "mdsync", true},
      {"9 1 1024 2 0:00 /usr/libexec/syspolicyd", true, 9, 1, 2, 0, "syspolicyd", true},
      {"10 1 1024 2 0:00 /usr/libfoo/bar", true, 10, 1, 2, 0, "bar", false},
      {"+11 0 2048 50 7 kernel_task", true, 11, 2, 50, 0, "kernel_task", true},
      {"12 1 2048 50 2-7 x", true, 12, 2, 50, 0, "x", false},
      {"13 1 2048 3,5 0:01 comma", true, 13, 2, 0, 1.0 / 60, "comma", false},
      {"412 1 20480 3.5 0:01", false, 0, 0, 0, 0, "", false},
      {"PID PPID RSS %CPU TIME COMMAND", false, 0, 0, 0, 0, "", false},
      {"abc 1 1 1 0:01 x", false, 0, 0, 0, 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto got = parse_procs(std::string(c.line) + "\r\n");
    if (!c.kept) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].pid, c.pid);
    EXPECT_NEAR(got[0].rss_mb, c.rss_mb, 1e-9);
    EXPECT_NEAR(got[0].cpu_pct, c.cpu, 1e-9);
    EXPECT_NEAR(got[0].cpu_time_min, c.cpu_min, 1e-9);
    EXPECT_EQ(got[0].name, c.name);
    EXPECT_EQ(got[0].is_system, c.system);
  }
}

ProcSample sample(std::int64_t pid, double cpu, double mem) { return ProcSample{"p" + std::to_string(pid), pid, cpu, mem, 0, false}; }

std::vector<std::int64_t> pids(const std::vector<ProcSample>& list) {
  std::vector<std::int64_t> out;
  for (const auto& s : list) out.push_back(s.pid);
  return out;
}

TEST(ProcRankTest, LargestFirstTiesKeepOrderAndNotANumberComesLast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<ProcSample> samples = {sample(1, nan, 5), sample(2, 10, nan), sample(3, 50, 1),
                                           sample(4, 10, 900), sample(5, nan, 5)};
  EXPECT_EQ(pids(rank_procs(samples, ProcSortKey::Cpu)), (std::vector<std::int64_t>{3, 2, 4, 1, 5}));
  EXPECT_EQ(pids(rank_procs(samples, ProcSortKey::Mem)), (std::vector<std::int64_t>{4, 1, 5, 3, 2}));
  EXPECT_TRUE(rank_procs({}, ProcSortKey::Cpu).empty());
  // Many not-a-number values among numbers: a comparator that saw them could break the sort.
  std::vector<ProcSample> many;
  for (int i = 0; i < 200; ++i) many.push_back(sample(i, i % 3 == 0 ? nan : i, 0));
  const auto ranked = rank_procs(many, ProcSortKey::Cpu);
  ASSERT_EQ(ranked.size(), many.size());
  for (std::size_t i = 1; i < ranked.size(); ++i) {
    if (std::isnan(ranked[i - 1].cpu_pct)) {
      EXPECT_TRUE(std::isnan(ranked[i].cpu_pct));
      EXPECT_LT(ranked[i - 1].pid, ranked[i].pid);
    } else if (!std::isnan(ranked[i].cpu_pct)) {
      EXPECT_GE(ranked[i - 1].cpu_pct, ranked[i].cpu_pct);
    }
  }
}

TEST(ProcTableTest, FixedColumns) {
  EXPECT_EQ(proc_table({}), "   PID   %CPU  MEM_MB  CPU_MIN  NAME");
  const std::vector<ProcSample> rows = {{"tiny", 7, 0.04, 2.5, 0.4, false},
                                        {"kernel_task", 0, 123.45, 1536.49, 1234567.5, true},
                                        {"wide", 12345678, 1234567.0, 12345678.0, 123456789.0, false}};
  EXPECT_EQ(proc_table(rows),
            "   PID   %CPU  MEM_MB  CPU_MIN  NAME\n"
            "     7    0.0       3        0  tiny\n"
            "     0  123.5    1536  1234568  kernel_task (system)\n"
            "12345678 1234567.0 12345678 123456789  wide");
}

// The app (pid 500, as the tests that use this say) and its busy web view: never listed.
constexpr const char* kAppAndItsWebView =
    "500 1 4194304 99.0 0:01 /usr/bin/tolk\n612 500 4194304 99.5 0:01 /usr/lib/WebKitWebProcess\n";

std::string ps_lines(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i)
    out += std::to_string(1000 + i) + " 1 " + std::to_string(i * 1024) + " " + std::to_string(100 - i) +
           ".0 0:01 /bin/p" + std::to_string(i) + "\n";
  return out;
}

TEST(MacProcessListTest, SortsTheWayItsHeadingSays) {
  ScopedAppPid app(500);
  FakeProcessRunner fake;
  ScopedProcessRunner use(fake);
  std::string aux = "USER PID %CPU\n";
  for (int i = 0; i < 30; ++i) aux += "u " + std::to_string(i) + " 1.0\n";
  fake.on("ps", {"aux"}, says(aux));
  fake.on("ps", {"-axo", "pid=,ppid=,rss=,pcpu=,time=,comm="}, says(ps_lines(30) + kAppAndItsWebView));

  struct Case {
    json input;
    const char* heading;
    std::int64_t first_pid;
  };
  const Case cases[] = {
      {json::object(), "(sorted by cpu)", 1001},
      {{{"sort_by", "mem"}}, "(sorted by mem)", 1030},
      {{{"sort_by", "memory"}}, "(sorted by mem)", 1030},
      {{{"sort_by", "threads"}}, "(sorted by cpu)", 1001},
      {{{"sort_by", 5}}, "(sorted by cpu)", 1001},
  };
  MacProcessList tool;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.dump());
    const auto r = tool.execute(c.input);
    EXPECT_NE(r.output.find(std::string("=== Top Processes ") + c.heading + " ===\n%CPU: 100"), std::string::npos);
    const std::string table = r.data["top_output"];
    EXPECT_EQ(table.rfind("PID", 0), 0u);
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 20);
    const std::string first_row = table.substr(table.find('\n') + 1, 6);
    EXPECT_EQ(std::stoll(first_row), c.first_pid);
    const std::string ps_output = r.data["ps_output"];
    EXPECT_EQ(std::count(ps_output.begin(), ps_output.end(), '\n'), 25);
    EXPECT_TRUE(r.changes.empty());
  }
  // Children read numbers with a decimal point whatever the user's locale, and each runs
  // under a deadline and an output cap.
  for (const auto& call : fake.calls()) {
    ASSERT_EQ(call.env.size(), 1u);
    EXPECT_EQ(call.env[0].first, "LC_ALL");
    EXPECT_EQ(call.env[0].second, "C");
    EXPECT_TRUE(call.timeout.has_value());
    EXPECT_TRUE(call.max_output.has_value());
  }
}

TEST(MacProcessListTest, AMissingPsBecomesTheTablesText) {
  FakeProcessRunner fake;
  ScopedProcessRunner use(fake);
  FakeAnswer none;
  none.spawn_error = true;
  fake.on_any("ps", none);
  const auto r = MacProcessList().execute(json::object());
  EXPECT_EQ(r.data["top_output"].get<std::string>().rfind("ps failed: ", 0), 0u);
  EXPECT_EQ(r.data["ps_output"].get<std::string>().rfind("ps failed: ", 0), 0u);
}

TEST(ProcessIdentityTest, StartTimeThenTheWholeCommand) {
  EXPECT_EQ(parse_process_identity("Wed Dec 16 10:00:00 2026 /Applications/Some App.app/Contents/MacOS/Some App\n"),
            (ProcessIdentity{"Wed Dec 16 10:00:00 2026", "/Applications/Some App.app/Contents/MacOS/Some App"}));
  EXPECT_EQ(parse_process_identity("Wed Dec  6 09:05:01 2026 sleep"), (ProcessIdentity{"Wed Dec 6 09:05:01 2026", "sleep"}));
  EXPECT_EQ(parse_process_identity(""), std::nullopt);
  EXPECT_EQ(parse_process_identity("Wed Dec 16 10:00:00 2026\n"), std::nullopt);
}

TEST(MacKillProcessTest, BadPidsFailBeforeAnythingRuns) {
  FakeProcessRunner fake;
  ScopedProcessRunner use(fake);
  MacKillProcess tool;
  for (const json& pid : {json(-5), json(3.5), json("123"), json(nullptr)}) {
    SCOPED_TRACE(pid.dump());
    EXPECT_EQ(error_of([&] { (void)tool.execute({{"pid", pid}, {"reason", "r"}}); }), "Missing required parameter: pid");
  }
  for (const json& pid : {json(0), json(2147483648LL)}) {
    SCOPED_TRACE(pid.dump());
    EXPECT_EQ(error_of([&] { (void)tool.execute({{"pid", pid}, {"reason", "r"}}); }).rfind("Refused: pid ", 0), 0u);
  }
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_EQ(tool.safety_tier_for_input({{"pid", 1}}), tools::SafetyTier::NeedsApproval);
}

// A real child that sleeps until it is signalled; reaped by the test.
class SleepingChild {
 public:
  SleepingChild() {
    char arg0[] = "sleep";
    char arg1[] = "600";
    char* argv[] = {arg0, arg1, nullptr};
    if (::posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~SleepingChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }
  pid_t pid() const { return pid_; }
  // The signal that ended it, after waiting for it to end (0 when it exited).
  int reap() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  bool running() const {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Approves the call the way the harness does: facts read at decision, handed back pinned.
json decided(const MacKillProcess& tool, json input) {
  const auto facts = tool.decision_facts(input);
  EXPECT_TRUE(facts);
  if (facts) input[std::string(tools::kPinnedInputKey)] = facts->pinned;
  return input;
}

TEST(MacKillProcessTest, SignalsARealChild) {
  MacKillProcess tool;
  for (int signal : {15, 9}) {
    SCOPED_TRACE(signal);
    SleepingChild child;
    ASSERT_GT(child.pid(), 0);
    const auto facts = tool.decision_facts({{"pid", child.pid()}});
    ASSERT_TRUE(facts);
    EXPECT_NE(facts->shown.find("sleep, started "), std::string::npos) << facts->shown;
    const auto r = tool.execute(decided(tool, {{"pid", child.pid()}, {"signal", signal}, {"reason", "stuck"}}));
    EXPECT_EQ(child.reap(), signal);
    const std::string pid = std::to_string(child.pid());
    EXPECT_EQ(r.output.rfind("Process " + pid + " killed with signal " + std::to_string(signal) + ".\n\nProcess info:\n", 0), 0u);
    ASSERT_EQ(r.changes.size(), 1u);
    EXPECT_EQ(r.changes[0].description, "Killed process " + pid + " with signal " + std::to_string(signal));
    EXPECT_EQ(r.changes[0].undo_tool, "");
    EXPECT_EQ(r.data, (json{{"pid", child.pid()}, {"pid_reused", false}, {"sent", true}, {"signal", signal}}));
  }
  // Without a pin (a direct call) the default signal is 15, and a string signal counts as none.
  SleepingChild child;
  const auto r = tool.execute({{"pid", child.pid()}, {"signal", "9"}, {"reason", "stuck"}});
  EXPECT_EQ(child.reap(), 15);
  EXPECT_EQ(r.data["signal"], 15);
}

TEST(MacKillProcessTest, APidThatIsGoneFailsAndSendsNothing) {
  MacKillProcess tool;
  SleepingChild child;
  const json approved = decided(tool, {{"pid", child.pid()}, {"reason", "stuck"}});
  ::kill(child.pid(), SIGKILL);
  child.reap();
  const std::string expected = "Failed to kill process " + std::to_string(child.pid()) + " with signal 15: no such process";
  EXPECT_EQ(error_of([&] { (void)tool.execute(approved); }), expected);
  EXPECT_EQ(error_of([&] { (void)tool.execute({{"pid", child.pid()}, {"reason", "stuck"}}); }), expected);
}

TEST(MacKillProcessTest, AReusedPidIsNeverSignalled) {
  MacKillProcess tool;
  SleepingChild child;
  json approved = decided(tool, {{"pid", child.pid()}, {"signal", 9}, {"reason", "stuck"}});
  // What the pid named when the user approved differs from what it names now.
  for (const char* field : {"started", "command"}) {
    SCOPED_TRACE(field);
    json reused = approved;
    reused[std::string(tools::kPinnedInputKey)][field] = std::string(field) == "started" ? "Mon Jan  5 08:00:00 2026" : "/Applications/Firefox.app/Contents/MacOS/firefox";
    const auto r = tool.execute(reused);
    EXPECT_EQ(r.output.rfind("Nothing was sent: process " + std::to_string(child.pid()) + " is no longer the process that was approved.", 0), 0u) << r.output;
    EXPECT_TRUE(r.changes.empty());
    EXPECT_EQ(r.data["sent"], false);
    EXPECT_EQ(r.data["pid_reused"], true);
    EXPECT_TRUE(child.running());
  }
  // A pin for a pid that named nothing at decision time.
  json nothing = approved;
  nothing[std::string(tools::kPinnedInputKey)] = json{{"pid", child.pid()}};
  EXPECT_NE(error_of([&] { (void)tool.execute(nothing); }).find("no such process"), std::string::npos);
  EXPECT_TRUE(child.running());
}

TEST(MacKillProcessTest, SignalZeroIsNeverReportedAsAKill) {
  MacKillProcess tool;
  SleepingChild child;
  const auto r = tool.execute(decided(tool, {{"pid", child.pid()}, {"signal", 0}, {"reason", "check"}}));
  EXPECT_EQ(r.output.find("killed"), std::string::npos);
  EXPECT_NE(r.output.find("nothing was sent"), std::string::npos);
  EXPECT_TRUE(r.changes.empty());
  EXPECT_EQ(r.data["sent"], false);
  EXPECT_TRUE(child.running());
}

TEST(MacKillProcessTest, AFailedKillNamesKillsOwnError) {
  FakeProcessRunner fake;
  ScopedProcessRunner use(fake);
  fake.on("ps", {"-p", "77", "-o", "lstart=,comm="}, says("Wed Dec 16 10:00:00 2026 /usr/bin/thing\n"));
  fake.on("ps", {"-p", "77", "-o", "pid,comm,%cpu,%mem"}, says("  PID COMM %CPU %MEM\n   77 thing 0.0 0.1\n"));
  FakeAnswer denied;
  denied.exit_code = 1;
  denied.err = "kill: 77: Operation not permitted\n";
  fake.on("kill", {"-15", "77"}, denied);
  EXPECT_EQ(error_of([&] { (void)MacKillProcess().execute({{"pid", 77}, {"reason", "r"}}); }),
            "Failed to kill process 77 with signal 15: kill: 77: Operation not permitted");
  FakeAnswer missing;
  missing.spawn_error = true;
  fake.on("kill", {"-15", "77"}, missing);
  EXPECT_EQ(error_of([&] { (void)MacKillProcess().execute({{"pid", 77}, {"reason", "r"}}); }).rfind("could not run kill for pid 77: ", 0), 0u);
  // A kill that never returns is ended at its deadline instead of holding the turn.
  fake.on("kill", {"-15", "77"}, FakeAnswer{.hang = true});
  EXPECT_EQ(error_of([&] { (void)MacKillProcess().execute({{"pid", 77}, {"reason", "r"}}); }).rfind("could not run kill for pid 77: ", 0), 0u);
  for (const ProcessSpec& call : fake.calls()) {
    SCOPED_TRACE(call.program);
    EXPECT_TRUE(call.timeout.has_value());
    EXPECT_TRUE(call.max_output.has_value());
  }
}

}  // namespace
}  // namespace tolk::platform::macos
