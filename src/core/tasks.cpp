#include "core/tasks.hpp"

#include <pthread.h>

#include "core/log.hpp"

namespace tolk {

namespace {
void set_thread_name(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void run_guarded(const std::string& name, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    log_line("warn", name + " failed: " + e.what());
  } catch (...) {
    log_line("warn", name + " failed with an unknown error");
  }
}
}  // namespace

TaskPool::TaskPool(std::size_t threads, std::string name) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([state = state_] { worker(state); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard l(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  const auto self = std::this_thread::get_id();
  for (auto& t : threads_) {
    if (t.get_id() == self) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void TaskPool::post(std::function<void()> fn) {
  {
    std::lock_guard l(state_->mu);
    state_->queue.push_back(std::move(fn));
  }
  state_->cv.notify_one();
}

void TaskPool::worker(const std::shared_ptr<State>& state) {
  set_thread_name(state->name);
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock l(state->mu);
      state->cv.wait(l, [&] { return state->stopping || !state->queue.empty(); });
      if (state->queue.empty()) return;
      fn = std::move(state->queue.front());
      state->queue.pop_front();
    }
    run_guarded(state->name, fn);
  }
}

std::thread spawn_named(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)] {
    set_thread_name(name);
    run_guarded(name, body);
  });
}

void spawn_detached(std::string name, std::function<void()> body) {
  spawn_named(std::move(name), std::move(body)).detach();
}

bool StopSignal::sleep_for(std::chrono::nanoseconds d) {
  std::unique_lock l(mu_);
  return !cv_.wait_for(l, d, [this] { return stopped_; });
}

void StopSignal::stop() {
  {
    std::lock_guard l(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::stopped() const {
  std::lock_guard l(mu_);
  return stopped_;
}

}  // namespace tolk
