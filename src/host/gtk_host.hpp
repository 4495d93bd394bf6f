#pragma once
// The desktop host: one GTK window "main" with a WebKitGTK web view that shows the embedded
// frontend on the app's own scheme, answers commands on the IPC scheme, serves the shell's
// own schemes, delivers events into the page, keeps the window on the app origin and turns
// deep links that a second start handed over into events.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/builder.hpp"
#include "host/instance_relay.hpp"

namespace tolk::host {

struct GtkHostOptions {
  // The process arguments after the program name; "tolk:" links among them are the links
  // the application was launched with.
  std::vector<std::string> args;
  // The application data directory: the web view's storage lives there.
  std::optional<std::filesystem::path> data_dir;
  // This process's claim on the data directory: links from later starts arrive through it.
  // None: nobody can hand links over.
  std::shared_ptr<InstanceClaim> instance;
  // The shipped resources (e.g. "playbooks"); found next to the executable when not given.
  std::optional<std::filesystem::path> resource_dir;
  // End-to-end runs: the start page runs its self-check and the page's console goes to
  // standard output.
  bool e2e = false;
  // Lets the web inspector open (development).
  bool devtools = false;
  // Lets a WebDriver session drive the window (end-to-end tests only): the web view is
  // created as controlled by automation and handed to the session the driver starts.
  bool automation = false;
};

// The options of this process: its arguments, TOLK_E2E and TOLK_DEVTOOLS from the
// environment, and the given data directory. TOLK_WEBDRIVER allows automation only in a
// test run (TOLK_TEST set as well); anywhere else it is ignored with a log line.
GtkHostOptions gtk_host_options(int argc, char** argv, std::optional<std::filesystem::path> data_dir);

// True when a display can be opened (checked without initialising GTK for good).
bool display_available();

class GtkHost : public app::Host {
 public:
  explicit GtkHost(GtkHostOptions options);
  ~GtkHost() override;
  GtkHost(const GtkHost&) = delete;
  GtkHost& operator=(const GtkHost&) = delete;

  // Checks the configuration and touches the constant tables (permissions, assets, icon).
  void create_context() override;
  // Builds the window and runs the GTK main loop; returns the exit code.
  int run(app::AppBuilder builder) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolk::host
