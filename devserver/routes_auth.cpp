// Sign-in by link: /auth/request mints a session and, instead of e-mailing the link,
// prints it on the console; /auth/sign-out revokes the session of the bearer.
#include "core/text.hpp"
#include "devserver/http_util.hpp"
#include "devserver/server.hpp"

namespace tolk::devserver {

void register_auth_routes(Routes& routes) {
  Store& store = routes.store;
  Console console = routes.console;

  routes.http.Post("/auth/request", [&store, console](const httplib::Request& req, httplib::Response& res) {
    auto body = json_object_body(req, res);
    if (!body) return;
    auto email = get_string(*body, "email");
    if (!email || !is_valid_utf8(*email) || !plausible_email(*email)) {
      reply_error(res, 422, "a valid e-mail address is required");
      return;
    }
    std::string token = store.create_session(*email);
    console("sign-in link for " + *email + ": tolk://auth?token=" + token);
    reply_json(res, 200, {{"ok", true}});
  });

  routes.http.Post("/auth/sign-out", [&store](const httplib::Request& req, httplib::Response& res) {
    const std::string auth = req.get_header_value("Authorization");
    if (auth.rfind("Bearer ", 0) != 0 || !store.revoke_session(auth.substr(7))) {
      reply_error(res, 401, "no live session");
      return;
    }
    reply_json(res, 200, {{"ok", true}});
  });
}

}  // namespace tolk::devserver
