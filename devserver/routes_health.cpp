/*
 * Answers GET /health with a fixed JSON body, checking no identity and reading no state.
 */
#include "devserver/http_util.hpp"
#include "devserver/server.hpp"

namespace tolk::devserver {

void register_health_routes(Routes& routes) {
  routes.http.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    reply_json(res, 200, {{"ok", true}});
  });
}

}  // namespace tolk::devserver
