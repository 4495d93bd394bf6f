#pragma once
// The application handle: everything the core asks of the windowing host. The GTK/WebKit
// host implements it for real runs; HeadlessAppHandle records the calls for tests and
// headless runs.
//
// Threading: every method may be called from any thread. The host moves window, menu and
// web-view work onto its main thread itself; methods that answer a question wait for that
// answer (on the main thread they answer directly). No method may throw unless it says so.
//
// Additions come as virtual functions with a default body, so existing hosts keep
// building.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/event_outlet.hpp"
#include "app/state_registry.hpp"
#include "core/json.hpp"

namespace tolk::app {

// The label of the one web-view window the application has.
inline constexpr std::string_view kMainWindow = "main";

// Predefined menu items; the host gives each its platform's standard title and shortcut.
// Roles without a meaning on the platform are left out (or do nothing) with a log line.
enum class MenuItemRole {
  Separator,
  About,
  Services,
  Hide,
  HideOthers,
  ShowAll,
  Quit,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Fullscreen,
  Minimize,
  Maximize,
  CloseWindow,
};

struct Submenu {
  std::string title;
  std::vector<MenuItemRole> items;
};

struct Menu {
  std::vector<Submenu> submenus;
};

class AppHandle : public agent::EventOutlet {
 public:
  virtual ~AppHandle() = default;

  // --- Windows, by label. ---
  // False when there is no window with that label.
  virtual bool has_window(std::string_view label) const = 0;
  // Each returns false when the window is missing or the request failed.
  virtual bool show_window(std::string_view label) = 0;
  virtual bool hide_window(std::string_view label) = 0;
  virtual bool unminimize_window(std::string_view label) = 0;
  virtual bool set_window_focus(std::string_view label) = 0;
  // Absent when the window is missing or the question failed.
  virtual std::optional<bool> is_window_visible(std::string_view label) const = 0;
  virtual std::optional<bool> is_window_focused(std::string_view label) const = 0;

  // --- The application as a whole. ---
  // Makes it an ordinary application with a menu bar and a dock/taskbar entry.
  virtual bool set_activation_policy_regular() = 0;
  virtual bool set_dock_visible(bool visible) = 0;
  // Replaces the application menu. Throws tolk::Error when it cannot be built or set.
  virtual void set_menu(const Menu& menu) = 0;

  // --- Frontend. ---
  // Emits `event` with `payload` to every listener of every web view. False on failure.
  bool emit(std::string_view event, const json& payload) override = 0;

  // --- Main thread. ---
  // Runs `fn` on the main thread, after the current main-thread work; never inline.
  // Dropped (not run) once the event loop has ended.
  virtual void post_to_main(std::function<void()> fn) = 0;

  // --- Plugins. ---
  // Opener: opens a URL with the system's handler. False when refused or failed.
  virtual bool open_url(std::string_view url) = 0;
  // Process: ends the event loop (the Exit run event follows) with this exit code.
  virtual void exit(int code) = 0;
  // Process: starts the application afresh and ends this process; does not return.
  virtual void restart() = 0;

  // --- Locations. ---
  // The folder of the application's shipped resources (e.g. "playbooks").
  // Throws tolk::Error when it cannot be resolved.
  virtual std::filesystem::path resource_dir() const = 0;

  // --- Managed state (filled by the setup sequence). ---
  StateRegistry& state() { return state_; }
  const StateRegistry& state() const { return state_; }

 private:
  StateRegistry state_;
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

}  // namespace tolk::app
