#pragma once
// A sleeper for tests: no real waiting. It records every wait, moves an injected clock by
// it, and reports a quit once stopped or after a given number of waits.
#include <mutex>
#include <optional>
#include <vector>

#include "app/background.hpp"
#include "core/time.hpp"

namespace tolk::app {

class FakeSleeper final : public Sleeper {
 public:
  explicit FakeSleeper(ManualClock* clock = nullptr, std::optional<std::size_t> quit_after = std::nullopt)
      : clock_(clock), quit_after_(quit_after) {}

  bool sleep_for(Duration d) override {
    std::lock_guard l(mu_);
    if (stopped_) return false;
    if (quit_after_ && waits_.size() >= *quit_after_) return false;
    waits_.push_back(d);
    if (clock_) clock_->advance(d);
    return true;
  }
  void stop() override {
    std::lock_guard l(mu_);
    stopped_ = true;
  }
  std::vector<Duration> waits() const {
    std::lock_guard l(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  ManualClock* clock_;
  std::optional<std::size_t> quit_after_;
  bool stopped_ = false;
  std::vector<Duration> waits_;
};

}  // namespace tolk::app
