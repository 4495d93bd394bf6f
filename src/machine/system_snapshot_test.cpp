// The system snapshot: its readers of tool output, the gather, the six-hour cache and views.
#include <gtest/gtest.h>

#include <unistd.h>

#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/sys_paths.hpp"
#include "machine/mac_test_script.hpp"
#include "machine/system_snapshot.hpp"
#include "machine/tool_run.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::machine {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::FakeProcessRunner;
using namespace test;

// The backup stamps in the cases below are measured against this moment, and the fixture's clock
// starts at it.
const SystemTime kNow = from_unix_secs(1'714'557'600);  // 2024-05-01T10:00:00Z

// Covers the age in whole hours and the ways a path can fail to yield a stamp: no stamp at all,
// too short, an impossible date or hour, a split character, and an empty last component.
TEST(SnapshotParsers, LatestBackupHoursAgo) {
  struct Case { const char* text; std::optional<std::int64_t> hours; };
  for (const Case& c : {
           // From 04:00 on 30 April to 10:00 on 1 May is 20 + 10 = 30 hours. The ".backup" suffix
           // lies behind the 17 bytes that are read.
           Case{"/Volumes/.timemachine/ABC/2024-04-30-040000.backup/2024-04-30-040000.backup", 30},
           Case{"/Volumes/Backup Disk/Backups.backupdb/Mac/2024-05-01-094000", 0},  // 20 minutes
           Case{"2024-05-01-050001", 4},  // 4 h 59 min: truncated
           Case{"2024-05-01-120000", -2},  // in the future
           Case{"/Volumes/Backup Disk/Backups.backupdb/Mac/Latest", std::nullopt},
           Case{"/Volumes/x/2024-05-01-0940", std::nullopt},  // too short
           Case{"/Volumes/x/2024-02-30-094000", std::nullopt},  // no such day
           Case{"/Volumes/x/2024-05-01-250000", std::nullopt},
           Case{"/Volumes/x/2024-05-01-09400\u00E9", std::nullopt},  // no character boundary at 17
           Case{"/Volumes/x/", std::nullopt},
           Case{"", std::nullopt},
       }) {
    EXPECT_EQ(latest_backup_hours_ago(c.text, kNow), c.hours) << c.text;
  }
}

TEST(SnapshotParsers, BackupStatusText) {
  std::string two = FakeProcessRunner::fixture("machine/tmutil_destinationinfo_two.txt");
  auto names = backup_destination_names(two);
  // The order is part of the expectation, because the status text names the first destination.
  EXPECT_EQ(names, (std::vector<std::string>{"Backup Disk", "Office NAS"}));
  // Repeated colons, padding and the carriage return are stripped from the first line. The "Kind"
  // line and the indented "Name" are not matches, and a "Name" without a value is dropped.
  EXPECT_EQ(backup_destination_names("Name:::  Disk A  \r\nKind : Local\n  Name : indented\nName :\n"),
            (std::vector<std::string>{"Disk A"}));

  struct Case { std::optional<std::string> latest; std::string want; };
  const std::string path = "/Volumes/.timemachine/ABC/";
  // The first case is 30 hours old, and 30 / 24 gives 1 day. The fourth lies 19 hours in the
  // future and shares the text for less than an hour. The last two have no usable stamp and list
  // both destinations.
  for (const Case& c : {
           Case{path + "2024-04-30-040000.backup", R"(Time Machine: last backup 1d ago to "Backup Disk")"},
           Case{path + "2024-05-01-094000.backup", R"(Time Machine: last backup less than 1h ago to "Backup Disk")"},
           Case{path + "2024-05-01-050000.backup", R"(Time Machine: last backup 5h ago to "Backup Disk")"},
           Case{path + "2024-05-02-050000.backup", R"(Time Machine: last backup less than 1h ago to "Backup Disk")"},
           Case{std::nullopt,
                R"(Time Machine: configured to "Backup Disk", "Office NAS" (last backup unverified))"},
           Case{path + "Latest", R"(Time Machine: configured to "Backup Disk", "Office NAS" (last backup unverified))"},
       }) {
    EXPECT_EQ(backup_status_text(names, c.latest, kNow), c.want) << c.latest.value_or("none");
  }
  // Without destinations the result is empty even though the stamp could be read.
  EXPECT_EQ(backup_status_text({}, path + "2024-05-01-094000", kNow), "");
}

TEST(SnapshotParsers, SecurityPosture) {
  struct Case { const char* fde; const char* fw; const char* sip; const char* want; };
  // The first two rows give each tool's two known answers. In the third, the firewall text
  // contains neither "enabled" nor "disabled", so its part disappears while the others stay. With
  // no output at all the result is empty.
  for (const Case& c : {
           Case{"FileVault is On.", "Firewall is enabled. (State = 1)",
                "System Integrity Protection status: enabled.", "FileVault on, Firewall on, SIP enabled"},
           Case{"FileVault is Off.", "Firewall is disabled. (State = 0)",
                "System Integrity Protection status: disabled.", "FileVault off, Firewall off, SIP disabled"},
           Case{"FileVault is On.", "Firewall is blocking all non-essential incoming connections. (State = 2)",
                "System Integrity Protection status: enabled.", "FileVault on, SIP enabled"},
           Case{"", "", "", ""},
       }) {
    EXPECT_EQ(security_posture_from(c.fde, c.fw, c.sip), c.want) << c.fw;
  }
}

TEST(SnapshotParsers, DiskFree) {
  // The header splits into seven fields itself, so it passes the field count and is rejected only
  // because "Mounted on" is not one of the two mounts.
  const std::string header = "Filesystem     Size   Used  Avail Capacity  Mounted on\n";
  struct Case { std::string listing; std::string want; };
  // The second case clamps 101% used to 0% free. The third shows that a leading plus and repeated
  // percent signs are accepted: "+6%%" reads as 6 and leaves 94.
  for (const Case& c : {
           Case{header + "/dev/disk1s2  466Gi  201Gi  251Gi    45%    /System/Volumes/Data",
                "Macintosh HD 55% free (251Gi avail)"},
           Case{header + "/dev/disk1s1  466Gi  466Gi  0Bi    101%    /", "Macintosh HD 0% free (0Bi avail)"},
           Case{header + "/dev/disk1s1 466Gi 15Gi 251Gi +6%% /", "Macintosh HD 94% free (251Gi avail)"},
           // A line whose capacity does not read does not qualify; the next one may.
           Case{header + "/dev/x 1Gi 1Gi 1Gi - /System/Volumes/Data\n/dev/y 1Gi 1Gi 9Gi 10% /",
                "Macintosh HD 90% free (9Gi avail)"},
           // The mount point is compared with its fields joined by single spaces.
           Case{header + "/dev/x 1Gi 1Gi 1Gi 10% /System/Volumes/Data   ", "Macintosh HD 90% free (1Gi avail)"},
           Case{header + "/dev/x 1Gi 1Gi 1Gi 10% / System", ""},
           Case{header + "/dev/x 1Gi 1Gi 1Gi 10% /Volumes/Backup", ""},
           Case{header, ""},
       }) {
    EXPECT_EQ(disk_free_from_df(c.listing), c.want) << c.listing;
  }
}

// The wording stays plural for a count of one, and a zero count is left out together with its
// comma.
TEST(SnapshotParsers, StartupItemsText) {
  EXPECT_EQ(startup_items_text(0, 0), "");
  EXPECT_EQ(startup_items_text(1, 0), "1 launch agents");
  EXPECT_EQ(startup_items_text(0, 2), "2 launch daemons");
  EXPECT_EQ(startup_items_text(3, 1), "3 launch agents, 1 launch daemons");
}

TEST(SnapshotParsers, BootTimeAndUptime) {
  EXPECT_EQ(boot_time_from_sysctl("{ sec = 1714550400, usec = 123456 } Wed May  1 08:00:00 2024"),
            "1714550400");
  // Without a comma the closing brace stays in the result. The function only cuts text; the check
  // that it is a number comes in uptime_from_boot_time.
  EXPECT_EQ(boot_time_from_sysctl("{ sec = 1714550400 }"), "1714550400 }");
  EXPECT_EQ(boot_time_from_sysctl("kern.boottime: unknown"), std::nullopt);
  EXPECT_EQ(boot_time_from_proc_stat("cpu  1 2 3\nbtime 1714550400\nprocesses 9\n"), "1714550400");
  EXPECT_EQ(boot_time_from_proc_stat("cpu  1 2 3\n"), std::nullopt);

  // Boot times are written as offsets from now, so each offset is the uptime in seconds.
  const std::int64_t now = unix_secs(kNow);
  struct Case { std::optional<std::string> boot; std::string want; };
  // 90,000 s is 86,400 + 3,600, one day and one hour. 86,399 and 86,400 sit on either side of the
  // switch to days, and 3,599 shows that a started hour is not counted. Texts that are not numbers
  // give an empty uptime.
  for (const Case& c : {
           Case{std::to_string(now - 90'000), "1 days 1 hours"},
           Case{std::to_string(now - 3'599), "0 hours"},
           Case{std::to_string(now - 100), "0 hours"},
           Case{std::to_string(now - 86'399), "23 hours"},
           Case{std::to_string(now - 86'400), "1 days 0 hours"},
           Case{std::to_string(now - 93'600), "1 days 2 hours"},
           Case{"abc", ""},
           Case{"", ""},
           Case{std::nullopt, ""},
       }) {
    EXPECT_EQ(uptime_from_boot_time(c.boot, kNow), c.want) << c.boot.value_or("none");
  }
}

TEST(SnapshotParsers, CountPlistFiles) {
  testing::TempDir dir;
  // Of these names only "a.plist" counts: the extension is case-sensitive, ".plist" is a name
  // without an extension, "d.plist.bak" ends in another one, and "nested" is not entered.
  for (const char* name : {"a.plist", "b.PLIST", ".plist", "c.txt", "d.plist.bak", "nested/e.plist"})
    testing::write_file(dir.path() / name, "x");
  fs::create_directories(dir.path() / "folder.plist");  // counted whatever its kind
  // One file plus the folder whose name ends in ".plist".
  EXPECT_EQ(count_plist_files(dir.path()), 2u);
  // A folder that cannot be opened counts as empty and does not throw.
  EXPECT_EQ(count_plist_files(dir.path() / "missing"), 0u);
}

// Runs the snapshot code with a clock that stands at kNow, scripted tools, and data and library
// folders under the test's own root. Nothing is scripted here, so a test that gathers sets up the
// answers it needs first.
class SystemSnapshotTest : public testing::TempEnvTest {
 protected:
  SystemSnapshotTest() : clock_(kNow), scoped_clock_(clock_), runner_scope_(fake_) {
    fs::create_directories(data_dir());
    sys_paths::set("dir:library", (root() / "Library").string());
  }

  fs::path cache() const { return data_dir() / kSystemSnapshotFile; }

  // Filled by position, so the values must follow the field order of SystemSnapshot. Only the time
  // varies between callers.
  SystemSnapshot sample(SystemTime at) const {
    return {"Time Machine: not configured", "FileVault on", "Macintosh HD 55% free (251Gi avail)",
            "2 launch agents", "3 hours", rfc3339(at)};
  }

  // Compares the end of each recorded call, so the folder in front of the program name does not
  // matter. "df -Ph /" matches the root call alone, because the data volume call ends in its own
  // path.
  bool ran(const std::string& line) const {
    for (const auto& l : fake_.call_lines())
      if (l.ends_with(line)) return true;
    return false;
  }

  // Members are built in this order and destroyed in reverse. clock_ must come before
  // scoped_clock_ and fake_ before runner_scope_, since each scope is constructed from the object
  // ahead of it and has to go first.
  ManualClock clock_;
  ScopedClock scoped_clock_;
  sys_paths::Scoped paths_;
  FakeProcessRunner fake_;
  ScopedProcessRunner runner_scope_;
};

TEST_F(SystemSnapshotTest, GatherReadsEveryFact) {
  script_snapshot_tools(fake_);
  // One agent in the home folder and two in the library folder add up to the 3 expected below; the
  // daemon is counted separately.
  testing::write_file(home() / "Library/LaunchAgents/com.example.user.plist", "x");
  testing::write_file(root() / "Library/LaunchAgents/com.example.a.plist", "x");
  testing::write_file(root() / "Library/LaunchAgents/com.example.b.plist", "x");
  testing::write_file(root() / "Library/LaunchDaemons/com.example.d.plist", "x");
  SystemSnapshot s = SystemSnapshot::gather();
  EXPECT_EQ(s.backup_status, R"(Time Machine: last backup 3h ago to "Backup Disk")");
  EXPECT_EQ(s.security_posture, "FileVault on, Firewall on, SIP enabled");
  EXPECT_EQ(s.disk_free, "Macintosh HD 55% free (251Gi avail)");
  EXPECT_EQ(s.startup_items, "3 launch agents, 1 launch daemons");
  // The boot time may be the real one of the machine running the test, so the expected text is
  // computed from it instead of being written out.
  EXPECT_EQ(s.uptime, uptime_from_boot_time(platform_boot_time(), kNow));
  EXPECT_EQ(s.gathered_at, "2024-05-01T10:00:00+00:00");
  // The data volume listing was usable, so the fallback to the root volume must not run.
  EXPECT_FALSE(ran("df -Ph /"));
  for (const auto& spec : fake_.calls()) {
    // A call without a deadline could block the gather for good, so each recorded call must have
    // one; tmutil has its own limit.
    ASSERT_TRUE(spec.timeout) << spec.program;
    if (spec.program.ends_with("tmutil")) {
      EXPECT_EQ(*spec.timeout, std::chrono::nanoseconds(kTmutilTimeout));
    }
  }
}

TEST_F(SystemSnapshotTest, UnconfiguredBackupSkipsLatestBackup) {
  script_snapshot_tools(fake_);
  // Scripted after the general set, so that this answer replaces the one given there for the same
  // command.
  fake_.on("tmutil", {"destinationinfo"}, answer("tmutil: No destinations configured.\n"));
  EXPECT_EQ(SystemSnapshot::gather().backup_status, "Time Machine: not configured");
  EXPECT_FALSE(ran("tmutil latestbackup"));
}

TEST_F(SystemSnapshotTest, TwoDestinationsWithoutALatestBackup) {
  script_snapshot_tools(fake_);
  fake_.on("tmutil", {"destinationinfo"},
           answer(FakeProcessRunner::fixture("machine/tmutil_destinationinfo_two.txt")));
  // The tool prints a well-formed path but exits with 1. The path must be ignored, or the status
  // would claim a backup that the tool did not confirm.
  fake_.on("tmutil", {"latestbackup"}, exit_code(1, "/Volumes/x/2024-05-01-094000\n"));
  EXPECT_EQ(SystemSnapshot::gather().backup_status,
            R"(Time Machine: configured to "Backup Disk", "Office NAS" (last backup unverified))");
}

// A hung tool costs its deadline and leaves its fact empty; the gather still completes.
TEST_F(SystemSnapshotTest, HungToolsLeaveEmptyFacts) {
  for (const char* tool : {"tmutil", "fdesetup", "socketfilterfw", "csrutil", "df", "sysctl"})
    fake_.on_any(tool, hanging());
  // The uptime is not checked below: platform_boot_time can answer without any of these tools, or
  // from a value kept since an earlier test.
  SystemSnapshot s = SystemSnapshot::gather();
  EXPECT_EQ(s.backup_status, "");
  EXPECT_EQ(s.security_posture, "");
  EXPECT_EQ(s.disk_free, "");
  // Empty because this test creates no plist files, not because of a hung tool.
  EXPECT_EQ(s.startup_items, "");
  EXPECT_EQ(s.gathered_at, "2024-05-01T10:00:00+00:00");
  // Without this the loop below could pass by having nothing to check.
  ASSERT_FALSE(fake_.calls().empty());
  for (const auto& spec : fake_.calls()) {
    ASSERT_TRUE(spec.timeout) << spec.program;
    EXPECT_LE(*spec.timeout, std::chrono::nanoseconds(kQuickToolTimeout)) << spec.program;
  }
}

TEST_F(SystemSnapshotTest, DfFallsBackToTheRootListing) {
  script_snapshot_tools(fake_);
  // A header alone is one line, too few for a volume row, and that sends the gather to the root
  // volume. Its 12% used gives 88% free.
  fake_.on("df", {"-Ph", "/System/Volumes/Data"}, answer("Filesystem Size Used Avail Capacity Mounted on\n"));
  fake_.on("df", {"-Ph", "/"}, answer("Filesystem Size Used Avail Capacity Mounted on\n"
                                      "/dev/disk1s1 233Gi 15Gi 120Gi 12% /\n"));
  EXPECT_EQ(SystemSnapshot::gather().disk_free, "Macintosh HD 88% free (120Gi avail)");
}

TEST_F(SystemSnapshotTest, UnsetHomeCountsTheRelativeFolder) {
  script_snapshot_tools(fake_);
  testing::write_file(root() / "cwd/Library/LaunchAgents/com.example.plist", "x");
  // With HOME unset the agents folder becomes a relative path, so the result depends on the
  // working directory set below.
  ScopedEnv no_home({{"HOME", std::nullopt}});
  fs::path before = fs::current_path();
  fs::current_path(root() / "cwd");
  std::string items = SystemSnapshot::gather().startup_items;
  // The working directory belongs to the whole process, so it is put back before the check and
  // before later tests run.
  fs::current_path(before);
  EXPECT_EQ(items, "1 launch agents");
}

TEST_F(SystemSnapshotTest, FileFormatAndAtomicSave) {
  SystemSnapshot s = sample(kNow);
  SystemSnapshot::save(s, data_dir());
  // Compares the exact bytes: key order, two-space indent and no newline after the closing brace.
  EXPECT_EQ(*read_file(cache()),
            "{\n"
            "  \"backup_status\": \"Time Machine: not configured\",\n"
            "  \"security_posture\": \"FileVault on\",\n"
            "  \"disk_free\": \"Macintosh HD 55% free (251Gi avail)\",\n"
            "  \"startup_items\": \"2 launch agents\",\n"
            "  \"uptime\": \"3 hours\",\n"
            "  \"gathered_at\": \"2024-05-01T10:00:00+00:00\"\n"
            "}");
  EXPECT_EQ(SystemSnapshot::load(data_dir()), s);
  std::vector<fs::path> entries{fs::directory_iterator(data_dir()), fs::directory_iterator()};
  // A single entry shows that the save leaves no temporary file beside the cache.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].filename(), kSystemSnapshotFile);

  std::vector<std::string> logged;
  ScopedLogSink sink([&](const std::string& l) { logged.push_back(l); });
  // The folder does not exist, so the write fails. The save must report this with one warning and
  // return normally.
  SystemSnapshot::save(s, data_dir() / "missing");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("[warn] Failed to save system snapshot: ")) << logged[0];
}

TEST(SystemSnapshotFile, LenientReadingOfTheTexts) {
  auto only_time = parse_system_snapshot(R"({"gathered_at":"2024-05-01T10:00:00+00:00"})");
  ASSERT_TRUE(only_time);
  // Text keys that are missing read as empty, so a file with only a time still loads.
  EXPECT_EQ(*only_time, (SystemSnapshot{"", "", "", "", "", "2024-05-01T10:00:00+00:00"}));
  struct Case { const char* text; bool loads; };
  // The first case loads although "x" is no time and an unknown key holds a list. The others fail
  // on a missing or non-text gathered_at, a null where a text belongs, a repeated key, a top level
  // that is not an object, and text that breaks off.
  for (const Case& c : {
           Case{R"({"gathered_at":"x","other":[1],"uptime":"2 hours"})", true},
           Case{R"({"backup_status":"Time Machine: not configured"})", false},
           Case{R"({"gathered_at":5})", false},
           Case{R"({"gathered_at":"x","disk_free":null})", false},
           Case{R"({"gathered_at":"x","gathered_at":"y"})", false},
           Case{R"(["gathered_at"])", false},
           Case{"{\"gathered_at\":", false},
       }) {
    EXPECT_EQ(parse_system_snapshot(c.text).has_value(), c.loads) << c.text;
  }
}

TEST_F(SystemSnapshotTest, LoadOrGatherKeepsAnOldSnapshotAndGathersAMissingOne) {
  // 48 hours is far past the six-hour limit, yet load_or_gather must return the snapshot unchanged
  // and run no tool; refreshing is left to refresh_if_stale.
  SystemSnapshot old = sample(kNow - hours(48));
  SystemSnapshot::save(old, data_dir());
  EXPECT_EQ(SystemSnapshot::load_or_gather(data_dir()), old);
  EXPECT_TRUE(fake_.calls().empty());

  // A file that does not parse is handled like a missing one: the tools run and the result
  // replaces it.
  testing::write_file(cache(), "{ damaged");
  script_snapshot_tools(fake_);
  SystemSnapshot fresh = SystemSnapshot::load_or_gather(data_dir());
  EXPECT_EQ(fresh.security_posture, "FileVault on, Firewall on, SIP enabled");
  EXPECT_EQ(SystemSnapshot::load(data_dir()), fresh);
}

TEST_F(SystemSnapshotTest, RefreshAfterSixHours) {
  script_snapshot_tools(fake_);
  struct Case { const char* what; std::string gathered_at; bool regathered; };
  // The first two cases sit on either side of the limit of 21,599 s. A future time gives a
  // negative age and counts as fresh; a time that cannot be read counts as stale.
  for (const Case& c : {
           Case{"21599 s old", rfc3339(kNow - seconds(21'599)), false},
           Case{"21600 s old", rfc3339(kNow - seconds(21'600)), true},
           Case{"in the future", rfc3339(kNow + hours(30)), false},
           Case{"not a time", "yesterday", true},
       }) {
    SystemSnapshot s = sample(kNow);
    s.gathered_at = c.gathered_at;
    SystemSnapshot::save(s, data_dir());
    SystemSnapshot::refresh_if_stale(data_dir());
    auto after = SystemSnapshot::load(data_dir());
    ASSERT_TRUE(after);
    // A new gather stamps the file with kNow. No case starts with that time, so a changed stamp is
    // proof of a gather.
    EXPECT_EQ(after->gathered_at != c.gathered_at, c.regathered) << c.what;
  }
  // With no file at all, a refresh has to create one.
  fs::remove(cache());
  SystemSnapshot::refresh_if_stale(data_dir());
  EXPECT_TRUE(SystemSnapshot::load(data_dir()));
}

TEST_F(SystemSnapshotTest, WireFactsDropEmptyTextsAndReadTheUptimeAgain) {
  auto boot = platform_boot_time();
  ASSERT_TRUE(boot);
  // The clock is set relative to the boot time that was read, so "2 hours" holds on any machine;
  // the five extra minutes show that part hours are dropped.
  clock_.set(from_unix_secs(std::stoll(*boot)) + hours(2) + minutes(5));
  SystemSnapshot s = sample(kNow);
  s.disk_free.clear();
  // Deliberately wrong, so the expected "2 hours" can only come from reading the uptime again.
  s.uptime = "0 hours";
  SnapshotFacts f = s.wire_facts();
  EXPECT_FALSE(f.disk_free);
  EXPECT_EQ(f.uptime, "2 hours");
  EXPECT_EQ(f.backup_status, "Time Machine: not configured");
  ojson j;
  to_json(j, f);
  // The cleared disk_free has no key, and the remaining keys keep the order in which the facts are
  // put.
  EXPECT_EQ(tolk::to_compact(j),
            R"({"backup_status":"Time Machine: not configured","security_posture":"FileVault on",)"
            R"("startup_items":"2 launch agents","uptime":"2 hours"})");
}

TEST(SystemSnapshotViews, PromptString) {
  SystemSnapshot s{"Time Machine: not configured", "FileVault on", "Macintosh HD 55% free (251Gi avail)",
                   "", "3 hours", "2024-05-01T10:00:00+00:00"};
  // The empty startup items leave neither a label nor a blank line, and the uptime of "3 hours"
  // does not appear.
  EXPECT_EQ(s.to_prompt_string(),
            "Backup: Time Machine: not configured\nSecurity: FileVault on\n"
            "Disk: Macintosh HD 55% free (251Gi avail)");
  s.startup_items = "2 launch agents";
  EXPECT_TRUE(s.to_prompt_string().ends_with("\nStartup Items: 2 launch agents"));
  // The uptime alone produces no line, so the result is empty.
  EXPECT_EQ((SystemSnapshot{"", "", "", "", "3 hours", "x"}).to_prompt_string(), "");
}

TEST_F(SystemSnapshotTest, BootIdReadsThePlatformBootTime) {
  script_snapshot_tools(fake_);
  EXPECT_EQ(boot_time_via_sysctl(), "1714550400");
  // This text has no "sec = ". The new answer takes effect at once because boot_time_via_sysctl
  // keeps nothing between calls, unlike platform_boot_time.
  fake_.on("sysctl", {"-n", "kern.boottime"}, answer("kern.boottime: 0\n"));
  EXPECT_EQ(boot_time_via_sysctl(), std::nullopt);
  // On this platform the boot time comes from the kernel's own record of it.
  auto id = boot_id();
  ASSERT_TRUE(id);
  // The expected id is read straight from /proc/stat, so the scripted sysctl answers above must
  // have no influence on it.
  EXPECT_EQ(id, boot_time_from_proc_stat(*read_file("/proc/stat")));
  EXPECT_EQ(boot_id(), id);  // stable while the machine runs
}

}  // namespace
}  // namespace tolk::machine
