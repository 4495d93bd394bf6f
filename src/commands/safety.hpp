#pragma once
// The change log the frontend shows: what tools changed in a session.
#include "commands/dispatcher.hpp"

namespace tolk::commands::safety {

// "sessionId": the session's journal entries, oldest first; on failure
// "Failed to get changes: {}" with the outermost message of the error.
CommandAnswer get_changes(const Context& ctx, const Args& args);

// What start-up found that an earlier run left in the middle of a change: a JSON array of
// {"cleaned", "kind", "text", "where"}, empty when nothing was.
CommandAnswer get_start_notices(const Context& ctx, const Args& args);

}  // namespace tolk::commands::safety
