#include "app/run_events.hpp"

#include "app/data_dir.hpp"
#include "app/updater.hpp"
#include "consumer/app_session.hpp"
#include "core/log.hpp"
#include "core/process.hpp"

namespace tolk::app {

void on_page_load(const AppHandlePtr& app) {
  if (!app || !app->has_window(kMainWindow)) return;
  (void)app->show_window(kMainWindow);
}

bool surface_main_window(AppHandle& app) {
  if (!app.has_window(kMainWindow)) return false;
  // Each request may fail on its own; the next one still runs.
  (void)app.set_activation_policy_regular();
  (void)app.set_dock_visible(true);
  (void)app.unminimize_window(kMainWindow);
  (void)app.show_window(kMainWindow);
  (void)app.set_window_focus(kMainWindow);
  return app.is_window_focused(kMainWindow).value_or(false);
}

int relaunch_focus(AppHandle& app, Sleeper& sleeper) {
  int attempts = 0;
  for (Duration delay : kRelaunchFocusDelays) {
    if (!sleeper.sleep_for(delay)) break;
    ++attempts;
    if (surface_main_window(app)) break;
  }
  return attempts;
}

void surface_main_window_after_update_relaunch(const AppHandlePtr& app, Background& background) {
  background.start_thread("tolk-relaunch-focus", [app](Sleeper& s) { relaunch_focus(*app, s); });
}

void window_show_failsafe(AppHandle& app, Sleeper& sleeper) {
  if (!sleeper.sleep_for(kFailsafeDelay)) return;
  if (!app.has_window(kMainWindow)) return;
  if (app.is_window_visible(kMainWindow).value_or(false)) return;
  log_line("window", "first paint never arrived - showing via failsafe");
  (void)app.show_window(kMainWindow);
}

void start_window_show_failsafe(const AppHandlePtr& app, Background& background) {
  background.start_thread("window-show-failsafe", [app](Sleeper& s) { window_show_failsafe(*app, s); });
}

void handle_run_event(const AppHandlePtr& app, const RunEvent& event, Background& background) {
  switch (event.kind) {
    case RunEventKind::Exit: {
      // Tools still running would outlive the application: their groups end first, which
      // also frees the threads waiting for them.
      end_running_processes();
      background.stop();
      auto dir = try_tolk_app_dir();
      if (!dir) return;
      consumer::app_session::record_exit(*dir, "quit", std::nullopt);
      return;
    }
    case RunEventKind::Ready: {
      auto dir = try_tolk_app_dir();
      if (!dir) return;
      if (take_relaunch_marker(*dir)) surface_main_window_after_update_relaunch(app, background);
      return;
    }
    case RunEventKind::Reopen:
      if (!event.has_visible_windows && app) surface_main_window(*app);
      return;
  }
}

}  // namespace tolk::app
