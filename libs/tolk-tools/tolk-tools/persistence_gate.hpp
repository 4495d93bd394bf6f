#pragma once
// The persistence gate: Tolk fixes a machine in the moment and leaves nothing behind that
// keeps running afterwards (launch daemons and agents, cron entries, scheduled tasks, system
// services, Run-key autostart entries). Also the launch-job bookkeeping the harness keeps
// within a conversation. Windows forms are read too: the same rules serve any shell the
// model writes for. Pure functions.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolk-tools/protected_gate.hpp"

namespace tolk::tools::safety {

// Holds back a command line that installs a persistence mechanism: tag `launch_job`, `cron`,
// `scheduled_task`, `service` or `run_key`, with "_elevated" when it would run as SYSTEM.
// Scripts handed to an interpreter are opened four levels deep; what a command writes (a
// redirection, `tee`, `dd of=`) into a launch folder counts whatever the program.
ResourceDecision effect_gate(std::string_view command);
// Holds back a file move whose destination installs a launch job (a launch folder, or a
// .plist inside one).
ResourceDecision effect_gate_paths(std::span<const std::string> destinations);
// Some simple command of the text installs persistence.
bool persistence_install_detected(std::string_view command);
// Launch-folder paths (home expanded) that rm/srm/unlink or launchctl unload/remove/bootout
// name, in command and argument order, each once, also as commands that find -exec runs.
std::vector<std::string> launch_dir_removal_targets(std::string_view command, std::string_view home);
}  // namespace tolk::tools::safety
