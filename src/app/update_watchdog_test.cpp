/*
 * Checks the watchdog's rules, single recovery passes and the whole task against a real settings
 * database, a scripted update facility and a manual clock. In those runs the fake waiter alone
 * moves the clock, and the index of a wait serves as the script: a hook can act at it, and a quit
 * can end the task there. The tests then compare the recorded waits, the stored settings and the
 * facility's lists of feeds, downloads and installs. The last two tests use real threads and real
 * time, with long limits that a working wake-up stays far below.
 */
#include "app/update_watchdog.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

#include "app/app_state.hpp"
#include "app/headless_app_handle.hpp"
#include "app/update_fixtures.hpp"
#include "app/updater.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "journal/db.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::app::update_watchdog {
namespace {

namespace fs = std::filesystem;
using testing::release_of;
using testing::ScriptedFacility;

// The limit itself is allowed: 5 h 59 min is an age of 21,540,000 ms and refused, while 21,600,000
// ms passes. The row with a plus is refused because the number parser accepts a leading plus, so
// the age is 0; a leading space makes the time unreadable, which allows the attempt.
TEST(WatchdogRules, AttemptsAtOneVersionAreSixHoursApart) {
  const std::uint64_t now = 1'700'000'000'000;
  const std::uint64_t six_hours = 21'600'000;
  auto at = [](std::uint64_t ms) { return "1.56.0|" + std::to_string(ms); };
  struct Case {
    const char* what;
    std::optional<std::string> last;
    bool allowed;
  } cases[] = {
      {"none stored", std::nullopt, true},
      {"empty (withdrawn)", "", true},
      {"5 h 59 min ago", at(now - six_hours + 60'000), false},
      {"exactly 6 h ago", at(now - six_hours), true},
      {"another version", "1.55.9|" + std::to_string(now), true},
      {"no bar", "1.56.0", true},
      {"time not a number", "1.56.0|soon", true},
      {"time with plus", "1.56.0|+" + std::to_string(now), false},
      {"time with spaces", "1.56.0| " + std::to_string(now), true},
      {"version differs only in case", "1.56.0-RC|" + std::to_string(now), true},
      {"in the future", at(now + 3'600'000), false},
  };
  for (const auto& c : cases) EXPECT_EQ(attempt_allowed(c.last, "1.56.0", now), c.allowed) << c.what;
  // A time in the future keeps refusing until six hours after that time.
  EXPECT_FALSE(attempt_allowed(at(now + 3'600'000), "1.56.0", now + 3'600'000 + six_hours - 1));
  // The age is counted from the stored future time, so it is now exactly 21,600,000 ms; one
  // millisecond earlier it was still too young.
  EXPECT_TRUE(attempt_allowed(at(now + 3'600'000), "1.56.0", now + 3'600'000 + six_hours));
}

// White space is trimmed before parsing, so " 2 \n" gives 2. 4294967295 is the largest 32-bit
// value and is kept; one more reads as 0 instead of being cut to 32 bits.
TEST(WatchdogRules, BootCountsReadLeniently) {
  struct Case {
    std::optional<std::string> stored;
    std::uint32_t count;
  } cases[] = {
      {std::nullopt, 0}, {"0", 0},          {"7", 7},          {" 2 \n", 2},          {"+3", 3},
      {"", 0},           {"-1", 0},         {"two", 0},        {"4294967295", 4294967295u}, {"4294967296", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_boot_count(c.stored), c.count) << c.stored.value_or("<none>");
}

// Time for the watchdog without real waiting: every wait is recorded and moves the clock,
// a script may act at any wait, and the run ends (a quit) after a given number of waits.
class FakeWaiter final : public Waiter {
 public:
  // Holds the clock by reference, so it must be the one the code under test reads and must outlive
  // the waiter.
  explicit FakeWaiter(ManualClock& clock) : clock_(clock) {}

  // The hook runs inside record, so a signal it gives is seen by this same wait, which then leaves
  // the clock alone. A quit is reported even when the signal has come too.
  End wait_for_signal(BootHealth& health, Duration d) override {
    if (!record('w', d)) return End::Quit;
    if (health.healthy()) return End::Signalled;
    clock_.advance(d);
    return End::Elapsed;
  }
  // Does not look at the health signal, so a signal during a sleep is noticed only at the caller's
  // next check.
  bool sleep(Duration d) override {
    if (!record('s', d)) return false;
    clock_.advance(d);
    return true;
  }

  // 'w' for a wait for the signal, 's' for a plain sleep.
  std::vector<std::pair<char, Duration>> waits;
  // The index counts both kinds of wait together, from 0.
  std::function<void(std::size_t)> at_wait;  // before the wait with this index ends
  // With the default no wait quits, so the task must end by a signal or by standing down, or the
  // test would loop forever.
  std::size_t quit_at = SIZE_MAX;             // this wait reports a quit

 private:
  // The wait is recorded before the quit is decided, so a run with quit_at 0 still leaves one
  // entry in the list.
  bool record(char kind, Duration d) {
    std::size_t i = waits.size();
    waits.emplace_back(kind, d);
    if (at_wait) at_wait(i);
    return i < quit_at;
  }
  ManualClock& clock_;
};

// Builds a managed application state around one temporary journal. The handle shares its objects
// with the fixture, so a test can change or inspect them during a run.
class WatchdogTest : public tolk::testing::TempEnvTest {
 protected:
  WatchdogTest() {
    fs::create_directories(data_dir());
    fs::copy_file(template_db(), data_dir() / "journal.db");
    state_->db = std::make_shared<SharedDb>(journal::init_db((data_dir() / "journal.db").string()));
    state_->app_data_dir = data_dir();
    app_->state().manage(state_, "AppState");
    app_->state().manage(pending_, "PendingUpdate");
    app_->state().manage(health_, "BootHealth");
    facility_->release = release_of("1.56.0");
  }
  static fs::path template_db() {
    // Static, so the template journal is created once per process and each test only copies the
    // file.
    static tolk::testing::TempDir dir;
    static fs::path path = [] {
      auto p = dir.path() / "journal.db";
      journal::init_db(p.string());
      return p;
    }();
    return path;
  }

  std::optional<std::string> stored(const char* key) {
    auto conn = state_->db->lock();
    return journal::get_setting(*conn, key);
  }
  // The connection lock ends with the call. It must not be held while the task runs, because the
  // task locks the same database.
  void store(const char* key, const std::string& value) {
    auto conn = state_->db->lock();
    journal::set_setting(*conn, key, value);
  }
  // The whole task, ended by a quit at wait `quit_at`; returns its log lines.
  std::vector<std::string> run_until_wait(std::size_t quit_at) {
    // Waits are counted from the start of the list, so a test that runs the task twice clears the
    // list in between.
    waiter_.quit_at = quit_at;
    std::vector<std::string> lines;
    ScopedLogSink sink([&](const std::string& l) { lines.push_back(l); });
    run(*app_, waiter_, [this] { return agent_idle_(); });
    return lines;
  }
  std::vector<Duration> waits_of(char kind) const {
    std::vector<Duration> out;
    for (const auto& [k, d] : waiter_.waits)
      if (k == kind) out.push_back(d);
    return out;
  }

  ManualClock clock_{from_unix_secs(1'700'000'000)};
  // Declared after clock_, so it is destroyed first and the replaced clock never outlives the
  // object behind it.
  ScopedClock scoped_clock_{clock_};
  std::shared_ptr<HeadlessAppHandle> app_ = std::make_shared<HeadlessAppHandle>();
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::shared_ptr<ScriptedFacility> facility_ = std::make_shared<ScriptedFacility>();
  std::shared_ptr<PendingUpdate> pending_ = std::make_shared<PendingUpdate>(facility_, "https://releases.example");
  std::shared_ptr<BootHealth> health_ = std::make_shared<BootHealth>();
  FakeWaiter waiter_{clock_};
  std::function<bool()> agent_idle_ = [] { return true; };
};

// The wait follows the count read before this start is added: a stored "1" still gets 45 s
// although "2" is written, and only a stored "2" gives 5 s.
TEST_F(WatchdogTest, EachStartCountsAndTwoUnhealthyStartsShortenTheWait) {
  struct Case {
    std::optional<std::string> stored;
    std::string after;
    Duration wait;
  } cases[] = {
      {std::nullopt, "1", 45s}, {"1", "2", 45s},   {"2", "3", 5s},   {" 2 ", "3", 5s},
      {"abc", "1", 45s},        {"-1", "1", 45s},  {"+3", "4", 5s},  {"4294967296", "1", 45s},
      // The largest count stays where it is instead of wrapping to "0", a healthy history.
      {"4294967295", "4294967295", 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<none>"));
    if (c.stored) store(kBootCountKey, *c.stored);
    else {
      // This block releases the connection before the task below needs it.
      auto conn = state_->db->lock();
      conn->exec("DELETE FROM settings WHERE key = 'unhealthy_boot_count'");
    }
    waiter_.waits.clear();
    // A quit at the first wait ends the task before any recovery, leaving just the count and the
    // chosen wait to compare.
    run_until_wait(0);
    EXPECT_EQ(stored(kBootCountKey), c.after);
    EXPECT_EQ(waits_of('w'), std::vector<Duration>{c.wait});
  }
}

TEST_F(WatchdogTest, AHealthySignalBeforeTheFirstWaitEndsTheTaskWithoutWaiting) {
  health_->signal();
  run_until_wait(SIZE_MAX);
  EXPECT_TRUE(waiter_.waits.empty());
  // The start is counted before the signal is looked at, so even a healthy start raises the count.
  EXPECT_EQ(stored(kBootCountKey), "1");
  EXPECT_TRUE(facility_->feeds.empty());
}

TEST_F(WatchdogTest, WithAutomaticUpdatesOffItStandsDownAndOtherSpellingsDoNot) {
  store(kAutoUpdateKey, "false");
  // No quit is set, so the run returns only because the task stands down by itself.
  auto lines = run_until_wait(SIZE_MAX);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[watchdog] renderer never signalled healthy, auto-update disabled \u2014 standing down"}));
  EXPECT_TRUE(facility_->feeds.empty());

  for (const char* value : {"False", "FALSE", "no", ""}) {
    SCOPED_TRACE(value);
    store(kAutoUpdateKey, value);
    facility_->feeds.clear();
    waiter_.waits.clear();
    run_until_wait(1);
    // Feeds are counted rather than downloads: the first value's pass records an attempt at
    // 1.56.0, so the later ones ask the feed but are refused before downloading.
    EXPECT_EQ(facility_->feeds.size(), 1u);
  }
}

TEST_F(WatchdogTest, ARecoveryPassRecordsTheAttemptInstallsAndWritesNoMarker) {
  // Wait 0 is the first wait and wait 1 the pause after a pass, so exactly one pass runs.
  auto lines = run_until_wait(1);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(facility_->downloads, std::vector<std::string>{"1.56.0"});
  ASSERT_EQ(facility_->installs.size(), 1u);
  EXPECT_TRUE(app_->restart_requested());
  EXPECT_FALSE(fs::exists(data_dir() / "relaunched_after_update"));
  // The time is taken after the first 45 s wait.
  EXPECT_EQ(stored(kLastAttemptKey), "1.56.0|" + std::to_string(1'700'000'045'000));
  EXPECT_EQ(waiter_.waits, (std::vector<std::pair<char, Duration>>{{'w', 45s}, {'w', 1800s}}));
}

// Calls single passes, and as the agent is idle nothing sleeps and the clock stays at `now` for
// all rows. The feed is asked even in refused rows, since the offered version must be known before
// it can be compared.
TEST_F(WatchdogTest, APassFollowsTheStoredAttemptOfTheSameVersion) {
  const std::uint64_t now = 1'700'000'000'000;
  struct Case {
    const char* what;
    std::string last;
    bool downloads;
  } cases[] = {
      {"same version 5 h 59 min ago", "1.56.0|" + std::to_string(now - 21'540'000), false},
      {"same version 6 h ago", "1.56.0|" + std::to_string(now - 21'600'000), true},
      {"another version", "1.55.9|" + std::to_string(now), true},
      {"no bar", "1.56.0", true},
      {"time not a number", "1.56.0|later", true},
      {"empty", "", true},
      {"in the future", "1.56.0|" + std::to_string(now + 60'000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Also replaces the attempt that an allowed row before this one has written.
    store(kLastAttemptKey, c.last);
    facility_->feeds.clear();
    facility_->downloads.clear();
    try_recover_once(*app_, waiter_, agent_idle_);
    EXPECT_EQ(facility_->feeds.size(), 1u);
    EXPECT_EQ(facility_->downloads.size(), c.downloads ? 1u : 0u);
  }
}

TEST_F(WatchdogTest, ATurnRunningForAllThirtyTriesSkipsThePassAndTheNextComesAfter1800s) {
  agent_idle_ = [] { return false; };
  // Wait 0 is the 45 s one, waits 1 to 30 are the sleeps, so 31 is the pause after the pass. The
  // thirtieth busy probe is followed by a sleep too.
  run_until_wait(31);
  EXPECT_TRUE(facility_->feeds.empty());
  std::vector<std::pair<char, Duration>> expected{{'w', 45s}};
  for (int i = 0; i < 30; ++i) expected.emplace_back('s', 60s);
  expected.emplace_back('w', 1800s);
  EXPECT_EQ(waiter_.waits, expected);
}

TEST_F(WatchdogTest, ATurnStartingDuringTheDownloadStopsTheInstallAndTheNextPassDownloadsAgain) {
  int probes = 0;
  // Probe 1 comes before the check and probe 2 after the download. That pass stops before
  // recording an attempt, so the second pass is not refused, and its probes 3 and 4 let it
  // install.
  agent_idle_ = [&] { return ++probes != 2; };  // busy only when asked after the download
  run_until_wait(2);
  EXPECT_EQ(facility_->feeds.size(), 2u);
  EXPECT_EQ(facility_->downloads.size(), 2u);
  EXPECT_EQ(facility_->installs.size(), 1u);
  EXPECT_EQ(waits_of('w'), (std::vector<Duration>{45s, 1800s, 1800s}));
}

TEST_F(WatchdogTest, AHealthySignalAfterTheAttemptWasRecordedWithdrawsItAndInstallsNothing) {
  // The signal arrives exactly when the attempt is written.
  sqlite3_update_hook(
      (*state_->db->lock()).handle(),
      [](void* health, int, const char*, const char* table, sqlite3_int64) {
        // SQLite calls this on the writing thread in the middle of the write. It touches only
        // BootHealth, since a hook must not change the connection that called it. The withdrawal
        // fires it again, which changes nothing.
        if (std::string_view(table) == "settings") static_cast<BootHealth*>(health)->signal();
      },
      health_.get());
  try_recover_once(*app_, waiter_, agent_idle_);
  sqlite3_update_hook((*state_->db->lock()).handle(), nullptr, nullptr);
  EXPECT_EQ(facility_->downloads.size(), 1u);
  EXPECT_TRUE(facility_->installs.empty());
  // Withdrawn means an empty text, not a missing row; having no bar, it does not hold back a later
  // attempt.
  EXPECT_EQ(stored(kLastAttemptKey), "");
}

TEST_F(WatchdogTest, AHealthySignalDuringABusySleepEndsThePassAtTheNextTryAndTheTask) {
  agent_idle_ = [] { return false; };
  waiter_.at_wait = [&](std::size_t i) {
    // Index 0 is the first 45 s wait, so index 3 is the third sleep. It still runs to its end, and
    // the fourth try sees the signal before probing the agent.
    if (i == 3) health_->signal();  // during the third 60 s sleep
  };
  run_until_wait(SIZE_MAX);
  EXPECT_TRUE(facility_->feeds.empty());
  EXPECT_EQ(waits_of('s').size(), 3u);
}

TEST_F(WatchdogTest, AFailedPassIsReportedAndTheAttemptOfAFailedInstallStays) {
  facility_->check_error = "update check failed: 503 Service Unavailable";
  auto lines = run_until_wait(1);
  EXPECT_EQ(lines,
            std::vector<std::string>{"[watchdog] recovery pass failed: update check failed: 503 Service Unavailable"});

  facility_->check_error.reset();
  // The install fails after the attempt was written, so the record stays and the same version is
  // held back for six hours.
  facility_->install_error = "update install failed: read-only file system";
  waiter_.waits.clear();
  lines = run_until_wait(1);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "[watchdog] recovery pass failed: update install failed: read-only file system"});
  // Tests for the prefix only, as the clock has moved on during both runs.
  EXPECT_EQ(stored(kLastAttemptKey).value_or("").rfind("1.56.0|", 0), 0u);
  EXPECT_FALSE(app_->restart_requested());
}

// --- Real time, kept short. ---

TEST(BootHealthWaits, TheSignalWakesAWaiterAndOneGivenEarlierIsNotLost) {
  BootHealth health;
  EXPECT_FALSE(health.wait_for(5ms));
  std::thread signaller([&] {
    std::this_thread::sleep_for(20ms);
    health.signal();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(health.wait_for(10s));
  // The result alone would not prove a wake-up, because a wait that timed out after 10 s would
  // also find the flag set.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  signaller.join();
  // The flag is tested before any waiting, so even a zero wait reports the earlier signal.
  EXPECT_TRUE(health.wait_for(0ms));
}

TEST(BootHealthWaits, TheBackgroundWaiterEndsAtQuitAndAtTheSignal) {
  BootHealth health;
  Background background;
  BackgroundWaiter waiter(background.quit_flag(), background.sleeper());
  EXPECT_EQ(waiter.wait_for_signal(health, 10ms), Waiter::End::Elapsed);

  std::thread quitter([&] {
    std::this_thread::sleep_for(20ms);
    background.stop();
  });
  auto start = std::chrono::steady_clock::now();
  // The quit does not wake the condition variable; the waiter sees it when its current slice of at
  // most 200 ms ends.
  EXPECT_EQ(waiter.wait_for_signal(health, 1800s), Waiter::End::Quit);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  quitter.join();
  EXPECT_FALSE(waiter.sleep(60s));

  health.signal();
  // A fresh Background is needed because the first one is quitting, and a quit is checked before
  // the signal.
  Background other;
  BackgroundWaiter fresh(other.quit_flag(), other.sleeper());
  EXPECT_EQ(fresh.wait_for_signal(health, 1800s), Waiter::End::Signalled);
}

}  // namespace
}  // namespace tolk::app::update_watchdog
