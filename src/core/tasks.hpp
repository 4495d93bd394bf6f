#pragma once
// Threads, not an async runtime: a fixed pool for commands and one-shot tasks, named
// threads for background loops, and a sleep that a quit can cut short.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolk {

class TaskPool {
 public:
  explicit TaskPool(std::size_t threads, std::string name = "tolk-worker");
  // Finishes queued work, then joins. When the last owner lets the pool go on one of its own
  // workers, that worker cannot join itself: it is detached and ends on its own after the
  // task in hand, touching only the state it shares with the pool.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Fire and forget; an exception is logged, never propagated.
  void post(std::function<void()> fn);

  template <class F>
  auto submit(F fn) -> std::future<decltype(fn())> {
    using R = decltype(fn());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto fut = task->get_future();
    post([task] { (*task)(); });
    return fut;
  }

  std::size_t size() const { return threads_.size(); }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
    std::string name;
  };
  static void worker(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

// Starts a named thread whose body may not throw out; anything thrown is logged with the
// thread's name. Returns the thread for joining.
std::thread spawn_named(std::string name, std::function<void()> body);
// The same, detached.
void spawn_detached(std::string name, std::function<void()> body);

// An interruptible sleep shared by the loops that should end promptly at quit.
class StopSignal {
 public:
  // False when stopped before or during the wait.
  bool sleep_for(std::chrono::nanoseconds d);
  void stop();
  bool stopped() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace tolk
