#pragma once
// The application handle over GTK and WebKitGTK. Any thread may call it: window and web-view
// work runs on the main thread; questions wait for the main thread's answer (on the main
// thread they are answered directly). After the event loop has ended, requests fail.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.hpp"
#include "app/builder.hpp"
#include "host/events.hpp"
#include "host/main_queue.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkAccelGroup GtkAccelGroup;
typedef struct _WebKitWebView WebKitWebView;

namespace tolk::host {

class GtkAppHandle : public app::AppHandle {
 public:
  struct Hooks {
    std::function<void()> quit_loop;  // ends the event loop (main thread)
    std::function<void()> restart;    // Exit, then replaces the process (main thread)
  };

  GtkAppHandle(std::shared_ptr<MainQueue> queue, Hooks hooks, std::filesystem::path resource_dir);

  // --- AppHandle. ---
  bool has_window(std::string_view label) const override;
  bool show_window(std::string_view label) override;
  bool hide_window(std::string_view label) override;
  bool unminimize_window(std::string_view label) override;
  bool set_window_focus(std::string_view label) override;
  std::optional<bool> is_window_visible(std::string_view label) const override;
  std::optional<bool> is_window_focused(std::string_view label) const override;
  bool set_activation_policy_regular() override;
  bool set_dock_visible(bool visible) override;
  void set_menu(const app::Menu& menu) override;
  bool emit(std::string_view event, const json& payload) override;
  void post_to_main(std::function<void()> fn) override;
  bool open_url(std::string_view url) override;
  void exit(int code) override;
  void restart() override;
  std::filesystem::path resource_dir() const override;

  // --- The host's side (main thread). ---
  void attach(GtkWidget* window, WebKitWebView* view);
  void detach();
  WebKitWebView* main_view() const { return view_; }
  EventRegistry& events() { return events_; }
  std::optional<int> exit_code() const;
  void set_launch_links(std::vector<std::string> links);

  // Runs a plugin command that passed the permission check (main thread).
  app::CommandAnswer call_plugin(const std::string& plugin, const std::string& command, const json& args);

 private:
  // Runs `fn` on the main thread and returns its answer; `fallback` when the loop has ended.
  template <class T>
  T on_main(std::function<T()> fn, T fallback) const;
  bool window_request(std::string_view label, const std::function<void(GtkWidget*)>& fn);
  void emit_on_main(const std::string& event, const json& payload);

  app::CommandAnswer event_plugin(const std::string& command, const json& args);
  app::CommandAnswer window_plugin(const std::string& command, const json& args);
  app::CommandAnswer webview_plugin(const std::string& command, const json& args);
  app::CommandAnswer app_plugin(const std::string& command, const json& args);
  app::CommandAnswer opener_plugin(const std::string& command, const json& args);

  std::shared_ptr<MainQueue> queue_;
  Hooks hooks_;
  std::filesystem::path resource_dir_;
  GtkWidget* window_ = nullptr;  // main thread only
  WebKitWebView* view_ = nullptr;
  GtkAccelGroup* accels_ = nullptr;
  std::atomic<bool> window_exists_{false};
  EventRegistry events_;
  mutable std::mutex mu_;
  std::optional<int> exit_code_;
  std::vector<std::string> launch_links_;
  bool logged_no_dock_ = false;
};

}  // namespace tolk::host
