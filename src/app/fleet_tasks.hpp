#pragma once
// The fleet dashboard's one-shot background work: the check-in that follows every scored
// health check, and the reports sent when a session ends or is marked resolved. Each runs as
// a task after its caller has returned, holds no lock (the check-in takes the playbook list's
// write lock for its rescan only), owns copies of what it sends and reports only on standard
// error (and, for a revoked device, through the frontend event "fleet-disconnected").
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/app_handle.hpp"
#include "core/tasks.hpp"
#include "fleet/dashboard_config.hpp"
#include "fleet/reports.hpp"
#include "knowledge/playbook_registry.hpp"
#include "knowledge/playbook_run.hpp"

namespace tolk::app {

// The check-in for a health score (its JSON text); a computer that is not linked sends
// nothing. The agent's playbook list (`AppState::playbooks`) is rescanned under its write
// lock after the answer was applied, so fleet playbooks it wrote or removed are seen by the
// next turn; `registry` may be null (no rescan).
void start_fleet_checkin(TaskPool& pool, AppHandlePtr app, std::filesystem::path data_dir,
                         std::string health_score_text, std::shared_ptr<knowledge::SharedPlaybookRegistry> registry);
// The same check-in on the calling thread (the body of that task). Never throws.
void run_fleet_checkin(const AppHandlePtr& app, const std::filesystem::path& data_dir,
                       const std::string& health_score_text,
                       const std::shared_ptr<knowledge::SharedPlaybookRegistry>& registry);

// The session report, then the run report (when there is one) after it, whether or not the
// first went through. A failure is "[fleet] <session_failure>: <error>" or "[fleet] Failed to
// push playbook run report: <error>", with the error's own message only. Never throws: the
// body of the task the session commands start.
void push_fleet_reports(const fleet::DashboardConfig& link, const fleet::SessionReport& session,
                        const std::optional<knowledge::PlaybookRunReport>& run,
                        const std::string& session_failure = "Failed to push session report");

}  // namespace tolk::app
