#include "app/background.hpp"

namespace tolk::app {

std::size_t run_loop(Sleeper& sleeper, LoopTiming timing, const std::function<void()>& pass) {
  std::size_t passes = 0;
  if (timing.first_wait > Duration::zero() && !sleeper.sleep_for(timing.first_wait)) return passes;
  for (;;) {
    pass();
    ++passes;
    if (!sleeper.sleep_for(timing.period)) return passes;
  }
}

Background::Background() : sleeper_(std::make_shared<StopSleeper>()) {}

Background::Background(std::shared_ptr<Sleeper> sleeper) : sleeper_(std::move(sleeper)) {}

Background::~Background() { stop(); }

void Background::start_loop(std::string name, LoopTiming timing, std::function<void()> pass) {
  start_thread(std::move(name), [timing, pass = std::move(pass)](Sleeper& s) { run_loop(s, timing, pass); });
}

void Background::start_thread(std::string name, std::function<void(Sleeper&)> body) {
  std::lock_guard l(mu_);
  if (stopped_) return;
  auto sleeper = sleeper_;
  try {
    threads_.push_back(spawn_named(std::move(name), [sleeper, body = std::move(body)] { body(*sleeper); }));
  } catch (const std::system_error&) {
    // A thread that cannot be created is left out; start-up goes on without it.
  }
}

bool Background::stopping() const {
  std::lock_guard l(mu_);
  return stopped_;
}

void Background::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard l(mu_);
    stopped_ = true;
    threads.swap(threads_);
  }
  sleeper_->stop();
  for (auto& t : threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    else if (t.joinable()) t.detach();
  }
}

}  // namespace tolk::app
