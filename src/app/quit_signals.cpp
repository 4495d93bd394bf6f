#include "app/quit_signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "core/log.hpp"
#include "core/tasks.hpp"

namespace tolk::app {

namespace {

constexpr auto kRepeatGrace = std::chrono::seconds(1);

std::mutex g_mu;
std::function<void()> g_handler;  // under g_mu
bool g_waiting = false;           // a request came before any handler; under g_mu

sigset_t quit_set() noexcept {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void block_quit_signals() noexcept {
  sigset_t set = quit_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void set_quit_handler(std::function<void()> handler) {
  std::function<void()> run_now;
  {
    std::lock_guard l(g_mu);
    g_handler = std::move(handler);
    if (g_handler && g_waiting) {
      g_waiting = false;
      run_now = g_handler;
    }
  }
  if (run_now) run_now();
}

void install_quit_signals() {
  block_quit_signals();
  spawn_detached("tolk-signals", [] {
    const sigset_t set = quit_set();
    std::optional<std::chrono::steady_clock::time_point> asked_at;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      const auto now = std::chrono::steady_clock::now();
      if (asked_at) {
        // The same request often arrives twice at once; only a repeat after a moment
        // means "quit now".
        if (now - *asked_at < kRepeatGrace) continue;
        _exit(128 + sig);
      }
      asked_at = now;
      log_line("tolk", sig == SIGINT ? "interrupt received, quitting" : "termination requested, quitting");
      std::function<void()> handler;
      {
        std::lock_guard l(g_mu);
        handler = g_handler;
        if (!handler) g_waiting = true;  // carried out when the application is running
      }
      if (handler) handler();
    }
  });
}

}  // namespace tolk::app
