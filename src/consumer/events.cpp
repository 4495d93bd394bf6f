/*
 * Posts one event to the backend and reduces whatever happens to one of three outcomes, which tell
 * a caller whether to drop the event or keep it. The request is built and sent inside one try
 * block, and the status alone decides the result. The throwing variant wraps the same call and
 * turns the two failing outcomes into an error.
 */
#include "consumer/events.hpp"

#include "core/error.hpp"

namespace tolk::consumer {

std::string_view to_string(EventSendOutcome outcome) {
  switch (outcome) {
    case EventSendOutcome::Delivered:
      return "Delivered";
    case EventSendOutcome::PermanentRejection:
      return "PermanentRejection";
    case EventSendOutcome::RetryLater:
      return "RetryLater";
  }
  return "RetryLater";
}

EventSendOutcome outcome_for_status(int status) {
  if (status >= 200 && status <= 299) return EventSendOutcome::Delivered;
  if (status == 400 || status == 404 || status == 410 || status == 422) return EventSendOutcome::PermanentRejection;
  // A 401, 429 or 503 ends up here, as does an unfollowed redirect, so the event is kept.
  return EventSendOutcome::RetryLater;
}

EventSendOutcome log_event_outcome(const backend::ConsumerAuth& auth, const std::string& event_type,
                                   const std::optional<std::string>& conversation_id, const json& data,
                                   std::optional<std::int64_t> age_ms) {
  try {
    ojson body = ojson::object();
    body["age_ms"] = age_ms ? ojson(*age_ms) : ojson(nullptr);
    body["conversation_id"] = conversation_id ? ojson(*conversation_id) : ojson(nullptr);
    body["data"] = ojson(data);
    body["type"] = event_type;
    auto http = backend::client();
    auto req = HttpRequest::post(backend::base_url() + "/events/log");
    req.json(to_compact(body));
    backend::apply_auth(req, auth);
    auto resp = http.send(req);
    return outcome_for_status(resp.status());
  } catch (const std::exception&) {
    // Building the body and the request is covered too, so an exception there also means
    // RetryLater.
    return EventSendOutcome::RetryLater;
  }
}

void log_event(const backend::ConsumerAuth& auth, const std::string& event_type,
               const std::optional<std::string>& conversation_id, const json& data,
               std::optional<std::int64_t> age_ms) {
  auto outcome = log_event_outcome(auth, event_type, conversation_id, data, age_ms);
  if (outcome != EventSendOutcome::Delivered)
    throw Error("log_event failed: " + std::string(to_string(outcome)));
}

}  // namespace tolk::consumer
