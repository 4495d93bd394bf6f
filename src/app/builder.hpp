#pragma once
// What the shell registers on the windowing host, and what the host promises in return.
// `run` fills an AppBuilder in registration order and hands it to a Host, which builds the
// application and runs the event loop on the main thread.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_handle.hpp"
#include "core/json.hpp"

namespace tolk::app {

// --- Custom URI schemes (answered synchronously). ---
struct SchemeRequest {
  std::string uri;     // the full request URI, e.g. "tolksurface://localhost/<token>?x=1"
  std::string method;  // "GET", ...
};

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order to send
  std::string body;                                           // bytes
};

// Gets the application (for its managed state) and the request; answers at once.
using SchemeHandler = std::function<SchemeResponse(const AppHandlePtr&, const SchemeRequest&)>;

// --- Commands from the frontend. ---
// One answer per call: a JSON value, or an error text.
struct CommandAnswer {
  bool ok = true;
  ojson value;        // when ok
  std::string error;  // when not ok

  static CommandAnswer success(ojson v) { return {true, std::move(v), {}}; }
  static CommandAnswer failure(std::string text) { return {false, nullptr, std::move(text)}; }
};

// May be called from any thread, at most once per call (the host moves the answer to the
// thread its web view needs).
using Responder = std::function<void(CommandAnswer)>;

struct CommandCall {
  std::string name;
  json args;  // the arguments object (camelCase keys)
  Responder respond;
  AppHandlePtr app;  // the application the call came to
};

// Returns false when the name is not a command: the call was not answered, and the host
// answers it with its own unknown-command error. True: answered already, or handed to a
// task that will answer it.
using CommandHandler = std::function<bool(CommandCall&)>;

// --- Run events. ---
enum class RunEventKind { Ready, Reopen, Exit };

struct RunEvent {
  RunEventKind kind;
  bool has_visible_windows = false;  // Reopen only
};

using RunEventHandler = std::function<void(const AppHandlePtr&, const RunEvent&)>;

// --- Plugins, registered in this order by the shell. ---
enum class Plugin { Opener, Updater, Process, DeepLink };

// Called for every page-load notification of any web view, in any phase.
using PageLoadHook = std::function<void(const AppHandlePtr&)>;

// Runs once when the event loop is ready, before Ready is delivered. Throws tolk::Error to
// stop the program.
using SetupHook = std::function<void(const AppHandlePtr&)>;

struct AppBuilder {
  std::vector<std::pair<std::string, SchemeHandler>> schemes;  // by scheme name
  PageLoadHook on_page_load;
  std::vector<Plugin> plugins;
  SetupHook setup;
  CommandHandler invoke;
  RunEventHandler on_run_event;
};

// The windowing host (GTK/WebKit, or headless).
class Host {
 public:
  virtual ~Host() = default;

  // Builds the generated application context (configuration, embedded assets). Called once,
  // before `run`, on a thread with an 8 MiB stack. Throws on a fatal failure.
  virtual void create_context() = 0;

  // Builds the application from the registrations and runs the event loop on the calling
  // (main) thread until the application quits; returns the process exit code.
  // Contract:
  //  - when the loop is ready it calls `setup` once, then `on_run_event(Ready)`; when
  //    `setup` throws, Ready is not delivered, the loop ends and `run` rethrows that
  //    exception after the loop has unwound;
  //  - `on_run_event(Reopen)` when the user activates the application again;
  //  - `on_run_event(Exit)` once, when the loop is ending (also after AppHandle::exit and
  //    after SIGINT/SIGTERM).
  virtual int run(AppBuilder builder) = 0;
};

}  // namespace tolk::app
