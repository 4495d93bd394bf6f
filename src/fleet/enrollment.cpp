/*
 * Turns a pasted enrollment link into a saved dashboard link, and reports or drops that link.
 * link_dashboard runs the steps in order: split the link, post this device's name and the token to
 * the dashboard, check the answer, then save the DashboardConfig built from it. A throw in an
 * earlier step thus comes before the save and leaves the stored link alone. No state is kept in
 * memory between calls; the status and unlink commands work on the data directory.
 */
#include "fleet/enrollment.hpp"

#include <unistd.h>

#include <climits>

#include "backend/received_token.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "fleet/dashboard_client.hpp"
#include "fleet/wire.hpp"
#include "policy/record_reader.hpp"

namespace tolk::fleet {

namespace {

EnrollResponse parse_enroll_response(std::string_view body) {
  json doc = parse_strict(body);
  policy::RecordReader r(doc, "enrollment answer");
  EnrollResponse e;
  e.device_token = backend::checked_token(r.required_text("device_token"), "fleet device token");
  // An empty token must fail here, before link_dashboard gets to save over an earlier link.
  if (e.device_token.empty()) throw Error("empty device token");
  e.device_id = r.required_text("device_id");
  e.fleet_name = r.optional_text("fleet_name");
  e.enabled_categories = optional_member<std::vector<std::string>>(doc, "enabled_categories");
  return e;
}

}  // namespace

EnrollmentLink parse_enrollment_url(std::string_view text) {
  std::string_view t = trim(text);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  constexpr std::string_view kMark = "/enroll/";
  auto at = t.find(kMark);
  if (at == std::string_view::npos) throw Error(kInvalidEnrollmentUrl);
  EnrollmentLink link{std::string(t.substr(0, at)), std::string(t.substr(at + kMark.size()))};
  if (link.dashboard_url.empty() || link.token.empty()) throw Error(kInvalidEnrollmentUrl);
  // The device credential travels back over this address: plain http only on this machine.
  std::string scheme = url_scheme(link.dashboard_url);
  if (scheme != "https" && !(scheme == "http" && is_loopback_url(link.dashboard_url)))
    throw Error(kInvalidEnrollmentUrl);
  return link;
}

std::string device_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte of the zeroed buffer is kept out of the call, so the name stays terminated even
  // if the system cuts it short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "Unknown Device";
  std::string name(buf);
  if (name.empty() || !is_valid_utf8(name)) return "Unknown Device";
  return name;
}

EnrollResponse enroll_device(const std::string& dashboard_url, const std::string& token) {
  ojson body = ojson::object();
  body["device_name"] = device_name();
  body["device_os"] = "macOS";
  body["token"] = token;
  auto request = HttpRequest::post(dashboard_url + "/devices/enroll");
  request.json(to_compact(body));
  // Held outside the try block so that only a failed send is reported as a connection failure; a
  // refusal or a bad answer gets its own message below.
  std::optional<HttpResponse> response;
  try {
    response.emplace(dashboard_client().send(request));
  } catch (const std::exception& e) {
    throw Error(e.what()).context("Failed to connect to fleet dashboard");
  }
  if (!response->is_success())
    throw Error("Enrollment failed (" + response->status_text() + "): " + read_error_text(*response));
  try {
    return parse_enroll_response(read_answer(*response));
  } catch (const std::exception& e) {
    throw Error(e.what()).context("Invalid response from fleet dashboard");
  }
}

std::string link_dashboard(const std::filesystem::path& data_dir, std::string_view enrollment_url) {
  try {
    EnrollmentLink link = parse_enrollment_url(enrollment_url);
    EnrollResponse answer = enroll_device(link.dashboard_url, link.token);
    DashboardConfig config;
    config.dashboard_url = link.dashboard_url;
    config.device_token = answer.device_token;
    config.device_id = answer.device_id;
    config.fleet_name = answer.fleet_name.value_or(kDefaultFleetName);
    config.linked_at = rfc3339(clock().now());
    config.enabled_categories = answer.enabled_categories;
    config.save(data_dir);
    return answer.device_id;
  } catch (const Error& e) {
    throw Error(outermost_message(e));
  }
}

void unlink_dashboard(const std::filesystem::path& data_dir) { DashboardConfig::remove(data_dir); }

std::string dashboard_status(const std::filesystem::path& data_dir) {
  auto link = DashboardConfig::load(data_dir);
  // An unreadable file gives the same answer as no file, since load returns none for both.
  if (!link) return to_compact(json{{"linked", false}});
  return to_compact(json{{"device_id", link->device_id},
                         {"fleet_name", link->fleet_name},
                         {"linked", true},
                         {"linked_at", link->linked_at},
                         {"url", link->dashboard_url}});
}

}  // namespace tolk::fleet
