#include "platform/macos/performance_diagnose.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/fs.hpp"
#include "core/own_processes.hpp"
#include "core/time.hpp"
#include "machine/machine_context.hpp"
#include "platform/macos/registry.hpp"
#include "tests/support/fake_process.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::platform::macos {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeAnswer;
using testing::FakeProcessRunner;

TEST(PerfParsersTest, SwapUsage) {
  struct Case {
    const char* text;
    std::optional<double> gb;
  };
  const Case cases[] = {
      {"total = 2048.00M  used = 1536.00M  free = 512.00M  (encrypted)", 1.5},
      {"vm.swapusage: total = 4.00G  used = 2.00G  free = 2.00G", 2.0},
      {"used = 512K", 512.0 / (1024 * 1024)},
      {"used = 1073741824", 1.0},
      {"used = 0.00M", 0.0},
      {"total = 0.00M  used =  free = 0.00M", std::nullopt},
      {"used = M", std::nullopt},
      {"something else entirely", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_swap_used_gb(c.text);
    ASSERT_EQ(got.has_value(), c.gb.has_value());
    if (got) {
      EXPECT_NEAR(*got, *c.gb, 1e-12);
    }
  }
}

TEST(PerfParsersTest, DfUsedPercent) {
  const std::string header = "Filesystem   1024-blocks      Used Available Capacity iused ifree %iused  Mounted on\n";
  struct Case {
    std::string text;
    std::optional<std::int64_t> pct;
  };
  const Case cases[] = {
      {header + "/dev/disk1s2  488245288 331154640 150000000    68% 1234 5678    0%   /System/Volumes/Data\n", 68},
      {header + "/dev/disk1s2 1 2 3 abc% 12% /\r\n", 12},
      {header, std::nullopt},
      {header + "/dev/disk1s2 1 2 3 -% %\n", std::nullopt},
      {"100% a line that is only a header\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_disk_used_pct(c.text), c.pct);
  }
}

TEST(PerfParsersTest, BootTimeAndKernelTask) {
  EXPECT_EQ(parse_boot_secs("{ sec = 1714550400, usec = 0 } Wed May  1 08:00:00 2024"), 1714550400u);
  EXPECT_EQ(parse_boot_secs("{ sec = , usec = 0 }"), std::nullopt);
  EXPECT_EQ(parse_boot_secs(""), std::nullopt);

  const std::string top =
      "Processes: 412 total\nPID  %CPU COMMAND\n0    0.0  kernel_task\n\nProcesses: 412 total\nPID  %CPU COMMAND\n"
      "0    37.5 kernel_task\n0    n/a kernel_task\r\n1    99.0 launchd\n";
  EXPECT_EQ(parse_kernel_task_cpu(top), 37.5);
  EXPECT_EQ(parse_kernel_task_cpu("PID %CPU COMMAND\n"), std::nullopt);
}

TEST(PerfParsersTest, ThermalReportsAndTheThrottlingLine) {
  constexpr const char* kNote = "Note: No thermal warning level has been recorded\n";
  struct Case {
    std::string report;
    std::optional<ThermalState> state;
    bool throttled;
    std::string line;  // with kernel_task at 41.6 %
  };
  const Case cases[] = {
      {kNote, ThermalState{0, {}, {}, {}, {}}, false, "Throttling: no \u2014 macOS thermal warning: none recorded"},
      {std::string(kNote) + "CPU_Speed_Limit \t= 70\nCPU_Available_CPUs \t= 4\n", ThermalState{0, {}, 70, {}, 4}, true,
       "Throttling: yes \u2014 macOS CPU speed limit: 70%, available CPUs: 4; kernel_task at 42% CPU"},
      {std::string(kNote) + "CPU_Available_CPUs = 4\n", ThermalState{0, {}, {}, {}, 4}, false,
       "Throttling: no \u2014 macOS thermal warning: none recorded"},
      {"CPU_Speed_Limit = 70\n", std::nullopt, false, "Throttling: unknown (could not read macOS thermal state)"},
      {"Thermal Warning Level = 255\n", ThermalState{255, {}, {}, {}, {}}, false,
       "Throttling: unknown \u2014 macOS thermal warning: level unknown"},
      {"Thermal Warning Level = x\nThermal Warning Level = 3\nPerformance Warning Level = 255\nCPU_Scheduler_Limit = 50\n",
       ThermalState{3, 255, {}, 50, {}}, true,
       "Throttling: yes \u2014 macOS thermal warning: level 3, CPU scheduler limit: 50%; kernel_task at 42% CPU"},
      {"Thermal Warning Level = 0\nPerformance Warning Level = 2\nCPU_Speed_Limit = 100\n", ThermalState{0, 2, 100, {}, {}},
       true, "Throttling: yes \u2014 macOS performance warning: level 2; kernel_task at 42% CPU"},
      {"", std::nullopt, false, "Throttling: unknown (could not read macOS thermal state)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    const auto state = parse_pmset_therm(c.report);
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(is_throttled(state), c.throttled);
    EXPECT_EQ(throttling_line(state, c.throttled ? std::optional<double>(41.6) : std::nullopt), c.line);
  }
}

TEST(PerfHysteresisFileTest, TextAndStrictReading) {
  EXPECT_EQ(hysteresis_file_text({true, false, 1700000000}),
            "{\n  \"memory_pressure\": true,\n  \"disk_full\": false,\n  \"saved_at_unix\": 1700000000\n}");
  EXPECT_EQ(parse_hysteresis(R"({"saved_at_unix":5,"disk_full":true,"memory_pressure":false,"x":1})"),
            (PerfHysteresis{false, true, 5}));
  EXPECT_EQ(parse_hysteresis(R"({"disk_full":true,"memory_pressure":false})"), (PerfHysteresis{false, true, 0}));
  for (const char* bad : {R"({"memory_pressure":true})", R"({"memory_pressure":true,"disk_full":1})",
                          R"({"memory_pressure":true,"disk_full":true,"disk_full":false})",
                          R"({"memory_pressure":true,"disk_full":true,"saved_at_unix":-1})",
                          R"({"memory_pressure":true,"disk_full":true,"saved_at_unix":"1"})", "{", "[]"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_hysteresis(bad), std::nullopt);
  }
}

// The data folder is real and the clock is injected: each row starts from a file (or none),
// judges one measurement at a time, and checks the verdict and what the file holds after.
TEST(PerfHysteresisTest, Transitions) {
  constexpr std::int64_t kNow = 1'800'000'000;
  struct Case {
    const char* name;
    std::optional<std::string> file;  // before; none: no file
    PressureSignals signals;
    PressureVerdict verdict;
    std::optional<PerfHysteresis> after;  // none: the file is exactly as before
  };
  auto rec = [](bool m, bool d, std::int64_t saved) { return hysteresis_file_text({m, d, static_cast<std::uint64_t>(saved)}); };
  const std::vector<Case> cases = {
      {"off stays off below entry", std::nullopt, {0.99, 89}, {false, false}, std::nullopt},
      {"off to on at entry", std::nullopt, {1.0, 90}, {true, true}, PerfHysteresis{true, true, kNow}},
      {"fresh on stays on at stay level", rec(true, true, kNow - 100), {0.6, 85}, {true, true}, std::nullopt},
      {"fresh on to off below stay", rec(true, true, kNow - 100), {0.59, 84}, {false, false}, PerfHysteresis{false, false, kNow}},
      {"one flag drops, the other stays", rec(true, true, kNow - 100), {0.7, 84}, {true, false}, PerfHysteresis{true, false, kNow}},
      {"exactly a day old is fresh", rec(true, true, kNow - 86'400), {0.6, 85}, {true, true}, std::nullopt},
      // A stale "on" counts as off, so nothing changes and the old record stays.
      {"a day and a second is stale", rec(true, true, kNow - 86'401), {0.6, 85}, {false, false}, std::nullopt},
      {"a time in the future is stale", rec(true, true, kNow + 10), {0.6, 85}, {false, false}, std::nullopt},
      {"no saved time is never fresh", std::string(R"({"memory_pressure":true,"disk_full":true})"), {0.6, 85}, {false, false},
       std::nullopt},
      {"stale and entered again", rec(true, false, kNow - 90'000), {1.0, 50}, {true, false}, PerfHysteresis{true, false, kNow}},
      {"a file without disk_full is no state", std::string(R"({"memory_pressure":true,"saved_at_unix":1799999999})"), {0.6, 85},
       {false, false}, std::nullopt},
      {"garbage is no state", std::string("{\"memory_pressure\": tr"), {1.5, 95}, {true, true}, PerfHysteresis{true, true, kNow}},
      {"unknown swap keeps the memory flag", rec(true, false, kNow - 100), {std::nullopt, 95}, {false, true},
       PerfHysteresis{true, true, kNow}},
      {"unknown disk keeps the disk flag", rec(false, true, kNow - 100), {0.0, std::nullopt}, {false, false}, std::nullopt},
      {"unknown signals never raise a flag", std::nullopt, {std::nullopt, std::nullopt}, {false, false}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    ManualClock clk(from_unix_secs(kNow));
    ScopedClock use(clk);
    const fs::path file = dir.path() / kPerfHysteresisFile;
    if (c.file) testing::write_file(file, *c.file);
    const PressureVerdict v = judge_pressure(dir.path(), c.signals);
    EXPECT_EQ(v.memory_pressure, c.verdict.memory_pressure);
    EXPECT_EQ(v.disk_full, c.verdict.disk_full);
    if (c.after) {
      EXPECT_EQ(read_file(file), hysteresis_file_text(*c.after));
    } else {
      EXPECT_EQ(read_file(file), c.file);
    }
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, c.after || c.file ? 1u : 0u);
  }
}

TEST(PerfHysteresisTest, TheLowerThresholdLapsesADayAfterItWasEntered) {
  testing::TempDir dir;
  ManualClock clk(from_unix_secs(1'800'000'000));
  ScopedClock use(clk);
  EXPECT_TRUE(judge_pressure(dir.path(), {1.2, 50}).memory_pressure);
  clk.advance(std::chrono::hours(20));
  EXPECT_TRUE(judge_pressure(dir.path(), {0.7, 50}).memory_pressure);  // stays, file untouched
  clk.advance(std::chrono::hours(5));
  EXPECT_FALSE(judge_pressure(dir.path(), {0.7, 50}).memory_pressure);  // 25 h since entering
  EXPECT_EQ(parse_hysteresis(*read_file(dir.path() / kPerfHysteresisFile)), (PerfHysteresis{true, false, 1'800'000'000}));
  EXPECT_TRUE(judge_pressure(dir.path(), {1.1, 50}).memory_pressure);  // entered afresh
  EXPECT_EQ(parse_hysteresis(*read_file(dir.path() / kPerfHysteresisFile)),
            (PerfHysteresis{true, false, 1'800'000'000 + 25 * 3600}));
}

TEST(PerfHysteresisTest, WithoutADataFolderTheEntryThresholdsApply) {
  EXPECT_FALSE(judge_pressure(std::nullopt, {0.99, 89}).memory_pressure);
  EXPECT_FALSE(judge_pressure(std::nullopt, {0.99, 89}).disk_full);
  EXPECT_TRUE(judge_pressure(std::nullopt, {1.0, 90}).memory_pressure);
  EXPECT_TRUE(judge_pressure(std::nullopt, {1.0, 90}).disk_full);
}

// A Mac described by the probes' output, answered by the fake runner.
struct Probes {
  std::string memsize = "17179869184\n";
  std::string swap = "total = 2048.00M  used = 256.00M  free = 1792.00M  (encrypted)\n";
  std::string df_data = "Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/disk1s2 100 45 55 45% /System/Volumes/Data\n";
  std::string df_root = "Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/disk1s1 100 6 94 6% /\n";
  std::optional<std::string> diskutil = "   Solid State:              Yes\n";
  std::string boottime = "{ sec = 1799395200, usec = 0 } Tue Jan  9 00:00:00 2027\n";  // 7 days before kNow
  std::string ps =
      "  100 1  1048576  12.5 10:00.00 /Applications/Safari.app/Contents/MacOS/Safari\n"
      "  200 1   524288   3.0  1:00.00 /usr/libexec/trustd\n";
  std::optional<std::string> ps_second;
  std::optional<std::string> pmset = "Note: No thermal warning level has been recorded\n";
  std::string top = "PID %CPU COMMAND\n0 41.6 kernel_task\n";
};

constexpr std::int64_t kNow = 1'800'000'000;

FakeAnswer says(std::string out) {
  FakeAnswer a;
  a.out = std::move(out);
  return a;
}

void answer(FakeProcessRunner& fake, const Probes& p) {
  fake.on("sysctl", {"-n", "hw.memsize"}, says(p.memsize));
  fake.on("sysctl", {"-n", "vm.swapusage"}, says(p.swap));
  fake.on("sysctl", {"-n", "kern.boottime"}, says(p.boottime));
  fake.on("df", {"-k", "/System/Volumes/Data"}, says(p.df_data));
  fake.on("df", {"-k", "/"}, says(p.df_root));
  FakeAnswer none;
  none.spawn_error = true;
  fake.on_any("diskutil", p.diskutil ? says(*p.diskutil) : none);
  fake.on("ps", {"-axo", "pid=,ppid=,rss=,pcpu=,time=,comm="}, says(p.ps));
  fake.on_any("pmset", p.pmset ? says(*p.pmset) : none);
  fake.on_any("top", says(p.top));
}

class PerfDiagnoseTest : public testing::TempEnvTest {
 protected:
  tools::ToolResult run(const Probes& p, bool with_folder = true) {
    FakeProcessRunner fake;
    answer(fake, p);
    ScopedProcessRunner use(fake);
    ManualClock clk(from_unix_secs(kNow));
    ScopedClock use_clock(clk);
    fs::create_directories(data_dir());
    const MacPerformanceDiagnose tool(with_folder ? std::optional<fs::path>(data_dir()) : std::nullopt,
                                      PerfDiagnoseLimits{std::chrono::milliseconds(5000), std::chrono::milliseconds(0)});
    if (p.ps_second) {
      // The re-read sees the second listing.
      struct Twice final : ProcessRunner {
        FakeProcessRunner& inner;
        std::string second;
        int ps_calls = 0;
        explicit Twice(FakeProcessRunner& f, std::string s) : inner(f), second(std::move(s)) {}
        ProcessResult run(const ProcessSpec& spec) override {
          ProcessResult r = inner.run(spec);
          if (spec.args.size() == 2 && spec.args[0] == "-axo" && ++ps_calls == 2) r.out = second;
          return r;
        }
      } twice(fake, *p.ps_second);
      ScopedProcessRunner use_twice(twice);
      auto r = tool.execute(json::object());
      calls = fake.call_lines();
      specs = fake.calls();
      return r;
    }
    auto r = tool.execute(json::object());
    calls = fake.call_lines();
    specs = fake.calls();
    return r;
  }
  // Calls of a program (by its last path component) with these arguments.
  long count_calls(const std::string& line) const {
    return std::count_if(calls.begin(), calls.end(), [&](const std::string& c) {
      return c == line || (c.size() > line.size() && c.ends_with("/" + line));
    });
  }
  std::vector<std::string> calls;
  std::vector<ProcessSpec> specs;
};

TEST_F(PerfDiagnoseTest, AHealthyMac) {
  const auto r = run(Probes{});
  EXPECT_EQ(r.output.substr(0, r.output.find("\n\n%CPU")),
            "Primary cause: healthy\nNo single bottleneck found \u2014 the Mac looks healthy.\n\n"
            "RAM 16 GB \u00b7 swap 0.2 GB \u00b7 disk 45% (SSD) \u00b7 uptime 7d\n"
            "Throttling: no \u2014 macOS thermal warning: none recorded");
  EXPECT_NE(r.output.find("Top CPU (one reading, not a sustained load):\n   PID"), std::string::npos);
  EXPECT_NE(r.output.find("\n\nTop memory:\n   PID   %CPU  MEM_MB  CPU_MIN  NAME\n   100   12.5    1024       10  Safari\n"
                          "   200    3.0     512        1  trustd (system)"),
            std::string::npos);
  EXPECT_EQ(r.data["primary"], "healthy");
  EXPECT_EQ(r.data["ram_total_gb"], 16.0);
  EXPECT_EQ(r.data["swap_used_gb"], 0.25);
  EXPECT_EQ(r.data["disk_used_pct"], 45);
  EXPECT_EQ(r.data["uptime_days"], 7);
  EXPECT_EQ(r.data["boot_medium"], "SSD");
  EXPECT_EQ(r.data["kernel_task_cpu_pct"], nullptr);
  EXPECT_EQ(r.data["top_memory"][0],
            (json{{"cpu_pct", 12.5}, {"cpu_time_min", 10}, {"mem_mb", 1024}, {"name", "Safari"}, {"pid", 100}, {"system", false}}));
  EXPECT_TRUE(r.changes.empty());
  // Healthy: no second sample, no top, and every child with LC_ALL=C.
  EXPECT_EQ(count_calls("ps -axo pid=,ppid=,rss=,pcpu=,time=,comm="), 1);
  EXPECT_EQ(count_calls("top -l 2 -s 1 -pid 0 -stats pid,cpu,command"), 0);
  EXPECT_FALSE(fs::exists(data_dir() / kPerfHysteresisFile));
  // sysctl, df and ps answer at once or not at all: each runs under a deadline and a cap.
  for (const ProcessSpec& spec : specs) {
    SCOPED_TRACE(spec.program);
    EXPECT_TRUE(spec.timeout.has_value());
    EXPECT_TRUE(spec.max_output.has_value());
  }
}

TEST_F(PerfDiagnoseTest, UnknownSignalsPrintAsUnknown) {
  Probes p;
  p.memsize = "";
  p.swap = "vm.swapusage: unavailable\n";
  p.df_data = "df: /System/Volumes/Data: No such file or directory\n";
  p.df_root = "Filesystem 1024-blocks Used Available Capacity Mounted on\n";
  p.boottime = "";
  p.diskutil.reset();
  p.pmset.reset();
  p.ps = "";
  const auto r = run(p);
  EXPECT_EQ(r.output,
            "Primary cause: healthy\nNo single bottleneck found \u2014 the Mac looks healthy.\n\n"
            "RAM unknown \u00b7 swap unknown \u00b7 disk unknown \u00b7 uptime unknown\n"
            "Throttling: unknown (could not read macOS thermal state)");
  for (const char* key : {"ram_total_gb", "swap_used_gb", "disk_used_pct", "uptime_days", "thermal_state"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(r.data[key], nullptr);
  }
  EXPECT_EQ(r.data["top_cpu"], json::array());
}

TEST_F(PerfDiagnoseTest, CausesInOrderOfPrecedence) {
  ScopedAppPid app(500);
  struct Case {
    const char* name;
    std::function<void(Probes&)> change;
    const char* primary;
    const char* headline;
  };
  const std::vector<Case> cases = {
      {"runaway beats memory",
       [](Probes& p) {
         p.ps = "  300 1 2048 150.0 5:00.00 /usr/local/bin/spinner\n";
         p.ps_second = "  300 1 2048 95.0 5:02.00 /usr/local/bin/spinner\n";
         p.swap = "used = 3.00G";
       },
       "cpu", "Runaway process: spinner is using 150% CPU."},
      {"exactly 90 % on the re-read is no runaway",
       [](Probes& p) {
         p.ps = "  300 1 2048 95.0 5:00.00 /usr/local/bin/spinner\n";
         p.ps_second = "  300 1 2048 90.0 5:02.00 /usr/local/bin/spinner\n";
       },
       "healthy", nullptr},
      {"memory", [](Probes& p) { p.swap = "used = 1536.00M"; }, "memory",
       "Memory pressure: 1.5 GB swap in use on a 16 GB Mac."},
      {"memory with unknown RAM",
       [](Probes& p) {
         p.swap = "used = 1536.00M";
         p.memsize = "";
       },
       "memory", "Memory pressure: 1.5 GB swap in use (memory size unknown)."},
      {"disk from the root when the data volume has no figure",
       [](Probes& p) {
         p.df_data = "";
         p.df_root = "Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/disk1s1 100 93 7 93% /\n";
       },
       "disk", "Disk nearly full: boot volume is 93% used."},
      {"thermal", [](Probes& p) { *p.pmset += "CPU_Speed_Limit = 60\n"; }, "thermal",
       "Throttling: macOS is holding the processor back \u2014 the Throttling line below says what it recorded."},
      {"rotational", [](Probes& p) { p.diskutil = "Solid State: No\n"; }, "rotational",
       "Mechanical hard drive: this Mac boots from a spinning disk, not an SSD \u2014 the ceiling on responsiveness is "
       "the drive itself, not software."},
      {"the app's own busy web view is passed over for the next process",
       [](Probes& p) {
         const std::string app =
             "  500 1 2048 20.0 1:00.00 /usr/bin/tolk\n  612 500 2048 180.0 9:00.00 WebKitWebProcess\n";
         p.ps = app + "  300 1 2048 95.0 5:00.00 /usr/local/bin/spinner\n";
         p.ps_second = app + "  300 1 2048 96.0 5:02.00 /usr/local/bin/spinner\n";
       },
       "cpu", "Runaway process: spinner is using 95% CPU."},
      {"a system process at 95 % is never re-read", [](Probes& p) { p.ps = "  0 0 2048 95.0 5:00.00 kernel_task\n"; },
       "healthy", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probes p;
    c.change(p);
    fs::remove_all(data_dir());
    const auto r = run(p);
    EXPECT_EQ(r.data["primary"], c.primary);
    if (c.headline) {
      EXPECT_EQ(r.output.substr(0, r.output.find('\n', r.output.find('\n') + 1)),
                std::string("Primary cause: ") + c.primary + "\n" + c.headline);
    }
  }
}

TEST_F(PerfDiagnoseTest, TheReReadAndThrottlingDetails) {
  Probes p;
  p.ps = "  300 1 2048 150.0 5:00.00 /usr/local/bin/spinner\n  301 1 4096 1.0 0:01.00 /usr/local/bin/other\n";
  p.ps_second = "  301 1 4096 99.0 0:03.00 /usr/local/bin/other\n";  // the spinner has exited
  p.pmset = "Thermal Warning Level = 2\nCPU_Speed_Limit = 70\nCPU_Available_CPUs = 4\n";
  p.diskutil = "Fusion Drive: Yes\n";
  p.boottime = "{ sec = 1799136000, usec = 0 }";  // 10 days
  p.swap = "used = 1.20G";
  const auto r = run(p);
  EXPECT_EQ(r.data["primary"], "memory");
  EXPECT_EQ(r.data["signals"], (json{{"cpu_runaway", false}, {"disk_full", false}, {"memory_pressure", true}, {"thermal_throttle", true}}));
  EXPECT_NE(r.output.find(" Uptime is 10 days \u2014 a restart is worth suggesting.\n"), std::string::npos);
  EXPECT_NE(r.output.find("disk 45% (Fusion) \u00b7 uptime 10d\nThrottling: yes \u2014 macOS thermal warning: level 2, CPU "
                          "speed limit: 70%, available CPUs: 4; kernel_task at 42% CPU"),
            std::string::npos);
  EXPECT_NE(r.output.find("Top CPU (re-read 2s later):\n   PID   %CPU  MEM_MB  CPU_MIN  NAME\n   301   99.0       4        0  other\n\n"),
            std::string::npos);
  EXPECT_EQ(r.data["top_cpu"][0]["pid"], 300);  // the data keeps the first reading
  EXPECT_EQ(r.data["kernel_task_cpu_pct"], 41.6);
  EXPECT_EQ(r.data["thermal_state"],
            (json{{"available_cpus", 4}, {"performance", nullptr}, {"scheduler_limit", nullptr}, {"speed_limit", 70}, {"thermal", 2}}));
  EXPECT_EQ(parse_hysteresis(*read_file(data_dir() / kPerfHysteresisFile)), (PerfHysteresis{true, false, kNow}));
  EXPECT_EQ(count_calls("top -l 2 -s 1 -pid 0 -stats pid,cpu,command"), 1);
  EXPECT_EQ(count_calls("ps -axo pid=,ppid=,rss=,pcpu=,time=,comm="), 2);
}

TEST_F(PerfDiagnoseTest, MachineFactsStandInForAFailedDiskutil) {
  Probes p;
  p.diskutil.reset();
  testing::write_file(data_dir() / "machine_context.json", "not a record");
  EXPECT_EQ(run(p).data["boot_medium"], "");
  machine::MachineContext ctx;
  ctx.platform = "macos";
  ctx.arch = "x86_64";
  ctx.gathered_at = "2027-01-15T08:00:00+00:00";
  ctx.disk_media = "HDD";
  testing::write_file(data_dir() / "machine_context.json", machine::machine_context_file_text(ctx));
  const auto hdd = run(p);
  EXPECT_EQ(hdd.data["boot_medium"], "HDD");
  EXPECT_EQ(hdd.data["primary"], "rotational");
  // Without a folder the facts are never read and the hysteresis file never written.
  p.swap = "used = 2.00G";
  EXPECT_EQ(run(p, false).data["primary"], "memory");
  EXPECT_FALSE(fs::exists(data_dir() / kPerfHysteresisFile));
}

TEST(PerfDiagnoseRegistryTest, HoldsTheDatabaseFolder) {
  std::vector<std::unique_ptr<tools::Tool>> list;
  register_tools(list, fs::path("/data/app/journal.db"));
  register_tools(list, std::nullopt);
  std::vector<std::optional<fs::path>> folders;
  for (const auto& t : list)
    if (const auto* d = dynamic_cast<const MacPerformanceDiagnose*>(t.get())) folders.push_back(d->data_folder());
  EXPECT_EQ(folders, (std::vector<std::optional<fs::path>>{fs::path("/data/app"), std::nullopt}));
}

}  // namespace
}  // namespace tolk::platform::macos
