#pragma once
// The shell's background work: loops that own a thread and sleep between passes, one-shot
// tasks, and helper threads. Every wait goes through a Sleeper, so a quit cuts it short and
// tests can replace time altogether; a quit waits a bounded time for them and no longer.
#include <atomic>
#include <chrono>
#include <condition_variable>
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

// How long a quit waits for the background threads before it goes on without them.
struct BackgroundLimits {
  Duration quit_grace = 1s;
};

// Set once the application is quitting; shared with whatever must notice it on its own
// (a download, a wait that does not go through a sleeper).
using QuitFlag = std::shared_ptr<const std::atomic<bool>>;

// Owns the threads of the background work and ends them at quit. A quit never waits on
// the network: threads that are still busy when the grace is over (a backend call, a
// gather waiting on a child) are left to end with the process. Their bodies therefore own
// what they use (shared pointers, copies), never a reference into the shell.
class Background {
 public:
  Background();
  // Uses `sleeper` for every wait instead of real time (tests).
  explicit Background(std::shared_ptr<Sleeper> sleeper, BackgroundLimits limits = {});
  ~Background();  // stops, within the grace
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // A loop on its own named thread.
  void start_loop(std::string name, LoopTiming timing, std::function<void()> pass);
  // A named thread running `body` once; `body` waits only through the sleeper it gets.
  void start_thread(std::string name, std::function<void(Sleeper&)> body);

  Sleeper& sleeper() { return *sleeper_; }
  bool stopping() const { return quitting_->load(); }
  QuitFlag quit_flag() const { return quitting_; }
  // Interrupts every wait and waits up to the grace for the threads; those done are joined,
  // the others are let go (named on standard error). Starting anything afterwards is a
  // no-op. Returns the number of threads let go.
  std::size_t stop();

 private:
  struct Finish;
  struct Tracked;
  std::shared_ptr<Sleeper> sleeper_;
  BackgroundLimits limits_;
  std::shared_ptr<std::atomic<bool>> quitting_ = std::make_shared<std::atomic<bool>>(false);
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::vector<Tracked> threads_;
};

}  // namespace tolk::app
