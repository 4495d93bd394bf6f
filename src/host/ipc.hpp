#pragma once
// The command channel between the page and the core: POST ipc://localhost/<command> with the
// JSON arguments as the body. Only the top document of the app's own origin in the main
// window may call; everything else is refused before any command is looked at.
#include <cstdint>
#include <optional>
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

// The arguments in a request body, read with the strict reader: one JSON object (or an empty
// body or null: no arguments). Throws tolk::Error "invalid arguments: ..." otherwise.
json ipc_arguments(std::string_view body);

}  // namespace tolk::host
