#pragma once
// The command channel between the page and the core: POST ipc://localhost/<command> with the
// JSON arguments as the body. Only the top document of the app's own origin in the main
// window may call; everything else is refused before any command is looked at.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/builder.hpp"

namespace tolk::host {

// What the scheme handler knows about one request.
struct IpcRequest {
  std::string uri;                    // "ipc://localhost/plugin%3Aevent%7Clisten"
  std::string method;                 // "POST"
  std::optional<std::string> origin;  // the Origin header, when sent
  bool from_main_window = false;      // the requesting web view is the main window's
  std::string page_uri;               // the top document of that web view
};

enum class IpcVerdict {
  Call,       // go on with `command`
  Preflight,  // answer a CORS preflight from the app origin
  Refuse,     // answer `status` with `error`
};

struct IpcCheck {
  IpcVerdict verdict = IpcVerdict::Refuse;
  std::string command;  // the decoded command name (also set for refusals when known)
  int status = 403;
  std::string error;
};

// The command named by an IPC address, percent-decoded; absent when the address is not of
// the command channel or names nothing.
std::optional<std::string> ipc_command_name(std::string_view uri);

// True for the app's own origin exactly.
bool is_app_origin(std::string_view origin);
// True for a document served on the app's own origin.
bool is_app_document(std::string_view uri);

// The origin checks, in order: a preflight, the method, the command name, the Origin header,
// the web view, the top document.
IpcCheck check_ipc_request(const IpcRequest& request);

// HTTP answers of the channel. Successes carry the JSON result; failures the error text.
inline constexpr int kIpcCommandErrorStatus = 400;
inline constexpr int kIpcRefusedStatus = 403;
inline constexpr int kIpcNotFoundStatus = 404;
app::SchemeResponse ipc_success(const ojson& value);
app::SchemeResponse ipc_failure(int status, const std::string& text);
app::SchemeResponse ipc_preflight();

// The most the channel reads of one command's arguments; staged documents are the biggest.
inline constexpr std::size_t kMaxIpcBodyBytes = 16 * 1024 * 1024;

// What the channel needs of the host to carry out a call that passed the checks.
struct IpcHost {
  std::set<std::string, std::less<>> plugins;  // the registered plugins
  // Runs a plugin command that passed the permission table.
  std::function<app::CommandAnswer(const std::string& plugin, const std::string& command, const json& args)>
      call_plugin;
  app::CommandHandler invoke;  // the application's command dispatcher
  app::AppHandlePtr app;
};

// Gets the answer to one request; called exactly once, from any thread.
using IpcReply = std::function<void(app::SchemeResponse)>;
// The request body: none when it could not be read or is over kMaxIpcBodyBytes.
using IpcBodyReader = std::function<std::optional<std::string>()>;

// The whole command channel for one request: the origin checks, the permission table, the
// arguments, then the plugin or the application's command. `reply` gets exactly one answer:
// at once for refusals and plugin commands, from the command's task for the application's
// commands, and a failure answer when a command drops its responder. Nothing that comes
// from the page leaves this function as an exception: a malformed body, a plugin or a
// command that throws, even a reply that throws, end as a failure answer (or a log line).
void handle_ipc_call(const IpcRequest& request, const IpcBodyReader& read_body, const IpcHost& host,
                     IpcReply reply) noexcept;

// The arguments in a request body, read with the strict reader: one JSON object (or an empty
// body or null: no arguments). Throws tolk::Error "invalid arguments: ..." otherwise.
json ipc_arguments(std::string_view body);

}  // namespace tolk::host
