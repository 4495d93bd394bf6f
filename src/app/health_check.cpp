/*
 * Runs the health check, returns its score as JSON and, for a complete score, starts the fleet
 * check-in on a detached thread. The frontend command and the fleet port share one routine; the
 * port additionally refuses an incomplete score. Which scanners run, and within what limits, comes
 * from globals that a scoped override can replace for a while.
 */
#include "app/health_check.hpp"

#include <mutex>
#include <system_error>
#include <utility>

#include "app/fleet_tasks.hpp"
#include "core/env.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/tasks.hpp"
#include "diagnosis/health.hpp"
#include "fleet/ports.hpp"
#include "scanner/backups.hpp"
#include "scanner/network.hpp"
#include "scanner/performance.hpp"
#include "scanner/security.hpp"
#include "scanner/updates.hpp"

namespace tolk::app {

namespace dh = diagnosis::health;

namespace {

// Guards both the scan source and the limits, which an override swaps together.
std::mutex g_scans_mu;
std::function<std::vector<dh::HealthScan>()> g_scans;
dh::HealthCheckLimits g_limits;

dh::HealthCheckLimits health_check_limits() {
  std::lock_guard l(g_scans_mu);
  return g_limits;
}

template <class S>
dh::HealthScan scan_with() {
  // This instance only supplies the scan's name. The one that does the work is made inside the
  // lambda at each run, so nothing carries over between checks.
  S probe_only;
  return {std::string(probe_only.scan_type()), [](journal::SharedDb& db, std::chrono::seconds budget) {
            S scanner;
            (void)scanner.tick(budget, db);
          }};
}

std::vector<dh::HealthScan> builtin_health_scans() {
  return {scan_with<scanner::SecurityScanner>(), scan_with<scanner::UpdateScanner>(),
          scan_with<scanner::BackupScanner>(), scan_with<scanner::PerformanceScanner>(),
          scan_with<scanner::NetworkScanner>()};
}

}  // namespace

std::vector<dh::HealthScan> health_scans() {
  {
    std::lock_guard l(g_scans_mu);
    // The source runs with the mutex held, so it must not call health_scans() or create an
    // override itself. An empty source falls through to the built-in scanners.
    if (g_scans) return g_scans();
  }
  return builtin_health_scans();
}

ScopedHealthScans::ScopedHealthScans(std::function<std::vector<dh::HealthScan>()> source,
                                     dh::HealthCheckLimits limits) {
  std::lock_guard l(g_scans_mu);
  // The previous source is kept and put back by the destructor, so overrides can nest: with A,
  // then B inside it, ending B brings A back. They must end in reverse order.
  prev_ = std::exchange(g_scans, std::move(source));
  prev_limits_ = std::exchange(g_limits, limits);
}

ScopedHealthScans::~ScopedHealthScans() {
  std::lock_guard l(g_scans_mu);
  g_scans = std::move(prev_);
  g_limits = prev_limits_;
}

namespace {

// Keeps the score beside its text, so the port can test completeness without parsing JSON.
struct CheckAnswer {
  std::optional<dh::HealthScore> score;
  std::string text;
};

CheckAnswer run_check(const AppHandlePtr& app, const AppState& state) {
  std::optional<dh::HealthScore> score;
  try {
    score = dh::run_health_check(state.db, health_scans(), dh::enabled_categories_from_config(state.app_data_dir),
                                 health_check_limits());
  } catch (const std::exception& e) {
    throw Error(std::string("Scanner task failed: ") + e.what());
  }
  // Outside the try block, so a serialiser error keeps its own message without the scanner prefix.
  std::string text = dh::score_json(score);
  if (!score) return {score, text};
  if (!score->complete()) {
    log_line("health", "the score lacks " + dh::missing_names(*score) + "; it is not sent to the dashboard");
    return {score, text};
  }
  // What leaves for the dashboard carries no home folder path.
  std::string outward = dh::score_json(dh::without_home(*score, home_dir()));
  // The thread can outlive this call, so it captures copies and no reference to the state. The
  // copied app pointer keeps the handle alive until the check-in ends.
  auto body = [app, dir = state.app_data_dir, outward = std::move(outward), registry = state.playbooks] {
    run_fleet_checkin(app, dir, outward, registry);
  };
  try {
    spawn_detached("tolk-fleet-checkin", body);
  } catch (const std::system_error&) {
    // No thread to be had: the check-in is skipped this time; the next health check sends.
  }
  return {score, text};
}

}  // namespace

std::string run_health_check(const AppHandlePtr& app, const AppState& state) { return run_check(app, state).text; }

void register_health_check_port(const AppHandlePtr& app, std::shared_ptr<const AppState> state) {
  // A shared pointer here would form a cycle from handle to state to port and back, and the handle
  // would never be destroyed.
  std::weak_ptr<AppHandle> weak = app;
  auto port = std::make_shared<fleet::HealthCheckPort>();
  port->run = [weak, state] {
    // Held for the whole check, so the handle cannot vanish halfway.
    auto strong = weak.lock();
    if (!strong) throw Error("Scanner task failed: the application is shutting down");
    // An incomplete score is rejected only after the check has run. When there is no score at all,
    // the text is returned as it is.
    CheckAnswer answer = run_check(strong, *state);
    // A verification compares scores: one that misses a category proves nothing.
    if (answer.score && !answer.score->complete())
      throw Error("The health check could not check " + dh::missing_names(*answer.score));
    return answer.text;
  };
  app->state().manage(port, "HealthCheckPort");
}

}  // namespace tolk::app
