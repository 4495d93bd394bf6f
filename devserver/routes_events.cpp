// Telemetry: log and track events and the app-open notice, kept in the events table.
#include "devserver/http_util.hpp"
#include "devserver/server.hpp"

namespace tolk::devserver {

namespace {

// The fields both event kinds share; false (with a 422) when one has the wrong type.
bool common_fields(const json& body, EventRecord& e, httplib::Response& res) {
  auto type = get_string(body, "type");
  auto age = body.find("age_ms");
  // Absent and null both mean no age; 1500 passes, while 12.5 or a quoted number is refused.
  bool age_ok = age == body.end() || age->is_null() || age->is_number_integer();
  // optional_string fills the record as it checks, so after a refusal the record may be partly
  // filled; both callers drop it.
  if (!type || !optional_string(body, "conversation_id", e.conversation_id) || !age_ok) {
    reply_error(res, 422, "type must be text, conversation_id text or null, age_ms an integer or null");
    return false;
  }
  e.type = *type;
  // Null is tested again because reading it as an integer would throw.
  if (age != body.end() && !age->is_null()) e.age_ms = age->get<std::int64_t>();
  return true;
}

}  // namespace

void register_event_routes(Routes& routes) {
  Store& store = routes.store;

  routes.http.Post("/events/log", [&store](const httplib::Request& req, httplib::Response& res) {
    auto caller = known_caller(req, res, store);
    if (!caller) return;
    auto body = json_object_body(req, res);
    if (!body) return;
    // Values go by field order. The nullptr is the payload, which stays JSON null when the body
    // has no data; common_fields sets the type, conversation and age.
    EventRecord e{"log", {}, {}, nullptr, {}, caller->account, caller->device_id, caller->test};
    if (!common_fields(*body, e, res)) return;
    // Log data may be JSON of any type, whereas a track event's detail below must be text.
    if (auto it = body->find("data"); it != body->end()) e.payload = *it;
    store.record_event(e);
    reply_json(res, 200, {{"ok", true}});
  });

  routes.http.Post("/events/track", [&store](const httplib::Request& req, httplib::Response& res) {
    auto caller = known_caller(req, res, store);
    if (!caller) return;
    auto body = json_object_body(req, res);
    if (!body) return;
    EventRecord e{"track", {}, {}, nullptr, {}, caller->account, caller->device_id, caller->test};
    if (!common_fields(*body, e, res)) return;
    std::optional<std::string> detail;
    if (!optional_string(*body, "detail", detail)) {
      reply_error(res, 422, "detail must be text or null");
      return;
    }
    // Stored as a JSON string; with no detail the payload stays null.
    if (detail) e.payload = *detail;
    store.record_event(e);
    reply_json(res, 200, {{"ok", true}});
  });

  // The body is not read: the kind and type are fixed here, and 204 tells the client to expect no
  // content.
  routes.http.Post("/events/app-open", [&store](const httplib::Request& req, httplib::Response& res) {
    auto caller = known_caller(req, res, store);
    if (!caller) return;
    store.record_event({"app-open", "app_open", {}, nullptr, {}, caller->account, caller->device_id, caller->test});
    res.status = 204;
  });
}

}  // namespace tolk::devserver
