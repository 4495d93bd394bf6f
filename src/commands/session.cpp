#include "commands/session.hpp"

#include "agent/orchestrator.hpp"
#include "app/app_state.hpp"
#include "commands/settings.hpp"
#include "core/log.hpp"

namespace tolk::commands::session {

CommandAnswer set_session_mode(const Context& ctx, const Args& args) {
  const std::string& session_id = args.text("sessionId");
  const std::string& mode = args.text("mode");
  if (mode != agent::kDefaultMode && mode != agent::kLearnMode)
    return CommandAnswer::failure("Invalid session mode: " + mode);
  auto& state = ctx.state<app::AppState>();
  state.orchestrator->lock()->set_mode(session_id, mode);
  try {
    with_context("Failed to update session mode", [&] {
      auto conn = state.db->lock();
      conn->prepare("UPDATE sessions SET mode = ?1 WHERE id = ?2").bind(1, mode).bind(2, session_id).run();
    });
  } catch (const std::exception& e) {
    // The in-memory mode is set; the next restore reads the old stored one.
    log_line("warn", "Failed to persist session mode: " + top_message(e));
  }
  return CommandAnswer::success(nullptr);
}

CommandAnswer set_locale(const Context& ctx, const Args& args) {
  const std::string& session_id = args.text("sessionId");
  auto orch = ctx.state<app::AppState>().orchestrator->lock();
  // The locale lives only in memory: a stored conversation is brought back to hold it, and
  // one that exists nowhere is an error rather than a locale silently dropped.
  try {
    orch->restore_session_if_needed(session_id);
  } catch (const std::exception& e) {
    return CommandAnswer::failure(top_message(e));
  }
  orch->set_locale(session_id, args.text("locale"));
  return CommandAnswer::success(nullptr);
}

}  // namespace tolk::commands::session
