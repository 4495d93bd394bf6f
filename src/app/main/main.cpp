// The executable's entry: starts the shell on a host and returns its exit code.
#include <cstring>

#include "app/headless_host.hpp"
#include "app/quit_signals.hpp"
#include "app/shell.hpp"
#include "commands/dispatcher.hpp"
#include "core/log.hpp"

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread inherits the blocked signals.
  tolk::app::install_quit_signals();

  bool headless_asked = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0) headless_asked = true;
  }
  // The window host is chosen here once it is built; until then every run is headless.
  tolk::log_line("tolk", headless_asked ? "running headless (--headless)"
                                        : "running headless: no window host is built yet");

  tolk::app::Shell shell;
  tolk::commands::Dispatcher dispatcher(tolk::commands::command_table(), shell.pool);
  tolk::app::HeadlessHost host;
  return tolk::app::run(host, shell, dispatcher.handler());
}
