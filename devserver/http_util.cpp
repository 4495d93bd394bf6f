/*
 * Turns requests into checked values and results into JSON replies for the route handlers. Helpers
 * that return an optional and take the response fill in the error reply themselves, so a handler
 * that gets none only has to return. Caller checks go through identify, which looks the bearer up
 * in the store and judges nothing.
 */
#include "devserver/http_util.hpp"

#include "core/ids.hpp"
#include "core/text.hpp"

namespace tolk::devserver {

bool plausible_email(const std::string& s) {
  // The limit counts bytes, not characters.
  if (s.empty() || s.size() > 254) return false;
  auto at = s.find('@');
  if (at == 0 || at == std::string::npos || at + 1 == s.size() || s.find('@', at + 1) != std::string::npos) return false;
  // Goes by code point to catch the control range 0x80 to 0x9f, whose values also occur as bytes
  // inside ordinary UTF-8 letters.
  for (char32_t cp : to_code_points(s))
    if (cp < 0x21 || cp == 0x7f || is_whitespace(cp) || (cp >= 0x80 && cp < 0xa0)) return false;
  return true;
}

void reply_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(to_compact(body), "application/json");
}

void reply_error(httplib::Response& res, int status, const std::string& message) {
  reply_json(res, status, {{"error", message}});
}

void reply_with_etag(const httplib::Request& req, httplib::Response& res, const std::string& body) {
  const std::string etag = "\"" + sha256_hex(body).substr(0, 32) + "\"";
  res.set_header("ETag", etag);
  // Compared as one exact string, quotes included; a list of tags gets the full 200.
  if (req.get_header_value("If-None-Match") == etag) {
    res.status = 304;
    return;
  }
  res.status = 200;
  res.set_content(body, "application/json");
}

std::optional<json> json_object_body(const httplib::Request& req, httplib::Response& res) {
  auto v = try_parse_strict(req.body);
  if (!v || !v->is_object()) {
    reply_error(res, 400, "body must be a JSON object");
    return std::nullopt;
  }
  return v;
}

Caller identify(const httplib::Request& req, Store& store) {
  Caller c;
  const std::string auth = req.get_header_value("Authorization");
  if (auth.rfind("Bearer ", 0) == 0) {
    // Set even when the session lookup finds nothing, so known_caller can tell a dead bearer from
    // none.
    c.has_bearer = true;
    c.account = store.session_email(auth.substr(7));
  }
  if (req.has_header("X-Device-Id")) c.device_id = req.get_header_value("X-Device-Id");
  if (req.has_header("X-Device-Token")) c.device_token = req.get_header_value("X-Device-Token");
  c.test = req.get_header_value("X-Tolk-Test") == "1";
  return c;
}

std::optional<Caller> known_caller(const httplib::Request& req, httplib::Response& res, Store& store) {
  Caller c = identify(req, store);
  // A dead bearer fails even with a device id; a live one passes without; an empty device id
  // counts as missing.
  if ((c.has_bearer && !c.account) || (!c.account && (!c.device_id || c.device_id->empty()))) {
    reply_error(res, 401, "sign-in or device identity required");
    return std::nullopt;
  }
  return c;
}

bool optional_string(const json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    out.reset();
    return true;
  }
  // On false, out keeps its earlier value.
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace tolk::devserver
