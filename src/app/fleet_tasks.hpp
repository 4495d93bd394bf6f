#pragma once
// The fleet dashboard's one-shot background tasks: the check-in that follows every scored
// health check, and the reports sent when a session ends or is marked resolved. Each runs on
// the given pool after its caller has returned, holds no lock, owns copies of what it sends
// and reports only on standard error (and, for a revoked device, through the frontend event
// "fleet-disconnected").
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/app_handle.hpp"
#include "core/tasks.hpp"
#include "fleet/dashboard_config.hpp"
#include "fleet/ports.hpp"
#include "fleet/reports.hpp"

namespace tolk::app {

// The check-in for a health score (its JSON text); a computer that is not linked sends
// nothing. `registry` may be null (no rescan).
void start_fleet_checkin(TaskPool& pool, AppHandlePtr app, std::filesystem::path data_dir,
                         std::string health_score_text, std::shared_ptr<fleet::PlaybookRegistryHandle> registry);

// The session report, then the run report (when there is one) after it, whether or not the
// first went through. A failure is "[fleet] <session_failure>: <error>" or "[fleet] Failed to
// push playbook run report: <error>", with the error's own message only.
void start_fleet_reports(TaskPool& pool, fleet::DashboardConfig link, fleet::SessionReport session,
                         std::optional<fleet::PlaybookRunReport> run,
                         std::string session_failure = "Failed to push session report");

}  // namespace tolk::app
