/*
 * Runs a desktop app in one GTK window whose page is served from embedded files over the app's own
 * URI scheme. GtkHost::run builds the window, starts the load and enters the main loop; the
 * shell's setup runs first in that loop. Page commands arrive as requests on the IPC scheme, pass
 * through handle_ipc to plugins or the shell's invoke function, and go back through PendingIpc.
 * Impl holds the shared state and reaches the C callbacks as their user data, while other threads
 * get in through the MainQueue. Leaving the loop closes the queue before the Exit event is
 * delivered and the window destroyed.
 */
#include "host/gtk_host.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <filesystem>
#include <set>

#include "core/host_facts.hpp"
#include "core/env.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "host/app_config.hpp"
#include "host/asset_server.hpp"
#include "host/asset_table.hpp"
#include "host/downloads.hpp"
#include "host/gtk_app_handle.hpp"
#include "host/instance_relay.hpp"
#include "host/ipc.hpp"
#include "host/navigation.hpp"
#include "host/permissions.hpp"
#include "host/window_icon.hpp"

#ifndef TOLK_SOURCE_RESOURCES
#define TOLK_SOURCE_RESOURCES ""
#endif

namespace tolk::host {

namespace {

// Gives the spelling under which run adds an optional plugin to Impl::plugins, the set handle_ipc
// passes on with each command. The final return covers an enum value outside the four cases.
const char* plugin_name(app::Plugin p) {
  switch (p) {
    case app::Plugin::Opener: return "opener";
    case app::Plugin::Updater: return "updater";
    case app::Plugin::Process: return "process";
    case app::Plugin::DeepLink: return "deep-link";
  }
  return "";
}

// Sends one answer to the web view.
void finish(WebKitURISchemeRequest* req, const app::SchemeResponse& r) {
  // g_bytes_new copies the body, so the response may be read after r is gone.
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) {
    // Header names are compared without regard to case, so "content-type" counts too. The value is
    // set as the response's own content type and also stays in the header list.
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(req, response);
  // WebKit keeps its own references to what it still needs; these three calls drop ours.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Call it only from inside a catch block: the bare throw rethrows the exception being handled, and
// with none active it ends the process.
std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Nothing may leave a callback of the toolkit or the web view as an exception: it would end
// the process. A failure there is one log line.
template <class F>
void guarded(const char* what, F&& f) noexcept {
  try {
    f();
  } catch (...) {
    // Building the message or writing the log can throw as well, and leaving a noexcept function
    // that way would end the process. In that case the failure goes unlogged.
    try {
      log_line("host", std::string(what) + " failed: " + describe_current_exception());
    } catch (...) {
    }
  }
}

// Reads the whole body on the calling thread. A request without a body gives an empty string,
// while nullopt means a read error or a body over kMaxIpcBodyBytes; the caller can't tell those
// two apart.
std::optional<std::string> read_body(WebKitURISchemeRequest* req) {
  GInputStream* in = webkit_uri_scheme_request_get_http_body(req);
  if (!in) return std::string();
  std::string out;
  char buf[16384];
  bool ok = true;
  while (true) {
    GError* err = nullptr;
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, &err);
    // A negative count is an error and zero is the end of the stream, so a short read just goes
    // round again.
    if (n < 0) {
      g_clear_error(&err);
      ok = false;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so memory use passes the limit by at most one buffer of 16384
    // bytes. A body of exactly kMaxIpcBodyBytes is still accepted.
    if (out.size() > kMaxIpcBodyBytes) {
      ok = false;
      break;
    }
  }
  // The getter handed over a reference to the stream, so each way out of the loop has to come
  // through here.
  g_object_unref(in);
  if (!ok) return std::nullopt;
  return out;
}

// One command call in flight: answered exactly once, on the main thread. A call dropped
// without an answer still gets one, so the page's promise never hangs.
struct PendingIpc {
  // Held by a reference taken in the constructor, because the answer may come long after the
  // scheme callback has returned. The send step in answer drops it.
  WebKitURISchemeRequest* req;
  std::shared_ptr<MainQueue> queue;
  // Atomic because answers may come from different threads; the exchange in answer lets the first
  // one through and drops later ones.
  std::atomic<bool> answered{false};

  PendingIpc(WebKitURISchemeRequest* r, std::shared_ptr<MainQueue> q) : req(r), queue(std::move(q)) {
    g_object_ref(req);
  }
  ~PendingIpc() {
    // Runs when the last copy of the answer callback goes away, on whatever thread that happens;
    // answer takes care of getting to the main thread.
    if (!answered) answer(ipc_failure(500, "the command ended without an answer"));
  }
  void answer(app::SchemeResponse r) {
    if (answered.exchange(true)) return;
    // The closure takes the bare pointer and the response instead of this, since it may run from
    // the queue after this object has been destroyed, as it does when the destructor itself posts
    // it.
    WebKitURISchemeRequest* request = req;
    auto send = [request, r = std::move(r)] {
      finish(request, r);
      g_object_unref(request);
    };
    // The web view may be touched only on the main thread. A caller already there answers at once
    // while the queue is open; the rest go through the queue.
    if (queue->on_main_thread() && !queue->closed())
      send();
    else
      queue->post(std::move(send));
  }
};

// Tries the places in order and takes the first that is a directory. For /opt/x/bin/app that is
// /opt/x/bin/resources, then /opt/x/share/<kIdentifier>/resources, then the path set at build
// time. The result is an empty path when none exists.
std::filesystem::path find_resource_dir() {
  const std::filesystem::path exe = current_executable_path();
  std::vector<std::filesystem::path> candidates;
  if (!exe.empty()) {
    candidates.push_back(exe.parent_path() / "resources");
    candidates.push_back(exe.parent_path().parent_path() / "share" / std::string(kIdentifier) / "resources");
  }
  if (std::strlen(TOLK_SOURCE_RESOURCES) > 0) candidates.emplace_back(TOLK_SOURCE_RESOURCES);
  // With an error code, a candidate that can't be examined counts as no directory instead of
  // throwing.
  std::error_code ec;
  for (const auto& c : candidates)
    if (std::filesystem::is_directory(c, ec)) return c;
  return {};
}

}  // namespace

// Turns the command line and environment into options. The program name, argv[0], is left out of
// args, which run later searches for deep links and reuses for a restart.
GtkHostOptions gtk_host_options(int argc, char** argv, std::optional<std::filesystem::path> data_dir) {
  GtkHostOptions o;
  for (int i = 1; i < argc; ++i) o.args.emplace_back(argv[i]);
  o.data_dir = std::move(data_dir);
  o.e2e = env_is_set("TOLK_E2E");
  o.devtools = env_is_set("TOLK_DEVTOOLS");
  // Automation needs both variables: TOLK_WEBDRIVER alone is logged and leaves it off.
  if (env_is_set("TOLK_WEBDRIVER")) {
    o.automation = env_is_set("TOLK_TEST");
    if (!o.automation) log_line("host", "TOLK_WEBDRIVER ignored: automation is allowed only in test runs");
  }
  return o;
}

// Looks only at the environment and connects to nothing. Whether the display really opens is found
// out by gtk_init_check in run.
bool display_available() { return env_is_set("DISPLAY") || env_is_set("WAYLAND_DISPLAY"); }

// Everything one run needs. Its address is handed to GTK and WebKit as callback data and captured
// by queued closures, so it must stay in place and alive while any of them can fire. Apart from
// the queue and the app handle, its members are meant for the main thread.
struct GtkHost::Impl {
  GtkHostOptions options;
  app::AppBuilder builder;
  std::shared_ptr<MainQueue> queue;
  std::shared_ptr<GtkAppHandle> app;
  GMainLoop* loop = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::set<std::string, std::less<>> plugins;
  // An exception can't travel through the C main loop, so on_started parks it here and run
  // rethrows it after the teardown.
  std::exception_ptr setup_error;
  // Becomes true once setup has returned without throwing. Until then commands are held back and
  // neither Reopen nor Exit reaches the shell.
  bool ready = false;
  bool exit_delivered = false;
  std::vector<std::function<void()>> before_ready;  // IPC calls that came before setup ended
  // The start arguments without the deep links, so that a restart doesn't open the same link a
  // second time.
  std::vector<std::string> restart_args;
  // The executable's path as it was at start: an update swaps a new file in at that path,
  // while /proc/self/exe keeps naming the running (old) one.
  std::string exe_path;
  AssetServeOptions serve_options = default_serve_options();

  // The configured address is relative to the origin: "index.html" in an e2e run gives kAppOrigin
  // + "/index.html?e2e=1". Also used to bring the window back after it has left the app's pages.
  std::string start_url() const {
    std::string url = std::string(kAppOrigin) + "/" + app_config().windows.front().url;
    if (options.e2e) url += "?e2e=1";
    return url;
  }

  // Does nothing while the loop isn't running. An exit asked for during startup is caught by run,
  // which tests exit_code before it enters the loop.
  void quit_loop() {
    if (loop && g_main_loop_is_running(loop)) g_main_loop_quit(loop);
  }

  // Reached from both run and restart_process. A shell whose setup failed never saw Ready and gets
  // no Exit either. The flag is set before the handler runs, so a nested call can't deliver the
  // event twice.
  void deliver_exit() {
    if (!ready || exit_delivered) return;
    exit_delivered = true;
    if (builder.on_run_event) guarded("Exit", [&] { builder.on_run_event(app, {app::RunEventKind::Exit}); });
  }

  [[noreturn]] void restart_process() {
    // Requests from other threads fail from here on, so no thread the Exit handler waits
    // for can be waiting for this one.
    queue->close();
    deliver_exit();
    // The new image takes the data directory again; nothing of this one may hold it.
    if (options.instance) options.instance->release();
    // These pointers lead into self and restart_args, which must stay unchanged until execv; the
    // null entry ends the list as execv demands.
    std::vector<char*> argv;
    std::string self = exe_path.empty() ? "/proc/self/exe" : exe_path;
    argv.push_back(self.data());
    for (auto& a : restart_args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(self.c_str(), argv.data());
    // execv returns only on failure. By now the queue is closed, Exit delivered and the instance
    // released, so there is no way back into the loop; _Exit leaves without running destructors.
    log_line("host", std::string("restart failed: ") + std::strerror(errno));
    std::_Exit(1);
  }

  // --- Schemes. ---

  static void on_app_scheme(WebKitURISchemeRequest* req, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    app::SchemeResponse answer;
    // An exception must not reach WebKit's C code, and the request still needs an answer, so a
    // failure becomes a 500.
    try {
      answer = serve_asset(embedded_assets(), webkit_uri_scheme_request_get_uri(req), self->serve_options);
    } catch (...) {
      log_line("host", "serving an embedded file failed: " + describe_current_exception());
      answer = {500, {{"Content-Type", "text/plain"}}, "internal error"};
    }
    finish(req, answer);
  }

  // Pairs a shell handler with the host, as a C callback gets just one data pointer. Each is
  // allocated in build_window and deleted by the web context's destroy callback.
  struct ShellScheme {
    Impl* self;
    app::SchemeHandler handler;
  };

  static void on_shell_scheme(WebKitURISchemeRequest* req, gpointer data) {
    auto* s = static_cast<ShellScheme*>(data);
    app::SchemeRequest r{webkit_uri_scheme_request_get_uri(req),
                         webkit_uri_scheme_request_get_http_method(req) ? webkit_uri_scheme_request_get_http_method(req)
                                                                       : "GET"};
    app::SchemeResponse answer;
    try {
      // The handler runs to its end on the main thread, so a slow one holds up the window and all
      // queued work.
      answer = s->handler(s->self->app, r);
    } catch (...) {
      log_line("host", "scheme handler failed: " + describe_current_exception());
      answer = {500, {{"Content-Type", "text/plain"}}, "internal error"};
    }
    finish(req, answer);
  }

  static void on_ipc_scheme(WebKitURISchemeRequest* req, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Commands that arrive before setup has finished wait, in order, for on_started to run them.
    // The extra reference keeps the request alive after this callback returns.
    if (!self->ready) {
      g_object_ref(req);
      self->before_ready.push_back([self, req] {
        self->handle_ipc(req);
        g_object_unref(req);
      });
      return;
    }
    guarded("command channel", [&] { self->handle_ipc(req); });
  }

  void handle_ipc(WebKitURISchemeRequest* req) {
    IpcRequest r;
    r.uri = webkit_uri_scheme_request_get_uri(req);
    const char* method = webkit_uri_scheme_request_get_http_method(req);
    r.method = method ? method : "GET";
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(req);
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    if (origin) r.origin = origin;
    WebKitWebView* from = webkit_uri_scheme_request_get_web_view(req);
    // True only for the app's own view; a request with no view behind it counts as foreign.
    r.from_main_window = from != nullptr && from == view;
    const char* page = from ? webkit_web_view_get_uri(from) : nullptr;
    r.page_uri = page ? page : "";

    IpcHost host;
    host.plugins = plugins;
    host.call_plugin = [this](const std::string& plugin, const std::string& command, const json& args) {
      return app->call_plugin(plugin, command, args);
    };
    host.invoke = builder.invoke;
    host.app = app;
    // Shared by every copy of the answer callback below. If handle_ipc_call lets them all go
    // without answering, the destructor sends the 500.
    auto pending = std::make_shared<PendingIpc>(req, queue);
    // The body is passed as a function rather than read here, so handle_ipc_call can judge the
    // address, method and origin before any of it is loaded.
    handle_ipc_call(r, [req] { return read_body(req); }, host,
                    [pending](app::SchemeResponse answer) { pending->answer(std::move(answer)); });
  }

  // --- Web view signals. ---

  static void on_load_changed(WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) {
      // A new document: the listeners of the last one are gone with it.
      self->app->events().clear();
      const char* uri = webkit_web_view_get_uri(v);
      // Checks the address that was really committed, behind the check made in on_decide_policy. A
      // missing address counts as foreign. Returning early keeps the page-load hook from running
      // for that commit; the new load brings its own events.
      if (!uri || !may_be_top_document(uri)) {
        log_line("host", std::string("the window left the app origin (") + (uri ? uri : "") + "); reloading");
        webkit_web_view_load_uri(v, self->start_url().c_str());
        return;
      }
    }
    // This signal comes several times per load, at its start, commit and finish among others, so
    // the hook must bear being called repeatedly for one page.
    if (self->builder.on_page_load) guarded("page-load hook", [&] { self->builder.on_page_load(self->app); });
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // FALSE leaves responses to WebKit's default handling. The types that remain are navigations
    // and new-window requests, which is what makes the cast below valid.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    NavigationRequest r{uri ? uri : "", type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
                        static_cast<bool>(webkit_navigation_action_is_user_gesture(action))};
    // Returning TRUE tells WebKit that the decision has been made, so each branch must use, ignore
    // or download it.
    switch (classify_navigation(r)) {
      case NavigationVerdict::Allow:
        webkit_policy_decision_use(decision);
        break;
      case NavigationVerdict::OpenExternally:
        webkit_policy_decision_ignore(decision);
        guarded("opening a link", [&] { self->app->open_url(r.uri); });
        break;
      case NavigationVerdict::Download:
        webkit_policy_decision_download(decision);
        break;
      case NavigationVerdict::Refuse:
        log_line("host", "refused navigation to " + std::string(r.uri));
        webkit_policy_decision_ignore(decision);
        break;
    }
    return TRUE;
  }

  // A download the page started: saved in the Downloads folder under a name reserved for
  // it, and the page is told where it went ("download-finished") or why it did not
  // ("download-failed"). Downloads of anything but the page's own files are cancelled.
  struct Download {
    Impl* host;
    std::string path;  // the reserved file, once chosen
    // Set by the first failure. WebKit emits "finished" after "failed" too, and cancelling emits
    // "failed" again, so the later handlers test this to report a download once.
    bool failed = false;
  };

  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    // Refused before any handler is connected, so the page hears nothing about it. The download
    // must come from the main view and pass is_app_blob.
    if (webkit_download_get_web_view(download) != self->view || !uri || !is_app_blob(uri)) {
      log_line("host", std::string("refused a download of ") + (uri ? uri : "(no address)"));
      webkit_download_cancel(download);
      return;
    }
    auto* state = new Download{self, {}, false};
    // The download object owns the state from here on, so it lives as long as the handlers that
    // get it as their data.
    g_object_set_data_full(G_OBJECT(download), "tolk-download", state, +[](gpointer p) { delete static_cast<Download*>(p); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(&Impl::on_download_destination), state);
    g_signal_connect(download, "failed", G_CALLBACK(&Impl::on_download_failed), state);
    g_signal_connect(download, "finished", G_CALLBACK(&Impl::on_download_finished), state);
  }

  static gboolean on_download_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* state = static_cast<Download*>(data);
    try {
      const auto path = reserve_download(downloads_dir(), download_file_name(suggested ? suggested : ""));
      // Stored before the conversion that can fail, so that report_download_failure can find the
      // reserved file and remove it.
      state->path = path.string();
      char* file_uri = g_filename_to_uri(state->path.c_str(), nullptr, nullptr);
      if (!file_uri) throw Error("cannot name " + state->path + " as a file address");
      // The reserved file is empty and ours: the download may take its place.
      webkit_download_set_allow_overwrite(download, TRUE);
      webkit_download_set_destination(download, file_uri);
      g_free(file_uri);
    } catch (...) {
      // Report first, then cancel: the cancellation raises "failed" with its own message, which
      // the flag then swallows, and the page gets the real reason.
      report_download_failure(state, describe_current_exception());
      webkit_download_cancel(download);
    }
    // TRUE says the destination has been dealt with, also when the download was cancelled.
    return TRUE;
  }

  static void report_download_failure(Download* state, const std::string& why) {
    if (state->failed) return;
    state->failed = true;
    log_line("host", "a download failed: " + why);
    // The empty file reserved for it goes again; one that has content is left alone.
    std::error_code ec;
    if (!state->path.empty() && std::filesystem::is_regular_file(state->path, ec) &&
        std::filesystem::file_size(state->path, ec) == 0 && !ec)
      std::filesystem::remove(state->path, ec);
    guarded("download-failed", [&] { state->host->app->emit("download-failed", json{{"error", why}}); });
  }

  static void on_download_failed(WebKitDownload*, GError* error, gpointer data) {
    report_download_failure(static_cast<Download*>(data), error && error->message ? error->message : "unknown error");
  }

  static void on_download_finished(WebKitDownload*, gpointer data) {
    auto* state = static_cast<Download*>(data);
    if (state->failed) return;
    log_line("host", "saved a download to " + state->path);
    guarded("download-finished", [&] { state->host->app->emit("download-finished", json{{"path", state->path}}); });
  }

  // Returning null gives the page no second view when a script asks for a new window. Links aimed
  // at a new window are decided in on_decide_policy.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // A WebDriver session drives the one window there is; it never gets a second one.
  static WebKitWebView* on_automation_web_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Impl*>(data)->view;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    log_line("host", "a WebDriver session started");
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(kProductName).c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::on_automation_web_view), data);
  }

  static void on_web_process_terminated(WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer) {
    log_line("host", std::string("the web content process ended (") +
                         (reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "memory or request") + "); reloading");
    // Reloading starts a new web process, and its commit event clears the dead page's listeners in
    // on_load_changed.
    webkit_web_view_reload(v);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    // Closing the window ends the app with code 0. The TRUE below stops GTK from destroying the
    // window at once, which run still has to detach and destroy itself.
    guarded("closing the window", [&] { static_cast<Impl*>(data)->app->exit(0); });
    return TRUE;  // the window goes when the loop has ended
  }

  static gboolean on_started(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    try {
      // When setup throws, ready stays false: held commands aren't run and Ready isn't sent, the
      // loop ends, and run rethrows the exception.
      if (self->builder.setup) self->builder.setup(self->app);
    } catch (...) {
      self->setup_error = std::current_exception();
      self->quit_loop();
      return G_SOURCE_REMOVE;
    }
    self->ready = true;
    // Moved to a local list, so the loop walks something no callback can add to; with ready
    // already true, new commands go straight to handle_ipc. The Ready event follows after the held
    // commands have been started.
    auto early = std::move(self->before_ready);
    for (auto& call : early) guarded("command channel", call);
    if (self->builder.on_run_event)
      guarded("Ready", [&] { self->builder.on_run_event(self->app, {app::RunEventKind::Ready}); });
    return G_SOURCE_REMOVE;
  }

  // A second start handed its links over: deliver them and come to the front.
  void on_second_start(std::vector<std::string> links) {
    if (!links.empty()) app->emit("deep-link://new-url", json(links));
    // Read before the handler runs, so Reopen reports how the window stood when the second start
    // came. The same value decides below: a hidden window isn't raised here, and showing it is up
    // to the shell's handler.
    bool visible = window && gtk_widget_get_visible(window);
    if (ready && builder.on_run_event)
      builder.on_run_event(app, {app::RunEventKind::Reopen, visible});
    if (window && visible) gtk_window_present_with_time(GTK_WINDOW(window), GDK_CURRENT_TIME);
  }

  // The order matters: schemes and automation are set on the context before the view is made from
  // it, and the view's signals are connected before run starts the first load.
  void build_window() {
    const WindowConfig& w = app_config().windows.front();
    WebKitWebContext* context = nullptr;
    if (options.data_dir) {
      // Page storage and cache go into "webview/data" and "webview/cache" under the data
      // directory; without one, WebKit uses its default places.
      auto base = *options.data_dir / "webview";
      WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
          "base-data-directory", (base / "data").c_str(), "base-cache-directory", (base / "cache").c_str(), nullptr);
      context = webkit_web_context_new_with_website_data_manager(data);
      g_object_unref(data);
    } else {
      context = webkit_web_context_new();
    }

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(), &Impl::on_app_scheme, this, nullptr);
    webkit_web_context_register_uri_scheme(context, std::string(kIpcScheme).c_str(), &Impl::on_ipc_scheme, this, nullptr);
    for (const char* s : {"tolkapp", "ipc"}) {
      // The page calls the IPC scheme from another origin, which needs CORS; marking the schemes
      // secure keeps them from being treated as insecure content.
      webkit_security_manager_register_uri_scheme_as_secure(security, s);
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s);
    }
    for (const auto& [name, handler] : builder.schemes) {
      if (name == kAppScheme || name == kIpcScheme) {
        log_line("host", "scheme " + name + " is the host's own; the shell's handler is ignored");
        continue;
      }
      auto* data = new ShellScheme{this, handler};
      webkit_web_context_register_uri_scheme(
          context, name.c_str(), &Impl::on_shell_scheme, data, +[](gpointer p) { delete static_cast<ShellScheme*>(p); });
      // Shell schemes are marked secure but, unlike the host's two, aren't enabled for CORS here.
      webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    }

    g_signal_connect(context, "download-started", G_CALLBACK(&Impl::on_download_started), this);
    if (options.automation) {
      webkit_web_context_set_automation_allowed(context, TRUE);
      g_signal_connect(context, "automation-started", G_CALLBACK(&Impl::on_automation_started), this);
    }
    // Both properties can be set only at construction, so neither can be moved to a later setter
    // call.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "is-controlled-by-automation",
                                        options.automation ? TRUE : FALSE, nullptr));
    g_object_unref(context);  // the view holds it
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, options.devtools);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, options.e2e);
    // GdkRGBA takes fractions from 0 to 1: a colour byte of 51 becomes 0.2.
    GdkRGBA bg{w.background.r / 255.0, w.background.g / 255.0, w.background.b / 255.0, w.background.a / 255.0};
    webkit_web_view_set_background_color(view, &bg);
    g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(&Impl::on_create), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated), this);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gw = GTK_WINDOW(window);
    gtk_window_set_title(gw, w.title.c_str());
    gtk_window_set_default_size(gw, static_cast<int>(w.width), static_cast<int>(w.height));
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(w.min_width);
    geometry.min_height = static_cast<int>(w.min_height);
    gtk_window_set_geometry_hints(gw, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(gw, w.resizable);
    gtk_window_set_focus_on_map(gw, w.focus);
    const WindowIcon& icon = default_window_icon();
    // The pixbuf doesn't copy the pixels and has no function to free them, so the icon data must
    // outlive it. Each row is four bytes per pixel, without padding.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSize,
                                                 kWindowIconSize, kWindowIconSize * 4, nullptr, nullptr);
    gtk_window_set_icon(gw, pixbuf);
    g_object_unref(pixbuf);
    GtkCssProvider* css = gtk_css_provider_new();
    char rule[96];
    std::snprintf(rule, sizeof rule, "window { background-color: rgba(%d,%d,%d,%.3f); }", w.background.r,
                  w.background.g, w.background.b, w.background.a / 255.0);
    gtk_css_provider_load_from_data(css, rule, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), this);
    // The window takes over the view's floating reference, so destroying the window in run lets go
    // of the view too.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));  // the window itself stays hidden until shown
    app->attach(window, view);
  }
};

// Only stores the options; GTK isn't started until run.
GtkHost::GtkHost(GtkHostOptions options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }

// Defined here because Impl must be a complete type where its unique_ptr is destroyed.
GtkHost::~GtkHost() = default;

// Goes through the configuration and embedded data without making a window. A frontend lacking
// /index.html throws here instead of showing up as a failed page load.
void GtkHost::create_context() {
  validate_config(app_config());
  (void)configured_csp();
  (void)permission_table();
  if (!embedded_assets().find("/index.html")) throw Error("the embedded frontend has no start page");
  (void)default_window_icon();
}

// Blocks until the app ends and returns its exit code. Throws when no display opens or when setup
// failed. A successful restart never returns from here, because the process image is replaced
// inside the loop.
int GtkHost::run(app::AppBuilder builder) {
  Impl& s = *impl_;
  s.builder = std::move(builder);
  const std::vector<std::string> links = deep_links_in(s.options.args);
  for (const auto& a : s.options.args)
    if (deep_links_in({a}).empty()) s.restart_args.push_back(a);
  s.exe_path = current_executable_path().string();

  g_set_prgname(std::string(kIdentifier).c_str());
  g_set_application_name(std::string(kProductName).c_str());
  // Unlike gtk_init, this form reports a missing display instead of ending the process, so the
  // caller gets an exception.
  if (!gtk_init_check(nullptr, nullptr)) throw Error("cannot open a display for the window");

  s.queue = std::make_shared<MainQueue>();
  GtkAppHandle::Hooks hooks{[&s] { s.quit_loop(); }, [&s] { s.restart_process(); }};
  // A directory given in the options wins over the one that was searched for.
  std::filesystem::path resources = s.options.resource_dir.value_or(find_resource_dir());
  s.app = std::make_shared<GtkAppHandle>(s.queue, hooks, resources);
  s.app->set_launch_links(links);
  for (const char* p : {"app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"})
    s.plugins.insert(p);
  for (auto p : s.builder.plugins) s.plugins.insert(plugin_name(p));

  s.build_window();
  if (s.options.instance) {
    // The receiver does no more than post the links, so on_second_start may use GTK whichever
    // thread they arrive on. It is set after build_window, when the window exists.
    s.options.instance->set_receiver([&s](std::vector<std::string> l) {
      s.queue->post([&s, l = std::move(l)]() mutable { s.on_second_start(std::move(l)); });
    });
  }

  s.loop = g_main_loop_new(nullptr, FALSE);
  // Setup runs first thing in the loop, ahead of anything the web view sends.
  g_idle_add_full(G_PRIORITY_HIGH, &Impl::on_started, &s, nullptr);
  webkit_web_view_load_uri(s.view, s.start_url().c_str());
  // With an exit code already set the loop is skipped: quit_loop had no running loop to stop then,
  // and entering it now would lose the request.
  if (!s.app->exit_code()) g_main_loop_run(s.loop);

  // Closed before Exit for the same reason as in restart_process: the handler may wait for a
  // thread that is itself waiting for this one.
  s.queue->close();
  s.deliver_exit();
  if (s.options.instance) s.options.instance->set_receiver(nullptr);  // later links wait, then go
  for (auto& early : s.before_ready) early = nullptr;
  // The app handle lets go of the window and view before they are destroyed, so it isn't left with
  // dead pointers.
  s.app->detach();
  gtk_widget_destroy(s.window);
  s.window = nullptr;
  s.view = nullptr;
  g_main_loop_unref(s.loop);
  s.loop = nullptr;
  // Rethrown only now, when the window and loop are gone, so a failed setup gets the same teardown
  // as a normal end.
  if (s.setup_error) std::rethrow_exception(s.setup_error);
  // A loop that ended without a recorded exit code counts as success.
  return s.app->exit_code().value_or(0);
}

}  // namespace tolk::host
