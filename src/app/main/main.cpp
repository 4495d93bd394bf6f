// The executable's entry: starts the shell on a host and returns its exit code. The window
// host runs whenever a display is there; `--headless` (or no display) runs without a window.
// Only one process runs on a data directory: a later start hands its links over and ends.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/data_dir.hpp"
#include "app/headless_host.hpp"
#include "app/quit_signals.hpp"
#include "app/shell.hpp"
#include "app/standin_tools.hpp"
#include "app/web_rendering.hpp"
#include "commands/dispatcher.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "host/gtk_host.hpp"
#include "host/instance_relay.hpp"

namespace {

// Runs before the initialisers of every shared library: the web-view libraries start a
// thread while they load, and that thread must already have the quit signals blocked, or
// a Ctrl-C that lands on it ends the process on the spot.
void block_quit_signals_before_libraries(int, char**, char**) { tolk::app::block_quit_signals(); }
__attribute__((section(".preinit_array"), used)) void (*const kBlockQuitSignals)(int, char**, char**) =
    &block_quit_signals_before_libraries;

}  // namespace

int main(int argc, char** argv) {
  // Before anything of ours reads the environment or starts a thread: the web view's
  // processes inherit the choice.
  tolk::app::choose_web_rasterizer();

  // A turn builds and frees request and reply bodies of a few hundred KiB. By default each
  // such block is mapped afresh and the heap's top is handed back on every large free, so
  // the next turn pays the page faults again; both stay with the process instead.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);

  // The thread that takes SIGINT and SIGTERM; every other thread has them blocked.
  tolk::app::install_quit_signals();

  bool headless_asked = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0) headless_asked = true;
  }

  // Linux runs: the macOS tools with a stand-in in $TOLK_STANDIN_DIR are reached there.
  tolk::app::use_standin_tools();

  // Settled before anything in the data directory is opened.
  std::shared_ptr<tolk::host::InstanceClaim> instance;
  const auto data_dir = tolk::app::try_tolk_app_dir();
  if (data_dir) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto outcome = tolk::host::claim_data_dir(*data_dir, tolk::host::deep_links_in(args));
    switch (outcome.result) {
      case tolk::host::ClaimResult::Claimed: instance = std::move(outcome.claim); break;
      case tolk::host::ClaimResult::HandedOver: tolk::log_line("host", outcome.message); return 0;
      case tolk::host::ClaimResult::NoAnswer: tolk::log_line("host", outcome.message); return 1;
      case tolk::host::ClaimResult::Unlocked:
        tolk::log_line("host", outcome.message + "; running without the single-instance lock");
        break;
    }
  }

  tolk::app::Shell shell;
  tolk::commands::Dispatcher dispatcher(tolk::commands::command_table(), shell.pool);
  int code = 0;
  if (!headless_asked && tolk::host::display_available()) {
    auto options = tolk::host::gtk_host_options(argc, argv, data_dir);
    options.instance = instance;
    tolk::host::GtkHost host(std::move(options));
    code = tolk::app::run(host, shell, dispatcher.handler());
  } else {
    tolk::log_line("tolk", headless_asked ? "running headless (--headless)"
                                          : "running headless: no display");
    tolk::app::HeadlessHost host;
    // Without a window the links of a later start still reach the frontend's event.
    if (instance) {
      instance->set_receiver([app = host.app()](std::vector<std::string> links) {
        tolk::log_line("host", "a later start handed over " + std::to_string(links.size()) + " link(s)");
        if (!links.empty()) (void)app->emit("deep-link://new-url", tolk::json(links));
      });
    }
    code = tolk::app::run(host, shell, dispatcher.handler());
  }
  // The application has ended: Exit ran and the background work was told to stop. Work that
  // is still busy (a call waiting on the network, a command waiting on a child) ends with
  // the process instead of holding the quit up: no destructor runs (the task pool's would
  // wait for it), so nothing is torn down under it either. The data directory is let go
  // here, its socket removed; the lock would go with the process anyway.
  if (instance) instance->release();
  std::fflush(nullptr);
  std::_Exit(code);
}
