#pragma once
// The per-session settings of a conversation: its mode ("default" or "learn"), kept in
// memory and in the session's row, and its interface locale, kept in memory only.
#include "commands/dispatcher.hpp"

namespace tolk::commands::session {

// Takes the orchestrator lock, then (after releasing it) the database lock; never both.
CommandAnswer set_session_mode(const Context& ctx, const Args& args);
// Takes only the orchestrator lock, so it waits for a running turn.
CommandAnswer set_locale(const Context& ctx, const Args& args);

}  // namespace tolk::commands::session
