/*
 * Stands in for a desktop shell by keeping windows, menu, events and exit state as plain data. One
 * mutex guards all of it, and a condition variable wakes the main loop when work is posted or an
 * exit is requested. Most actions add a line to the call log before they take effect, so a test
 * can check both the order of calls and the resulting state. Posted functions wait in a queue
 * until the loop or a test runs them, outside the mutex.
 */
#include "app/headless_app_handle.hpp"

#include "core/error.hpp"
#include "core/log.hpp"

namespace tolk::app {

// Needs no lock, since no other thread can hold the object yet.
HeadlessAppHandle::HeadlessAppHandle() { windows_.emplace(std::string(kMainWindow), Window{}); }

// The caller must already hold mu_. Locking here would deadlock, because std::mutex is not
// recursive.
void HeadlessAppHandle::record(std::string line) const { calls_.push_back(std::move(line)); }

// Leaves no line in the call log, unlike the visibility and focus queries.
bool HeadlessAppHandle::has_window(std::string_view label) const {
  std::lock_guard l(mu_);
  return windows_.find(label) != windows_.end();
}

bool HeadlessAppHandle::show_window(std::string_view label) {
  std::lock_guard l(mu_);
  // Recorded before the lookup, so a call for an unknown label still shows up in the log although
  // it returns false.
  record("show_window " + std::string(label));
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  it->second.visible = true;
  return true;
}

bool HeadlessAppHandle::hide_window(std::string_view label) {
  std::lock_guard l(mu_);
  record("hide_window " + std::string(label));
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  it->second.visible = false;
  // A hidden window cannot keep the focus, and showing it again does not give it back.
  it->second.focused = false;
  return true;
}

bool HeadlessAppHandle::unminimize_window(std::string_view label) {
  std::lock_guard l(mu_);
  record("unminimize_window " + std::string(label));
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  it->second.minimized = false;
  return true;
}

bool HeadlessAppHandle::set_window_focus(std::string_view label) {
  std::lock_guard l(mu_);
  record("set_window_focus " + std::string(label));
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  // Focus takes effect only on a visible window that is not minimized, yet the call returns true
  // for any known label. For the initial "main", focusing before showing leaves focused false;
  // showing first and then focusing sets it.
  if (!refuse_focus_ && it->second.visible && !it->second.minimized) it->second.focused = true;
  return true;
}

// An empty result means there is no such window, while false means it exists but is hidden. The
// query is logged too, which is why calls_ is mutable.
std::optional<bool> HeadlessAppHandle::is_window_visible(std::string_view label) const {
  std::lock_guard l(mu_);
  record("is_window_visible " + std::string(label));
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.visible;
}

std::optional<bool> HeadlessAppHandle::is_window_focused(std::string_view label) const {
  std::lock_guard l(mu_);
  record("is_window_focused " + std::string(label));
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.focused;
}

bool HeadlessAppHandle::set_activation_policy_regular() {
  std::lock_guard l(mu_);
  record("set_activation_policy_regular");
  return true;
}

bool HeadlessAppHandle::set_dock_visible(bool visible) {
  std::lock_guard l(mu_);
  record(std::string("set_dock_visible ") + (visible ? "true" : "false"));
  return true;
}

void HeadlessAppHandle::set_menu(const Menu& menu) {
  std::lock_guard l(mu_);
  record("set_menu");
  // Thrown after the call is recorded but before the assignment, so the previous menu stays in
  // place.
  if (menu_failure_) throw Error(*menu_failure_);
  menu_ = menu;
}

bool HeadlessAppHandle::emit(std::string_view event, const json& payload) {
  std::lock_guard l(mu_);
  record("emit " + std::string(event));
  emitted_.push_back({std::string(event), payload});
  return true;
}

void HeadlessAppHandle::post_to_main(std::function<void()> fn) {
  {
    // The lock ends with this block, so the thread woken by the notification does not have to wait
    // for it.
    std::lock_guard l(mu_);
    if (queue_closed_) return;
    posted_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

bool HeadlessAppHandle::open_url(std::string_view url) {
  std::lock_guard l(mu_);
  record("open_url " + std::string(url));
  opened_.emplace_back(url);
  return true;
}

void HeadlessAppHandle::exit(int code) {
  {
    std::lock_guard l(mu_);
    record("exit " + std::to_string(code));
    // The first code wins: exit(2) followed by exit(0) ends with 2.
    if (!exit_code_) exit_code_ = code;
  }
  cv_.notify_all();
}

void HeadlessAppHandle::restart() {
  {
    std::lock_guard l(mu_);
    record("restart");
    restart_ = true;
    // Setting a code is what ends the loop. A restart alone gives 0, while one after exit(3) keeps
    // 3 and still sets the restart flag.
    if (!exit_code_) exit_code_ = 0;
  }
  cv_.notify_all();
}

std::filesystem::path HeadlessAppHandle::resource_dir() const {
  std::lock_guard l(mu_);
  if (resource_dir_.empty()) throw Error("no resource directory in a headless run");
  return resource_dir_;
}

// Returns a copy, as the other getters do, so the caller can read it without the lock while calls
// go on.
std::vector<std::string> HeadlessAppHandle::calls() const {
  std::lock_guard l(mu_);
  return calls_;
}

std::vector<HeadlessAppHandle::Emitted> HeadlessAppHandle::emitted() const {
  std::lock_guard l(mu_);
  return emitted_;
}

std::optional<Menu> HeadlessAppHandle::menu() const {
  std::lock_guard l(mu_);
  return menu_;
}

std::vector<std::string> HeadlessAppHandle::opened_urls() const {
  std::lock_guard l(mu_);
  return opened_;
}

std::optional<int> HeadlessAppHandle::exit_requested() const {
  std::lock_guard l(mu_);
  return exit_code_;
}

bool HeadlessAppHandle::restart_requested() const {
  std::lock_guard l(mu_);
  return restart_;
}

std::optional<HeadlessAppHandle::Window> HeadlessAppHandle::window(std::string_view label) const {
  std::lock_guard l(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

void HeadlessAppHandle::add_window(std::string_view label, Window w) {
  std::lock_guard l(mu_);
  // Replaces a window that already has this label, so adding "main" again without a state resets
  // it to hidden.
  windows_.insert_or_assign(std::string(label), w);
}

void HeadlessAppHandle::add_window(std::string_view label) { add_window(label, Window{}); }

void HeadlessAppHandle::remove_window(std::string_view label) {
  std::lock_guard l(mu_);
  if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
}

void HeadlessAppHandle::set_window(std::string_view label, Window w) { add_window(label, w); }

void HeadlessAppHandle::fail_menu(std::string text) {
  std::lock_guard l(mu_);
  // Stays in force for each later set_menu call, as nothing clears it.
  menu_failure_ = std::move(text);
}

void HeadlessAppHandle::refuse_focus(bool refuse) {
  std::lock_guard l(mu_);
  refuse_focus_ = refuse;
}

void HeadlessAppHandle::set_resource_dir(std::filesystem::path dir) {
  std::lock_guard l(mu_);
  resource_dir_ = std::move(dir);
}

std::size_t HeadlessAppHandle::run_posted() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard l(mu_);
    // Takes the whole queue at once and releases the lock, so a function may call this handle or
    // post more work without deadlock. What it posts waits for the next run.
    batch.swap(posted_);
  }
  for (auto& fn : batch) {
    // One failing function does not stop the rest, and it still counts: three posts with one
    // failure return 3.
    try {
      fn();
    } catch (const std::exception& e) {
      log_line("warn", std::string("main-thread work failed: ") + e.what());
    }
  }
  return batch.size();
}

bool HeadlessAppHandle::wait_for_work(std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  // The condition is checked before waiting, so work posted earlier is not missed. Once an exit is
  // requested, each call returns true at once.
  return cv_.wait_for(l, timeout, [this] { return !posted_.empty() || exit_code_.has_value(); });
}

void HeadlessAppHandle::close_main_queue() {
  std::lock_guard l(mu_);
  queue_closed_ = true;
  // Work still queued is discarded without being run.
  posted_.clear();
}

}  // namespace tolk::app
