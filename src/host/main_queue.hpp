#pragma once
// Work handed to the GTK main thread from any thread. Posted work runs in order, after the
// main thread's current work, never inline. Once the queue is closed (the event loop has
// ended) posts are dropped: a dropped job is destroyed unrun, so a promise it holds breaks
// and its waiter learns the answer will never come.
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tolk::host {

class MainQueue {
 public:
  MainQueue();
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // False (and `fn` dropped) once closed.
  bool post(std::function<void()> fn);
  // Drops what is queued and every later post. Call on the main thread.
  void close();
  bool closed() const;

  // The thread that created the queue (the main thread).
  bool on_main_thread() const { return std::this_thread::get_id() == main_; }

 private:
  static int drain_cb(void* self);
  void drain();

  std::thread::id main_;
  mutable std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  unsigned source_ = 0;
  bool closed_ = false;
};

}  // namespace tolk::host
