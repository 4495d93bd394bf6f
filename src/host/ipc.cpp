/*
 * Takes one request from the page through to one answer. handle_ipc_call wraps the reply in a
 * shared OnceReply and passes it to route_call, which runs the origin checks and the permission
 * table before it reads the body, so a refused request costs no read or parse. Plugin commands are
 * answered before route_call returns; application commands get a responder that shares the
 * OnceReply and may answer later. Failures, returned or thrown, go through the same send, where
 * the first answer wins.
 */
#include "host/ipc.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "host/app_config.hpp"
#include "host/permissions.hpp"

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

// One answer per request, whoever gives it first; when every holder is gone without an
// answer (a command that dropped its responder), the page still gets one.
class OnceReply {
 public:
  explicit OnceReply(IpcReply reply) : reply_(std::move(reply)) {}
  // Runs when the last shared_ptr is dropped. After an earlier answer this call does nothing,
  // because sent_ is already true.
  ~OnceReply() { send(ipc_failure(500, "the command ended without an answer")); }
  OnceReply(const OnceReply&) = delete;
  OnceReply& operator=(const OnceReply&) = delete;

  // The exchange lets exactly one of several racing callers through. The flag is set before reply_
  // runs, so a reply that throws is logged and not tried again. Nothing may escape, since the
  // destructor calls this too.
  void send(app::SchemeResponse r) noexcept {
    if (sent_.exchange(true)) return;
    try {
      reply_(std::move(r));
    } catch (const std::exception& e) {
      log_line("host", std::string("could not answer a command: ") + e.what());
    } catch (...) {
      log_line("host", "could not answer a command");
    }
  }

 private:
  IpcReply reply_;
  std::atomic<bool> sent_{false};
};

app::SchemeResponse answer_of(const app::CommandAnswer& a) {
  return a.ok ? ipc_success(a.value) : ipc_failure(kIpcCommandErrorStatus, a.error);
}

void route_call(const IpcRequest& r, const IpcBodyReader& read_body, const IpcHost& host,
                const std::shared_ptr<OnceReply>& once) {
  IpcCheck check = check_ipc_request(r);
  if (check.verdict == IpcVerdict::Preflight) return once->send(ipc_preflight());
  if (check.verdict == IpcVerdict::Refuse) {
    if (check.status == kIpcRefusedStatus)
      log_line("host", "refused command " + check.command + " from " + r.origin.value_or("no origin"));
    return once->send(ipc_failure(check.status, check.error));
  }

  // Every page that reached this point is the app's own, in the main window.
  CommandCheck route = check_command(permission_table(), check.command,
                                     CallOrigin{std::string(app::kMainWindow), std::string(app::kMainWindow), true},
                                     host.plugins);
  if (!route.ok()) return once->send(ipc_failure(kIpcRefusedStatus, route.error));

  // Without a reader the call counts as having an empty body, which ipc_arguments turns into an
  // empty object; a reader that returns none gives 413.
  auto body = read_body ? read_body() : std::optional<std::string>(std::string());
  if (!body) return once->send(ipc_failure(413, "command arguments too large"));
  // Read strictly, and no deeper than writing the value out again (an event payload, a
  // command's echo) can go.
  json args;
  try {
    args = ipc_arguments(*body);
  } catch (const Error& e) {
    return once->send(ipc_failure(kIpcCommandErrorStatus, e.message()));
  }

  if (auto* plugin = std::get_if<PluginCommandRoute>(&*route.route)) {
    if (!host.call_plugin) return once->send(ipc_failure(kIpcNotFoundStatus, "Command " + check.command + " not found"));
    // The plugin runs on this call's stack, so whatever it throws reaches the handlers in
    // handle_ipc_call.
    return once->send(answer_of(host.call_plugin(plugin->plugin, plugin->command, args)));
  }

  // The lambda's copy of once keeps the reply alive after route_call has returned. When a command
  // destroys the last copy unused, the destructor sends the 500 answer.
  app::CommandCall call{check.command, std::move(args), [once](app::CommandAnswer a) { once->send(answer_of(a)); },
                        host.app};
  // False means that the dispatcher does not know the name. True means that it took the call, and
  // the answer is then left to the responder.
  if (!host.invoke || !host.invoke(call))
    once->send(ipc_failure(kIpcNotFoundStatus, "Command " + check.command + " not found"));
}

}  // namespace

std::optional<std::string> ipc_command_name(std::string_view uri) {
  if (uri.substr(0, kIpcOrigin.size()) != kIpcOrigin) return std::nullopt;
  std::string_view rest = uri.substr(kIpcOrigin.size());
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  rest.remove_prefix(1);
  // The query is cut off before decoding, so an encoded %3F stays part of the name. Decoding then
  // turns "plugin%3Aevent%7Clisten" into "plugin:event|listen", and bytes that are not UTF-8 into
  // U+FFFD.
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

  // Comes before the POST check, which would otherwise refuse each preflight with 405. It needs no
  // command name, as no command runs.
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
  // The page's origin differs from that of the channel, so without this header the web view would
  // keep the answer from the page. Failures carry it too, or their text could not be read.
  r.headers = {{"Access-Control-Allow-Origin", std::string(kAppOrigin)},
               {"Content-Type", "application/json"}};
  // The replace handler writes U+FFFD for invalid UTF-8 in a result, where the default handler
  // would throw.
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

void handle_ipc_call(const IpcRequest& request, const IpcBodyReader& read_body, const IpcHost& host,
                     IpcReply reply) noexcept {
  // Declared outside the try block so that the handlers below can still answer through it.
  std::shared_ptr<OnceReply> once;
  try {
    once = std::make_shared<OnceReply>(std::move(reply));
    route_call(request, read_body, host, once);
  } catch (const std::exception& e) {
    // A plugin or a command that throws answers with its text; the host goes on.
    std::string name = ipc_command_name(request.uri).value_or("");
    log_line("host", "command " + name + " failed: " + e.what());
    // If the command had already answered before it threw, this send has no effect and only the
    // log shows the error.
    if (once) once->send(ipc_failure(kIpcCommandErrorStatus, e.what()));
  } catch (...) {
    std::string name = ipc_command_name(request.uri).value_or("");
    log_line("host", "command " + name + " failed with an unknown error");
    if (once) once->send(ipc_failure(kIpcCommandErrorStatus, "command " + name + " failed"));
  }
}

}  // namespace tolk::host
