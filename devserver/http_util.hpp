#pragma once
// Small helpers shared by the route modules.
#include <httplib.h>

#include <optional>
#include <string>

#include "core/json.hpp"
#include "devserver/store.hpp"

namespace tolk::devserver {

// One "@" between a non-empty local part and domain, nothing that could disturb the
// console line it is printed on. Check UTF-8 first.
bool plausible_email(const std::string& s);

void reply_json(httplib::Response& res, int status, const json& body);
void reply_error(httplib::Response& res, int status, const std::string& message);
// A JSON document with its strong ETag (a hash of the body); 304 and no body when the
// request's If-None-Match names it.
void reply_with_etag(const httplib::Request& req, httplib::Response& res, const std::string& body);

// The request body as a JSON object; none (and a 400 already set) when it is not one.
std::optional<json> json_object_body(const httplib::Request& req, httplib::Response& res);

// Who is calling: a live account session from "Authorization: Bearer", and the device
// headers as sent.
struct Caller {
  bool has_bearer = false;
  std::optional<std::string> account;  // the session's address, when the bearer is live
  std::optional<std::string> device_id;
  std::optional<std::string> device_token;
  bool test = false;  // "X-Tolk-Test: 1"
};
Caller identify(const httplib::Request& req, Store& store);

// A caller the backend accepts: a live session, or a device id. A bearer that names no
// live session is refused even when a device id comes with it. None (and a 401 already
// set) otherwise.
std::optional<Caller> known_caller(const httplib::Request& req, httplib::Response& res, Store& store);

// A JSON member that must be a string or null (or missing); false when it is neither.
bool optional_string(const json& obj, const char* key, std::optional<std::string>& out);

}  // namespace tolk::devserver
