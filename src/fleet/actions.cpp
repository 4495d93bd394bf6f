#include "fleet/actions.hpp"

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "fleet/checkin.hpp"
#include "fleet/dashboard_client.hpp"
#include "fleet/wire.hpp"
#include "policy/record_reader.hpp"

namespace tolk::fleet {

namespace fs = std::filesystem;

namespace {

FleetAction read_action(const json& obj) {
  policy::RecordReader r(obj, "fleet action");
  FleetAction a;
  a.id = r.required_text("id");
  a.check_id = r.required_text("check_id");
  a.check_label = r.required_text("check_label");
  a.action_hint = r.required_text("action_hint");
  a.created_at = r.required_text("created_at");
  a.action_type = r.text_or("action_type", "hint");
  a.playbook_slug = r.optional_text("playbook_slug");
  a.playbook_content = r.optional_text("playbook_content");
  a.issue_id = r.optional_text("issue_id");
  return a;
}

// The action's path under the dashboard, once its id is known to stay one path segment.
std::string action_url(const DashboardConfig& link, std::string_view action_id, std::string_view leaf) {
  if (!valid_action_id(action_id)) throw Error("invalid fleet action id " + debug_quoted(action_id));
  return dashboard_base(link.dashboard_url) + "/dashboard/actions/" + std::string(action_id) + "/" + std::string(leaf);
}

// Sends `request`; no answer is `unsent`, a status outside 2xx is `refused` + body.
void post_expecting_success(const DashboardConfig& link, HttpRequest request, const char* unsent,
                            const std::string& refused) {
  std::optional<HttpResponse> response;
  try {
    response.emplace(send_to_dashboard(link, std::move(request)));
  } catch (const std::exception& e) {
    throw Error(e.what()).context(unsent);
  }
  if (!response->is_success()) throw Error(refused + read_error_text(*response));
}

}  // namespace

void to_json(ojson& j, const FleetAction& a) {
  auto opt = [](const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); };
  j = ojson::object();
  j["id"] = a.id;
  j["check_id"] = a.check_id;
  j["check_label"] = a.check_label;
  j["action_hint"] = a.action_hint;
  j["created_at"] = a.created_at;
  j["action_type"] = a.action_type;
  j["playbook_slug"] = opt(a.playbook_slug);
  j["playbook_content"] = opt(a.playbook_content);
  j["issue_id"] = opt(a.issue_id);
}

std::vector<FleetAction> parse_poll_response(std::string_view body) {
  json doc = parse_strict_record(body, {"", "/actions/*"});
  policy::RecordReader r(doc, "poll answer");
  const json& list = r.required("actions");
  if (!list.is_array()) throw Error("invalid \"actions\": expected a list");
  std::vector<FleetAction> out;
  for (const json& a : list) out.push_back(read_action(a));
  return out;
}

std::vector<FleetAction> poll_actions(const DashboardConfig& link, const std::optional<fs::path>& data_dir) {
  std::optional<HttpResponse> response;
  try {
    response.emplace(
        send_to_dashboard(link, HttpRequest::get(dashboard_base(link.dashboard_url) + "/dashboard/actions/pending")));
  } catch (const std::exception& e) {
    throw Error(e.what()).context("Failed to poll actions");
  }
  if (response->status() == 401) {
    if (data_dir) {
      log_line("fleet", "device token revoked during action poll, auto-unlinking");
      DashboardConfig::remove(*data_dir);
    }
    return {};
  }
  // A refusal or an unreadable answer is an empty list, and says nothing: the frontend polls
  // again, and a line on every poll would only fill the log.
  if (!response->is_success()) return {};
  try {
    return parse_poll_response(read_answer(*response));
  } catch (const std::exception&) {
    return {};
  }
}

void report_action_status(const DashboardConfig& link, std::string_view action_id, std::string_view status) {
  std::string url =
      with_context("Failed to report action status", [&] { return action_url(link, action_id, "status"); });
  auto request = HttpRequest::post(std::move(url));
  request.json(to_compact(json{{"status", status}}));
  post_expecting_success(link, std::move(request), "Failed to report action status", "Report action failed: ");
}

void push_verification(const DashboardConfig& link, std::string_view action_id, std::int32_t score) {
  std::string url = with_context("Failed to push verification", [&] { return action_url(link, action_id, "verify"); });
  auto request = HttpRequest::post(std::move(url));
  request.json(to_compact(json{{"score_after", score}}));
  post_expecting_success(link, std::move(request), "Failed to push verification", "Verification push failed: ");
}

std::string get_fleet_actions(const fs::path& data_dir) {
  auto link = DashboardConfig::load(data_dir);
  if (!link) return "[]";
  try {
    ojson list = ojson::array();
    for (const FleetAction& a : poll_actions(*link, data_dir)) list.push_back(a);
    return to_compact(list);
  } catch (const Error&) {
    return "[]";  // a dashboard out of reach is no news: nothing is logged
  }
}

void resolve_fleet_action(const fs::path& data_dir, std::string_view action_id, std::string_view status) {
  auto link = DashboardConfig::load(data_dir);
  if (!link) throw Error(kNotConnected);
  try {
    report_action_status(*link, action_id, status);
  } catch (const Error& e) {
    throw Error(outermost_message(e));
  }
}

std::string push_remediation_result(const fs::path& data_dir, std::string_view action_id,
                                    const std::string& health_json) {
  auto link = DashboardConfig::load(data_dir);
  if (!link) return health_json;
  auto health = parse_lenient(health_json);
  if (!health) return health_json;
  try {
    push_verification(*link, action_id, score_of(*health));
  } catch (const Error& e) {
    log_line("health", "verification push failed: " + outermost_message(e));
  }
  return health_json;
}

}  // namespace tolk::fleet
