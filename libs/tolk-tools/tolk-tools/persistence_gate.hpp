#pragma once
// The persistence gate: Tolk fixes a machine in the moment and leaves nothing behind that
// keeps running afterwards (launch daemons and agents, cron entries, scheduled tasks, system
// services, Run-key autostart entries). Also the launch-job bookkeeping the harness keeps
// within a conversation. Windows forms are read too: the same rules serve any shell the
// model writes for. Pure functions.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolk-tools/protected_gate.hpp"

namespace tolk::tools::safety {

struct PersistenceFinding {
  std::string_view kind;                // launch_job, cron, scheduled_task, service, run_key
  std::string_view phrase;              // "a launch daemon/agent", ...
  std::optional<std::string_view> account;  // "SYSTEM" when it would run as that account
  bool operator==(const PersistenceFinding&) const = default;
};

// Holds back a command line that installs a persistence mechanism.
ResourceDecision effect_gate(std::string_view command);
// Holds back a file move whose destination installs a launch job.
ResourceDecision effect_gate_paths(std::span<const std::string> destinations);
// Some simple command of the text installs persistence.
bool persistence_install_detected(std::string_view command);
// Launch-folder paths (home expanded) that rm/srm/unlink or launchctl unload/remove/bootout
// name, in command and argument order, also as commands that find -exec runs.
std::vector<std::string> launch_dir_removal_targets(std::string_view command, std::string_view home);
// The finding for one simple command; interpreter scripts are opened below depth 4.
std::optional<PersistenceFinding> persistence_of_depth(std::string_view simple_command, int depth);

// A LaunchDaemons/LaunchAgents folder or something inside one.
bool is_launch_dir(std::string_view path);
// The launch folder itself, or a .plist inside one.
bool is_launch_job_install(std::string_view path);

}  // namespace tolk::tools::safety
