// The scan-job commands through the dispatcher.
#include <gtest/gtest.h>

#include "commands/command_fixture.hpp"
#include "scanner/manager.hpp"

namespace tolk::commands {
namespace {

using namespace std::chrono_literals;

// A scanner without real work: tick ignores its budget and the database and returns the same
// outcome each time, so the tests do not depend on how long a scan takes.
class InstantScanner final : public tolk::scanner::Scanner {
 public:
  explicit InstantScanner(std::string type) : type_(std::move(type)) {}
  std::string_view scan_type() const override { return type_; }
  std::string_view display_name() const override { return "Instant"; }
  tolk::scanner::TickOutcome tick(tolk::scanner::Budget, journal::SharedDb&) override {
    return {"0/0 checks passed", 100, true};
  }

 private:
  std::string type_;
};

class ScanCommandTest : public testing::CommandTest {
 protected:
  // Registers the three scan types before starting the manager, then shares it through the state,
  // where the commands look for it.
  ScanCommandTest() {
    auto m = std::make_shared<tolk::scanner::ScannerManager>(state_->db);
    for (const char* type : {"disk", "security", "updates"}) m->register_scanner(std::make_unique<InstantScanner>(type));
    m->start();
    state_->scanners = m;
  }
  // Runs before the base fixture is torn down, so the manager stops while the state and its
  // database still exist.
  ~ScanCommandTest() override { state_->scanners->stop(); }
};

TEST_F(ScanCommandTest, PauseResumeAndTrigger) {
  EXPECT_EQ(ok("pause_scan", {{"scanType", "updates"}}), nullptr);
  EXPECT_EQ(state_->scanners->paused(), std::set<std::string>{"updates"});
  // Triggering a paused scan also lifts its pause, which is why the paused set is empty without a
  // resume.
  EXPECT_EQ(ok("trigger_scan", {{"scanType", "updates"}}), "Scan triggered for updates");
  EXPECT_TRUE(state_->scanners->paused().empty());
  // The request is seen in the manager's trigger slot, which still names the scan after the
  // command has answered.
  EXPECT_EQ(state_->scanners->trigger_slot(), "updates");
  EXPECT_EQ(ok("pause_scan", {{"scanType", "disk"}}), nullptr);
  // Pausing twice counts once, so the single resume below is enough to clear it.
  EXPECT_EQ(ok("pause_scan", {{"scanType", "disk"}}), nullptr);
  EXPECT_EQ(ok("resume_scan", {{"scanType", "disk"}}), nullptr);
  EXPECT_TRUE(state_->scanners->paused().empty());
}

TEST_F(ScanCommandTest, RefusesUnknownAndMissingScanTypes) {
  for (const char* name : {"pause_scan", "resume_scan", "trigger_scan"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(err(name, {{"scanType", "everything"}}), "Unknown scan type: everything");
    // For a missing or numeric scanType only the presence of a message is checked, not its
    // wording.
    EXPECT_NE(err(name, json::object()), "");
    EXPECT_NE(err(name, {{"scanType", 3}}), "");
  }
  // None of the nine refused calls, three for each command, may leave a trigger behind.
  EXPECT_FALSE(state_->scanners->trigger_slot());
}

TEST_F(ScanCommandTest, ListsScanJobsNewestFirst) {
  EXPECT_EQ(ok("get_scan_jobs"), ojson::array());
  // The older row goes in first, so plain insertion order would fail the check that "b" leads.
  // Both rows share one scan type, which shows that jobs are listed singly and not merged by type.
  sql("INSERT INTO scan_jobs (id, scan_type, status, progress_pct, updated_at) VALUES "
      "('a', 'disk', 'completed', 100, '2026-01-01T00:00:00+00:00'), "
      "('b', 'disk', 'running', 5, '2026-02-01T00:00:00+00:00')");
  ojson jobs = ok("get_scan_jobs");
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]["id"], "b");
  // Comparing the dumped text also fixes the key order and requires null for columns the insert
  // left out.
  EXPECT_EQ(jobs[0].dump(),
            R"({"id":"b","scan_type":"disk","status":"running","progress_pct":5,"progress_detail":null,)"
            R"("budget_secs":null,"started_at":null,"updated_at":"2026-02-01T00:00:00+00:00","completed_at":null,)"
            R"("config":null})");
}

}  // namespace
}  // namespace tolk::commands
