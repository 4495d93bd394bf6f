#pragma once
// The update watchdog: when the frontend never reports that it came up healthy, move to a
// newer release through the updater — only with automatic updates on, only while no agent
// turn runs, at most once per version in six hours, and again every 30 minutes until the
// frontend reports healthy.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.hpp"
#include "app/background.hpp"

namespace tolk::app {

using namespace std::chrono_literals;

// Managed state: whether the frontend has said it is healthy, and the signal that says so.
class BootHealth {
 public:
  // Sets healthy (never back) and wakes every waiter.
  void signal();
  bool healthy() const { return healthy_.load(); }
  // Waits up to `d` for the signal; true when healthy at the end. A signal that came before
  // the call counts, so none is lost between a check and the wait.
  bool wait_for(Duration d);

 private:
  std::atomic<bool> healthy_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

namespace update_watchdog {

inline constexpr Duration kHealthyWait = 45s;
inline constexpr Duration kHealthyWaitAfterUnhealthyBoots = 5s;
inline constexpr std::uint32_t kUnhealthyBootsForShortWait = 2;
inline constexpr Duration kPassPause = 1800s;
inline constexpr int kIdleTries = 30;
inline constexpr Duration kBusySleep = 60s;
inline constexpr std::uint64_t kSameVersionMinAgeMs = 21'600'000;  // 6 hours

// Settings keys.
inline constexpr const char* kBootCountKey = "unhealthy_boot_count";
inline constexpr const char* kAutoUpdateKey = "auto_update_enabled";
inline constexpr const char* kLastAttemptKey = "last_update_attempt";

// How the watchdog spends time: the real one waits on the clock and ends at quit; tests
// replace it so that no wait takes real time.
class Waiter {
 public:
  enum class End { Signalled, Elapsed, Quit };
  virtual ~Waiter() = default;
  // Up to `d`, ended early by the healthy signal (also one that came before) or a quit.
  virtual End wait_for_signal(BootHealth& health, Duration d) = 0;
  // A plain pause; false when the application is quitting.
  virtual bool sleep(Duration d) = 0;
};

// Real time, on the background work's sleeper; a quit ends every wait within a fraction of
// a second.
class BackgroundWaiter final : public Waiter {
 public:
  BackgroundWaiter(QuitFlag quitting, Sleeper& sleeper) : quitting_(std::move(quitting)), sleeper_(sleeper) {}
  End wait_for_signal(BootHealth& health, Duration d) override;
  bool sleep(Duration d) override { return sleeper_.sleep_for(d); }

 private:
  QuitFlag quitting_;
  Sleeper& sleeper_;
};

// Tries to take the orchestrator lock without waiting and releases it at once: true when
// no agent turn is running.
using AgentIdleProbe = std::function<bool()>;

// True unless `last` names the version `v` with a time less than six hours before `now_ms`
// (a time in the future counts as now).
bool attempt_allowed(const std::optional<std::string>& last, std::string_view v, std::uint64_t now_ms);

// The stored count, or 0 for none, an empty or non-numeric text, a negative number or one
// beyond 32 bits. Surrounding white space is ignored.
std::uint32_t parse_boot_count(const std::optional<std::string>& stored);

// One recovery pass; throws tolk::Error with the updater's text when a step of it fails.
// Reads AppState, PendingUpdate and BootHealth from the application's managed state.
void try_recover_once(AppHandle& app, Waiter& waiter, const AgentIdleProbe& agent_idle);

// The whole task: count this start, wait for the healthy signal, then recover until
// healthy, standing down when automatic updates are off.
void run(AppHandle& app, Waiter& waiter, const AgentIdleProbe& agent_idle);

// Starts the task on its own background thread and returns at once.
void spawn(const AppHandlePtr& app, Background& background);

}  // namespace update_watchdog
}  // namespace tolk::app
