#pragma once
// The fleet dashboard commands: linking (link, unlink, status) and the fleet actions (list,
// resolve, start a playbook session, verify a remediation). The dashboard exchanges live in
// src/fleet; these bodies add what needs the managed state: the data directory, the
// orchestrator and the journal for a playbook session, and the health check a verification
// re-runs. No lock is held while the dashboard is asked.
#include "commands/dispatcher.hpp"

namespace tolk::commands::fleet {

CommandAnswer link_dashboard(const Context& ctx, const Args& args);
CommandAnswer unlink_dashboard(const Context& ctx, const Args& args);
CommandAnswer get_dashboard_status(const Context& ctx, const Args& args);

CommandAnswer get_fleet_actions(const Context& ctx, const Args& args);
CommandAnswer resolve_fleet_action(const Context& ctx, const Args& args);
CommandAnswer start_fleet_playbook(const Context& ctx, const Args& args);
CommandAnswer verify_remediation(const Context& ctx, const Args& args);

}  // namespace tolk::commands::fleet
