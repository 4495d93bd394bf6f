#pragma once
// Linking this computer to a fleet dashboard: the pasted enrollment link, the enrollment
// exchange, and the three link commands' bodies. Nothing is saved before the dashboard has
// answered with a valid device credential, so a failed link leaves an earlier one as it was.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/dashboard_config.hpp"

namespace tolk::fleet {

inline constexpr const char* kInvalidEnrollmentUrl =
    "Invalid enrollment URL \u2014 expected format: https://your-dashboard/enroll/TOKEN";

struct EnrollmentLink {
  std::string dashboard_url;
  std::string token;
  bool operator==(const EnrollmentLink&) const = default;
};

// Trims, drops trailing "/", splits at the first "/enroll/". The address must be https, or
// http naming this machine. Throws tolk::Error kInvalidEnrollmentUrl.
EnrollmentLink parse_enrollment_url(std::string_view text);

struct EnrollResponse {
  std::string device_token;
  std::string device_id;
  std::optional<std::string> fleet_name;
  std::optional<std::vector<std::string>> enabled_categories;
};

// The system's host name, or "Unknown Device".
std::string device_name();

// POST "{dashboard}/devices/enroll". Throws tolk::Error "Failed to connect to fleet
// dashboard", "Enrollment failed (<status>): <body>" or "Invalid response from fleet
// dashboard".
EnrollResponse enroll_device(const std::string& dashboard_url, const std::string& token);

// The command bodies. `link_dashboard` gives the new device id and throws tolk::Error whose
// message is the failed step's own text, without its cause.
std::string link_dashboard(const std::filesystem::path& data_dir, std::string_view enrollment_url);
void unlink_dashboard(const std::filesystem::path& data_dir);
// {"linked":false}, or the link's device id, fleet name, time and address with "linked" true.
std::string dashboard_status(const std::filesystem::path& data_dir);

}  // namespace tolk::fleet
