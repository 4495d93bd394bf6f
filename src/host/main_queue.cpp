/*
 * Jobs from any thread collect in a mutex-guarded deque, and the first post after a drain arms one
 * GLib idle source that later posts share. The source's callback swaps the whole deque out and
 * runs it unlocked. Closing swaps it out too, but destroys the jobs unrun.
 */
#include "host/main_queue.hpp"

#include <glib.h>

#include <exception>

#include "core/log.hpp"

namespace tolk::host {

MainQueue::MainQueue() : main_(std::this_thread::get_id()) {}

MainQueue::~MainQueue() {
  std::lock_guard l(mu_);
  if (scheduled_ && source_ != 0) g_source_remove(source_);
}

bool MainQueue::post(std::function<void()> fn) {
  std::unique_lock l(mu_);
  if (closed_) {
    l.unlock();
    fn = nullptr;  // dropped outside the lock: its destructor may do anything
    return false;
  }
  queue_.push_back(std::move(fn));
  if (!scheduled_) {
    scheduled_ = true;
    source_ = g_idle_add_full(G_PRIORITY_DEFAULT, reinterpret_cast<GSourceFunc>(&MainQueue::drain_cb), this,
                              nullptr);
  }
  return true;
}

int MainQueue::drain_cb(void* self) {
  static_cast<MainQueue*>(self)->drain();
  return G_SOURCE_REMOVE;
}

void MainQueue::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard l(mu_);
    // Cleared before the jobs run, so a job that posts again arms a new source for the next batch.
    scheduled_ = false;
    source_ = 0;
    if (closed_) return;
    batch.swap(queue_);
  }
  for (auto& fn : batch) {
    try {
      fn();
    } catch (const std::exception& e) {
      log_line("host", std::string("main-thread task failed: ") + e.what());
    } catch (...) {
      log_line("host", "main-thread task failed");
    }
  }
}

void MainQueue::close() {
  // Declared outside the lock's scope, so the jobs' destructors run after the mutex is released.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    dropped.swap(queue_);
    if (scheduled_ && source_ != 0) g_source_remove(source_);
    scheduled_ = false;
    source_ = 0;
  }
}

bool MainQueue::closed() const {
  std::lock_guard l(mu_);
  return closed_;
}

}  // namespace tolk::host
