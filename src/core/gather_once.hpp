#pragma once
// A value computed at most once per process by a blocking gather, shared by everyone who
// asks: the startup facts of this run are held in one. Only one caller gathers at a time
// (the permit); the others wait and then read the filled cell. A failed or abandoned
// gather leaves the cell empty, so the next caller gathers again.
//
// An abandoned wait leaves its gather running on the pool after get() has returned, and
// possibly after the caller's frame and this cell are gone. A gather must therefore own all
// it uses (captured by value or by shared pointer), never a reference into the caller.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "core/error.hpp"
#include "core/tasks.hpp"

namespace tolk {

template <class T>
class GatherOnce {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  // The filled value, or none while empty.
  std::shared_ptr<const T> peek() const {
    std::lock_guard l(mu_);
    return value_;
  }

  // The value; when empty, waits for the permit and runs `gather` on `blocking`. Throws
  // "machine-fact gather failed: {}" when the gather throws, and "timed out" when
  // `deadline` passes first (the permit is given back; a gather still running is left to
  // finish and its result is thrown away). `gather` must own what it uses: see above.
  std::shared_ptr<const T> get(TaskPool& blocking, std::function<T()> gather, Deadline deadline = std::nullopt) {
    std::unique_lock l(mu_);
    auto ready = [this] { return value_ || !permit_taken_; };
    if (deadline) {
      if (!cv_.wait_until(l, *deadline, ready)) throw Error("timed out");
    } else {
      cv_.wait(l, ready);
    }
    if (value_) return value_;
    permit_taken_ = true;
    l.unlock();

    auto give_back = [this] {
      {
        std::lock_guard g(mu_);
        permit_taken_ = false;
      }
      cv_.notify_all();
    };
    std::future<T> fut = blocking.submit(std::move(gather));
    if (deadline && fut.wait_until(*deadline) != std::future_status::ready) {
      give_back();
      throw Error("timed out");
    }
    std::shared_ptr<const T> value;
    try {
      value = std::make_shared<const T>(fut.get());
    } catch (const std::exception& e) {
      give_back();
      throw Error(std::string("machine-fact gather failed: ") + e.what());
    } catch (...) {
      give_back();
      throw Error("machine-fact gather failed: unknown error");
    }
    {
      std::lock_guard g(mu_);
      value_ = value;
      permit_taken_ = false;
    }
    cv_.notify_all();
    return value;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<const T> value_;
  bool permit_taken_ = false;
};

}  // namespace tolk
