// The check classifiers on macOS-shaped output, and the ticks of the check scanners on a
// scripted process runner.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "core/process.hpp"
#include "diagnosis/probe.hpp"
#include "core/sys_paths.hpp"
#include "journal/db.hpp"
#include "scanner/backups.hpp"
#include "scanner/network.hpp"
#include "scanner/performance.hpp"
#include "scanner/security.hpp"
#include "scanner/updates.hpp"
#include "tests/support/fake_process.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::scanner {
namespace {

using namespace std::chrono_literals;
using tolk::testing::FakeAnswer;
using tolk::testing::FakeProcessRunner;

// The two parts of a check that the tables compare. Ids and labels are not in it, so a test that
// cares about them compares them itself.
struct Expect {
  std::string status;
  std::string detail;
};

// Uses EXPECT rather than ASSERT, so a wrong status does not hide a wrong detail and the caller's
// loop goes on to its next case.
void expect_check(const RawCheck& c, const Expect& e) {
  EXPECT_EQ(c.status, e.status);
  EXPECT_EQ(c.detail, e.detail);
}

// ---- security ----

TEST(SecurityChecks, ProtectionStatesMatchWholeWordsAndExactStates) {
  // The classifier is a plain function pointer, so one table can drive the four protection checks,
  // which share a signature.
  struct Case {
    const char* name;
    RawCheck (*check)(std::string_view);
    std::string output;
    std::string status;
  };
  // The overall status is "unknown" while two of the listed parts say "enabled". A search for that
  // word anywhere in the output would pass this text, so the case holds the check to the status
  // line.
  const std::string custom_sip =
      "System Integrity Protection status: unknown (Custom Configuration).\n\nConfiguration:\n"
      "\tApple Internal: disabled\n\tKext Signing: enabled\n\tFilesystem Protections: enabled\n";
  // Near misses sit beside the real answers. "Only the recovery key is set." begins with the
  // letters "On", and "filevault is on." differs from the accepted text in letter case alone; both
  // must fail. Empty firewall output must fail as well, since these functions see only text and
  // cannot tell that a command did not run.
  const Case cases[] = {
      {"firewall on", firewall_check, "Firewall is enabled. (State = 1)", "pass"},
      {"firewall off", firewall_check, "Firewall is disabled. (State = 0)", "fail"},
      {"firewall nothing", firewall_check, "", "fail"},
      {"filevault on", filevault_check, "FileVault is On.", "pass"},
      {"filevault off", filevault_check, "FileVault is Off.", "fail"},
      {"filevault lower-case on", filevault_check, "filevault is on.", "fail"},
      {"filevault Only", filevault_check, "Only the recovery key is set.", "fail"},
      {"sip on", sip_check, "System Integrity Protection status: enabled.", "pass"},
      {"sip off", sip_check, "System Integrity Protection status: disabled.", "fail"},
      {"sip custom with kext signing enabled", sip_check, custom_sip, "fail"},
      {"sip parts only", sip_check, "Kext Signing: enabled", "fail"},
      {"gatekeeper on", gatekeeper_check, "assessments enabled", "pass"},
      {"gatekeeper off", gatekeeper_check, "assessments disabled", "fail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawCheck got = c.check(c.output);
    EXPECT_EQ(got.status, c.status);
    // These four checks hand the command's text back unchanged as the detail, whether they pass or
    // fail, and even when it is empty.
    EXPECT_EQ(got.detail, c.output);
  }
}

// The screen lock check rewrites what it reads, so status and detail are both spelled out for each
// case. The rule has three results: a short delay passes, a long one warns, and a lock that is off
// or not enforced fails.
TEST(SecurityChecks, ScreenLockRules) {
  // The common tail of the long-delay warnings. The cases put the delay in front of it as whole
  // minutes, rounded down: 600 seconds gives 10, and 301 seconds gives 5.
  const std::string minutes = " minutes \u2014 consider reducing to 5 minutes or less";
  struct Case {
    std::string output;
    Expect want;
  };
  // 300 seconds is the last delay that passes and 301 the first that warns, although its text also
  // says 5 minutes. A leading plus sign is accepted and dropped from the detail. The eleven-digit
  // delay is not reported as a number: its text comes back whole with a pass, as does text the
  // check does not recognise.
  const Case cases[] = {
      {"screenLock delay is 600 seconds", {"warn", "Requires password after 10" + minutes}},
      {"screenLock delay is 300 seconds", {"pass", "Requires password after 300 seconds"}},
      {"screenLock delay is 301 seconds", {"warn", "Requires password after 5" + minutes}},
      {"screenLock delay is +60 seconds", {"pass", "Requires password after 60 seconds"}},
      {"screenLock is off", {"fail", "Screen lock is not enabled"}},
      {"screenLock delay is 5 seconds but not enforced", {"fail", "Screen lock is not enabled"}},
      // "another" and "offset" hold "not" and "off" only as parts of other words.
      {"screenLock delay is 60 seconds for another user", {"pass", "Requires password after 60 seconds"}},
      {"offset screenLock delay is immediate", {"pass", "Requires password immediately"}},
      {"2024-05-01 10:15:00.123 sysadminctl[1:2] screenLock delay is immediate",
       {"pass", "Requires password immediately"}},
      {"screenLock delay is 99999999999 seconds", {"pass", "screenLock delay is 99999999999 seconds"}},
      {"Something Else", {"pass", "Something Else"}},
      // Nothing read says nothing about the lock.
      {"", {"warn", "Could not read the screen lock setting"}},
      {" \n ", {"warn", "Could not read the screen lock setting"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    expect_check(screen_lock_check(c.output), c.want);
  }
  // This check takes a boolean rather than command output, because the caller looks for the bundle
  // on disk.
  expect_check(xprotect_check(true), {"pass", "XProtect.bundle present"});
  expect_check(xprotect_check(false), {"fail", "XProtect.bundle missing"});
}

// The base for tests that run whole ticks. Each test gets its own journal in a temporary data
// directory and a scripted process runner, so a tick goes through command, classifier and stored
// row without starting a real program. Tests script the answers first, then tick, then read the
// rows back.
class ScannerTickTest : public tolk::testing::TempEnvTest {
 protected:
  // The data directory is made first, because the journal file is created inside it.
  ScannerTickTest() {
    std::filesystem::create_directories(data_dir());
    db_ = std::make_unique<journal::SharedDb>(journal::init_db((data_dir() / "journal.db").string()));
  }
  // Holds the journal lock only until it returns, so a test can read rows between ticks. At most
  // 100 rows come back, far more than a check scanner stores.
  std::vector<journal::ScanResult> rows(const std::string& type) {
    auto conn = db_->lock();
    return journal::query_scan_results(*conn, type, std::nullopt, std::nullopt, std::nullopt, 100);
  }
  // Looks a row up by its path, which for check scanners holds the check's id, such as
  // "security.firewall". The row is returned as a copy, or as none when the check stored nothing.
  std::optional<journal::ScanResult> row(const std::string& type, const std::string& path) {
    for (auto& r : rows(type)) {
      if (r.path == path) return r;
    }
    return std::nullopt;
  }
  // Every command went out with a deadline of at most a minute and a cap on its output.
  void expect_bounded_calls() {
    for (const auto& spec : fake_.calls()) {
      SCOPED_TRACE(spec.program);
      // The timeout is dereferenced on the next line, so a missing one has to end the helper here.
      // ASSERT leaves only this function, and the test that called it goes on.
      ASSERT_TRUE(spec.timeout.has_value());
      EXPECT_LE(*spec.timeout, std::chrono::nanoseconds(60s));
      EXPECT_TRUE(spec.max_output.has_value());
    }
  }

  // Declared before scoped_, which refers to it. Members are destroyed in reverse order, so the
  // runner outlives its registration.
  FakeProcessRunner fake_;
  RealProcessRunner process_runner_real_;
  ScopedProcessRunner scoped_{fake_};
  sys_paths::Scoped paths_;
  std::unique_ptr<journal::SharedDb> db_;
};

TEST_F(ScannerTickTest, SecurityTickStoresSixRowsAndReadsTheScreenLockFromStderr) {
  fake_.on("socketfilterfw", {"--getglobalstate"}, {"Firewall is enabled. (State = 1)\n"});
  fake_.on("fdesetup", {"status"}, {"FileVault is On.\n"});
  fake_.on("csrutil", {"status"}, {"System Integrity Protection status: enabled.\n"});
  fake_.on("spctl", {"--status"}, {"assessments enabled\n"});
  // The answer is given as error output only, and standard output stays empty. A scanner that read
  // just the latter would report the setting as unreadable.
  fake_.on("sysadminctl", {"-screenLock", "status"}, {.err = "screenLock delay is 900 seconds\n"});
  // Points the bundle lookup into the temporary root, so the result does not depend on the machine
  // that runs the test.
  sys_paths::set("dir:xprotect_bundle", (root() / "XProtect.bundle").string());
  std::filesystem::create_directories(root() / "XProtect.bundle");

  TickOutcome out = SecurityScanner().tick(60s, *db_);
  // The 900-second screen lock delay gives a warning, and a warning does not count as passed: five
  // of six.
  EXPECT_EQ(out.summary, "5/6 checks passed");
  EXPECT_EQ(out.progress_pct, 100u);
  EXPECT_TRUE(out.complete);

  auto lock = row("security", "security.screen_lock");
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->value_text, "warn");
  // The stored number mirrors the status: a warning is 50 here, and the failed XProtect check in
  // the next test is 0.
  EXPECT_EQ(lock->value_num, 50.0);
  EXPECT_EQ(lock->key, "Screen Lock");
  EXPECT_EQ(lock->category, "security");
  EXPECT_EQ(lock->metadata, "Requires password after 15 minutes \u2014 consider reducing to 5 minutes or less");
  EXPECT_EQ(rows("security").size(), 6u);
  expect_bounded_calls();
}

// No answers are scripted, so none of the five commands gives a usable result. The classifiers
// alone would call empty firewall text a failure; this test shows that the tick must notice the
// failed run before it classifies.
TEST_F(ScannerTickTest, CommandsThatCannotRunAreWarningsThatTheyCouldNotCheckNotFailures) {
  sys_paths::set("dir:xprotect_bundle", (root() / "missing").string());
  TickOutcome out = SecurityScanner().tick(60s, *db_);
  EXPECT_EQ(out.summary, "0/6 checks passed");
  // The bundle is looked up on disk and not through a command, so its absence is a real finding
  // and fails with 0.
  auto xprotect = row("security", "security.xprotect");
  ASSERT_TRUE(xprotect);
  EXPECT_EQ(xprotect->value_num, 0.0);
  EXPECT_EQ(row("security", "security.screen_lock")->value_text, "warn");
  auto firewall = row("security", "security.firewall");
  ASSERT_TRUE(firewall);
  EXPECT_EQ(firewall->value_text, "warn");
  EXPECT_EQ(firewall->metadata, "Could not check the firewall");
}

// A scanner's commands run without the journal lock: another thread takes it while one of
// them is still running.
TEST_F(ScannerTickTest, TheJournalStaysFreeWhileACommandRuns) {
  // Stands in for every program the scanners start. Its run method executes while the scanner
  // waits for the command, which is the moment when the journal must be free.
  class LockProbe final : public ProcessRunner {
   public:
    explicit LockProbe(journal::SharedDb& db) : db_(db) {}
    ProcessResult run(const ProcessSpec&) override {
      // The lock is taken on another thread, so the attempt is independent of whatever the calling
      // thread holds. A future from std::async waits for its task when destroyed, so no attempt
      // outlives this call and its reference to the journal.
      auto taken = std::async(std::launch::async, [this] { auto conn = db_.lock(); });
      // Commands of one tick may run side by side: each notes only its own outcome.
      if (taken.wait_for(30s) != std::future_status::ready) free_ = false;
      // A clean exit without output is enough, since this test looks at the locking and not at the
      // checks that come out.
      ProcessResult r;
      r.outcome = ProcessOutcome::Exited;
      r.exit_code = 0;
      return r;
    }
    // Atomic because commands of one tick may run on several threads. It only ever goes from true
    // to false, so one late lock is remembered whatever the other calls see.
    std::atomic<bool> free_{true};

   private:
    journal::SharedDb& db_;
  };
  LockProbe probe(*db_);
  // Takes over from the fixture's fake runner until the end of the test. It is declared after the
  // probe, so it is gone before the probe is destroyed.
  ScopedProcessRunner scoped(probe);
  SecurityScanner().tick(60s, *db_);
  UpdateScanner().tick(60s, *db_);
  PerformanceScanner().tick(60s, *db_);
  NetworkScanner().tick(60s, *db_);
  EXPECT_TRUE(probe.free_);
}

// ---- updates ----

TEST(UpdateChecks, SoftwareUpdateAnswers) {
  // The run is written by position: started, answered, exit code, standard output, error output. A
  // program that never started has both flags false; one that ran out of time has only the first
  // one true.
  struct Case {
    const char* name;
    CommandOutput run;
    Expect want;
  };
  // Shared by the cases where no verdict is possible: not started, timed out, a non-zero exit, and
  // a clean exit that printed nothing.
  const Expect unknown{"warn", "Could not check for updates"};
  // The "up to date" sentence arrives on the error output, so both streams matter. Silence is not
  // taken as good news. The word "security" raises the result to a failure only as a word of its
  // own, which is why "Insecurity" merely warns. A background security improvement is ignored in
  // any letter case, but a separate security line next to it still fails.
  const Case cases[] = {
      {"up to date", {true, true, 0, "Software Update Tool\n\nFinding available software\n", "No new software available.\n"},
       {"pass", "Up to date"}},
      {"not started", {false, false, std::nullopt, "", ""}, unknown},
      {"timed out", {true, false, std::nullopt, "", ""}, unknown},
      {"offline", {true, true, 1, "Software Update Tool\n\nFinding available software\n",
                   "Cannot connect to the update server.\n"}, unknown},
      {"silent", {true, true, 0, "", ""}, unknown},
      {"updates", {true, true, 0, "Software Update found the following new or updated software:\n* Label: Safari17.5\n"
                                  "\tTitle: Safari, Version: 17.5, Size: 150000K, Recommended: YES,\n", ""},
       {"warn", "Updates available"}},
      {"security", {true, true, 0, "* Label: Security Response 14.5 (a)\n", ""}, {"fail", "Security update available"}},
      {"critical", {true, true, 0, "* Label: Tool-1.0\n\tTitle: Tool, Critical: YES\n", ""},
       {"fail", "Security update available"}},
      {"insecurity is not a word of its own", {true, true, 0, "* Label: Insecurity Game 2.0\n", ""},
       {"warn", "Updates available"}},
      {"background improvement only", {true, true, 0, "* LABEL: BACKGROUND SECURITY IMPROVEMENT 1\r\n", ""},
       {"pass", "Up to date"}},
      {"background improvement and a security line",
       {true, true, 0, "* Label: Background Security Improvement 1\nsecurity\n", ""},
       {"fail", "Security update available"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_check(os_update_check(c.run), c.want);
  }
}

// The answer is JSON, so the cases cover its shape as well as the count: missing keys, wrong
// types, repeated keys and text that is no JSON.
TEST(UpdateChecks, HomebrewAnswers) {
  struct Case {
    const char* name;
    CommandOutput run;
    Expect want;
  };
  // Empty output counts as current here, unlike the silent answer of the system update check,
  // which warns.
  const Expect current{"pass", "All packages up to date"};
  // Entries of both lists are added up without a look inside them, so plain numbers count too: 2
  // formulae and 1 cask give 3 and a warning, 9 and 1 give 10 and a failure. A missing key or one
  // that holds no array adds nothing. A repeated key makes the whole answer unreadable instead of
  // letting the second list replace the first.
  const Case cases[] = {
      {"three", {true, true, 0, R"({"formulae":[{"name":"a"},{"name":"b"}],"casks":[{"name":"c"}]})", ""},
       {"warn", "3 outdated packages"}},
      {"one", {true, true, 0, R"({"formulae":[{"name":"a"}]})", ""}, {"warn", "1 outdated package"}},
      {"ten", {true, true, 0, R"({"formulae":[1,2,3,4,5,6,7,8,9],"casks":[1]})", ""}, {"fail", "10 outdated packages"}},
      {"empty object", {true, true, 0, " {} \n", ""}, current},
      {"nothing", {true, true, 0, "", ""}, current},
      {"empty lists", {true, true, 0, R"({"formulae":[],"casks":[]})", ""}, current},
      {"not an object", {true, true, 0, "[1,2]", ""}, current},
      {"keys not arrays", {true, true, 0, R"({"formulae":3,"casks":"x"})", ""}, current},
      {"not json", {true, true, 0, "Error: no network", ""}, {"warn", "Could not parse brew output"}},
      {"a key twice", {true, true, 0, R"({"formulae":[],"formulae":[{"name":"a"}]})", ""},
       {"warn", "Could not parse brew output"}},
      {"failing brew", {true, true, 1, "", "Error: Failed to update tap"}, {"warn", "Could not check Homebrew packages"}},
      {"hung brew", {true, false, std::nullopt, "", ""}, {"warn", "Could not check Homebrew packages"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_check(brew_check(c.run), c.want);
  }
}

TEST_F(ScannerTickTest, UpdateTickAsksHomebrewOnlyWhenInstalledAndWithinTheBudget) {
  const auto brew = root() / "brew";
  // An empty file is enough for Homebrew to count as installed, because the program itself is
  // answered by the fake runner.
  tolk::testing::write_file(brew, "");
  sys_paths::set("brew", brew.string());
  // The second place where Homebrew may live is pointed at a missing file, so a real installation
  // on the test machine cannot be found.
  sys_paths::set("brew_usr_local", (root() / "none").string());
  fake_.on("softwareupdate", {"-l"}, {.err = "No new software available.\n"});
  fake_.on(brew.string(), {"outdated", "--json=v2"}, {R"({"formulae":[{"name":"a"}],"casks":[]})"});

  // The system update passes and the single outdated package warns, hence one of two.
  EXPECT_EQ(UpdateScanner().tick(60s, *db_).summary, "1/2 checks passed");
  EXPECT_EQ(row("updates", "updates.brew")->metadata, "1 outdated package");
  expect_bounded_calls();

  // Past the budget the answer is not used and Homebrew is not asked; its earlier row stays.
  EXPECT_EQ(UpdateScanner().tick(0s, *db_).summary, "0/1 checks passed");
  EXPECT_EQ(row("updates", "updates.os")->metadata, "Could not check for updates");
  EXPECT_EQ(row("updates", "updates.brew")->metadata, "1 outdated package");

  // With neither path present, Homebrew leaves the total instead of counting as a failed check:
  // one of one.
  std::filesystem::remove(brew);
  EXPECT_EQ(UpdateScanner().tick(60s, *db_).summary, "1/1 checks passed");
}

// ---- backups ----

TEST(BackupChecks, ClassifyTimeMachine) {
  // 10:00 UTC on the day written in the backup's name below. Adding a case's `since` to it gives a
  // current time at which the backup is exactly that old.
  const SystemTime stamp = SystemTime{std::chrono::sys_days{std::chrono::year{2024} / 5 / 1}} + 10h;
  const std::string latest = "/Volumes/.timemachine/X/2024-05-01-100000.backup/2024-05-01-100000.backup";
  const std::string named = "Name          : Backup Disk\nKind          : Local\n";
  // `since` is signed, so a case can place the clock before the backup.
  struct Case {
    const char* name;
    std::string dest;
    std::optional<std::string> latest;
    std::chrono::hours since;
    std::vector<std::pair<std::string, Expect>> want;
  };
  // The pairs 23 and 24 hours, and 167 and 168 hours, stand on both sides of the two limits. A
  // backup two hours in the future counts as recent and keeps its negative age in the text. The
  // last two cases have a valid latest backup but no usable destination name, so the backup's age
  // must not be reported.
  const Case cases[] = {
      {"none configured", "tmutil: No destinations configured.", latest, 1h,
       {{"backups.timemachine", {"fail", "Not configured"}},
        {"backups.timemachine_dest", {"fail", "No backup destination configured"}}}},
      {"23 hours", named, latest, 23h,
       {{"backups.timemachine_dest", {"pass", "Backup destination configured"}},
        {"backups.timemachine", {"pass", "Last backup: 23h ago"}}}},
      {"24 hours", named, latest, 24h,
       {{"backups.timemachine_dest", {"pass", "Backup destination configured"}},
        {"backups.timemachine", {"warn", "Last backup: 1d ago"}}}},
      {"167 hours", named, latest, 167h,
       {{"backups.timemachine_dest", {"pass", "Backup destination configured"}},
        {"backups.timemachine", {"warn", "Last backup: 6d ago"}}}},
      {"168 hours", named, latest, 168h,
       {{"backups.timemachine_dest", {"pass", "Backup destination configured"}},
        {"backups.timemachine", {"fail", "Last backup: 7d ago"}}}},
      {"future backup", named, latest, -2h,
       {{"backups.timemachine_dest", {"pass", "Backup destination configured"}},
        {"backups.timemachine", {"pass", "Last backup: -2h ago"}}}},
      {"no latest", named, std::nullopt, 1h,
       {{"backups.timemachine_dest", {"pass", "Backup destination configured"}},
        {"backups.timemachine", {"warn", "Backup destination configured; latest backup could not be verified"}}}},
      {"name without a value", "Name  :  \t\nKind : Local\n", latest, 1h,
       {{"backups.timemachine", {"warn", "Could not determine Time Machine status"}},
        {"backups.timemachine_dest", {"warn", "Could not determine backup destination"}}}},
      {"indented name", "   Name : Disk\n", latest, 1h,
       {{"backups.timemachine", {"warn", "Could not determine Time Machine status"}},
        {"backups.timemachine_dest", {"warn", "Could not determine backup destination"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = classify_macos_checks(c.dest, c.latest, stamp + c.since);
    // The sizes must agree before the loop indexes both lists. The order is compared as well: the
    // destination comes first once it is known, and second in the other results.
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, c.want[i].first);
      expect_check(got[i], c.want[i].second);
    }
  }
}

TEST_F(ScannerTickTest, BackupTickDoesNotAskForTheLatestBackupWithoutDestinations) {
  fake_.on("tmutil", {"destinationinfo"}, {"No destinations configured\n"});
  EXPECT_EQ(BackupScanner().tick(60s, *db_).summary, "0/2 checks passed");
  // The command is absent from the record itself, so the test does not rest on the rows, which
  // would look the same had the second command run.
  for (const auto& line : fake_.call_lines()) EXPECT_EQ(line.find("latestbackup"), std::string::npos) << line;
  expect_bounded_calls();
}

// ---- performance ----

TEST(PerformanceChecks, Thresholds) {
  // A fixed current time, so the ages below do not depend on the day of the run.
  const SystemTime now = from_unix_secs(1'800'000'000);
  // Builds the boot time text from an age. The readable date at the end is the same in every case,
  // so a correct result can only come from the seconds field.
  auto boot = [&](std::chrono::seconds ago) {
    return "{ sec = " + std::to_string(unix_secs(now) - ago.count()) + ", usec = 0 } Thu Jan  1 00:00:00 2027";
  };
  // An absent expectation means that the check must return nothing at all, which is different from
  // a warning.
  struct UptimeCase {
    std::string output;
    std::optional<Expect> want;
  };
  // Days are rounded down: 13 days and 23 hours still pass as 13. The warning begins at exactly 14
  // days and the failure at exactly 30. A boot time in the future passes with a negative count.
  const UptimeCase uptimes[] = {
      {boot(13 * 24h + 23h), Expect{"pass", "Last restart: 13 days ago"}},
      {boot(14 * 24h), Expect{"warn", "Last restart: 14 days ago"}},
      {boot(30 * 24h), Expect{"fail", "Last restart: 30 days ago"}},
      {boot(-3 * 24h), Expect{"pass", "Last restart: -3 days ago"}},
      {"kern.boottime: unknown", std::nullopt},
      {"{ sec = x, usec = 0 }", std::nullopt},
  };
  for (const auto& c : uptimes) {
    SCOPED_TRACE(c.output);
    auto got = uptime_check(c.output, now);
    // Stops before the dereference when only one side has a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) expect_check(*got, *c.want);
  }

  // Varies only the capacity column and leaves the sizes alone. The free share is 100 minus that
  // column and not the ratio of the sizes: 79% gives 21% free, although 120 of 460 would be about
  // 26%.
  auto df = [](const std::string& capacity) {
    return "Filesystem     Size   Used  Avail Capacity  Mounted on\n/dev/disk3s5  460Gi  300Gi  120Gi  " + capacity +
           "    /System/Volumes/Data\n";
  };
  struct DiskCase {
    std::string output;
    std::optional<Expect> want;
  };
  // The limits are 80% and 90% used. A capacity that is no number gives no check, and neither does
  // a header without a volume line.
  const DiskCase disks[] = {
      {df("79%"), Expect{"pass", "21% free (120Gi available)"}},
      {df("80%"), Expect{"warn", "20% free (120Gi available)"}},
      {df("90%"), Expect{"fail", "10% free (120Gi available)"}},
      {df("100%"), Expect{"fail", "0% free (120Gi available)"}},
      {df("full"), std::nullopt},
      {"Filesystem Size Used Avail Capacity Mounted on\n", std::nullopt},
  };
  for (const auto& c : disks) {
    SCOPED_TRACE(c.output);
    auto got = disk_free_check(c.output);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) expect_check(*got, *c.want);
  }

  // Both limits belong to the worse result: 30 items already warn and 50 already fail.
  expect_check(startup_items_check(29), {"pass", "29 startup items"});
  expect_check(startup_items_check(30), {"warn", "30 startup items"});
  expect_check(startup_items_check(50), {"fail", "50 startup items"});

  struct MemoryCase {
    std::string output;
    std::optional<Expect> want;
  };
  // 8589934592 is 8 times 1024 cubed. One byte less is shown as 7 GB, since the division drops the
  // remainder, and falls from pass to warning. The same step at 4294967296 separates warning from
  // failure.
  const MemoryCase memories[] = {
      {"8589934592\n", Expect{"pass", "8 GB RAM"}},
      {"8589934591", Expect{"warn", "7 GB RAM"}},
      {"4294967296", Expect{"warn", "4 GB RAM"}},
      {"4294967295", Expect{"fail", "3 GB RAM"}},
      {"", std::nullopt},
      {"lots", std::nullopt},
  };
  for (const auto& c : memories) {
    SCOPED_TRACE(c.output);
    auto got = memory_check(c.output);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) expect_check(*got, *c.want);
  }
}

TEST_F(ScannerTickTest, PerformanceTickCountsLaunchJobsAndFallsBackToTheRootVolume) {
  const auto agents = home() / "Library/LaunchAgents";
  // Two of these four files count. "c.PLIST" does not, because the ending is matched with its
  // letter case, and "d.txt" is no job file. With folder.plist and e.plist below, the total is 4.
  for (const char* name : {"a.plist", "b.plist", "c.PLIST", "d.txt"}) tolk::testing::write_file(agents / name, "");
  std::filesystem::create_directories(agents / "folder.plist");
  // Redirects the system-wide library into the temporary root, so launch jobs of the test machine
  // stay out of the count.
  sys_paths::set("dir:library", (root() / "SystemLibrary").string());
  tolk::testing::write_file(root() / "SystemLibrary/LaunchDaemons/e.plist", "");
  // A missing folder counts as empty and does not throw, so a Mac without one of the job folders
  // still gets its check.
  EXPECT_EQ(count_plist_files((root() / "nowhere").string()), 0u);

  // The first answer holds only the header, which yields no check. That is what makes the scanner
  // ask again for "/".
  fake_.on("df", {"-Ph", "/System/Volumes/Data"}, {"Filesystem Size Used Avail Capacity Mounted on\n"});
  fake_.on("df", {"-Ph", "/"}, {"Filesystem Size Used Avail Capacity Mounted on\n/dev/vda 100G 50G 50G 50% /\n"});
  PerformanceScanner().tick(60s, *db_);
  // The folder named like a job file is an entry of the folder too.
  EXPECT_EQ(row("performance", "performance.startup_items")->metadata, "4 startup items");
  EXPECT_EQ(row("performance", "performance.disk_free")->metadata, "50% free (50G available)");
  // The memory command has no scripted answer. This scanner then leaves the row out, where the
  // security scanner would store a warning.
  EXPECT_FALSE(row("performance", "performance.memory"));
  expect_bounded_calls();
}

// ---- network ----

TEST(NetworkChecks, Answers) {
  struct Case {
    const char* name;
    RawCheck (*check)(std::string_view);
    std::string output;
    Expect want;
  };
  // The failed lookup still prints the server's own address, so an address line alone must not
  // pass. The latency is optional: a reply without a time passes with the shorter text, while a
  // time without a counted reply fails. "11 packets received" contains "1 packets received", so
  // the count has to be matched as a whole number.
  const Case cases[] = {
      {"dns", dns_check, "Server: 1.1.1.1\nAddress: 1.1.1.1#53\n\nName: apple.com\nAddress: 17.253.144.10\n",
       {"pass", "DNS resolution working"}},
      {"dns nxdomain", dns_check, "Server: 1.1.1.1\nAddress: 1.1.1.1#53\n** server can't find x: NXDOMAIN\n",
       {"fail", "DNS resolution failed"}},
      {"dns nothing", dns_check, "", {"fail", "DNS resolution failed"}},
      {"ping", internet_check,
       "64 bytes from 1.1.1.1: icmp_seq=0 ttl=56 time=12.3 ms\n1 packets transmitted, 1 packets received, 0.0% packet loss\n",
       {"pass", "Internet reachable (12.3ms latency)"}},
      {"ping linux", internet_check, "1 packets transmitted, 1 received, 0% packet loss", {"pass", "Internet reachable"}},
      {"ping no reply", internet_check, "1 packets transmitted, 0 packets received, 100.0% packet loss",
       {"fail", "No internet connectivity"}},
      {"ping eleven is not one", internet_check, "11 packets received\ntime=3 ms", {"fail", "No internet connectivity"}},
      {"ping time without reply", internet_check, "time=3 ms\n", {"fail", "No internet connectivity"}},
      {"gateway", gateway_check, "   route to: default\n    gateway: 192.168.1.1\n  interface: en0\n",
       {"pass", "192.168.1.1"}},
      {"gateway v6", gateway_check, "    gateway: fe80::1%en0\n", {"pass", "fe80"}},
      {"no gateway", gateway_check, "route: writing to routing socket: not in table", {"fail", "No default gateway found"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_check(c.check(c.output), c.want);
  }
}

// The five check scanners against the stand-ins in standin/macos, as a Linux run uses them.
TEST_F(ScannerTickTest, TheStandInsDescribeAHealthyMac) {
  ScopedProcessRunner real_runner(process_runner_real_);
  const std::string standins = std::string(TOLK_SOURCE_DIR) + "/standin/macos";
  sys_paths::redirect_programs(standins);
  sys_paths::set("dir:xprotect_bundle", standins + "/XProtect.bundle");
  // The folder is never created, so the system-wide job count comes from an empty place and not
  // from the host.
  sys_paths::set("dir:library", (root() / "Library").string());
  // The targets are global to the process, so they are kept here and put back on the last line.
  // The checks between use EXPECT, which does not return early and skip that step.
  const auto targets = diagnosis::probe::public_targets();
  // Local targets keep the network checks from depending on a connection to the outside.
  diagnosis::probe::set_public_targets({"localhost", "127.0.0.1"});

  EXPECT_EQ(SecurityScanner().tick(60s, *db_).summary, "6/6 checks passed");
  EXPECT_EQ(row("security", "security.screen_lock")->metadata, "Requires password immediately");
  EXPECT_EQ(UpdateScanner().tick(60s, *db_).summary, "2/2 checks passed");
  EXPECT_EQ(BackupScanner().tick(60s, *db_).summary, "2/2 checks passed");
  EXPECT_EQ(NetworkScanner().tick(60s, *db_).summary, "3/3 checks passed");
  EXPECT_EQ(row("network", "network.gateway")->metadata, "192.168.1.1");
  PerformanceScanner().tick(60s, *db_);
  EXPECT_EQ(row("performance", "performance.disk_free")->metadata, "55% free (251Gi available)");
  EXPECT_EQ(row("performance", "performance.memory")->metadata, "16 GB RAM");
  diagnosis::probe::set_public_targets(targets);
}

}  // namespace
}  // namespace tolk::scanner
