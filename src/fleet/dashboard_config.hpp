#pragma once
// The link to an organisation's fleet dashboard: "dashboard.json" in the data directory, and
// the dashboard's device token, which lives in the credential store and never in that file.
//
// Reading is lenient about keys it does not know and strict about values: a defined key
// twice, a missing required key, a value of the wrong type, text that is not UTF-8, trailing
// text, or no device token anywhere make the link unreadable, and an unreadable link counts
// as no link everywhere. Saving stores the token first and then replaces the file whole, so
// a reader sees the old link or the new one. Removing the link leaves the fleet's rules
// ("fleet_policy.json") and its playbooks in place: unlinking must not be a way to lift an
// organisation's blocks, so they keep applying until a later check-in replaces them.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolk::fleet {

inline constexpr const char* kDashboardFile = "dashboard.json";
inline constexpr const char* kDefaultFleetName = "My Fleet";

struct DashboardConfig {
  std::string dashboard_url;  // the enrollment link's part before "/enroll/"
  std::string device_token;   // the bearer of every later dashboard call
  std::string device_id;
  std::string fleet_name = kDefaultFleetName;
  std::string linked_at;  // RFC 3339 UTC, "+00:00"
  std::optional<std::vector<std::string>> enabled_categories;

  bool operator==(const DashboardConfig&) const = default;

  // The link, or none when there is no readable one. Logs nothing.
  static std::optional<DashboardConfig> load(const std::filesystem::path& data_dir);
  // Stores the token, then replaces the file. Throws tolk::Error
  // "Failed to save dashboard config: <cause>".
  void save(const std::filesystem::path& data_dir) const;
  // Deletes the file and the stored token; failures are ignored.
  static void remove(const std::filesystem::path& data_dir);
};

// The file's text: pretty-printed, without the token, "enabled_categories" null when none.
std::string dashboard_file_text(const DashboardConfig& config);

}  // namespace tolk::fleet
