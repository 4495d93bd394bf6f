#include "app/update_watchdog.hpp"

#include <algorithm>
#include <limits>

#include "app/app_state.hpp"
#include "app/updater.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "journal/db.hpp"

namespace tolk::app {

void BootHealth::signal() {
  {
    std::lock_guard l(mu_);
    healthy_.store(true);
  }
  cv_.notify_all();
}

bool BootHealth::wait_for(Duration d) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, d, [this] { return healthy_.load(); });
}

namespace update_watchdog {

namespace {

// How often a signal wait looks whether the application is quitting.
constexpr Duration kQuitCheck = 200ms;

std::optional<std::string> read_setting(AppState& state, const char* key) {
  try {
    auto conn = state.db->lock();
    return journal::get_setting(*conn, key);
  } catch (const std::exception&) {
    return std::nullopt;  // an unreadable value counts as absent
  }
}

void write_setting(AppState& state, const char* key, const std::string& value) {
  try {
    auto conn = state.db->lock();
    journal::set_setting(*conn, key, value);
  } catch (const std::exception&) {
    // Ignored: the next start or pass writes again.
  }
}

std::uint64_t now_ms_clamped() {
  std::int64_t ms = unix_ms(clock().now());
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The default when the orchestrator lock cannot be tried: no agent turn exists yet, so
// nothing can be running. The agent loop replaces this with its lock's try-and-release.
bool no_agent_turn() { return true; }

}  // namespace

Waiter::End BackgroundWaiter::wait_for_signal(BootHealth& health, Duration d) {
  auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (quitting_->load()) return End::Quit;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) return health.healthy() ? End::Signalled : End::Elapsed;
    if (health.wait_for(std::min<Duration>(left, kQuitCheck))) return End::Signalled;
  }
}

bool attempt_allowed(const std::optional<std::string>& last, std::string_view v, std::uint64_t now_ms) {
  if (!last) return true;
  auto bar = last->find('|');
  if (bar == std::string::npos) return true;
  if (std::string_view(*last).substr(0, bar) != v) return true;
  auto at = parse_decimal_u64(std::string_view(*last).substr(bar + 1));
  if (!at) return true;
  std::uint64_t age = now_ms > *at ? now_ms - *at : 0;
  return age >= kSameVersionMinAgeMs;
}

std::uint32_t parse_boot_count(const std::optional<std::string>& stored) {
  if (!stored) return 0;
  auto n = parse_decimal_u64(trim(*stored));
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return 0;
  return static_cast<std::uint32_t>(*n);
}

void try_recover_once(AppHandle& app, Waiter& waiter, const AgentIdleProbe& agent_idle) {
  auto state = app.state().try_get<AppState>();
  auto pending = app.state().try_get<PendingUpdate>();
  auto health = app.state().try_get<BootHealth>();
  if (!state || !pending || !health) return;

  // 1. An idle agent, at most kIdleTries tries.
  bool idle = false;
  for (int attempt = 0; attempt < kIdleTries; ++attempt) {
    if (health->healthy()) return;
    if (agent_idle()) {
      idle = true;
      break;
    }
    if (!waiter.sleep(kBusySleep)) return;
  }
  if (!idle) return;

  // 2. A newer release?
  auto version = updater_check(*state, *pending);
  if (!version) return;

  // 3. Not the same version again within six hours.
  if (!attempt_allowed(read_setting(*state, kLastAttemptKey), *version, now_ms_clamped())) return;

  // 4. Download (the bytes stay in PendingUpdate if we stop below).
  updater_download(app, *pending);

  // 5. Still unhealthy and still idle?
  if (health->healthy()) return;
  if (!agent_idle()) return;
  if (health->healthy()) return;

  // 6. Record the attempt, 7. withdrawn when the signal came meanwhile.
  write_setting(*state, kLastAttemptKey, *version + "|" + std::to_string(now_ms_clamped()));
  if (health->healthy()) {
    write_setting(*state, kLastAttemptKey, "");
    return;
  }

  // 8. Install and restart; no relaunch marker for the watchdog's own installs.
  install_core(app, *pending, false);
}

void run(AppHandle& app, Waiter& waiter, const AgentIdleProbe& agent_idle) {
  auto state = app.state().try_get<AppState>();
  auto health = app.state().try_get<BootHealth>();
  if (!state || !health) return;

  // 1. Count this start. The count stops at its largest value rather than wrapping to 0,
  //    which would read as a healthy history.
  std::uint32_t n = 0;
  try {
    auto conn = state->db->lock();
    std::optional<std::string> stored;
    try {
      stored = journal::get_setting(*conn, kBootCountKey);
    } catch (const std::exception&) {
    }
    n = parse_boot_count(stored);
    std::uint32_t next = n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
    try {
      journal::set_setting(*conn, kBootCountKey, std::to_string(next));
    } catch (const std::exception&) {
    }
  } catch (const std::exception&) {
  }

  // 2, 3. The first wait for the healthy signal (none when it already came).
  if (health->healthy()) return;
  Duration first = n >= kUnhealthyBootsForShortWait ? kHealthyWaitAfterUnhealthyBoots : kHealthyWait;
  if (waiter.wait_for_signal(*health, first) != Waiter::End::Elapsed) return;

  // 4. Recover until healthy.
  for (;;) {
    if (health->healthy()) return;
    if (read_setting(*state, kAutoUpdateKey) == "false") {
      log_line("watchdog", "renderer never signalled healthy, auto-update disabled \u2014 standing down");
      return;
    }
    try {
      try_recover_once(app, waiter, agent_idle);
    } catch (const std::exception& e) {
      log_line("watchdog", std::string("recovery pass failed: ") + e.what());
    }
    if (waiter.wait_for_signal(*health, kPassPause) != Waiter::End::Elapsed) return;
  }
}

void spawn(const AppHandlePtr& app, Background& background) {
  background.start_thread("tolk-update-watchdog", [app, quitting = background.quit_flag()](Sleeper& sleeper) {
    BackgroundWaiter waiter(quitting, sleeper);
    run(*app, waiter, no_agent_turn);
  });
}

}  // namespace update_watchdog
}  // namespace tolk::app
