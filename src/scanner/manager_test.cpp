// The manager runs what is triggered, honours pauses between ticks and goes on with an
// unfinished scan after a restart.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "core/error.hpp"
#include "journal/db.hpp"
#include "scanner/manager.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::scanner {
namespace {

using namespace std::chrono_literals;
// Upper bound for every wait in these tests. A wait ends as soon as its condition holds, so the
// full time is spent only when the expected event does not come.
constexpr auto kBackstop = 30s;

// A scanner whose ticks wait for the test: each tick blocks until released, and a scan takes
// `ticks_needed` ticks.
class GatedScanner final : public Scanner {
 public:
  GatedScanner(std::string type, int ticks_needed) : type_(std::move(type)), ticks_needed_(ticks_needed) {}
  std::string_view scan_type() const override { return type_; }
  std::string_view display_name() const override { return "Gated"; }
  // Announces its entry before it blocks, so a test can tell "started" from "finished". The wait
  // gives up the mutex, which lets release() and entered() run while the tick is held.
  TickOutcome tick(Budget, journal::SharedDb&) override {
    std::unique_lock l(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait_for(l, kBackstop, [&] { return released_ > 0; });
    // After a timed-out wait there is no release to use up, and the count must not go below zero.
    // The tick still finishes then, so the thread running it is not held for good.
    if (released_ > 0) --released_;
    ++done_;
    // With ticks_needed 3, ticks 1 and 2 give "more" at 50 and tick 3 gives "done" at 100. The
    // count is not reset, so a second scan would complete at tick 6. ticks_needed must not be 0.
    const bool complete = done_ % ticks_needed_ == 0;
    return TickOutcome{complete ? "done" : "more", complete ? 100u : 50u, complete};
  }
  // Releases are counted, so one given before its tick begins is not lost, and release(2) lets two
  // ticks through one after the other.
  void release(int n = 1) {
    std::lock_guard l(mu_);
    released_ += n;
    cv_.notify_all();
  }
  bool wait_entered(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kBackstop, [&] { return entered_ >= n; });
  }
  int entered() {
    std::lock_guard l(mu_);
    return entered_;
  }

 private:
  std::string type_;
  int ticks_needed_;
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0, released_ = 0, done_ = 0;
};

class ManagerTest : public tolk::testing::TempEnvTest {
 protected:
  ManagerTest() {
    std::filesystem::create_directories(data_dir());
    db_ = std::make_shared<journal::SharedDb>(journal::init_db((data_dir() / "journal.db").string()));
  }
  // Registers a gated scanner and keeps a pointer to it.
  GatedScanner* add(ScannerManager& m, const std::string& type, int ticks) {
    auto s = std::make_unique<GatedScanner>(type, ticks);
    // Taken before the move, which empties `s`. The manager owns the scanner from then on, so the
    // pointer must not be used after the manager is gone.
    GatedScanner* raw = s.get();
    m.register_scanner(std::move(s));
    return raw;
  }
  // Polls, because ticks_done() gives a count and no signal to wait on. False means the backstop
  // passed first.
  bool wait_ticks(ScannerManager& m, const std::string& type, std::uint64_t n) {
    const auto until = std::chrono::steady_clock::now() + kBackstop;
    while (m.ticks_done(type) < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }
  void job_row(const std::string& type, const std::string& status) {
    auto conn = db_->lock();
    conn->exec("INSERT INTO scan_jobs (id, scan_type, status, progress_pct, updated_at) VALUES ('j-" + type + "', '" +
               type + "', '" + status + "', 10, '2026-01-01T00:00:00+00:00')");
  }
  std::string job_status(const std::string& type) {
    // The lock lasts until the return, so the row is read whole and the manager's thread can take
    // the database again between two calls. A type without a job gives "".
    auto conn = db_->lock();
    auto job = journal::get_latest_scan_job(*conn, type);
    return job ? job->status : "";
  }

  std::shared_ptr<journal::SharedDb> db_;
};

TEST_F(ManagerTest, TriggerAnswersOnceTheScanHasStarted) {
  ScannerManager m(db_);
  GatedScanner* security = add(m, "security", 1);
  m.start();
  m.pause("security");
  m.trigger("security");  // returns while the tick still waits
  EXPECT_TRUE(security->wait_entered(1));
  EXPECT_EQ(m.running(), "security");
  EXPECT_TRUE(m.paused().empty());
  EXPECT_EQ(m.trigger_slot(), "security");
  m.trigger("security");  // already running: nothing more to start
  security->release();
  EXPECT_TRUE(wait_ticks(m, "security", 1));
  EXPECT_EQ(security->entered(), 1);
}

TEST_F(ManagerTest, UnknownScanTypesAreRefused) {
  ScannerManager m(db_);
  add(m, "disk", 1);
  // "Disk" differs from the registered "disk" only in case, so this also shows that types are
  // compared exactly. The two checks after the loop show that a refused call leaves no pause and
  // no trigger slot behind.
  for (auto act : {&ScannerManager::pause, &ScannerManager::resume, &ScannerManager::trigger}) {
    try {
      (m.*act)("Disk");
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "Unknown scan type: Disk");
    }
  }
  EXPECT_TRUE(m.paused().empty());
  EXPECT_FALSE(m.trigger_slot());
}

TEST_F(ManagerTest, APauseStopsAMultiTickScanBetweenTicksAndResumeGoesOn) {
  ScannerManager m(db_);
  GatedScanner* disk = add(m, "disk", 3);
  m.start();
  // The gated scanner writes no job row itself, so the test supplies the one whose status is read
  // below.
  job_row("disk", "running");
  m.trigger("disk");
  // The first tick has not been released yet, so this pause arrives in the middle of it. That tick
  // still finishes and counts, but no second one may begin.
  m.pause("disk");
  disk->release();
  EXPECT_TRUE(wait_ticks(m, "disk", 1));
  EXPECT_EQ(job_status("disk"), "paused");
  EXPECT_EQ(disk->entered(), 1);

  m.pause("disk");
  m.resume("disk");  // twice paused, once resumed: not paused
  EXPECT_TRUE(m.paused().empty());
  // Two more ticks make three in all, which completes the scan: it went on from where it stopped
  // and did not begin again.
  disk->release(2);
  EXPECT_TRUE(wait_ticks(m, "disk", 3));
  EXPECT_EQ(disk->entered(), 3);
}

TEST_F(ManagerTest, AScanLeftRunningGoesOnAfterARestartAndAPausedOneWaits) {
  // Both rows must be there before start(), which is when unfinished scans are picked up.
  job_row("disk", "running");
  job_row("updates", "paused");
  ScannerManager m(db_);
  GatedScanner* disk = add(m, "disk", 1);
  GatedScanner* updates = add(m, "updates", 1);
  m.start();
  disk->release();
  EXPECT_TRUE(wait_ticks(m, "disk", 1));
  EXPECT_EQ(updates->entered(), 0);
  // No trigger follows: resuming alone must set the paused scan going.
  m.resume("updates");
  updates->release();
  EXPECT_TRUE(wait_ticks(m, "updates", 1));
}

// start() is not called here, so no thread could ever begin the scan and a trigger that waited for
// it would hang.
TEST_F(ManagerTest, ATriggerWithoutTheThreadIsAnErrorNotAWait) {
  ScannerManager m(db_);
  add(m, "network", 1);
  EXPECT_THROW(m.trigger("network"), Error);
}

}  // namespace
}  // namespace tolk::scanner
