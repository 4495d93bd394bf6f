#include "app/fleet_tasks.hpp"

#include "core/log.hpp"
#include "fleet/checkin.hpp"
#include "fleet/wire.hpp"

namespace tolk::app {

void start_fleet_checkin(TaskPool& pool, AppHandlePtr app, std::filesystem::path data_dir,
                         std::string health_score_text, std::shared_ptr<fleet::PlaybookRegistryHandle> registry) {
  pool.post([app = std::move(app), dir = std::move(data_dir), text = std::move(health_score_text),
             registry = std::move(registry)] {
    fleet::EmitEvent emit = [app](std::string_view event, const json& payload) {
      return app && app->emit(event, payload);
    };
    fleet::run_fleet_sync(emit, dir, text, registry.get());
  });
}

void start_fleet_reports(TaskPool& pool, fleet::DashboardConfig link, fleet::SessionReport session,
                         std::optional<fleet::PlaybookRunReport> run, std::string session_failure) {
  pool.post([link = std::move(link), session = std::move(session), run = std::move(run),
             prefix = std::move(session_failure)] {
    try {
      fleet::push_session_report(link, session);
    } catch (const std::exception& e) {
      log_line("fleet", prefix + ": " + fleet::outermost_message(e));
    }
    if (!run) return;
    try {
      fleet::push_playbook_run(link, *run);
    } catch (const std::exception& e) {
      log_line("fleet", "Failed to push playbook run report: " + fleet::outermost_message(e));
    }
  });
}

}  // namespace tolk::app
