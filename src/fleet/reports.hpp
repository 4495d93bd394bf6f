#pragma once
// Reports to a linked dashboard at the end and resolution of a session: the session itself,
// and the playbook run it carried out. Each is sent once (no retry, no queue, no stored
// copy); every failure comes back to the caller as an error, and a 401 here keeps the link.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "fleet/dashboard_config.hpp"
#include "knowledge/playbook_run.hpp"

namespace tolk::fleet {

struct SessionReport {
  std::string session_id;
  std::optional<std::string> title;
  std::optional<std::string> summary;
  std::int32_t message_count = 0;
  std::optional<bool> resolved;
  std::string started_at;  // may be empty
  std::optional<std::string> ended_at;
};
// Keys in byte order; a value the caller does not have is left out, never null.
std::string session_report_body(const SessionReport& report);

// POST "/dashboard/session-report". Throws "Failed to push session report" or "Session
// report push failed: <body>".
void push_session_report(const DashboardConfig& link, const SessionReport& report);
// POST "/dashboard/playbook-run" with the report as the run tracker closed it. Throws
// "Failed to push playbook run report" or "Playbook run report push failed: <body>".
void push_playbook_run(const DashboardConfig& link, const knowledge::PlaybookRunReport& report);

}  // namespace tolk::fleet
