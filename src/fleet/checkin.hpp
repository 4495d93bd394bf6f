#pragma once
// The check-in after a scored health check: the score goes to the dashboard, and the answer
// is applied here in a fixed order: fleet name, fleet rules, assigned playbooks (written,
// then the unassigned removed), the playbook list rescanned, and last the health categories
// the fleet wants checked. A 401 means the administrator removed this computer: the link is
// dropped and the frontend hears "fleet-disconnected".
//
// Every failure ends as an error value with its own message ("Failed to push checkin",
// "Device removed from fleet", "Checkin failed: <body>"). A 2xx answer whose body cannot be
// read or parsed is an empty answer: nothing is saved, written or removed from it, but the
// legacy file is still deleted and the playbook list still rescanned.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "fleet/dashboard_config.hpp"
#include "fleet/fleet_playbooks.hpp"
#include "fleet/ports.hpp"
#include "policy/fleet_policy.hpp"

namespace tolk::fleet {

inline constexpr const char* kFleetDisconnectedEvent = "fleet-disconnected";
inline constexpr const char* kFleetDisconnectedReason = "Your device was removed from the fleet by the administrator.";
inline constexpr const char* kDeviceRemoved = "Device removed from fleet";
// Written by nothing; deleted by every applied check-in.
inline constexpr const char* kLegacyFleetPlaybooksFile = "fleet_playbooks.json";

struct CheckinResponse {
  std::optional<std::vector<std::string>> enabled_categories;
  std::optional<std::string> fleet_name;
  std::optional<std::vector<AssignedPlaybook>> assigned_playbooks;
  std::optional<policy::FleetPolicy> policy;
};

// The dashboard's answer; throws tolk::Error for a key given twice or a value of the wrong
// shape anywhere in it.
CheckinResponse parse_checkin_response(std::string_view body);

// "overall_score" when it is a whole number that fits 64 bits, else 0, then its low 32 bits.
std::int32_t score_of(const json& health);

struct CheckinBody {
  std::int32_t health_score = 0;
  std::string health_grade = "F";
  std::string categories = "[]";  // compact JSON text, sent as a string
};
CheckinBody checkin_body(const json& health);
// {"categories":..,"health_grade":..,"health_score":..}
std::string checkin_body_text(const CheckinBody& body);

// Sends the check-in and, with a data directory, applies the answer (without one it only
// sends, and a 401 keeps the link). Gives the answer's enabled categories.
std::optional<std::vector<std::string>> push_checkin(const DashboardConfig& link, const CheckinBody& body,
                                                     const std::optional<std::filesystem::path>& data_dir,
                                                     PlaybookRegistryHandle* registry);

// The check-in task: never throws; reports on standard error and through the one event.
void run_fleet_sync(const EmitEvent& emit, const std::filesystem::path& data_dir, const std::string& health_score_text,
                    PlaybookRegistryHandle* registry);

}  // namespace tolk::fleet
