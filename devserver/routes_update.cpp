#include "core/app_info.hpp"
#include "devserver/http_util.hpp"
#include "devserver/server.hpp"

namespace tolk::devserver {

// The stand-in update feed: it always names the running version, so runs against the
// stand-in backend check for updates without ever finding one or leaving this machine.
void register_update_routes(Routes& routes) {
  for (const char* channel : {"/desktop/latest.json", "/canary/latest.json"}) {
    routes.http.Get(channel, [](const httplib::Request&, httplib::Response& res) {
      reply_json(res, 200, {{"version", kAppVersion}, {"platforms", json::object()}});
    });
  }
}

}  // namespace tolk::devserver
