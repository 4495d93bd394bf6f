#pragma once
// What keeps the main window reachable and what reacts to the application's own
// lifecycle: the page-load hook, the run-event handler, bringing the window forward, and
// the helper threads started at setup or after an update relaunch.
#include <array>
#include <chrono>

#include "app/background.hpp"
#include "app/builder.hpp"

namespace tolk::app {

using namespace std::chrono_literals;

inline constexpr Duration kFailsafeDelay = 10s;
inline constexpr std::array<Duration, 8> kRelaunchFocusDelays = {0ms,  250ms, 500ms, 1000ms,
                                                                 2000ms, 3000ms, 5000ms, 8000ms};

// Every page-load notification of any web view, any phase: show "main" when it exists.
void on_page_load(const AppHandlePtr& app);

// Brings "main" to the front; whether it reports the focus afterwards.
bool surface_main_window(AppHandle& app);

// The body of "tolk-relaunch-focus": up to eight attempts on the delay list, stopping at
// the first that ends with the window focused. Returns the number of attempts.
int relaunch_focus(AppHandle& app, Sleeper& sleeper);
void surface_main_window_after_update_relaunch(const AppHandlePtr& app, Background& background);

// The body of "window-show-failsafe": after 10 s, show "main" if it is still hidden.
void window_show_failsafe(AppHandle& app, Sleeper& sleeper);
void start_window_show_failsafe(const AppHandlePtr& app, Background& background);

// The run-event handler. Exit also ends the background work before anything is recorded,
// so no loop writes after the exit record.
void handle_run_event(const AppHandlePtr& app, const RunEvent& event, Background& background);

}  // namespace tolk::app
