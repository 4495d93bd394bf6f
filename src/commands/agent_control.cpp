#include "commands/agent_control.hpp"

#include <atomic>
#include <future>
#include <utility>
#include <vector>

#include "agent/debug_events.hpp"
#include "app/app_state.hpp"
#include "consumer/event_outbox.hpp"
#include "consumer/logged_event.hpp"
#include "core/tasks.hpp"
#include "harness/approval.hpp"
#include "harness/pipeline.hpp"

namespace tolk::commands::agent_control {

namespace {

// Takes every waiting answer out of the map and answers it "no". The orchestrator lock lets
// only one turn (or app view call) wait at a time, so what waits belongs to the cancelled
// turn; a denial ends its wait at once instead of at the approval's time-out.
bool deny_everything_pending(harness::PendingApprovals& pending) {
  std::vector<std::promise<bool>> senders;
  {
    std::lock_guard lock(pending.mu);
    for (auto& [id, sender] : pending.senders) senders.push_back(std::move(sender));
    pending.senders.clear();
  }
  for (auto& sender : senders) sender.set_value(false);
  return !senders.empty();
}

}  // namespace

CommandAnswer approve_action(const Context& ctx, const Args& args) {
  return CommandAnswer::success(
      harness::answer_pending(*ctx.state<app::AppState>().pending_approvals, args.text("approvalId"), true));
}

CommandAnswer deny_action(const Context& ctx, const Args& args) {
  return CommandAnswer::success(
      harness::answer_pending(*ctx.state<app::AppState>().pending_approvals, args.text("approvalId"), false));
}

CommandAnswer cancel_processing(const Context& ctx, const Args& args) {
  auto& state = ctx.state<app::AppState>();
  if (state.cancel_flag) state.cancel_flag->exchange(true);
  const bool was_pending = deny_everything_pending(*state.pending_approvals);
  const auto reason = args.optional_text("reason");
  std::string detail = std::string(reason == "new_chat" ? "new_chat" : "stop") + ":" +
                       (was_pending ? "approval_pending" : "none");
  auto event = consumer::LoggedEvent::now_track("turn_cancelled", args.text("sessionId"), std::move(detail));
  (void)consumer::event_outbox::enqueue(state.app_data_dir, event);
  spawn_detached("tolk-outbox-flush", [dir = state.app_data_dir] { consumer::event_outbox::flush(dir); });
  return CommandAnswer::success(nullptr);
}

CommandAnswer store_secret(const Context& ctx, const Args& args) {
  const std::string& session_id = args.text("sessionId");
  auto orch = ctx.state<app::AppState>().orchestrator->lock();
  // A card from before a restart answers a conversation that lives only in journal.db: bring
  // it back first. One that is gone would drop the secret without a word; say so instead.
  try {
    orch->restore_session_if_needed(session_id);
  } catch (const std::exception& e) {
    return CommandAnswer::failure(e.what());
  }
  orch->store_secret(session_id, args.text("secretName"), args.text("secretValue"));
  return CommandAnswer::success(nullptr);
}

CommandAnswer app_tool_call(const Context& ctx, const Args& args) {
  const std::string& session_id = args.text("sessionId");
  const std::string& tool = args.text("toolName");
  if (args.text("resourceUri") != kLoginItemsResource) return CommandAnswer::failure("denied");
  if (tool != "mac_login_items_disable" && tool != "mac_login_items_enable") return CommandAnswer::failure("denied");
  const json& raw = args.value("args");
  const json input = raw.is_object() ? raw : json::object();

  agent::AppEventSink events(*ctx.app());
  harness::ToolOutcome outcome;
  try {
    auto orch = ctx.state<app::AppState>().orchestrator->lock();
    outcome = harness::execute_tool(orch->tool_call_context(session_id, events), tool, input, nullptr);
  } catch (const std::exception&) {
    return CommandAnswer::failure("failed");
  }
  ojson answer = ojson::object();
  answer["content"] = ojson::array({ojson{{"text", outcome.text}, {"type", "text"}}});
  answer["structuredContent"] = ojson::parse(outcome.data.dump());
  return CommandAnswer::success(std::move(answer));
}

}  // namespace tolk::commands::agent_control
