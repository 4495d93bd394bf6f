#include "fleet/reports.hpp"

#include "core/error.hpp"
#include "fleet/dashboard_client.hpp"

namespace tolk::fleet {

namespace {

template <class T>
ojson or_null(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

void push(const DashboardConfig& link, const char* path, std::string body, const char* unsent, const char* refused) {
  auto request = HttpRequest::post(dashboard_base(link.dashboard_url) + path);
  request.json(std::move(body));
  std::optional<HttpResponse> response;
  try {
    response.emplace(send_to_dashboard(link, std::move(request)));
  } catch (const std::exception& e) {
    throw Error(e.what()).context(unsent);
  }
  if (!response->is_success()) throw Error(refused + read_error_text(*response));
}

}  // namespace

std::string session_report_body(const SessionReport& r) {
  json body = json::object();
  if (r.ended_at) body["ended_at"] = *r.ended_at;
  body["message_count"] = r.message_count;
  if (r.resolved) body["resolved"] = *r.resolved;
  body["session_id"] = r.session_id;
  body["started_at"] = r.started_at;
  if (r.summary) body["summary"] = *r.summary;
  if (r.title) body["title"] = *r.title;
  return to_compact(body);
}

std::string playbook_run_body(const PlaybookRunReport& r) {
  ojson o = ojson::object();
  o["run_id"] = r.run_id;
  o["playbook_slug"] = r.playbook_slug;
  o["trigger"] = r.trigger;
  o["check_id"] = or_null(r.check_id);
  o["started_at"] = r.started_at;
  o["completed_at"] = r.completed_at;
  o["duration_ms"] = r.duration_ms;
  o["success"] = r.success;
  o["total_steps"] = or_null(r.total_steps);
  o["steps_completed"] = r.steps_completed;
  o["steps_detail"] = or_null(r.steps_detail);
  o["score_before"] = or_null(r.score_before);
  o["score_after"] = or_null(r.score_after);
  o["error_message"] = or_null(r.error_message);
  o["tools_called"] = or_null(r.tools_called);
  o["session_id"] = r.session_id;
  if (r.playbook_source) o["playbook_source"] = *r.playbook_source;
  if (r.playbook_content_hash) o["playbook_content_hash"] = *r.playbook_content_hash;
  return to_compact(o);
}

void push_session_report(const DashboardConfig& link, const SessionReport& report) {
  push(link, "/dashboard/session-report", session_report_body(report), "Failed to push session report",
       "Session report push failed: ");
}

void push_playbook_run(const DashboardConfig& link, const PlaybookRunReport& report) {
  push(link, "/dashboard/playbook-run", playbook_run_body(report), "Failed to push playbook run report",
       "Playbook run report push failed: ");
}

}  // namespace tolk::fleet
