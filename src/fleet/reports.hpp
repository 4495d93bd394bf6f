#pragma once
// Reports to a linked dashboard at the end and resolution of a session: the session itself,
// and the playbook run it carried out. Each is sent once (no retry, no queue, no stored
// copy); every failure comes back to the caller as an error, and a 401 here keeps the link.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "fleet/dashboard_config.hpp"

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

// What a finished playbook run reports; the run tracker fills it when the session ends.
struct PlaybookRunReport {
  std::string run_id;
  std::string playbook_slug;
  std::string trigger = "user";
  std::optional<std::string> check_id;
  std::string started_at;
  std::string completed_at;
  std::uint64_t duration_ms = 0;
  bool success = false;
  std::optional<std::uint32_t> total_steps;
  std::uint32_t steps_completed = 0;
  std::optional<std::string> steps_detail;  // JSON text of the step details
  std::optional<std::uint32_t> score_before;
  std::optional<std::uint32_t> score_after;
  std::optional<std::string> error_message;
  std::optional<std::string> tools_called;  // JSON text of the tool names
  std::string session_id;
  std::optional<std::string> playbook_source;        // left out when absent
  std::optional<std::string> playbook_content_hash;  // left out when absent
};
// Keys in declared order; the seven optional values before `session_id` go out as null, the
// last two are left out.
std::string playbook_run_body(const PlaybookRunReport& report);

// POST "/dashboard/session-report". Throws "Failed to push session report" or "Session
// report push failed: <body>".
void push_session_report(const DashboardConfig& link, const SessionReport& report);
// POST "/dashboard/playbook-run". Throws "Failed to push playbook run report" or "Playbook
// run report push failed: <body>".
void push_playbook_run(const DashboardConfig& link, const PlaybookRunReport& report);

}  // namespace tolk::fleet
