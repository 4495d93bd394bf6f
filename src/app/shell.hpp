#pragma once
// The shell: entry (`run`), the setup sequence, and what they share at run time.
#include <cstddef>
#include <memory>
#include <string>

#include "app/background.hpp"
#include "app/builder.hpp"
#include "core/error.hpp"
#include "core/tasks.hpp"

namespace tolk::app {

inline constexpr std::size_t kStackBytes = 8 * 1024 * 1024;  // the context-creation thread
inline constexpr int kContextFailedExitCode = 101;
// Other fatal start-up failures end the process with the same code.
inline constexpr int kFatalExitCode = 101;
inline constexpr std::size_t kTaskWorkers = 8;

// What the setup sequence, the commands and the background work share at run time.
struct Shell {
  // Commands, one-shot tasks and blocking work.
  std::shared_ptr<TaskPool> pool = std::make_shared<TaskPool>(kTaskWorkers, "tolk-task");
  // Loops and helper threads; stopped at quit.
  Background background;

  Shell() = default;
  explicit Shell(std::shared_ptr<Sleeper> sleeper) : background(std::move(sleeper)) {}
};

// A start-up failure that stops the program at once; its text is the fixed message
// followed by the underlying error's text.
class FatalStartup : public Error {
 public:
  using Error::Error;
  explicit FatalStartup(const Error& e) : Error(e) {}
};

// The application menu: "Tolk", "Edit", "View", "Window" with predefined items only.
Menu app_menu();

// The setup sequence. Runs once on the main thread when the event loop is ready. Throws
// FatalStartup for the failures that stop at once, and tolk::Error for the one it returns
// (the menu).
void run_setup(const AppHandlePtr& app, Shell& shell);

// Fills the builder in registration order: scheme, page-load hook, plugins, setup hook,
// command dispatcher, run-event handler.
AppBuilder make_builder(Shell& shell, CommandHandler commands);

// The library entry: creates the application context on a thread with an 8 MiB stack,
// builds the application on `host` and runs it until it quits. Returns the exit code
// (101 when the context or start-up failed fatally).
int run(Host& host, Shell& shell, CommandHandler commands);

// Calls `fn` on a new thread with an 8 MiB stack and waits for it. False when the thread
// cannot be created; rethrows what `fn` throws.
bool run_on_big_stack(const std::function<void()>& fn);

// A failure the setup hook returns (as opposed to one that stops at once).
class SetupFailed : public Error {
 public:
  explicit SetupFailed(const Error& e) : Error(e) {}
};

}  // namespace tolk::app
