/*
 * Sends one report to the linked dashboard per call: each public push function turns its report
 * into JSON text and hands it to push with its path and its two failure texts.
 */
#include "fleet/reports.hpp"

#include "core/error.hpp"
#include "fleet/dashboard_client.hpp"

namespace tolk::fleet {

namespace {

// `unsent` becomes the message when the send throws, with the cause kept beneath it; `refused` is
// put before the body of an unsuccessful answer, so there the dashboard's own text is part of the
// message.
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
  // Tests for a value, not for true: a session known to be unresolved still sends
  // "resolved":false.
  if (r.resolved) body["resolved"] = *r.resolved;
  body["session_id"] = r.session_id;
  body["started_at"] = r.started_at;
  if (r.summary) body["summary"] = *r.summary;
  if (r.title) body["title"] = *r.title;
  return to_compact(body);
}

void push_session_report(const DashboardConfig& link, const SessionReport& report) {
  push(link, "/dashboard/session-report", session_report_body(report), "Failed to push session report",
       "Session report push failed: ");
}

void push_playbook_run(const DashboardConfig& link, const knowledge::PlaybookRunReport& report) {
  push(link, "/dashboard/playbook-run", to_compact(ojson(report)), "Failed to push playbook run report",
       "Playbook run report push failed: ");
}

}  // namespace tolk::fleet
