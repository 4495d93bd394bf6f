#pragma once
// The shell's background work: loops that own a thread and sleep between passes, one-shot
// tasks, and helper threads. Every wait goes through a Sleeper, so a quit cuts it short and
// tests can replace time altogether.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/tasks.hpp"

namespace tolk::app {

using Duration = std::chrono::nanoseconds;

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Waits `d`; false when the application is quitting (before or during the wait).
  virtual bool sleep_for(Duration d) = 0;
  // The application is quitting: every wait, now and later, ends at once.
  virtual void stop() = 0;
};

// Real time, cut short by a stop.
class StopSleeper final : public Sleeper {
 public:
  bool sleep_for(Duration d) override { return stop_.sleep_for(d); }
  void stop() override { stop_.stop(); }

 private:
  StopSignal stop_;
};

struct LoopTiming {
  Duration first_wait;  // before the first pass
  Duration period;      // from the end of one pass to the start of the next
};

using namespace std::chrono_literals;
// The heartbeat writes 30 s after start and every 30 s; the sync loop runs its first pass
// at once and each later one 900 s after the previous pass ended.
inline constexpr LoopTiming kHeartbeatTiming{30s, 30s};
inline constexpr LoopTiming kSyncLoopTiming{0s, 900s};

// Runs `pass` on the timing until `sleeper` reports a quit. Returns the number of passes.
std::size_t run_loop(Sleeper& sleeper, LoopTiming timing, const std::function<void()>& pass);

// Owns the threads of the background work and ends them at quit.
class Background {
 public:
  Background();
  // Uses `sleeper` for every wait instead of real time (tests).
  explicit Background(std::shared_ptr<Sleeper> sleeper);
  ~Background();  // stops and joins
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // A loop on its own named thread.
  void start_loop(std::string name, LoopTiming timing, std::function<void()> pass);
  // A named thread running `body` once; `body` waits only through the sleeper it gets.
  void start_thread(std::string name, std::function<void(Sleeper&)> body);

  Sleeper& sleeper() { return *sleeper_; }
  bool stopping() const;
  // Interrupts every wait and joins every thread; starting anything afterwards is a no-op.
  void stop();

 private:
  std::shared_ptr<Sleeper> sleeper_;
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tolk::app
