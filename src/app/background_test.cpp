/*
 * Exercises the code that runs beside the event loop: periodic passes, background threads, window
 * surfacing and the handling of run events. Most loop, focus and failsafe tests are driven by
 * FakeSleeper, which records the requested waits and can report a quit, sometimes moving a
 * ManualClock so that hours pass at once. The Background tests mostly use real threads, so they
 * poll atomics and check elapsed time against generous bounds. HeadlessAppHandle stands in for the
 * windowing host and logs its calls as text, which lets tests compare both the order of calls and
 * the resulting window state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/background.hpp"
#include "app/fake_sleeper.hpp"
#include "app/headless_app_handle.hpp"
#include "app/run_events.hpp"
#include "consumer/app_session.hpp"
#include "core/log.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::app {
namespace {

using namespace std::chrono_literals;
using Window = HeadlessAppHandle::Window;

// --- Loops ---

TEST(RunLoop, WaitsFirstThenRepeatsOnThePeriodUntilQuit) {
  ManualClock clock;
  const auto start = clock.now();
  // quit_after is the number of waits the fake grants before it reports a quit.
  FakeSleeper sleeper(&clock, /*quit_after=*/4);
  std::vector<SystemTime> pass_times;
  auto passes = run_loop(sleeper, {30s, 30s}, [&] { pass_times.push_back(clock.now()); });
  // Four waits granted, the fifth reports the quit: one pass after each granted wait.
  EXPECT_EQ(passes, 4u);
  // Only granted waits are recorded; the one that reports the quit is absent from the list.
  EXPECT_EQ(sleeper.waits(), (std::vector<Duration>{30s, 30s, 30s, 30s}));
  ASSERT_EQ(pass_times.size(), 4u);
  EXPECT_EQ(pass_times[0] - start, 30s);
  // The passes take no time on this clock, so the fourth starts after 4 x 30s = 120s.
  EXPECT_EQ(pass_times[3] - start, 120s);
}

TEST(RunLoop, FirstPassAtOnceAndPeriodCountsFromTheEndOfAPass) {
  ManualClock clock;
  const auto start = clock.now();
  // Two granted waits give three passes here, because a zero first delay uses up none of them:
  // pass, wait, pass, wait, pass.
  FakeSleeper sleeper(&clock, /*quit_after=*/2);
  std::vector<SystemTime> pass_starts;
  run_loop(sleeper, {0s, 900s}, [&] {
    pass_starts.push_back(clock.now());
    clock.advance(5s);  // the pass itself takes time
  });
  ASSERT_EQ(pass_starts.size(), 3u);
  EXPECT_EQ(pass_starts[0], start);
  // The first pass runs from 0s to 5s and the 900s wait follows, giving 905s. The second ends at
  // 910s, so the third starts at 1810s. Counting from the start of a pass would give 900s and
  // 1800s.
  EXPECT_EQ(pass_starts[1] - start, 905s);
  EXPECT_EQ(pass_starts[2] - start, 1810s);
}

TEST(RunLoop, QuitDuringTheFirstWaitRunsNoPass) {
  FakeSleeper sleeper;
  // Stopping before the loop begins makes its very first wait report the quit, so the body must
  // not run even once.
  sleeper.stop();
  int passes = 0;
  EXPECT_EQ(run_loop(sleeper, {30s, 30s}, [&] { ++passes; }), 0u);
  EXPECT_EQ(passes, 0);
}

// The lambdas capture locals that are declared after bg and so are destroyed before it. The
// explicit stop() is what guarantees that no thread still uses them when the test ends.
TEST(Background, StopEndsLongWaitsPromptlyAndJoinsEveryThread) {
  Background bg;
  std::atomic<int> passes{0};
  std::atomic<bool> once_done{false};
  bg.start_loop("test-loop", {0s, 1h}, [&] { ++passes; });
  bg.start_loop("test-late-loop", {1h, 1h}, [&] { ++passes; });
  bg.start_thread("test-once", [&](Sleeper& s) {
    // sleep_for returns false when a quit cuts the wait short, so once_done would turn true only
    // after the full hour.
    if (s.sleep_for(1h)) once_done = true;
  });
  while (passes.load() < 1) std::this_thread::sleep_for(1ms);
  auto t0 = std::chrono::steady_clock::now();
  bg.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // One pass in total: the first loop ran at once and then waited, and the late loop was stopped
  // inside its first wait.
  EXPECT_EQ(passes.load(), 1);
  EXPECT_FALSE(once_done.load());
  EXPECT_TRUE(bg.stopping());
}

// Shows that stop() gives up on a busy thread after its limit, reports it by name and returns how
// many it let go.
TEST(Background, AQuitDoesNotWaitForAThreadThatIsStillBusy) {
  // Long enough that the loop, which ends at once, is never let go on a loaded machine.
  Background bg(std::make_shared<StopSleeper>(), BackgroundLimits{500ms});
  std::promise<void> release;
  // A shared_future can be copied into the thread body. Together with the shared_ptr below it
  // keeps everything the body touches alive, even if the thread outlives this test's locals.
  std::shared_future<void> released = release.get_future().share();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // A body that waits on something other than its sleeper (a call on the network).
  bg.start_thread("test-stuck", [released, ended](Sleeper&) {
    released.wait();
    *ended = true;
  });
  // This loop waits on its sleeper and so ends at the quit. It must not be counted or named among
  // the threads let go.
  bg.start_loop("test-loop", {0s, 1h}, [] {});
  std::vector<std::string> lines;
  std::size_t let_go = 0;
  auto t0 = std::chrono::steady_clock::now();
  {
    // The sink is confined to this block, so that only lines logged during stop() are collected.
    ScopedLogSink sink([&](const std::string& l) { lines.push_back(l); });
    let_go = bg.stop();
  }
  // The bound is far above the 500ms limit, since it only has to tell a bounded wait from an
  // endless one.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_EQ(let_go, 1u);
  EXPECT_EQ(lines, std::vector<std::string>{"[tolk] quitting without waiting for test-stuck"});
  EXPECT_TRUE(bg.quit_flag()->load());
  // The thread it let go still ends on its own.
  release.set_value();
  // Polls for about five seconds at least before giving up, as a thread that was let go can no
  // longer be joined through bg.
  for (int i = 0; i < 5000 && !ended->load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ended->load());
}

TEST(Background, ShortPeriodLoopRunsRepeatedly) {
  Background bg;
  std::atomic<int> passes{0};
  bg.start_loop("test-fast", {0ms, 1ms}, [&] { ++passes; });
  while (passes.load() < 3) std::this_thread::sleep_for(1ms);
  bg.stop();
  int after = passes.load();
  // Five periods of 1ms go by, enough for a loop that was still alive to raise the count.
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(passes.load(), after);
}

TEST(Background, NothingStartsAfterStop) {
  Background bg;
  bg.stop();
  std::atomic<bool> ran{false};
  bg.start_thread("test-late", [&](Sleeper&) { ran = true; });
  // The second stop() also shows that stopping twice is allowed.
  bg.stop();
  EXPECT_FALSE(ran.load());
}

// --- Window surfacing ---

TEST(PageLoadHook, ShowsMainWhateverTheNotificationAndIgnoresAMissingWindow) {
  auto app = std::make_shared<HeadlessAppHandle>();
  on_page_load(app);
  EXPECT_TRUE(app->window("main")->visible);
  on_page_load(app);  // repeated notifications only ask again
  EXPECT_TRUE(app->window("main")->visible);

  // Without a main window the hook must leave the application untouched, so not even a dock or
  // activation call may appear.
  auto none = std::make_shared<HeadlessAppHandle>();
  none->remove_window("main");
  on_page_load(none);
  EXPECT_TRUE(none->calls().empty());
}

TEST(SurfaceMainWindow, BringsTheWindowForwardInOrder) {
  HeadlessAppHandle app;
  // The window starts hidden and minimized, so both states have to be undone.
  app.set_window("main", Window{false, true, false});
  EXPECT_TRUE(surface_main_window(app));
  // The order is part of the expectation: the application becomes a regular one with a dock entry
  // first, then the window is restored and shown, and focus is requested last and read back.
  EXPECT_EQ(app.calls(), (std::vector<std::string>{"set_activation_policy_regular", "set_dock_visible true",
                                                   "unminimize_window main", "show_window main",
                                                   "set_window_focus main", "is_window_focused main"}));
  auto w = app.window("main");
  EXPECT_TRUE(w->visible);
  EXPECT_FALSE(w->minimized);
}

TEST(SurfaceMainWindow, FalseAtOnceWithoutTheWindow) {
  HeadlessAppHandle app;
  app.remove_window("main");
  EXPECT_FALSE(surface_main_window(app));
  // The window is looked up before anything is changed, so a failed call leaves no half-done
  // activation behind.
  EXPECT_TRUE(app.calls().empty());
}

TEST(RelaunchFocus, StopsAtTheFirstFocusedAttempt) {
  HeadlessAppHandle app;
  FakeSleeper sleeper;
  EXPECT_EQ(relaunch_focus(app, sleeper), 1);
  // Even the zero delay goes through the sleeper, which gives a quit the chance to end the series
  // before the first attempt.
  EXPECT_EQ(sleeper.waits(), (std::vector<Duration>{0ms}));
}

// Each attempt is preceded by its own delay, so eight delays mean eight attempts and the return
// value is the number made.
TEST(RelaunchFocus, EightAttemptsOnTheDelayListWhenFocusNeverComes) {
  const std::vector<Duration> delays{0ms, 250ms, 500ms, 1s, 2s, 3s, 5s, 8s};
  {
    HeadlessAppHandle app;
    app.refuse_focus(true);
    ManualClock clock;
    auto start = clock.now();
    FakeSleeper sleeper(&clock);
    EXPECT_EQ(relaunch_focus(app, sleeper), 8);
    EXPECT_EQ(sleeper.waits(), delays);
    // The delays add up to 0 + 250 + 500 + 1000 + 2000 + 3000 + 5000 + 8000 = 19750ms.
    EXPECT_EQ(clock.now() - start, 19750ms);
  }
  {
    HeadlessAppHandle app;
    // A missing window counts as a failed attempt and does not end the series early.
    app.remove_window("main");
    FakeSleeper sleeper;
    EXPECT_EQ(relaunch_focus(app, sleeper), 8);
    EXPECT_EQ(sleeper.waits(), delays);
  }
}

TEST(RelaunchFocus, QuitEndsTheAttempts) {
  HeadlessAppHandle app;
  app.refuse_focus(true);
  // The waits of 0ms, 250ms and 500ms are granted and the fourth reports the quit, so three
  // attempts were made.
  FakeSleeper sleeper(nullptr, /*quit_after=*/3);
  EXPECT_EQ(relaunch_focus(app, sleeper), 3);
}

// One row of the failsafe table. The log line and the show call share one expectation because they
// must occur together or not at all.
struct FailsafeCase {
  const char* name;
  bool has_window;
  bool visible;
  bool quit_first;
  bool expect_line_and_show;
};

TEST(WindowShowFailsafe, ShowsOnlyAStillHiddenWindowAfterTenSeconds) {
  const FailsafeCase cases[] = {
      {"hidden", true, false, false, true},
      {"already visible", true, true, false, false},
      {"no window", false, false, false, false},
      {"quit during the wait", true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessAppHandle app;
    if (!c.has_window) app.remove_window("main");
    else app.set_window("main", Window{c.visible, false, false});
    FakeSleeper sleeper;
    // A sleeper stopped beforehand plays the part of a quit that arrives during the ten seconds.
    if (c.quit_first) sleeper.stop();
    std::vector<std::string> lines;
    {
      ScopedLogSink sink([&](const std::string& l) { lines.push_back(l); });
      window_show_failsafe(app, sleeper);
    }
    if (!c.quit_first) {
      EXPECT_EQ(sleeper.waits(), (std::vector<Duration>{10s}));
    }
    const auto calls = app.calls();
    // Searches for the show call instead of comparing the whole list, so other calls made by the
    // failsafe do not matter here.
    bool showed = std::find(calls.begin(), calls.end(), "show_window main") != calls.end();
    EXPECT_EQ(showed, c.expect_line_and_show);
    EXPECT_EQ(lines, c.expect_line_and_show
                         ? std::vector<std::string>{"[window] first paint never arrived - showing via failsafe"}
                         : std::vector<std::string>{});
    // After a full wait an existing window ends up visible, whether the failsafe showed it or it
    // was visible already. After a quit it stays hidden, so that case is left out.
    if (c.has_window && !c.quit_first) {
      EXPECT_TRUE(app.window("main")->visible);
    }
  }
}

// --- Run events ---

class RunEventsTest : public testing::TempEnvTest {};

// The same event is sent twice with a different flag: with a visible window nothing is called,
// without one the hidden and minimized window is brought forward.
TEST_F(RunEventsTest, ReopenSurfacesOnlyWhenNoWindowIsVisible) {
  auto app = std::make_shared<HeadlessAppHandle>();
  Background bg;
  handle_run_event(app, {RunEventKind::Reopen, /*has_visible_windows=*/true}, bg);
  EXPECT_TRUE(app->calls().empty());

  app->set_window("main", Window{false, true, false});
  handle_run_event(app, {RunEventKind::Reopen, false}, bg);
  auto w = app->window("main");
  EXPECT_TRUE(w->visible);
  EXPECT_FALSE(w->minimized);
  EXPECT_TRUE(w->focused);
  const auto calls = app->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "set_dock_visible true"), calls.end());
}

TEST_F(RunEventsTest, ReadyWithoutARelaunchMarkerStartsNothing) {
  auto app = std::make_shared<HeadlessAppHandle>();
  auto sleeper = std::make_shared<FakeSleeper>();
  Background bg(sleeper);
  handle_run_event(app, {RunEventKind::Ready}, bg);
  // Stopping before the checks ensures that a thread started by Ready would have had its waits and
  // calls recorded by now.
  bg.stop();
  EXPECT_TRUE(sleeper->waits().empty());
  EXPECT_TRUE(app->calls().empty());
}

// begin() has to come first, because the exit is written into the record that it opens for this
// run.
TEST_F(RunEventsTest, ExitRecordsACleanQuitInThisRunsRecord) {
  std::filesystem::create_directories(data_dir());
  (void)consumer::app_session::begin(data_dir(), "1.55.0");
  auto app = std::make_shared<HeadlessAppHandle>();
  Background bg(std::make_shared<FakeSleeper>());
  handle_run_event(app, {RunEventKind::Exit}, bg);
  auto record = consumer::app_session::read_session(data_dir());
  // Both the record and its exit part are optional, so this must stop the test before they are
  // dereferenced below.
  ASSERT_TRUE(record && record->exit);
  EXPECT_EQ(record->exit->reason, "quit");
  EXPECT_FALSE(record->exit->detail);
}

TEST_F(RunEventsTest, ExitStopsTheBackgroundWork) {
  auto app = std::make_shared<HeadlessAppHandle>();
  Background bg;
  std::atomic<bool> ended{false};
  bg.start_loop("test-heartbeat", {1h, 1h}, [] {});
  bg.start_thread("test-helper", [&](Sleeper& s) {
    // The result of the wait is ignored on purpose: ended turns true however the wait finishes, so
    // it proves that the body ran to its end before the Exit handler returned.
    s.sleep_for(1h);
    ended = true;
  });
  auto t0 = std::chrono::steady_clock::now();
  handle_run_event(app, {RunEventKind::Exit}, bg);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(ended.load());
  EXPECT_TRUE(bg.stopping());
}

}  // namespace
}  // namespace tolk::app
