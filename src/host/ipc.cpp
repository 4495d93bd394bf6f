#include "host/ipc.hpp"

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "host/app_config.hpp"

namespace tolk::host {

namespace {

IpcCheck refuse(std::string command, int status, std::string error) {
  IpcCheck c;
  c.verdict = IpcVerdict::Refuse;
  c.command = std::move(command);
  c.status = status;
  c.error = std::move(error);
  return c;
}

std::string not_allowed(const std::string& command) { return "Command " + command + " not allowed by ACL"; }

}  // namespace

std::optional<std::string> ipc_command_name(std::string_view uri) {
  if (uri.substr(0, kIpcOrigin.size()) != kIpcOrigin) return std::nullopt;
  std::string_view rest = uri.substr(kIpcOrigin.size());
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  rest.remove_prefix(1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string name = decode_lossy(percent_decode(rest));
  if (name.empty()) return std::nullopt;
  return name;
}

bool is_app_origin(std::string_view origin) { return origin == kAppOrigin; }

bool is_app_document(std::string_view uri) {
  if (uri.substr(0, kAppOrigin.size()) != kAppOrigin) return false;
  std::string_view rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

IpcCheck check_ipc_request(const IpcRequest& r) {
  auto name = ipc_command_name(r.uri);
  std::string command = name.value_or("");
  const bool app_origin = r.origin && is_app_origin(*r.origin);

  if (r.method == "OPTIONS") {
    if (!app_origin) return refuse(command, kIpcRefusedStatus, not_allowed(command));
    IpcCheck c;
    c.verdict = IpcVerdict::Preflight;
    c.command = command;
    c.status = 204;
    return c;
  }
  if (r.method != "POST") return refuse(command, 405, "method not allowed: " + r.method);
  if (!name) return refuse(command, kIpcNotFoundStatus, "missing command name");
  // A document of any other origin (a staged server document, a page that somehow got
  // loaded) never reaches a command; neither does any web view but the main window's, nor a
  // request whose top document has left the app origin.
  if (!app_origin || !r.from_main_window || !is_app_document(r.page_uri))
    return refuse(command, kIpcRefusedStatus, not_allowed(command));
  IpcCheck c;
  c.verdict = IpcVerdict::Call;
  c.command = std::move(command);
  c.status = 200;
  return c;
}

app::SchemeResponse ipc_success(const ojson& value) {
  app::SchemeResponse r;
  r.status = 200;
  r.headers = {{"Access-Control-Allow-Origin", std::string(kAppOrigin)},
               {"Content-Type", "application/json"}};
  r.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

app::SchemeResponse ipc_failure(int status, const std::string& text) {
  app::SchemeResponse r;
  r.status = status;
  r.headers = {{"Access-Control-Allow-Origin", std::string(kAppOrigin)},
               {"Content-Type", "text/plain; charset=utf-8"}};
  r.body = text;
  return r;
}

app::SchemeResponse ipc_preflight() {
  app::SchemeResponse r;
  r.status = 204;
  r.headers = {{"Access-Control-Allow-Origin", std::string(kAppOrigin)},
               {"Access-Control-Allow-Methods", "POST"},
               {"Access-Control-Allow-Headers", "Content-Type"},
               {"Access-Control-Max-Age", "600"}};
  return r;
}

json ipc_arguments(std::string_view body) {
  if (body.empty()) return json::object();
  json v = with_context("invalid arguments", [&] { return parse_strict(body); });
  if (v.is_null()) return json::object();
  if (!v.is_object()) throw Error("invalid arguments: expected a JSON object");
  return v;
}

}  // namespace tolk::host
