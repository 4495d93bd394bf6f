/*
 * Connects the application to the fleet dashboard: it runs the check-in and pushes the session and
 * playbook-run reports. The check-in can be posted to a pool or called directly; both ways go
 * through the same body, which hands the fleet sync an event emitter and, when there is a
 * registry, a handle for rescanning it. Reports are pushed on the calling thread, and each failure
 * becomes a log line.
 */
#include "app/fleet_tasks.hpp"

#include <mutex>
#include <shared_mutex>

#include "core/log.hpp"
#include "fleet/checkin.hpp"
#include "fleet/ports.hpp"
#include "fleet/wire.hpp"

namespace tolk::app {

namespace {

// Shares ownership of the registry, so the mutex and the list outlive any reload made through this
// handle.
class SharedRegistryHandle final : public fleet::PlaybookRegistryHandle {
 public:
  explicit SharedRegistryHandle(std::shared_ptr<knowledge::SharedPlaybookRegistry> shared)
      : shared_(std::move(shared)) {}

  // A std::shared_mutex cannot be left unusable by a holder that failed, so the rescan
  // always runs.
  bool reload(const std::function<void(std::size_t)>& after) override {
    std::unique_lock lock(shared_->mu);
    shared_->registry.reload();
    // The write lock is still held here, so the size is the one this rescan produced. The callback
    // must not lock the registry's mutex again, because std::shared_mutex is not recursive.
    if (after) after(shared_->registry.size());
    return true;
  }

 private:
  std::shared_ptr<knowledge::SharedPlaybookRegistry> shared_;
};

}  // namespace

void run_fleet_checkin(const AppHandlePtr& app, const std::filesystem::path& data_dir,
                       const std::string& health_score_text,
                       const std::shared_ptr<knowledge::SharedPlaybookRegistry>& registry) {
  // A null app makes the emitter answer false, so a check-in also works without a frontend.
  fleet::EmitEvent emit = [app](std::string_view event, const json& payload) {
    return app && app->emit(event, payload);
  };
  // The optional keeps the handle on this stack frame until the sync returns; with no registry it
  // stays empty and the sync gets a null pointer.
  std::optional<SharedRegistryHandle> handle;
  if (registry) handle.emplace(registry);
  fleet::run_fleet_sync(emit, data_dir, health_score_text, handle ? &*handle : nullptr);
}

void start_fleet_checkin(TaskPool& pool, AppHandlePtr app, std::filesystem::path data_dir,
                         std::string health_score_text, std::shared_ptr<knowledge::SharedPlaybookRegistry> registry) {
  // The closure owns all four values, and the references taken by the check-in point into it.
  pool.post([app = std::move(app), dir = std::move(data_dir), text = std::move(health_score_text),
             registry = std::move(registry)] { run_fleet_checkin(app, dir, text, registry); });
}

void push_fleet_reports(const fleet::DashboardConfig& link, const fleet::SessionReport& session,
                        const std::optional<knowledge::PlaybookRunReport>& run, const std::string& session_failure) {
  try {
    fleet::push_session_report(link, session);
  } catch (const std::exception& e) {
    log_line("fleet", session_failure + ": " + fleet::outermost_message(e));
  }
  if (!run) return;
  try {
    fleet::push_playbook_run(link, *run);
  } catch (const std::exception& e) {
    log_line("fleet", "Failed to push playbook run report: " + fleet::outermost_message(e));
  }
}

}  // namespace tolk::app
