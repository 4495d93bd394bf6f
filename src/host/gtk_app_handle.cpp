/*
 * Carries out the application's requests to the desktop through GTK and WebKit: window state,
 * keyboard shortcuts, events to the page, links, quitting and restarting. Window work from other
 * threads goes through the queue to the main thread, and on_main waits there for a result. attach
 * and detach set and clear the borrowed window and view pointers, so queued work tests them when
 * it runs rather than when it is posted. Commands from the page enter at call_plugin, which passes
 * them to one method per plugin. The exit code, launch links and the dock log flag are guarded by
 * mu_.
 */
#include "host/gtk_app_handle.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <future>

#include "core/error.hpp"
#include "core/log.hpp"
#include "host/app_config.hpp"
#include "host/permissions.hpp"

namespace tolk::host {

namespace {

using app::CommandAnswer;

// There is one window, so other labels are answered as unknown.
bool is_main(std::string_view label) { return label == app::kMainWindow; }

// A widget that is not realized has no GdkWindow yet; it then counts as having no state flags, so
// neither minimized nor fullscreen.
GdkWindowState window_state(GtkWidget* w) {
  GdkWindow* gw = gtk_widget_get_window(w);
  return gw ? gdk_window_get_state(gw) : static_cast<GdkWindowState>(0);
}

// GDK reports geometry in application pixels and the page gets device pixels, so a monitor 1920
// wide at scale 2 is reported as 3840. No monitor gives JSON null, as does a missing model name.
ojson monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  int scale = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return ojson{{"name", model ? ojson(model) : ojson(nullptr)},
               {"size", {{"width", r.width * scale}, {"height", r.height * scale}}},
               {"position", {{"x", r.x * scale}, {"y", r.y * scale}}},
               {"scaleFactor", scale}};
}

// Absent, not a string, and `args` not being an object all give the same empty result; the caller
// decides whether that is an error.
std::optional<std::string> text_arg(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A number argument, kept within what a window coordinate can be; none when absent or not
// a number.
std::optional<int> coordinate_arg(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  constexpr double kLimit = 1 << 24;  // far beyond any screen
  // Clamped before the cast, because converting a double beyond the range of int is undefined.
  // 1e12 becomes 16777216 and 10.9 becomes 10.
  return static_cast<int>(std::clamp(v, -kLimit, kLimit));
}

CommandAnswer missing(const char* key) { return CommandAnswer::failure(std::string("missing argument ") + key); }

// What one shortcut needs when it is pressed. Allocated per shortcut and owned by its closure,
// which deletes it; `app` is borrowed, so the handle must outlive the window's shortcuts.
struct AccelData {
  GtkAppHandle* app;
  app::MenuItemRole role;
};

}  // namespace

GtkAppHandle::GtkAppHandle(std::shared_ptr<MainQueue> queue, Hooks hooks, std::filesystem::path resource_dir)
    : queue_(std::move(queue)), hooks_(std::move(hooks)), resource_dir_(std::move(resource_dir)) {}

// Runs `fn` on the main thread and returns its result to the calling thread. `fallback` is the
// answer when the queue is already closed or refuses the work, so callers should pass the value
// that means "not done".
template <class T>
T GtkAppHandle::on_main(std::function<T()> fn, T fallback) const {
  // On the main thread the function is called directly; posting it and waiting would block the
  // very thread that has to run it.
  if (queue_->on_main_thread()) return queue_->closed() ? fallback : fn();
  auto promise = std::make_shared<std::promise<T>>();
  auto answer = promise->get_future();
  if (!queue_->post([promise, fn = std::move(fn)] { promise->set_value(fn()); })) return fallback;
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return fallback;  // dropped: the loop ended first
  }
}

// Main thread only, as the pointers are used there without a lock. The handle takes no reference
// to either widget.
void GtkAppHandle::attach(GtkWidget* window, WebKitWebView* view) {
  window_ = window;
  view_ = view;
  window_exists_ = window != nullptr;
}

// After this, requests still waiting in the queue find a null window and answer false or nothing.
// The shortcut group is just forgotten, since the window holds the reference to it, and listeners
// go because their handler ids belong to the page that is gone.
void GtkAppHandle::detach() {
  window_exists_ = false;
  window_ = nullptr;
  view_ = nullptr;
  accels_ = nullptr;
  events_.clear();
}

// Reads the flag instead of window_, so it can answer without a trip to the main thread.
bool GtkAppHandle::has_window(std::string_view label) const { return is_main(label) && window_exists_; }

// Shared path of the window actions. True means that the window existed and `fn` ran, not that the
// desktop did as asked.
bool GtkAppHandle::window_request(std::string_view label, const std::function<void(GtkWidget*)>& fn) {
  if (!is_main(label)) return false;
  return on_main<bool>(
      [this, fn] {
        // Tested inside the posted work, because the window can be detached between the call and
        // its turn on the main thread.
        if (!window_) return false;
        fn(window_);
        return true;
      },
      false);
}

bool GtkAppHandle::show_window(std::string_view label) {
  return window_request(label, [](GtkWidget* w) { gtk_widget_show(w); });
}

bool GtkAppHandle::hide_window(std::string_view label) {
  return window_request(label, [](GtkWidget* w) { gtk_widget_hide(w); });
}

bool GtkAppHandle::unminimize_window(std::string_view label) {
  return window_request(label, [](GtkWidget* w) { gtk_window_deiconify(GTK_WINDOW(w)); });
}

bool GtkAppHandle::set_window_focus(std::string_view label) {
  // No input event is at hand to take a timestamp from, hence GDK_CURRENT_TIME.
  return window_request(label, [](GtkWidget* w) { gtk_window_present_with_time(GTK_WINDOW(w), GDK_CURRENT_TIME); });
}

// An unknown label or a missing window gives an empty result, which is different from false, a
// window that exists and is hidden.
std::optional<bool> GtkAppHandle::is_window_visible(std::string_view label) const {
  if (!is_main(label)) return std::nullopt;
  return on_main<std::optional<bool>>(
      [this]() -> std::optional<bool> {
        if (!window_) return std::nullopt;
        return static_cast<bool>(gtk_widget_get_visible(window_));
      },
      std::nullopt);
}

// Same rule as for visibility: empty when there is no such window, false when it exists without
// the focus.
std::optional<bool> GtkAppHandle::is_window_focused(std::string_view label) const {
  if (!is_main(label)) return std::nullopt;
  return on_main<std::optional<bool>>(
      [this]() -> std::optional<bool> {
        if (!window_) return std::nullopt;
        return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(window_)));
      },
      std::nullopt);
}

// Every GTK application is an ordinary one with a taskbar entry: nothing to change.
bool GtkAppHandle::set_activation_policy_regular() { return true; }

// Answers true for both values, so callers carry on as if it had worked. The flag keeps the log to
// one line however often hiding is asked for, and the lock covers calls from several threads.
bool GtkAppHandle::set_dock_visible(bool visible) {
  std::lock_guard l(mu_);
  if (!visible && !logged_no_dock_) {
    logged_no_dock_ = true;
    log_line("host", "hiding the taskbar entry has no meaning on this desktop; ignored");
  }
  return true;
}

void GtkAppHandle::set_menu(const app::Menu& menu) {
  // The menu bar of the platform this mirrors sits outside the window; here the items with
  // a desktop meaning work through their shortcuts, and editing shortcuts belong to the
  // web view itself.
  bool built = on_main<bool>(
      [this, menu] {
        if (!window_) return false;
        // The previous group has to come off first; otherwise a second call would leave the old
        // shortcuts active next to the new ones.
        if (accels_) gtk_window_remove_accel_group(GTK_WINDOW(window_), accels_);
        accels_ = gtk_accel_group_new();
        int shortcuts = 0;
        for (const auto& sub : menu.submenus) {
          for (auto role : sub.items) {
            // Key 0 marks a role without a shortcut of its own, which is skipped below.
            guint key = 0;
            // Control is the default modifier; fullscreen clears it, so F11 works alone.
            GdkModifierType mods = GDK_CONTROL_MASK;
            switch (role) {
              case app::MenuItemRole::Quit: key = GDK_KEY_q; break;
              case app::MenuItemRole::CloseWindow: key = GDK_KEY_w; break;
              case app::MenuItemRole::Minimize: key = GDK_KEY_m; break;
              case app::MenuItemRole::Fullscreen:
                key = GDK_KEY_F11;
                mods = static_cast<GdkModifierType>(0);
                break;
              default: break;
            }
            if (!key) continue;
            // Ownership passes to the closure created next, whose last argument deletes the data
            // when the closure is destroyed.
            auto* data = new AccelData{this, role};
            GClosure* closure = g_cclosure_new(
                G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer p) -> gboolean {
                  auto* d = static_cast<AccelData*>(p);
                  // Looked up at the moment of the key press, since the window may have been
                  // detached after the menu was built. Returning FALSE leaves the key unhandled.
                  GtkWidget* w = d->app->window_;
                  if (!w) return FALSE;
                  switch (d->role) {
                    // With a single window, closing it and quitting are the same action.
                    case app::MenuItemRole::Quit:
                    case app::MenuItemRole::CloseWindow:
                      // An exception must not travel up through GTK's C code, so it ends here with
                      // a log line.
                      try {
                        d->app->exit(0);
                      } catch (...) {
                        log_line("host", "quitting from the keyboard failed");
                      }
                      break;
                    case app::MenuItemRole::Minimize: gtk_window_iconify(GTK_WINDOW(w)); break;
                    case app::MenuItemRole::Fullscreen:
                      // The state is read on each press, which makes the same key enter and leave
                      // fullscreen.
                      if (window_state(w) & GDK_WINDOW_STATE_FULLSCREEN)
                        gtk_window_unfullscreen(GTK_WINDOW(w));
                      else
                        gtk_window_fullscreen(GTK_WINDOW(w));
                      break;
                    default: break;
                  }
                  // Tells GTK that the key was handled, so it is not passed on.
                  return TRUE;
                }),
                data, +[](gpointer p, GClosure*) { delete static_cast<AccelData*>(p); });
            // The group takes over the closure, so nothing here releases it.
            gtk_accel_group_connect(accels_, key, mods, GTK_ACCEL_VISIBLE, closure);
            ++shortcuts;
          }
        }
        gtk_window_add_accel_group(GTK_WINDOW(window_), accels_);
        g_object_unref(accels_);  // the window holds it
        log_line("host", "application menu: " + std::to_string(menu.submenus.size()) + " menus, " +
                             std::to_string(shortcuts) + " window shortcuts");
        return true;
      },
      false);
  // Also reached when the queue is closed, because on_main then returns false without running the
  // function.
  if (!built) throw Error("the application menu needs the main window");
}

// Must run on the main thread. Each listener gets a script of its own carrying its handler id. No
// callback is passed, so errors in the page's handlers are not reported back. Without a view the
// event is dropped.
void GtkAppHandle::emit_on_main(const std::string& event, const json& payload) {
  if (!view_) return;
  for (const auto& l : events_.listeners(event)) {
    std::string script = dispatch_script(event, l, payload);
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

// On the main thread the scripts are handed to the view before this returns. From another thread
// true only means that the work was queued; the view may be gone by the time it runs. A name with
// characters outside the allowed set is refused at once.
bool GtkAppHandle::emit(std::string_view event, const json& payload) {
  if (!valid_event_name(event)) return false;
  // Copied because the queued work can run after the caller's string_view has expired.
  std::string name(event);
  if (queue_->on_main_thread()) {
    if (queue_->closed()) return false;
    emit_on_main(name, payload);
    return true;
  }
  return queue_->post([this, name, payload] { emit_on_main(name, payload); });
}

void GtkAppHandle::post_to_main(std::function<void()> fn) { queue_->post(std::move(fn)); }

// Asks the permission table before anything is launched; a refusal comes back as a text, which is
// logged, and the caller sees just false.
bool GtkAppHandle::open_url(std::string_view url) {
  if (auto refused = check_open_url(permission_table(), url, std::nullopt)) {
    log_line("host", *refused);
    return false;
  }
  // The launcher needs a zero-terminated string, which a string_view does not promise.
  std::string u(url);
  return on_main<bool>(
      [u] {
        GError* err = nullptr;
        bool ok = g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err);
        if (!ok) {
          log_line("host", "could not open a link: " + std::string(err ? err->message : "unknown error"));
          g_clear_error(&err);
        }
        return ok;
      },
      false);
}

// Records the code and ends the main loop, directly when already on the main thread and through
// the queue otherwise. It returns to its caller, so the shutdown itself happens later.
void GtkAppHandle::exit(int code) {
  {
    // The inner block frees the lock before the hook runs, so the hook can call methods such as
    // exit_code that take it again.
    std::lock_guard l(mu_);
    // The first code wins: exit(3) followed by exit(0) still leaves 3.
    if (!exit_code_) exit_code_ = code;
  }
  if (queue_->on_main_thread()) {
    if (hooks_.quit_loop) hooks_.quit_loop();
    return;
  }
  queue_->post([this] {
    if (hooks_.quit_loop) hooks_.quit_loop();
  });
}

void GtkAppHandle::restart() {
  if (queue_->on_main_thread()) {
    hooks_.restart();
    return;
  }
  queue_->post([this] { hooks_.restart(); });
  // The process is replaced from the main thread; this caller never continues.
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

std::filesystem::path GtkAppHandle::resource_dir() const {
  // An empty path joined with a file name would become relative to the working directory, so it is
  // refused here.
  if (resource_dir_.empty()) throw Error("the application's resource folder was not found");
  return resource_dir_;
}

std::optional<int> GtkAppHandle::exit_code() const {
  std::lock_guard l(mu_);
  return exit_code_;
}

void GtkAppHandle::set_launch_links(std::vector<std::string> links) {
  std::lock_guard l(mu_);
  launch_links_ = std::move(links);
}

// --- Plugin commands. ---

CommandAnswer GtkAppHandle::call_plugin(const std::string& plugin, const std::string& command, const json& args) {
  // The plugin methods use window_, view_ and events_ directly, without the queue, so this has to
  // be called on the main thread. Pairs that match nothing reach the failure at the end, which
  // names the command.
  if (plugin == "event") return event_plugin(command, args);
  if (plugin == "window") return window_plugin(command, args);
  if (plugin == "webview") return webview_plugin(command, args);
  if (plugin == "app") return app_plugin(command, args);
  if (plugin == "opener") return opener_plugin(command, args);
  if (plugin == "deep-link" && command == "get_current") {
    std::lock_guard l(mu_);
    // No links is answered with null rather than an empty array.
    if (launch_links_.empty()) return CommandAnswer::success(nullptr);
    return CommandAnswer::success(ojson(launch_links_));
  }
  if (plugin == "process" && command == "exit") {
    int code = 0;
    // Only an integer is taken; a missing code, a string or a fraction leaves 0. The contains test
    // must come first, as indexing a const object with an absent key is undefined.
    if (args.is_object() && args.contains("code") && args["code"].is_number_integer()) code = args["code"].get<int>();
    exit(code);
    return CommandAnswer::success(nullptr);
  }
  if (plugin == "process" && command == "restart") {
    restart();
    return CommandAnswer::success(nullptr);
  }
  // Tray, menu, image, path, resources and the updater's own commands have nothing behind
  // them here: updates and restarts go through the application's commands.
  return CommandAnswer::failure("Command plugin:" + plugin + "|" + command + " is not available on this platform");
}

CommandAnswer GtkAppHandle::event_plugin(const std::string& command, const json& args) {
  // The event name is required before the command is even looked at. Getting one also proves that
  // `args` is an object, which the lookups below rely on.
  auto event = text_arg(args, "event");
  if (!event) return missing("event");
  if (!valid_event_name(*event)) return CommandAnswer::failure("invalid event name: " + *event);
  if (command == "listen") {
    if (!args.contains("handler") || !args["handler"].is_number_unsigned())
      return missing("handler");
    // The answer is the registry's event id, not the page's handler id; unlisten expects it back
    // as "eventId".
    return CommandAnswer::success(events_.listen(*event, args["handler"].get<std::uint64_t>()));
  }
  if (command == "unlisten") {
    // Removing an unknown id, or giving none, still counts as success, so the page can unsubscribe
    // twice without an error.
    if (args.contains("eventId") && args["eventId"].is_number_unsigned())
      events_.unlisten(*event, args["eventId"].get<std::uint64_t>());
    return CommandAnswer::success(nullptr);
  }
  // With one window both commands reach the same listeners, and a target in the arguments is not
  // read.
  if (command == "emit" || command == "emit_to") {
    emit_on_main(*event, args.value("payload", json(nullptr)));
    return CommandAnswer::success(nullptr);
  }
  return CommandAnswer::failure("Command plugin:event|" + command + " is not available on this platform");
}

CommandAnswer GtkAppHandle::window_plugin(const std::string& command, const json& args) {
  if (!window_) return CommandAnswer::failure("window not found");
  GtkWindow* w = GTK_WINDOW(window_);
  // GTK measures in application pixels while the page is given device pixels. The two helpers
  // below multiply by this factor: 800 by 600 at scale 2 is answered as 1600 by 1200.
  const int scale = gtk_widget_get_scale_factor(window_);
  auto size_json = [&](int width, int height) { return ojson{{"width", width * scale}, {"height", height * scale}}; };
  auto pos_json = [&](int x, int y) { return ojson{{"x", x * scale}, {"y", y * scale}}; };
  // Gives the pointer's position on the screen in application pixels, or 0, 0 when there is no
  // seat or pointing device.
  auto pointer = [&](int& x, int& y) {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    GdkDevice* dev = seat ? gdk_seat_get_pointer(seat) : nullptr;
    x = y = 0;
    if (dev) gdk_device_get_position(dev, nullptr, &x, &y);
  };
  GdkWindowState state = window_state(window_);

  if (command == "start_dragging") {
    int x, y;
    pointer(x, y);
    // The 1 is the left mouse button, which the window manager takes as the one held during the
    // drag.
    gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
    return CommandAnswer::success(nullptr);
  }
  if (command == "internal_toggle_maximize") {
    if (gtk_window_is_maximized(w))
      gtk_window_unmaximize(w);
    else
      gtk_window_maximize(w);
    return CommandAnswer::success(nullptr);
  }
  // GTK gives null for a window without a title, and a string cannot be built from null.
  if (command == "title") return CommandAnswer::success(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
  if (command == "is_visible") return CommandAnswer::success(static_cast<bool>(gtk_widget_get_visible(window_)));
  if (command == "is_focused") return CommandAnswer::success(static_cast<bool>(gtk_window_is_active(w)));
  if (command == "is_maximized") return CommandAnswer::success(static_cast<bool>(gtk_window_is_maximized(w)));
  if (command == "is_minimized") return CommandAnswer::success((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (command == "is_fullscreen") return CommandAnswer::success((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (command == "is_resizable") return CommandAnswer::success(static_cast<bool>(gtk_window_get_resizable(w)));
  if (command == "is_decorated") return CommandAnswer::success(static_cast<bool>(gtk_window_get_decorated(w)));
  if (command == "is_closable") return CommandAnswer::success(static_cast<bool>(gtk_window_get_deletable(w)));
  if (command == "is_enabled") return CommandAnswer::success(static_cast<bool>(gtk_widget_get_sensitive(window_)));
  // Fixed answers from here to the theme, except for the scale; the window is not consulted for
  // them.
  if (command == "is_maximizable" || command == "is_minimizable") return CommandAnswer::success(true);
  if (command == "is_always_on_top") return CommandAnswer::success(false);
  if (command == "scale_factor") return CommandAnswer::success(scale);
  if (command == "theme") return CommandAnswer::success(nullptr);
  if (command == "get_all_windows") return CommandAnswer::success(ojson::array({std::string(app::kMainWindow)}));
  if (command == "inner_size") {
    GtkAllocation a;
    // Measures the web view instead of the window, so anything else inside the window is left out.
    gtk_widget_get_allocation(GTK_WIDGET(view_), &a);
    return CommandAnswer::success(size_json(a.width, a.height));
  }
  if (command == "outer_size" || command == "outer_position" || command == "inner_position") {
    GdkWindow* gw = gtk_widget_get_window(window_);
    // Stays all zero for a window that is not realized, so size and position are then answered as
    // 0.
    GdkRectangle frame{0, 0, 0, 0};
    // The frame extents include the window manager's border and title bar, whereas the origin used
    // for inner_position is that of the window itself.
    if (gw) gdk_window_get_frame_extents(gw, &frame);
    if (command == "outer_size") return CommandAnswer::success(size_json(frame.width, frame.height));
    if (command == "outer_position") return CommandAnswer::success(pos_json(frame.x, frame.y));
    int x = 0, y = 0;
    if (gw) gdk_window_get_origin(gw, &x, &y);
    return CommandAnswer::success(pos_json(x, y));
  }
  GdkDisplay* display = gtk_widget_get_display(window_);
  if (command == "current_monitor") {
    GdkWindow* gw = gtk_widget_get_window(window_);
    return CommandAnswer::success(gw ? monitor_json(gdk_display_get_monitor_at_window(display, gw)) : ojson(nullptr));
  }
  // GDK may know no primary monitor; monitor_json turns that into null.
  if (command == "primary_monitor") return CommandAnswer::success(monitor_json(gdk_display_get_primary_monitor(display)));
  if (command == "available_monitors") {
    ojson list = ojson::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return CommandAnswer::success(list);
  }
  if (command == "monitor_from_point") {
    auto x = coordinate_arg(args, "x"), y = coordinate_arg(args, "y");
    if (!x) return missing("x");
    if (!y) return missing("y");
    // The page sends device pixels, so they are divided back to GDK's units: 3000 at scale 2 looks
    // up 1500.
    return CommandAnswer::success(monitor_json(gdk_display_get_monitor_at_point(display, *x / scale, *y / scale)));
  }
  if (command == "cursor_position") {
    int x, y;
    pointer(x, y);
    return CommandAnswer::success(pos_json(x, y));
  }
  return CommandAnswer::failure("Command plugin:window|" + command + " is not available on this platform");
}

CommandAnswer GtkAppHandle::webview_plugin(const std::string& command, const json& args) {
  if (!view_) return CommandAnswer::failure("webview not found");
  if (command == "get_all_webviews")
    return CommandAnswer::success(ojson::array({ojson{{"label", "main"}, {"windowLabel", "main"}}}));
  if (command == "set_webview_zoom") {
    if (!args.is_object() || !args.contains("value") || !args["value"].is_number()) return missing("value");
    double zoom = args["value"].get<double>();
    // Written as a negated comparison so that NaN is refused together with zero and negative
    // values.
    if (!(zoom > 0)) return CommandAnswer::failure("invalid zoom: " + std::to_string(zoom));
    webkit_web_view_set_zoom_level(view_, zoom);
    return CommandAnswer::success(nullptr);
  }
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(view_));
  if (command == "webview_position") return CommandAnswer::success(ojson{{"x", 0}, {"y", 0}});
  if (command == "webview_size") {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(view_), &a);
    return CommandAnswer::success(ojson{{"width", a.width * scale}, {"height", a.height * scale}});
  }
  if (command == "internal_toggle_devtools") {
    WebKitSettings* s = webkit_web_view_get_settings(view_);
    // The inspector opens only if the view's settings allow developer tools; the answer is success
    // in both cases.
    if (webkit_settings_get_enable_developer_extras(s)) webkit_web_inspector_show(webkit_web_view_get_inspector(view_));
    return CommandAnswer::success(nullptr);
  }
  return CommandAnswer::failure("Command plugin:webview|" + command + " is not available on this platform");
}

CommandAnswer GtkAppHandle::app_plugin(const std::string& command, const json&) {
  // Both commands answer with the application's own version.
  if (command == "version" || command == "shell_version") return CommandAnswer::success(std::string(kVersion));
  if (command == "name") return CommandAnswer::success(std::string(kProductName));
  if (command == "identifier") return CommandAnswer::success(std::string(kIdentifier));
  if (command == "bundle_type") return CommandAnswer::success(nullptr);
  // Application-level events (such as a system back button) do not exist here.
  if (command == "register_listener" || command == "remove_listener") return CommandAnswer::success(nullptr);
  return CommandAnswer::failure("Command plugin:app|" + command + " is not available on this platform");
}

CommandAnswer GtkAppHandle::opener_plugin(const std::string& command, const json& args) {
  if (command == "open_url") {
    auto url = text_arg(args, "url");
    if (!url) return missing("url");
    // This argument is optional: an absent "with" is passed on as empty instead of being reported
    // as missing.
    auto with = text_arg(args, "with");
    if (auto refused = check_open_url(permission_table(), *url, with)) return CommandAnswer::failure(*refused);
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &err)) {
      // The message is copied before the error that owns it is freed.
      std::string text = err ? err->message : "failed to open url";
      g_clear_error(&err);
      return CommandAnswer::failure(text);
    }
    return CommandAnswer::success(nullptr);
  }
  // Opens the folder that contains the item with the default handler; the item itself is not
  // selected. For "/home/u/a.txt" that is "/home/u".
  if (command == "reveal_item_in_dir") {
    auto path = text_arg(args, "path");
    if (!path) return missing("path");
    std::filesystem::path p(*path);
    std::error_code ec;
    // The error_code form does not throw, so a path that cannot be examined is reported as not
    // existing. Relative paths are refused, as they would depend on the working directory.
    if (!p.is_absolute() || !std::filesystem::exists(p, ec)) return CommandAnswer::failure("path does not exist: " + *path);
    GFile* folder = g_file_new_for_path(p.parent_path().c_str());
    char* uri = g_file_get_uri(folder);
    GError* err = nullptr;
    bool ok = g_app_info_launch_default_for_uri(uri, nullptr, &err);
    std::string text = ok ? "" : (err ? err->message : "failed to reveal");
    // Does nothing when no error was set, so success and failure share this cleanup; the uri and
    // the folder object are owned here and released on both paths.
    g_clear_error(&err);
    g_free(uri);
    g_object_unref(folder);
    return ok ? CommandAnswer::success(nullptr) : CommandAnswer::failure(text);
  }
  return CommandAnswer::failure("Command plugin:opener|" + command + " is not available on this platform");
}

}  // namespace tolk::host
