#pragma once
// The health check as the application runs it, for the frontend command and for the fleet's
// verification of a remediation (through the fleet's health-check port, registered at
// setup). The categories come from the dashboard link; after a score, the fleet check-in
// starts on a thread of its own with the score's texts free of the home folder's path.
// Callers run it on a thread of their own: it waits on the scanners.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_handle.hpp"
#include "app/app_state.hpp"
#include "diagnosis/health.hpp"

namespace tolk::app {

// The check scanners the health check runs, in tick order: security, updates, backups,
// performance, network. Each is made afresh for every check (a scanner holds no state).
std::vector<diagnosis::health::HealthScan> health_scans();
// Tests run the health check on scanners of their own, and within limits of their own, while
// one of these lives.
class ScopedHealthScans {
 public:
  explicit ScopedHealthScans(std::function<std::vector<diagnosis::health::HealthScan>()> source,
                             diagnosis::health::HealthCheckLimits limits = {});
  ~ScopedHealthScans();
  ScopedHealthScans(const ScopedHealthScans&) = delete;
  ScopedHealthScans& operator=(const ScopedHealthScans&) = delete;

 private:
  std::function<std::vector<diagnosis::health::HealthScan>()> prev_;
  diagnosis::health::HealthCheckLimits prev_limits_;
};

// The score's JSON text or "null". Throws tolk::Error "Scanner task failed: ..." when the
// check itself broke down, or the serialiser's message. A score that misses a category is
// answered with their names but not sent to the dashboard, which would take it as whole.
std::string run_health_check(const AppHandlePtr& app, const AppState& state);

// Registers fleet::HealthCheckPort in the application's managed state. The port holds the
// handle weakly: the state it lives in belongs to that handle.
void register_health_check_port(const AppHandlePtr& app, std::shared_ptr<const AppState> state);

}  // namespace tolk::app
