// Content the application fetches by name: surfaces (/surface/{name}), stored reports
// (/reports/{id}), the report e-mail (/events/report-email; the e-mail is a console line,
// and a sign-in link with it when the address is not the caller's account), the acquisition
// intent of a build, and the public site's fix intents (/fix/{slug}/intent.json, no
// identity asked).
#include "core/ids.hpp"
#include "core/text.hpp"
#include "devserver/http_util.hpp"
#include "devserver/server.hpp"

namespace tolk::devserver {

void register_content_routes(Routes& routes) {
  // The handlers keep a reference to the store, so it has to outlive the HTTP server; the console
  // is copied into the one that prints.
  Store& store = routes.store;
  Console console = routes.console;

  // The pattern bounds what a name can be: 1 to 64 lower-case letters, digits, underscores or
  // hyphens. Anything else, a slash included, does not reach the store.
  routes.http.Get(R"(/surface/([a-z0-9_-]{1,64}))", [&store](const httplib::Request& req, httplib::Response& res) {
    // known_caller has already written the refusal when it gives none, so the handler just
    // returns.
    if (!known_caller(req, res, store)) return;
    auto doc = store.surface(req.matches[1]);
    if (!doc) return reply_error(res, 404, "no such surface");
    reply_json(res, 200, *doc);
  });

  routes.http.Get(R"(/reports/([A-Za-z0-9_-]{1,128}))", [&store](const httplib::Request& req, httplib::Response& res) {
    if (!known_caller(req, res, store)) return;
    auto report = store.report(req.matches[1]);
    if (!report) {
      res.status = 404;
      res.set_content("report not found", "text/plain");
      return;
    }
    reply_json(res, 200, {{"report", *report}});
  });

  routes.http.Post("/events/report-email", [&store, console](const httplib::Request& req, httplib::Response& res) {
    auto caller = known_caller(req, res, store);
    if (!caller) return;
    auto body = json_object_body(req, res);
    if (!body) return;
    auto email = get_string(*body, "email");
    auto scan = body->find("scan");
    // The scan may be JSON of any shape and is stored as it came; only its absence is refused. The
    // e-mail tests run left to right, so the address is read only once it is known to be there.
    if (!email || !is_valid_utf8(*email) || !plausible_email(*email) || scan == body->end()) {
      reply_error(res, 422, "a valid e-mail address and a scan are required");
      return;
    }
    // 12 random bytes make 24 hex characters, which fit the id pattern of the /reports route.
    const std::string id = hex_encode(random_bytes(12));
    store.put_report(id, *email, *scan);
    console("report " + id + " e-mailed to " + *email);
    const bool own_account = caller->account == *email;
    // Asked before create_session below, so the answer describes the accounts as they were before
    // this request. For the caller's own address it is false without a lookup.
    const bool created_user = !own_account && !store.has_account(*email);
    if (!own_account) {
      std::string token = store.create_session(*email);
      console("sign-in link for " + *email + ": tolk://auth?token=" + token);
    }
    reply_json(res, 200,
               {{"ok", true}, {"link_sent", !own_account}, {"report_id", id}, {"queued", true},
                {"created_user", created_user}});
  });

  routes.http.Get("/events/acquisition-intent", [&store](const httplib::Request& req, httplib::Response& res) {
    if (!known_caller(req, res, store)) return;
    std::string build_id = req.get_param_value("build_id");
    if (build_id.empty()) return reply_error(res, 422, "build_id is required");
    auto slug = store.acquisition_intent(build_id);
    // A build with no intent is a normal case: it gets 200 with a null intent, not a 404.
    reply_json(res, 200, {{"intent", slug ? json(*slug) : json(nullptr)}});
  });

  routes.http.Get(R"(/fix/([a-z0-9-]{1,96})/intent\.json)", [&store](const httplib::Request& req, httplib::Response& res) {
    auto intent = store.fix_intent(req.matches[1]);
    if (!intent) return reply_error(res, 404, "no such fix");
    reply_json(res, 200, {{"intent", *intent}});
  });
}

}  // namespace tolk::devserver
