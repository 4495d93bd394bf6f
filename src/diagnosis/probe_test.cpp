// The diagnosis probes: the runner against real child processes, and each probe's reading of
// its command's output as tables of cases.
#include "diagnosis/probe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/own_processes.hpp"
#include "core/sys_paths.hpp"
#include "tests/support/child_scripts.hpp"
#include "tests/support/fake_process.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::diagnosis::probe {
namespace {

using namespace std::chrono_literals;
using testing::ChildScripts;
using testing::FakeAnswer;
using testing::FakeProcessRunner;

FakeAnswer out(std::string text) {
  FakeAnswer a;
  a.out = std::move(text);
  return a;
}
FakeAnswer exit_code(int code) {
  FakeAnswer a;
  a.exit_code = code;
  return a;
}

class ProbeRunnerTest : public ::testing::Test {
 protected:
  // Points the sys_paths key "sysctl" at a script with BODY and runs it.
  RunOutcome run_script(const std::string& body, std::chrono::milliseconds deadline = 2s) {
    sys_paths::set("sysctl", scripts.script("probe.sh", body));
    return run_outcome("sysctl", {}, deadline);
  }
  sys_paths::Scoped paths;
  ChildScripts scripts;
};

TEST_F(ProbeRunnerTest, GivesTheTrimmedOutputOfASuccessOnly) {
  EXPECT_EQ(run_script("printf '  ok\\n'").output, "ok");
  EXPECT_EQ(run_script("echo partial; exit 3").output, std::nullopt);
  EXPECT_EQ(run_script("echo partial; exit 3").exit_code, 3);
  EXPECT_EQ(run_script("echo to-stderr >&2").output, "");
  EXPECT_EQ(run_script("printf 'a\\377b'").output, "a\xEF\xBF\xBD" "b");
}

TEST_F(ProbeRunnerTest, AProgramThatCannotStartGivesNothing) {
  sys_paths::set("sysctl", (scripts.dir() / "missing").string());
  RunOutcome o = run_outcome("sysctl", {}, 2s);
  EXPECT_FALSE(o.started);
  EXPECT_EQ(o.output, std::nullopt);
  EXPECT_EQ(o.exit_code, std::nullopt);
}

TEST_F(ProbeRunnerTest, AHangIsStoppedAtTheDeadlineWithEveryChild) {
  RunOutcome o = run_script("echo early; sleep 30 & echo $! > child.pid; wait", 300ms);
  EXPECT_TRUE(o.timed_out);
  EXPECT_EQ(o.output, std::nullopt);
  auto child = scripts.read_pid("child.pid");
  ASSERT_TRUE(child);
  EXPECT_TRUE(testing::eventually([&] { return testing::process_dead(*child); }));
}

TEST_F(ProbeRunnerTest, AGrandchildHoldingTheOutputDoesNotHoldTheProbe) {
  // The script ends at once; what it left behind keeps stdout open until the deadline.
  RunOutcome o = run_script("(sleep 30; echo late) & echo $! > child.pid; echo done", 400ms);
  auto child = scripts.read_pid("child.pid");
  ASSERT_TRUE(child);
  EXPECT_TRUE(testing::eventually([&] { return testing::process_dead(*child); }));
  // Either way the probe answered by its deadline and never saw the late line.
  EXPECT_NE(o.output, std::optional<std::string>("done\nlate"));
}

TEST_F(ProbeRunnerTest, AFloodPastTheCapGivesNothing) {
  RunOutcome o = run_script("head -c 3000000 /dev/zero | tr '\\0' x", 5s);
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.output, std::nullopt);
}

TEST_F(ProbeRunnerTest, AListingPastTheCapLeavesEachReaderToItsOwnRun) {
  // A Mac with long command lines: the whole listing says more than the cap, each reader's
  // own run does not.
  sys_paths::set("ps", scripts.script("ps.sh", R"(case "$2" in
  pid=,ppid=,%cpu=,rss=,args=) head -c 3000000 /dev/zero | tr '\0' x ;;
  pid=,ppid=,%cpu=,comm=) echo ' 7 1 90.0 /usr/bin/spinner' ;;
  pid=,ppid=,rss=,args=) echo ' 8 1 524288 /Applications/Mail.app/Contents/MacOS/Mail' ;;
  *) exit 1 ;;
esac
)"));
  ProcessReadings r = read_processes();
  ASSERT_TRUE(r.top_cpu_process);
  EXPECT_EQ(r.top_cpu_process->name, "spinner");
  ASSERT_TRUE(r.top_memory_app);
  EXPECT_EQ(r.top_memory_app->name, "Mail");
}

TEST(ProbeParsersTest, RealNumbers) {
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"12", 12.0}, {"+1.5", 1.5}, {"-0.25", -0.25}, {"1e3", 1000.0}, {"", std::nullopt},
      {"1,5", std::nullopt}, {"nan", std::nullopt}, {"inf", std::nullopt}, {"++1", std::nullopt},
      {" 1", std::nullopt}, {"1.5.", std::nullopt}};
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_real(text), want);
  }
}

TEST(ProbeParsersTest, SwapUsage) {
  const std::string usual = "total = 2048.00M  used = 1024.50M  free = 1023.50M  (encrypted)";
  struct Case {
    std::string text, key;
    std::optional<double> want;
  };
  const std::vector<Case> cases = {
      {usual, "total =", 2.0},
      {usual, "used =", 1.0},
      {"subtotal = 5G total = 2G", "total =", 2.0},
      {"total = 3072K", "total =", 0.0},
      {"total = 1610612736B", "total =", 1.5},
      {"total = 1.5G", "total =", 1.5},
      {"total = 2 G", "total =", std::nullopt},
      {"total = 2048.00", "total =", std::nullopt},
      {"total = 20T", "total =", std::nullopt},
      {"nothing here", "total =", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.key);
    EXPECT_EQ(parse_swapusage(c.text, c.key), c.want);
  }
}

TEST(ProbeParsersTest, TopCpuProcessNeedsEightyFivePercent) {
  EXPECT_EQ(top_cpu_process(" 5 1 84.9 /usr/bin/busy\n 6 1  2.0 other\n"), std::nullopt);
  auto top =
      top_cpu_process(" 5 1 12.0 /bin/a\n 6 1 85.0 /Applications/X.app/Contents/MacOS/X\n 7 1 85.0 later\nbad line\n");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->name, "X");
  EXPECT_DOUBLE_EQ(top->value, 85.0);
  auto rounded = top_cpu_process("0 0 99.96 kernel_task\n");
  ASSERT_TRUE(rounded);
  EXPECT_DOUBLE_EQ(rounded->value, 100.0);
}

TEST(ProbeParsersTest, MemoryFromSysctlAndVmStat) {
  EXPECT_EQ(memory_total_gb("17179869184"), 16.0);
  EXPECT_EQ(memory_total_gb("n/a"), std::nullopt);
  const std::string vm = FakeProcessRunner::fixture("diagnosis/vm_stat.txt");
  // 4096 × (1234567 + 654321 + 234567) bytes.
  EXPECT_EQ(memory_used_gb(vm), 8.1);
  // Without a page size on the first line the Mac's 16 KiB pages are assumed.
  EXPECT_EQ(memory_used_gb("Mach Virtual Memory Statistics:\nPages active: 65536.\n"), 1.0);
  EXPECT_EQ(memory_used_gb("Mach Virtual Memory Statistics: (page size of 4096 bytes)\nPages free: 5.\n"),
            std::nullopt);
}

TEST(ProbeParsersTest, TopMemoryAppAddsUpByOutermostBundle) {
  const std::string ps =
      "11 1 2097152 /Applications/X.app/Contents/Frameworks/Y.app/Contents/MacOS/Y --type=renderer\n"
      "10 1 1048576 /Applications/X.app/Contents/MacOS/X\n"
      "12 1 2621440 /usr/libexec/bigd -x\n"
      "junk\n";
  auto top = top_memory_app_of(ps);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->name, "X");
  EXPECT_DOUBLE_EQ(top->value, 3.0);
  EXPECT_EQ(top_memory_app_of("5 1 200000 /bin/small\n"), std::nullopt);
}

TEST(ProbeParsersTest, WifiSignalGatewayAndNeighbours) {
  EXPECT_EQ(wifi_signal_of("     agrCtlRSSI: -61\n     agrExtRSSI: 0\n"), -61);
  EXPECT_EQ(wifi_signal_of("agrCtlRSSI: -61\nagrCtlRSSI: strong\n"), std::nullopt);
  EXPECT_EQ(wifi_signal_of("agrCtlRSSI: 99999999999\n"), std::nullopt);
  EXPECT_EQ(wifi_signal_of("AirPort: Off\n"), std::nullopt);
  EXPECT_EQ(gateway_of("   route to: default\n    gateway: 192.168.1.1\n  interface: en0\n"), "192.168.1.1");
  EXPECT_EQ(gateway_of("route: writing to routing socket: not in table\n"), std::nullopt);
  EXPECT_EQ(gateway_of("gateway:   \n"), std::nullopt);
  EXPECT_EQ(wifi_neighbors_of("SSID BSSID RSSI\nHome aa -50\n\nCafe bb -70\n"), 2u);
  EXPECT_EQ(wifi_neighbors_of("SSID BSSID RSSI\n"), std::nullopt);
}

TEST(ProbeParsersTest, OnlyASuccessfulPingOrLookupSaysYesOrNo) {
  struct Case {
    const char* name;
    RunOutcome outcome;
    Tri ping, dns;
  };
  const std::vector<Case> cases = {
      {"reply", {true, false, 0, "1 packets transmitted, 1 packets received, 0.0% packet loss\nhas address"}, Tri::Yes,
       Tri::Yes},
      {"no reply, or no server reached: exit 2", {true, false, 2, std::nullopt}, Tri::Unknown, Tri::Unknown},
      {"ran, answered something else", {true, false, 0, "0 packets received"}, Tri::No, Tri::No},
      {"an address of the other family only", {true, false, 0, "apple.com has IPv6 address 2001:db8::10"}, Tri::No,
       Tri::No},
      {"could not start", {false, false, std::nullopt, std::nullopt}, Tri::Unknown, Tri::Unknown},
      {"hung", {true, true, std::nullopt, std::nullopt}, Tri::Unknown, Tri::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ping_answer(c.outcome), c.ping);
    EXPECT_EQ(dns_answer(c.outcome), c.dns);
  }
}

TEST(ProbeParsersTest, SecurityAndBackupAnswers) {
  EXPECT_EQ(filevault_of("FileVault is On."), Tri::Yes);
  EXPECT_EQ(filevault_of("FileVault is Off."), Tri::No);
  EXPECT_EQ(filevault_of(std::nullopt), Tri::Unknown);
  EXPECT_EQ(firewall_of("Firewall is enabled. (State = 1)"), Tri::Yes);
  EXPECT_EQ(firewall_of("Firewall is disabled. (State = 0)"), Tri::No);
  EXPECT_EQ(firewall_of(std::nullopt), Tri::Unknown);
  EXPECT_EQ(tm_destination_of("No destinations configured"), Tri::No);
  EXPECT_EQ(tm_destination_of("====\nName          : Backup Disk\n"), Tri::Yes);
  // An answer that names neither case says nothing about a destination.
  EXPECT_EQ(tm_destination_of("tmutil: something went wrong"), Tri::Unknown);
  EXPECT_EQ(tm_destination_of(std::nullopt), Tri::Unknown);
}

TEST(ProbeParsersTest, LastBackupDaysAndLabel) {
  // 2025-03-04 is day 20151 since 1970-01-01.
  const std::int64_t march_4 = 20151;
  struct Case {
    std::string out;
    std::optional<std::int64_t> days;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"/Volumes/.timemachine/X/2025-03-01-101500.backup/2025-03-01-101500.backup", 3, "March 1"},
      {"2025-03-04-000000", 0, "March 4"},
      {"2025-03-09-000000", 0, "March 9"},  // a date ahead counts as today
      {"2024-02-29-120000", 369, "February 29"},
      {"2023-02-29-120000", std::nullopt, ""},
      {"Failed: no backups", std::nullopt, ""},
      {"2025-03", std::nullopt, ""},
      {"2025-0\xC3\xA9-01", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    auto got = last_backup_of(c.out, march_4);
    ASSERT_EQ(got.has_value(), c.days.has_value());
    if (!got) continue;
    EXPECT_EQ(got->days, *c.days);
    EXPECT_EQ(got->label, c.label);
  }
}

class LaunchItemTest : public testing::TempEnvTest {};

TEST_F(LaunchItemTest, CountsPlistEntriesOfTheUserApartFromTheSystem) {
  const auto agents = home() / "Library/LaunchAgents";
  for (const char* name : {"a.plist", "b.plist", "c.PLIST", "d.plist.bak", ".plist"})
    testing::write_file(agents / name, "x");
  std::filesystem::create_directories(agents / "e.plist");
  sys_paths::Scoped paths;
  const auto library = root() / "Library";
  sys_paths::set("dir:library", library.string());
  testing::write_file(library / "LaunchDaemons/com.x.plist", "x");
  EXPECT_EQ(startup_count_user(), 3u);
  EXPECT_EQ(startup_count_system(), 1u);
  EXPECT_EQ(startup_count(), 4u);

  std::filesystem::remove_all(agents);
  EXPECT_EQ(startup_count_user(), std::nullopt);
  EXPECT_EQ(startup_count(), 1u);
  std::filesystem::create_directories(agents);
  EXPECT_EQ(startup_count_user(), 0u);

  ScopedEnv no_home({{"HOME", std::nullopt}});
  EXPECT_EQ(startup_count_user(), std::nullopt);
  EXPECT_EQ(startup_count(), std::nullopt);
  EXPECT_EQ(icloud_drive(), Tri::Unknown);
}

TEST(ProcessListingTest, EachReaderReadsWhatItsOwnPsRunWouldHaveGiven) {
  // Each row: the shared listing, and the same processes as the memory reader's own
  // `pid=,ppid=,rss=,args=` run prints them. The readers agree on both. The app is pid 500.
  ScopedAppPid app(500);
  struct Case {
    const char* name;
    std::string listing;
    std::string rss_args;
    std::optional<std::string> top;
  };
  const std::string slack =
      "  1 0   0.0  524288 /Applications/Slack.app/Contents/MacOS/Slack\n"
      " 20 1  12.5  262144 /Applications/Slack.app/Contents/Frameworks/Slack Helper.app/Contents/MacOS/Slack Helper\n"
      "300 1   1.0  629146 /usr/libexec/mds_stores --daemon\n";
  const std::vector<Case> cases = {
      {"apps summed over their helpers", slack,
       "  1 0 524288 /Applications/Slack.app/Contents/MacOS/Slack\n"
       " 20 1 262144 /Applications/Slack.app/Contents/Frameworks/Slack Helper.app/Contents/MacOS/Slack Helper\n"
       "300 1 629146 /usr/libexec/mds_stores --daemon\n",
       "Slack"},
      {"the app, its web view and what they started are passed over",
       slack + "500 1 0.0 4194304 /usr/bin/tolk\n612 500 0.0 4194304 /usr/lib/WebKitWebProcess 9\n"
               "613 612 0.0 4194304 /usr/lib/helper\n",
       "500 1 4194304 /usr/bin/tolk\n612 500 4194304 /usr/lib/WebKitWebProcess 9\n613 612 4194304 /usr/lib/helper\n"
       "  1 0 524288 /Applications/Slack.app/Contents/MacOS/Slack\n"
       " 20 1 262144 /Applications/Slack.app/Contents/Frameworks/Slack Helper.app/Contents/MacOS/Slack Helper\n",
       "Slack"},
      {"a command line after two spaces keeps the second", "  5 1  0.0  524288  /x/lead.app/y\n",
       "  5 1 524288  /x/lead.app/y\n", "lead"},
      {"short and unreadable lines are skipped",
       "  5 1  0.0\n  6 1  1.0 abc /bin/a\n  7 1  0.0  419430 /bin/b\n x 1 0.0 999999 /bin/c\n",
       "6 1 abc /bin/a\n7 1 419430 /bin/b\nx 1 999999 /bin/c\n", "b"},
      {"nothing big enough", "  5 1  0.0  1024 /bin/small\n", "5 1 1024 /bin/small\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shared = top_memory_app_in(c.listing);
    auto own = top_memory_app_of(c.rss_args);
    ASSERT_EQ(shared.has_value(), c.top.has_value());
    ASSERT_EQ(own.has_value(), c.top.has_value());
    if (!c.top) continue;
    EXPECT_EQ(shared->name, *c.top);
    EXPECT_EQ(own->name, *c.top);
    EXPECT_EQ(shared->value, own->value);
  }

  // The CPU reader keeps the first of the highest percentages, from 85.0 on, of the
  // processes that are not the app's own.
  auto pinned = pinned_process_in(
      "  1 0  90.0  1 /bin/a\n  2 1  91.26  1 /bin/b\n  3 1  91.26  1 /bin/c\n  4 1  x  1 /bin/d\n"
      "500 1  99.0  1 /usr/bin/tolk\n612 500  99.5  1 /usr/lib/WebKitWebProcess\n");
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->pid, "2");
  EXPECT_EQ(pinned->pct, 91.3);
  EXPECT_FALSE(pinned_process_in("  1 0  84.99  1 /bin/a\n612 500  99.5  1 /usr/lib/WebKitWebProcess\n"));
  EXPECT_EQ(top_cpu_process("612 500 99.5 /usr/lib/WebKitWebProcess\n  7 1 88.0 /usr/bin/spinner\n")->name, "spinner");
}

TEST(ProbeCommandsTest, EachProbeAsksItsCommandWithItsArguments) {
  sys_paths::Scoped paths;
  FakeProcessRunner fake;
  ScopedProcessRunner use(fake);
  fake.on("sysctl", {"-n", "hw.ncpu"}, out("12\n"));
  fake.on("sysctl", {"-n", "hw.memsize"}, out("17179869184\n"));
  fake.on("sysctl", {"-n", "vm.swapusage"}, out("total = 2048.00M  used = 1024.50M  free = 1023.50M  (encrypted)\n"));
  fake.on("vm_stat", {}, out(FakeProcessRunner::fixture("diagnosis/vm_stat.txt")));
  fake.on("ps", {"-axo", "pid=,ppid=,%cpu=,comm="}, out(" 5 1 90.0 /usr/bin/spinner\n"));
  fake.on("route", {"-n", "get", "default"}, out("    gateway: 10.0.0.1\n"));
  fake.on("ping", {"-c", "1", "-t", "2", "10.0.0.1"}, exit_code(2));
  fake.on("host", {"-W", "2", public_targets().dns_name}, exit_code(1));
  EXPECT_EQ(cpu_cores(), 12);
  CpuAnswer c = cpu();
  ASSERT_TRUE(c.top);
  EXPECT_EQ(c.top->name, "spinner");
  MemoryAnswer m = memory();
  EXPECT_EQ(m.total_gb, 16.0);
  EXPECT_EQ(m.used_gb, 8.1);
  SwapAnswer s = swap();
  EXPECT_EQ(s.used_gb, 1.0);
  EXPECT_EQ(s.total_gb, 2.0);
  EXPECT_EQ(gateway(), "10.0.0.1");
  EXPECT_EQ(ping("10.0.0.1"), Tri::Unknown);
  // An address that reads as an option never reaches ping.
  EXPECT_EQ(ping("-f"), Tri::Unknown);
  // `host` failing cannot tell a dead resolver from a dead network.
  EXPECT_EQ(dns_ok(), Tri::Unknown);
  for (const auto& call : fake.calls()) {
    SCOPED_TRACE(call.program);
    ASSERT_TRUE(call.timeout);
    EXPECT_LE(*call.timeout, std::chrono::nanoseconds(4s));
    EXPECT_EQ(call.max_output, kOutputCap);
  }
}

}  // namespace
}  // namespace tolk::diagnosis::probe
