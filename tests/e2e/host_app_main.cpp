// The application as the executable composes it (the shell, its command table, the setup
// sequence), on the GTK host. The end-to-end test and the start-up benchmark run this.
#include "app/data_dir.hpp"
#include "app/quit_signals.hpp"
#include "app/shell.hpp"
#include "commands/dispatcher.hpp"
#include "host/gtk_host.hpp"

int main(int argc, char** argv) {
  tolk::app::install_quit_signals();
  tolk::app::Shell shell;
  tolk::commands::Dispatcher dispatcher(tolk::commands::command_table(), shell.pool);
  tolk::host::GtkHost host(tolk::host::gtk_host_options(argc, argv, tolk::app::try_tolk_app_dir()));
  return tolk::app::run(host, shell, dispatcher.handler());
}
