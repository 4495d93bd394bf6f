#pragma once
// Fleet actions: what the dashboard asks of this computer about a failed check, polled by the
// frontend and reported back. The core interprets none of an action's fields; it carries
// them to the frontend with all nine keys, an absent one as null.
//
// The status and verification calls put the action id into the request path, so an id that
// is not made of letters, digits, "-" and "_" is refused before anything is sent. A 401 on
// the poll unlinks (the dashboard removed this computer); the other calls never unlink.
// Failures the commands answer past (a poll that failed answers "[]") are logged.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "fleet/dashboard_config.hpp"

namespace tolk::fleet {

inline constexpr const char* kNotConnected = "Not connected to fleet";

struct FleetAction {
  std::string id;
  std::string check_id;
  std::string check_label;
  std::string action_hint;
  std::string created_at;
  std::string action_type = "hint";
  std::optional<std::string> playbook_slug;
  std::optional<std::string> playbook_content;
  std::optional<std::string> issue_id;
  bool operator==(const FleetAction&) const = default;
};
void to_json(ojson& j, const FleetAction& a);

// The poll's answer {"actions":[...]}; throws tolk::Error when any part is malformed.
std::vector<FleetAction> parse_poll_response(std::string_view body);

// GET "/dashboard/actions/pending". Throws "Failed to poll actions" when no answer arrives;
// a refusal or a malformed answer gives an empty list (logged); a 401 removes the link when
// `data_dir` is given.
std::vector<FleetAction> poll_actions(const DashboardConfig& link,
                                      const std::optional<std::filesystem::path>& data_dir);
// POST "/dashboard/actions/{id}/status" {"status":..}. Throws "Failed to report action
// status" or "Report action failed: <body>".
void report_action_status(const DashboardConfig& link, std::string_view action_id, std::string_view status);
// POST "/dashboard/actions/{id}/verify" {"score_after":..}. Throws "Failed to push
// verification" or "Verification push failed: <body>".
void push_verification(const DashboardConfig& link, std::string_view action_id, std::int32_t score);

// The command bodies over the data directory.
std::string get_fleet_actions(const std::filesystem::path& data_dir);
// Throws kNotConnected, or the report's own message.
void resolve_fleet_action(const std::filesystem::path& data_dir, std::string_view action_id, std::string_view status);
// After the health check gave `health_json` (not "null"): pushes its score when linked, logs
// a failed push, and gives the text back whatever happened.
std::string push_remediation_result(const std::filesystem::path& data_dir, std::string_view action_id,
                                    const std::string& health_json);

}  // namespace tolk::fleet
