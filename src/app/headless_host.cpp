/*
 * Runs the application's life cycle on the calling thread: setup, the Ready event, a loop over
 * posted work until an exit is requested, then the Exit event. A phase guarded by the mutex tells
 * other threads when commands are accepted. Commands and scheme requests run on the thread that
 * makes them, not on the loop.
 */
#include "app/headless_host.hpp"

namespace tolk::app {

HeadlessHost::HeadlessHost() : app_(std::make_shared<HeadlessAppHandle>()) {}
HeadlessHost::HeadlessHost(std::shared_ptr<HeadlessAppHandle> app) : app_(std::move(app)) {}

int HeadlessHost::run(AppBuilder builder) {
  {
    std::lock_guard l(mu_);
    builder_ = std::move(builder);
  }
  AppHandlePtr app = app_;
  try {
    if (builder_.setup) builder_.setup(app);
  } catch (...) {
    // Marking the phase as ended wakes any thread in wait_until_ready, which would otherwise block
    // for good after a failed setup.
    app_->close_main_queue();
    {
      std::lock_guard l(mu_);
      phase_ = Phase::Ended;
    }
    cv_.notify_all();
    throw;
  }
  {
    std::lock_guard l(mu_);
    // Published before the Ready event, so a command from another thread can arrive while that
    // event is being handled.
    phase_ = Phase::Ready;
  }
  cv_.notify_all();
  if (builder_.on_run_event) builder_.on_run_event(app, {RunEventKind::Ready});
  while (!app_->exit_requested()) {
    // The result is not needed, since the loop tests the exit request itself.
    app_->wait_for_work(std::chrono::milliseconds(200));
    app_->run_posted();
  }
  // Runs work that was queued along with the exit request before Exit is announced.
  app_->run_posted();
  if (builder_.on_run_event) builder_.on_run_event(app, {RunEventKind::Exit});
  app_->close_main_queue();
  {
    std::lock_guard l(mu_);
    phase_ = Phase::Ended;
  }
  cv_.notify_all();
  return app_->exit_requested().value_or(0);
}

bool HeadlessHost::wait_until_ready() {
  std::unique_lock l(mu_);
  cv_.wait(l, [this] { return phase_ != Phase::Building; });
  return phase_ == Phase::Ready;
}

std::future<CommandAnswer> HeadlessHost::call(std::string name, json args) {
  // Shared with the reply function, which may be called after this method has returned.
  auto promise = std::make_shared<std::promise<CommandAnswer>>();
  auto fut = promise->get_future();
  CommandCall c{name, std::move(args), [promise](CommandAnswer a) { promise->set_value(std::move(a)); }, app_};
  bool handled = false;
  {
    std::lock_guard l(mu_);
    if (phase_ != Phase::Ready || !builder_.invoke) {
      promise->set_value(CommandAnswer::failure("the application is not running"));
      return fut;
    }
  }
  // Called without the mutex, so a slow command does not block other callers.
  handled = builder_.invoke(c);
  // A false return must mean no reply was given, because a promise can be set only once.
  if (!handled) promise->set_value(CommandAnswer::failure("Command " + name + " not found"));
  return fut;
}

SchemeResponse HeadlessHost::request(const std::string& scheme, const std::string& uri) {
  for (const auto& [name, handler] : builder_.schemes) {
    if (name == scheme) return handler(app_, {uri, "GET"});
  }
  return {404, {}, {}};
}

void HeadlessHost::page_loaded() {
  if (builder_.on_page_load) builder_.on_page_load(app_);
}

}  // namespace tolk::app
