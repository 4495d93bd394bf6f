#include "app/background.hpp"

#include <string>

#include "core/log.hpp"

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

// Tells the quit when a thread's body has returned; owned by the thread and the quit alike.
struct Background::Finish {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  void mark() {
    {
      std::lock_guard l(mu);
      done = true;
    }
    cv.notify_all();
  }
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock l(mu);
    return cv.wait_until(l, deadline, [this] { return done; });
  }
};

struct Background::Tracked {
  std::string name;
  std::thread thread;
  std::shared_ptr<Finish> finish;
};

Background::Background() : sleeper_(std::make_shared<StopSleeper>()) {}

Background::Background(std::shared_ptr<Sleeper> sleeper, BackgroundLimits limits)
    : sleeper_(std::move(sleeper)), limits_(limits) {}

Background::~Background() { stop(); }

void Background::start_loop(std::string name, LoopTiming timing, std::function<void()> pass) {
  start_thread(std::move(name), [timing, pass = std::move(pass)](Sleeper& s) { run_loop(s, timing, pass); });
}

void Background::start_thread(std::string name, std::function<void(Sleeper&)> body) {
  std::lock_guard l(mu_);
  if (stopped_) return;
  auto sleeper = sleeper_;
  auto finish = std::make_shared<Finish>();
  try {
    std::thread t = spawn_named(name, [sleeper, finish, body = std::move(body)] {
      struct MarkOnReturn {
        Finish& f;
        ~MarkOnReturn() { f.mark(); }
      } mark{*finish};
      body(*sleeper);
    });
    threads_.push_back(Tracked{std::move(name), std::move(t), std::move(finish)});
  } catch (const std::system_error&) {
    // A thread that cannot be created is left out; start-up goes on without it.
  }
}

std::size_t Background::stop() {
  std::vector<Tracked> threads;
  {
    std::lock_guard l(mu_);
    stopped_ = true;
    threads.swap(threads_);
  }
  quitting_->store(true);
  sleeper_->stop();
  const auto deadline = std::chrono::steady_clock::now() + limits_.quit_grace;
  std::string busy;
  std::size_t let_go = 0;
  for (auto& t : threads) {
    if (!t.thread.joinable()) continue;
    if (t.thread.get_id() == std::this_thread::get_id()) {
      t.thread.detach();  // a loop that asked for the quit itself
      continue;
    }
    if (t.finish->wait_until(deadline)) {
      t.thread.join();
      continue;
    }
    t.thread.detach();
    ++let_go;
    busy += (busy.empty() ? "" : ", ") + t.name;
  }
  if (let_go > 0) log_line("tolk", "quitting without waiting for " + busy);
  return let_go;
}

}  // namespace tolk::app
