#pragma once
// An application handle without a window system: windows are plain records, every call is
// recorded, and work posted to the main thread waits in a queue until someone runs it (the
// headless host's loop, or a test).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "app/app_handle.hpp"

namespace tolk::app {

class HeadlessAppHandle : public AppHandle {
 public:
  struct Window {
    bool visible = false;
    bool minimized = false;
    bool focused = false;
  };

  struct Emitted {
    std::string event;
    json payload;
  };

  // Creates the window "main", hidden, as the real host does.
  HeadlessAppHandle();

  bool has_window(std::string_view label) const override;
  bool show_window(std::string_view label) override;
  bool hide_window(std::string_view label) override;
  bool unminimize_window(std::string_view label) override;
  bool set_window_focus(std::string_view label) override;
  std::optional<bool> is_window_visible(std::string_view label) const override;
  std::optional<bool> is_window_focused(std::string_view label) const override;
  bool set_activation_policy_regular() override;
  bool set_dock_visible(bool visible) override;
  void set_menu(const Menu& menu) override;
  bool emit(std::string_view event, const json& payload) override;
  void post_to_main(std::function<void()> fn) override;
  bool open_url(std::string_view url) override;
  void exit(int code) override;
  void restart() override;
  std::filesystem::path resource_dir() const override;

  // --- What happened. ---
  // Every call as one line: "show_window main", "emit machine-context-ready", ...
  std::vector<std::string> calls() const;
  std::vector<Emitted> emitted() const;
  std::optional<Menu> menu() const;
  std::vector<std::string> opened_urls() const;
  std::optional<int> exit_requested() const;
  bool restart_requested() const;
  std::optional<Window> window(std::string_view label) const;

  // --- Scripting. ---
  void add_window(std::string_view label);  // hidden
  void add_window(std::string_view label, Window w);
  void remove_window(std::string_view label);
  void set_window(std::string_view label, Window w);
  // set_menu throws tolk::Error with this text.
  void fail_menu(std::string text);
  // Focus requests are recorded but never take effect.
  void refuse_focus(bool refuse);
  void set_resource_dir(std::filesystem::path dir);

  // --- Main-thread queue. ---
  // Runs what is queued now (not what those posts add); returns how many ran.
  std::size_t run_posted();
  // Waits up to `timeout` for posted work or an exit request; true when either is there.
  bool wait_for_work(std::chrono::milliseconds timeout);
  // After this, posts are dropped (the loop has ended).
  void close_main_queue();

 private:
  void record(std::string line) const;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Window, std::less<>> windows_;
  mutable std::vector<std::string> calls_;
  std::vector<Emitted> emitted_;
  std::optional<Menu> menu_;
  std::vector<std::string> opened_;
  std::optional<int> exit_code_;
  bool restart_ = false;
  std::optional<std::string> menu_failure_;
  bool refuse_focus_ = false;
  std::filesystem::path resource_dir_;
  std::deque<std::function<void()>> posted_;
  bool queue_closed_ = false;
};

}  // namespace tolk::app
