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
std::function<void()> g_handler;
}  // namespace

void set_quit_handler(std::function<void()> handler) {
  std::lock_guard l(g_mu);
  g_handler = std::move(handler);
}

void install_quit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  spawn_detached("tolk-signals", [set] {
    std::optional<std::chrono::steady_clock::time_point> asked_at;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      std::function<void()> handler;
      {
        std::lock_guard l(g_mu);
        handler = g_handler;
      }
      if (!handler) _exit(128 + sig);
      if (asked_at) {
        // The same request often arrives twice at once (to the process and to its group);
        // only a repeat after a moment means "quit now".
        if (std::chrono::steady_clock::now() - *asked_at < kRepeatGrace) continue;
        _exit(128 + sig);
      }
      asked_at = std::chrono::steady_clock::now();
      log_line("tolk", sig == SIGINT ? "interrupt received, quitting" : "termination requested, quitting");
      handler();
    }
  });
}

}  // namespace tolk::app
