#include "app/quit_signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>

#include "core/log.hpp"
#include "core/tasks.hpp"

namespace tolk::app {

namespace {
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
    bool asked = false;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      std::function<void()> handler;
      {
        std::lock_guard l(g_mu);
        handler = g_handler;
      }
      if (!handler || asked) _exit(128 + sig);
      asked = true;
      log_line("tolk", sig == SIGINT ? "interrupt received, quitting" : "termination requested, quitting");
      handler();
    }
  });
}

}  // namespace tolk::app
