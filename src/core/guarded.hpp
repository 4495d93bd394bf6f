#pragma once
// A value that is only reached under its own mutex: `lock()` waits for the mutex and gives
// a guard through which the value is used; the mutex is released when the guard goes. The
// application keeps its shared journal connection and its orchestrator this way.
#include <mutex>
#include <utility>

namespace tolk {

template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  class Guard {
   public:
    Guard(std::mutex& mu, T& value) : lock_(mu), value_(&value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  // Waits for the mutex.
  Guard lock() { return Guard(mu_, value_); }

 private:
  std::mutex mu_;
  T value_;
};

}  // namespace tolk
