#pragma once
// The commands that reach into a running or waiting turn from outside: answering an
// approval (or the privacy notice), cancelling the turn, handing it a typed secret, and
// running a startup-items switch from an app view through the tool call pipeline.
//
// Locks: approve and deny take only the pending-approvals lock, so they answer while a turn
// holds the orchestrator lock and waits; cancel sets the shared flag without a lock and
// takes the pending-approvals lock only to deny what waits; store_secret and app_tool_call
// wait for the orchestrator lock, so they run between turns.
#include "commands/dispatcher.hpp"

namespace tolk::commands::agent_control {

// The one resource and the two tools an app view may run.
inline constexpr std::string_view kLoginItemsResource = "ui://tolk/login-items";

CommandAnswer approve_action(const Context& ctx, const Args& args);
CommandAnswer deny_action(const Context& ctx, const Args& args);
CommandAnswer cancel_processing(const Context& ctx, const Args& args);
CommandAnswer store_secret(const Context& ctx, const Args& args);
CommandAnswer app_tool_call(const Context& ctx, const Args& args);

}  // namespace tolk::commands::agent_control
