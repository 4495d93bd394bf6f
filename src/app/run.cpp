/*
 * Runs the application on a given host and turns the outcome into an exit code. The host first
 * creates its context on a thread with a large stack, then receives a builder whose callbacks
 * connect setup, commands and run events to the shell. Once host.run has returned or thrown a
 * handled exception, the same shutdown steps follow.
 */
#include <pthread.h>

#include <exception>

#include "app/quit_signals.hpp"
#include "app/run_events.hpp"
#include "app/shell.hpp"
#include "app/surface_host.hpp"
#include "core/log.hpp"
#include "core/process.hpp"

namespace tolk::app {

namespace {
// Lives on the caller's stack; the join in run_on_big_stack keeps it valid for as long as the
// thread uses it.
struct BigStackCall {
  const std::function<void()>* fn;
  std::exception_ptr error;
};

void* big_stack_entry(void* arg) {
  auto* call = static_cast<BigStackCall*>(arg);
  try {
    (*call->fn)();
  } catch (...) {
    // An exception leaving a thread's entry function would end the process, so it is carried back
    // and rethrown in the caller.
    call->error = std::current_exception();
  }
  return nullptr;
}
}  // namespace

// False means the thread could not be started and `fn` never ran.
bool run_on_big_stack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  BigStackCall call{&fn, nullptr};
  pthread_t thread;
  bool started = pthread_attr_setstacksize(&attr, kStackBytes) == 0 &&
                 pthread_create(&thread, &attr, big_stack_entry, &call) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return false;
  pthread_join(thread, nullptr);
  if (call.error) std::rethrow_exception(call.error);
  return true;
}

AppBuilder make_builder(Shell& shell, CommandHandler commands) {
  AppBuilder b;
  b.schemes.emplace_back(std::string(kSurfaceScheme), surface_scheme_handler);
  b.on_page_load = on_page_load;
  b.plugins = {Plugin::Opener, Plugin::Updater, Plugin::Process, Plugin::DeepLink};
  b.setup = [&shell](const AppHandlePtr& app) {
    // From here on a quit signal ends the event loop the ordinary way.
    set_quit_handler([weak = std::weak_ptr<AppHandle>(app)] {
      // The handler is global, so it holds the application weakly and does nothing once that is
      // gone.
      if (auto a = weak.lock()) a->exit(0);
    });
    try {
      run_setup(app, shell);
    } catch (const FatalStartup&) {
      // Passed on unwrapped, so run() logs its message without the "setup failed" prefix.
      throw;
    } catch (const Error& e) {
      throw SetupFailed(e);
    }
  };
  b.invoke = std::move(commands);
  b.on_run_event = [&shell](const AppHandlePtr& app, const RunEvent& event) {
    handle_run_event(app, event, shell.background);
  };
  return b;
}

int run(Host& host, Shell& shell, CommandHandler commands) {
  try {
    if (!run_on_big_stack([&host] { host.create_context(); })) {
      log_line("tolk", "unable to create thread with 8MiB stack");
      return kFatalExitCode;
    }
  } catch (const std::exception& e) {
    log_line("tolk", std::string("generated application context failed during creation: ") + e.what());
    return kContextFailedExitCode;
  } catch (...) {
    log_line("tolk", "generated application context failed during creation");
    return kContextFailedExitCode;
  }

  // Stays the result when host.run throws.
  int code = kFatalExitCode;
  try {
    code = host.run(make_builder(shell, std::move(commands)));
  } catch (const FatalStartup& e) {
    log_line("tolk", e.message());
  } catch (const SetupFailed& e) {
    log_line("tolk", "setup failed: " + e.message());
  } catch (const std::exception& e) {
    log_line("tolk", std::string("failed to build the application: ") + e.what());
  }
  // Cleared first, so a signal during shutdown no longer calls into the ended application.
  set_quit_handler(nullptr);
  end_running_processes();
  shell.background.stop();
  return code;
}

}  // namespace tolk::app
