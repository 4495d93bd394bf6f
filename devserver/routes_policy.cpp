// The stand-in policy: the artifact shipped in devserver/policy/policy.json, tailored to each
// build's manifest the way the real backend tailors it. The file activates every tool the
// application can have; a build announces in "caps" which of them it registered, and the
// answer names only those, so the artifact always passes the application's check (which
// refuses an artifact that activates or defers a tool the build lacks). The ETag is the hash
// of the tailored body, so each manifest gets its own and an unchanged answer is a 304.
#include <set>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "devserver/http_util.hpp"
#include "devserver/server.hpp"

namespace tolk::devserver {

namespace {

// Keeps the names the build announced, in the file's order.
ojson announced_only(const ojson& names, const std::set<std::string>& caps) {
  ojson out = ojson::array();
  if (!names.is_array()) return out;
  for (const ojson& n : names)
    if (n.is_string() && caps.contains(n.get<std::string>())) out.push_back(n);
  return out;
}

}  // namespace

ojson tailored_policy(const std::string& caps_csv) {
  std::set<std::string> caps;
  for (std::string_view c : split(caps_csv, ','))
    if (!c.empty()) caps.emplace(c);
  ojson artifact = parse_strict_ordered(shipped_policy_text());
  for (const char* list : {"requires_tools", "deferred_tools"})
    if (artifact.contains(list)) artifact[list] = announced_only(artifact[list], caps);
  return artifact;
}

void register_policy_routes(Routes& routes) {
  Store& store = routes.store;
  routes.http.Get("/policy", [&store](const httplib::Request& req, httplib::Response& res) {
    Caller caller = identify(req, store);
    if (caller.has_bearer ? !caller.account : (!caller.device_id || caller.device_id->empty())) {
      reply_error(res, 401, "a live session or X-Device-Id is required");
      return;
    }
    const std::string body = to_compact(tailored_policy(req.get_param_value("caps")));
    reply_with_etag(req, res, body);
  });
}

}  // namespace tolk::devserver
