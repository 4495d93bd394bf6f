/*
 * Reads a session's changes from the journal and the start-up notices from AppState.
 */
#include "commands/safety.hpp"

#include "app/app_state.hpp"
#include "commands/settings.hpp"
#include "journal/changes.hpp"

namespace tolk::commands::safety {

CommandAnswer get_changes(const Context& ctx, const Args& args) {
  try {
    // The connection stays locked while the query runs; a throw from the lock, the argument or the
    // query ends in the same handler.
    auto conn = ctx.state<app::AppState>().db->lock();
    return CommandAnswer::success(journal::get_changes_command(*conn, args.text("sessionId")));
  } catch (const std::exception& e) {
    return CommandAnswer::failure(top_message(e));
  }
}

CommandAnswer get_start_notices(const Context& ctx, const Args&) {
  return CommandAnswer::success(ojson(ctx.state<app::AppState>().start_notices));
}

}  // namespace tolk::commands::safety
