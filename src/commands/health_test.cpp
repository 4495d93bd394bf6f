// The health commands as the frontend calls them, through the dispatcher, on scanners of the
// test's own making.
#include "commands/health.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <set>

#include "app/health_check.hpp"
#include "commands/command_fixture.hpp"
#include "commands/system.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/sys_paths.hpp"
#include "fleet/dashboard_config.hpp"
#include "fleet/ports.hpp"
#include "journal/scans.hpp"
#include "scanner/scanner.hpp"
#include "scanner/security.hpp"
#include "tests/support/fake_process.hpp"
#include "tests/support/http_server.hpp"

namespace tolk::commands {
namespace {

namespace dh = diagnosis::health;
using namespace std::chrono_literals;
using scanner::RawCheck;

// Leaves the status at its default, which the check-in accepts as success.
tolk::testing::ScriptedResponse answer_with(std::string body) {
  tolk::testing::ScriptedResponse r;
  r.body = std::move(body);
  return r;
}

// Log lines, waited for as they arrive.
class LogWatch {
 public:
  // The predicate is tested before the first wait, so a line logged before the call is found too.
  // After 30 seconds without it the result is false, and the test fails instead of hanging.
  bool wait_for(const std::string& line) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 30s, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }
  // Looks once without waiting, which suits lines written before the command answered.
  bool has(const std::string& line) {
    std::lock_guard l(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  // Declared last on purpose: the mutex, the condition variable and the vector exist before the
  // first line can arrive, and the sink is removed before they are destroyed. Lines may come from
  // other threads, hence the lock.
  ScopedLogSink sink_{[this](const std::string& line) {
    std::lock_guard l(mu_);
    lines_.push_back(line);
    cv_.notify_all();
  }};
};

class HealthCommands : public testing::CommandTest {
 protected:
  // A scanner that stores `checks` through the shared check frame, noting that it ran.
  dh::HealthScan scan(std::string type, std::vector<RawCheck> checks) {
    // Type and checks are captured by value because the scan runs after this function has
    // returned.
    return {type, [this, type, checks](journal::SharedDb& db, std::chrono::seconds) {
              {
                // Scanners run side by side, so the set needs the lock. Its block ends before the
                // rows are stored, so mu_ is never held while waiting for the database.
                std::lock_guard l(mu_);
                ticked_.insert(type);
              }
              (void)scanner::store_checks(db, type, checks);
            }};
  }
  // Returns a copy, so the caller can compare it while scanners still run.
  std::set<std::string> ticked() {
    std::lock_guard l(mu_);
    return ticked_;
  }
  // For commands that answer JSON as text; the answer "null" parses to a JSON null.
  json score(const std::string& command) { return json::parse(ok(command).get<std::string>()); }
  std::int64_t history_rows() {
    auto conn = state_->db->lock();
    auto st = conn->prepare("SELECT COUNT(*) FROM health_scores");
    st.step();
    return st.int64(0);
  }
  // Writes the link straight to the data directory, with no enrolment request, so a test can
  // choose the categories. With nullopt the dashboard makes no choice and every category counts.
  void link(const std::string& url, std::optional<std::vector<std::string>> categories) {
    fleet::DashboardConfig c;
    c.dashboard_url = url;
    c.device_token = "tok";
    c.device_id = "dev-1";
    c.linked_at = "2026-01-01T00:00:00+00:00";
    c.enabled_categories = std::move(categories);
    c.save(data_dir());
  }

  std::mutex mu_;
  std::set<std::string> ticked_;
  LogWatch log;
};

// Scores 83: a pass counts 100 and a warning 50, so (100 + 100 + 50) / 3 = 83.3, cut to 83.
const std::vector<RawCheck> kSecurity{{"security.firewall", "Firewall", "pass", "on"},
                                      {"security.sip", "SIP", "pass", "enabled"},
                                      {"security.screen_lock", "Screen Lock", "warn", "5 minutes"}};
// Scores 50, a D: one failure at 0 and one pass at 100.
const std::vector<RawCheck> kUpdates{{"updates.os", "macOS Updates", "fail", "2 updates"},
                                     {"updates.brew", "Homebrew", "pass", "none outdated"}};

TEST_F(HealthCommands, TheCheckScoresStoresAndAnswersNullWithoutChecks) {
  {
    // The replacement scanners last as long as this object, so the block ends before the next set
    // is installed.
    app::ScopedHealthScans none([] { return std::vector<dh::HealthScan>{}; });
    EXPECT_EQ(ok("run_health_check"), "null");
    EXPECT_EQ(ok("get_health_score"), "null");
    EXPECT_EQ(history_rows(), 0);
  }
  // The third scanner throws, which must cost only its own category; the other two still give a
  // score.
  app::ScopedHealthScans scans([&] {
    return std::vector<dh::HealthScan>{
        scan("security", kSecurity), scan("updates", kUpdates),
        {"backups", [](journal::SharedDb&, std::chrono::seconds) -> void { throw Error("disk I/O error"); }}};
  });
  const std::string first = ok("run_health_check").get<std::string>();
  json s = json::parse(first);
  // The plain mean of 83 and 50 would be about 67, so 68 also shows that the categories do not
  // weigh the same.
  EXPECT_EQ(s["overall_score"], 68);
  EXPECT_EQ(s["overall_grade"], "C");
  // No link was saved in this test, so there is no device id to report.
  EXPECT_TRUE(s["device_id"].is_null());
  ASSERT_EQ(s["categories"].size(), 2u);
  EXPECT_EQ(s["categories"][0]["category"], "security");
  EXPECT_EQ(s["categories"][0]["score"], 83);
  EXPECT_EQ(s["categories"][1]["grade"], "D");
  EXPECT_TRUE(log.has("[health] backup scan failed: disk I/O error"));
  // The failed scanner's category and those no scanner ran for are named; such a score is
  // answered but not kept.
  EXPECT_EQ(s["missing_categories"], json::array({"performance", "backups", "network"}));
  EXPECT_EQ(history_rows(), 0);
  EXPECT_EQ(score("get_health_score")["missing_categories"].size(), 3u);
  EXPECT_EQ(history_rows(), 0);
}

TEST_F(HealthCommands, AWholeScoreIsKeptOnceWhileNothingChanges) {
  // All five categories get rows here. That makes the score whole, which is what lets it into the
  // history.
  app::ScopedHealthScans scans([&] {
    return std::vector<dh::HealthScan>{scan("security", kSecurity), scan("updates", kUpdates),
                                       scan("backups", {{"backups.timemachine", "Time Machine", "pass", "1h ago"}}),
                                       scan("performance", {{"performance.memory", "Memory", "warn", "4 GB RAM"}}),
                                       scan("network", {{"network.dns", "DNS", "pass", "working"}})};
  });
  const std::string first = ok("run_health_check").get<std::string>();
  const json s = json::parse(first);
  EXPECT_FALSE(s.contains("missing_categories"));

  // The history holds the categories as the text they were stored as.
  json history = json::parse(ok("get_health_history").get<std::string>());
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["score"], s["overall_score"]);
  // Parsed again as ojson, which keeps the keys in the order they were written. Plain json sorts
  // them, and the dumped text could then differ from the stored one.
  EXPECT_EQ(history[0]["categories"], ojson::parse(first)["categories"].dump());

  // Rescoring what is stored adds no row while nothing changed.
  EXPECT_EQ(score("get_health_score")["overall_score"], s["overall_score"]);
  EXPECT_EQ(score("get_health_score")["overall_score"], s["overall_score"]);
  EXPECT_EQ(history_rows(), 1);
}

TEST_F(HealthCommands, ASecurityCommandThatHangsIsAWarningThatItCouldNotBeChecked) {
  tolk::testing::FakeProcessRunner fake;
  ScopedProcessRunner use(fake);
  sys_paths::Scoped paths;
  // Points the XProtect lookup at a directory that exists, so that this check passes on any
  // machine and only the hanging command can lower the score.
  sys_paths::set("dir:xprotect_bundle", root().string());
  app::ScopedHealthScans scans([] {
    // The real security scanner runs here, on the budget the check gives it; only the programs it
    // calls are faked.
    return std::vector<dh::HealthScan>{{"security", [](journal::SharedDb& db, std::chrono::seconds budget) {
                                          (void)scanner::SecurityScanner().tick(budget, db);
                                        }}};
  });
  struct Row {
    std::string program;
    std::vector<std::string> args;
    std::string id, label, detail;
  } rows[] = {
      {"socketfilterfw", {"--getglobalstate"}, "security.firewall", "Firewall", "Could not check the firewall"},
      {"fdesetup", {"status"}, "security.filevault", "FileVault Encryption", "Could not check FileVault"},
      {"csrutil",
       {"status"},
       "security.sip",
       "System Integrity Protection",
       "Could not check System Integrity Protection"},
      {"spctl", {"--status"}, "security.gatekeeper", "Gatekeeper", "Could not check Gatekeeper"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    // Every program is set to a healthy reply again for each row, which undoes the hang of the row
    // before. The hang comes after these lines because the later reply for the same command has to
    // win.
    fake.on("socketfilterfw", {"--getglobalstate"}, {"Firewall is enabled. (State = 1)\n"});
    fake.on("fdesetup", {"status"}, {"FileVault is On.\n"});
    fake.on("csrutil", {"status"}, {"System Integrity Protection status: enabled.\n"});
    fake.on("spctl", {"--status"}, {"assessments enabled\n"});
    // This program's reply is scripted on the error stream, unlike the others.
    fake.on("sysadminctl", {"-screenLock", "status"}, {.err = "screenLock delay is immediate\n"});
    fake.on(row.program, row.args, {.hang = true});
    const json s = score("run_health_check");
    ASSERT_EQ(s["categories"].size(), 1u);
    // Five passes and one warning; a failure would have made it 83.
    EXPECT_EQ(s["categories"][0]["score"], 91);
    std::map<std::string, json> by_id;
    for (const auto& check : s["categories"][0]["checks"]) by_id[check["id"]] = check;
    EXPECT_EQ(by_id[row.id]["status"], "warn");
    EXPECT_EQ(by_id[row.id]["detail"], row.detail);
    // The report is made from the rows just stored, so the same warning must show there with its
    // label and detail.
    const std::string report = ok("export_health_report").get<std::string>();
    EXPECT_NE(report.find("  \u26A0 " + row.label + " \u2014 " + row.detail + "\n"), std::string::npos) << report;
  }
}

TEST_F(HealthCommands, AScannerPastTheWaitIsNamedMissingAndItsScoreIsNeitherKeptNorSent) {
  tolk::testing::TestHttpServer dashboard;
  dashboard.on("POST", "/dashboard/checkin", answer_with("{}"));
  // Linked with no choice of categories, so all five are expected and a whole score has somewhere
  // to be sent.
  link(dashboard.base_url(), std::nullopt);
  // Builds a full set in which only the updates scanner varies, so any difference between the two
  // runs comes from it.
  auto five = [&](dh::HealthScan updates) {
    return std::vector<dh::HealthScan>{scan("security", kSecurity), std::move(updates),
                                       scan("backups", {{"backups.timemachine", "Time Machine", "pass", "1h ago"}}),
                                       scan("performance", {{"performance.memory", "Memory", "pass", "16 GB RAM"}}),
                                       scan("network", {{"network.dns", "DNS", "pass", "working"}})};
  };
  {
    app::ScopedHealthScans scans([&] { return five(scan("updates", kUpdates)); });
    EXPECT_FALSE(score("run_health_check").contains("missing_categories"));
    // The check-in runs apart from the command. Waiting for its line settles the request count
    // taken below; otherwise a late request could look like one from the second run.
    ASSERT_TRUE(log.wait_for("[health] fleet sync ok"));
  }
  // Baselines from the whole run: the second run must leave both unchanged.
  const auto kept = history_rows();
  const auto sent = dashboard.requests().size();

  // The update scanner now outlasts the check's wait; its earlier failing rows must not stand
  // in for it, and leaving it out must not pass for a better Mac.
  std::promise<void> release, finished;
  // Shared, because the scan is a copyable function and each copy must be able to wait on the same
  // release.
  auto released = release.get_future().share();
  // The updates scanner stays blocked until the test releases it, so the check can only answer by
  // giving up on it under the limits passed here.
  app::ScopedHealthScans scans(
      [&] {
        return five(
            {"updates", [&, released](journal::SharedDb& db, std::chrono::seconds) {
               released.wait();
               (void)scanner::store_checks(db, "updates", {{"updates.os", "macOS Updates", "pass", "Up to date"}});
               finished.set_value();
             }});
      },
      dh::HealthCheckLimits{std::chrono::seconds(60), std::chrono::milliseconds(50)});
  const json s = score("run_health_check");
  // Rows for updates from the first run are still in the journal, so the name appears here only if
  // they were left out on purpose.
  EXPECT_EQ(s["missing_categories"], json::array({"updates"}));
  std::vector<std::string> present;
  for (const auto& c : s["categories"]) present.push_back(c["category"]);
  // The answer has its own category order: performance comes before backups although the scanners
  // were listed the other way round.
  EXPECT_EQ(present, (std::vector<std::string>{"security", "performance", "backups", "network"}));
  // Waiting for this line first gives the two comparisons below their meaning: the decision not to
  // send has been made by then.
  EXPECT_TRUE(log.wait_for("[health] the score lacks updates; it is not sent to the dashboard"));
  EXPECT_EQ(history_rows(), kept);
  EXPECT_EQ(dashboard.requests().size(), sent);

  // The scanner's thread still uses finished by reference. The test has to see it done before the
  // promises go out of scope.
  release.set_value();
  ASSERT_EQ(finished.get_future().wait_for(30s), std::future_status::ready);
}

TEST_F(HealthCommands, TheDashboardsCategoriesChooseTheScanners) {
  tolk::testing::TestHttpServer dashboard;
  dashboard.on("POST", "/dashboard/checkin", answer_with("{}"));
  app::ScopedHealthScans scans([&] {
    return std::vector<dh::HealthScan>{scan("security", kSecurity),
                                       scan("network", {{"network.dns", "DNS", "warn", "slow"}})};
  });
  EXPECT_EQ(score("run_health_check")["categories"].size(), 2u);
  {
    // Forgets the scanners of the unlinked run, so the set read below holds only those that the
    // dashboard's choice started.
    std::lock_guard l(mu_);
    ticked_.clear();
  }
  link(dashboard.base_url(), std::vector<std::string>{"network"});
  json s = score("run_health_check");
  EXPECT_EQ(ticked(), std::set<std::string>{"network"});
  // A single warning scores 50, and with one category its weight makes no difference.
  EXPECT_EQ(s["overall_score"], 50);
  ASSERT_EQ(s["categories"].size(), 1u);
  // Lets the check-in finish before the link it uses is written anew below.
  ASSERT_TRUE(log.wait_for("[health] fleet sync ok"));

  // The security rows stored earlier count again once the dashboard names no category we know.
  link(dashboard.base_url(), std::vector<std::string>{"bogus"});
  EXPECT_EQ(score("get_health_score")["categories"].size(), 2u);
}

TEST_F(HealthCommands, StaleRowsAreNoScore) {
  // Rows are stamped and judged by this clock, so days pass without waiting.
  ManualClock clock(*parse_rfc3339("2026-03-10T12:00:00Z"));
  ScopedClock scoped(clock);
  app::ScopedHealthScans scans([&] {
    return std::vector<dh::HealthScan>{scan("security", kSecurity),
                                       scan("network", {{"network.dns", "DNS", "fail", "none"}})};
  });
  EXPECT_EQ(score("run_health_check")["categories"].size(), 2u);
  clock.advance(48h);
  // After two days one of the two categories has expired and the other still counts, so the age
  // limit is not the same for both.
  EXPECT_EQ(score("get_health_score")["categories"].size(), 1u);
  clock.advance(24h * 7);
  const auto rows = history_rows();
  // Nine days after the scan neither category counts. The rows still exist, but the answer is the
  // same as for an empty journal.
  EXPECT_EQ(ok("get_health_score"), "null");
  EXPECT_EQ(err("export_health_report"), "No health data available. Run a health check first.");
  EXPECT_EQ(history_rows(), rows);
}

TEST_F(HealthCommands, HistoryLimits) {
  // A negative number, a fraction and a number in quotes are all refused while the arguments are
  // read, before any history is queried.
  struct Row {
    json limit;
    std::string error;
  } rows[] = {{-1, "expected a non-negative integer"}, {2.5, "expected a non-negative integer"},
              {"3", "expected a non-negative integer"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.limit.dump());
    EXPECT_EQ(err("get_health_history", {{"limit", row.limit}}),
              "invalid args `limit` for command `get_health_history`: " + row.error);
  }
  // Zero is a valid limit and is not replaced by the default of 30.
  EXPECT_EQ(ok("get_health_history", {{"limit", 0}}), "[]");
  // Inserts 400 rows one second apart, more than the history keeps. Row i gets minute i / 60 and
  // second i % 60, so r400 is stamped 00:06:40 and is the newest.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
      "INSERT INTO health_scores (id, score, grade, categories, computed_at) "
      "SELECT 'r' || i, i % 100, 'F', '[]', printf('2026-01-01T00:%02d:%02d+00:00', i / 60, i % 60) FROM n");
  EXPECT_EQ(json::parse(ok("get_health_history").get<std::string>()).size(), 30u);
  EXPECT_EQ(json::parse(ok("get_health_history", {{"limit", nullptr}}).get<std::string>()).size(), 30u);
  json capped = json::parse(ok("get_health_history", {{"limit", 100000}}).get<std::string>());
  // A limit above the cap is lowered to it without an error, and r400 in first place shows that
  // the newest rows are the ones returned.
  EXPECT_EQ(capped.size(), static_cast<std::size_t>(dh::kHistoryKeep));
  EXPECT_EQ(capped[0]["id"], "r400");
}

TEST_F(HealthCommands, TheReportCarriesNoHomePath) {
  const std::string home = home_dir();
  // An empty home would make the last check meaningless, since an empty string is found in any
  // text.
  ASSERT_FALSE(home.empty());
  const std::string detail = "Last backup to " + home + "/Backups";
  app::ScopedHealthScans scans([&] {
    return std::vector<dh::HealthScan>{scan("backups", {{"backups.timemachine", "Time Machine", "pass", detail}})};
  });
  (void)ok("run_health_check");
  std::string report = ok("export_health_report").get<std::string>();
  // The report opens with the corner of its box-drawn heading.
  EXPECT_TRUE(report.starts_with("\u2554")) << report;
  EXPECT_NE(report.find("Device:     " + dh::host_name() + "\n"), std::string::npos);
  EXPECT_NE(report.find("  \u2713 Time Machine \u2014 Last backup to ~/Backups\n"), std::string::npos) << report;
  // Searches the whole report, so a home path outside the backup line would be caught as well.
  EXPECT_EQ(report.find(home), std::string::npos);
}

TEST_F(HealthCommands, FixPanesOpenThroughTheDesktopsOpener) {
  tolk::testing::FakeProcessRunner runner;
  runner.on_any("true", {});
  ScopedProcessRunner scoped(runner);
  sys_paths::Scoped paths;
  // The opener is looked up under the name gio. Pointing it at /bin/true makes the call
  // predictable and opens nothing, even if gio is installed.
  sys_paths::set("gio", "/bin/true");
  const std::string prefix = "x-apple.systempreferences:com.apple.";
  struct Row {
    std::string id;
    std::string opens;  // empty: the error below
    std::string error;
  } rows[] = {
      {"updates.os", prefix + "Software-Update-Settings.extension", ""},
      {"security.xprotect", prefix + "Software-Update-Settings.extension", ""},
      {"security.firewall", prefix + "Network-Settings.extension?Firewall", ""},
      {"security.filevault", prefix + "settings.PrivacySecurity.extension?FileVault", ""},
      {"security.gatekeeper", prefix + "settings.PrivacySecurity.extension", ""},
      {"security.screen_lock", prefix + "Lock-Screen-Settings.extension", ""},
      {"backups.timemachine", prefix + "Time-Machine-Settings.extension", ""},
      {"backups.timemachine_dest", prefix + "Time-Machine-Settings.extension", ""},
      {"security.sip", "", "SIP must be changed from Recovery Mode (csrutil enable)"},
      {"Security.firewall", "", "No settings pane for check: Security.firewall"},
      {"updates.brew", "", "No settings pane for check: updates.brew"},
      {"network.dns", "", "No settings pane for check: network.dns"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    if (row.opens.empty()) {
      EXPECT_EQ(err("open_health_fix", {{"checkId", row.id}}), row.error);
      continue;
    }
    EXPECT_EQ(ok("open_health_fix", {{"checkId", row.id}}), nullptr);
    // The opener is started detached and the command answers without waiting for it, so the test
    // waits before it reads the recorded calls.
    ASSERT_TRUE(wait_for_detached_children(30s));
    ASSERT_FALSE(runner.call_lines().empty());
    EXPECT_EQ(runner.call_lines().back(), "/bin/true open " + row.opens);
  }
  // Eight of the twelve rows have a pane; the other four must not have started a process.
  EXPECT_EQ(runner.call_lines().size(), 8u) << "the errors start nothing";
  EXPECT_EQ(err("open_health_fix", json::object()),
            "invalid args `checkId` for command `open_health_fix`: missing required key checkId");
}

TEST_F(HealthCommands, NothingWaitsOnAScannerThatHangs) {
  std::promise<void> entered, release, security_stored;
  auto released = release.get_future().share();
  // A promise throws if it is set twice, and the scanners may run more than once. The flag cannot
  // be copied, so copies of the scan share it through a pointer.
  auto entered_once = std::make_shared<std::once_flag>();
  auto stored_once = std::make_shared<std::once_flag>();
  app::ScopedHealthScans scans([&] {
    auto security = scan("security", kSecurity);
    return std::vector<dh::HealthScan>{
        {"security",
         [&, security, stored_once](journal::SharedDb& db, std::chrono::seconds budget) {
           // The signal comes after the rows are stored, so whoever waits for it can count on
           // finding them.
           security.tick(db, budget);
           std::call_once(*stored_once, [&] { security_stored.set_value(); });
         }},
        {"updates", [&, released, entered_once](journal::SharedDb& db, std::chrono::seconds) {
           // Its command hangs: the rows come only after it.
           std::call_once(*entered_once, [&] { entered.set_value(); });
           released.wait();
           (void)scanner::store_checks(db, "updates", kUpdates);
         }}};
  });
  // The answer arrives through a callback on another thread. A promise cannot be copied but the
  // callback must be, hence the shared pointer.
  auto answer = std::make_shared<std::promise<app::CommandAnswer>>();
  auto health = answer->get_future();
  app::CommandCall c{"run_health_check", json::object(), [answer](app::CommandAnswer a) { answer->set_value(a); },
                     app_};
  ASSERT_TRUE(dispatcher_.dispatch(c));
  // From here the updates scanner is known to be blocked, so what follows really runs during the
  // hang.
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);
  // The two scanners run side by side: the finished one's rows may come after the other hangs.
  ASSERT_EQ(security_stored.get_future().wait_for(30s), std::future_status::ready);

  // Meanwhile the journal answers everyone who needs it.
  EXPECT_TRUE(ok("list_sessions").is_array());
  EXPECT_TRUE(ok("get_diagnosis", {{"problem", "other"}}).is_string());
  // Only security is stored so far; the score is answered from it without waiting for updates.
  EXPECT_EQ(score("get_health_score")["categories"].size(), 1u);
  { auto conn = state_->db->lock(); }
  // A zero wait only polls: the check must still be unanswered while its scanner is blocked.
  EXPECT_EQ(health.wait_for(0s), std::future_status::timeout);

  release.set_value();
  ASSERT_EQ(health.wait_for(30s), std::future_status::ready);
  auto a = health.get();
  ASSERT_TRUE(a.ok) << a.error;
  // The same 68 as with two prompt scanners: rows that arrive late but within the wait count in
  // full.
  EXPECT_EQ(json::parse(a.value.get<std::string>())["overall_score"], 68);
}

TEST_F(HealthCommands, AVerificationRerunsTheCheckThroughTheFleetPort) {
  tolk::testing::TestHttpServer dashboard;
  dashboard.on("POST", "/dashboard/checkin", answer_with("{}"));
  dashboard.on("POST", "/dashboard/actions/a1/verify", answer_with(""));
  link(dashboard.base_url(), std::vector<std::string>{"security"});
  // Registers the port that verify_remediation looks up; without it the command would answer that
  // the health check is not available.
  app::register_health_check_port(app_, state_);
  const std::string home = home_dir();
  app::ScopedHealthScans scans([&] {
    // Puts the home path into a check's detail, the text that the check-in carries to the
    // dashboard.
    return std::vector<dh::HealthScan>{scan("security", {{"security.gatekeeper", "Gatekeeper", "pass", home + "/x"}})};
  });
  EXPECT_EQ(json::parse(ok("verify_remediation", {{"actionId", "a1"}}).get<std::string>())["overall_score"], 100);
  // The check-in is sent in the background, so its body is sure to be among the requests only
  // after this line.
  ASSERT_TRUE(log.wait_for("[health] fleet sync ok"));
  std::vector<std::string> bodies;
  for (const auto& r : dashboard.requests()) bodies.push_back(r.path + " " + r.body);
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), R"(/dashboard/actions/a1/verify {"score_after":100})"), bodies.end());
  for (const auto& b : bodies) {
    EXPECT_EQ(b.find(home), std::string::npos) << b;
    if (b.starts_with("/dashboard/checkin")) {
      // Shows that the detail was sent with the home path shortened to "~", not dropped
      // altogether.
      EXPECT_NE(b.find("~/x"), std::string::npos) << b;
    }
  }
}

}  // namespace
}  // namespace tolk::commands
