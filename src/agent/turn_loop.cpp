#include "agent/turn_loop.hpp"

#include <exception>
#include <set>

#include "agent/turn_tools.hpp"
#include "core/error.hpp"

namespace tolk::agent {

namespace {

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\n';
    out += parts[i];
  }
  return out;
}

TurnEnding completed(json detail, std::string result) {
  return TurnEnding{"completed", std::move(detail), std::move(result), false};
}

TurnEnding compress_failed(std::string error) {
  json detail{{"subreason", "compress_failed"}, {"error", error}};
  return TurnEnding{"error", std::move(detail), std::move(error), true};
}

bool cancelled(const TurnPorts& ports) { return ports.cancel != nullptr && ports.cancel->load(); }

}  // namespace

TurnEnding run_passes(const TurnPorts& ports) {
  std::vector<std::string> reply_parts;
  int empty_replies = 0;
  int stale_attempts = 0;
  DeadLoopDetector loops;
  bool first_request = true;

  while (true) {
    if (cancelled(ports)) {
      reply_parts.emplace_back(kStoppedByUser);
      return TurnEnding{"cancelled", json{{"subreason", "user_stop"}}, joined(reply_parts), false};
    }
    if (ports.compress) {
      try {
        ports.compress(false);
      } catch (const std::exception& e) {
        return compress_failed(e.what());
      }
    }
    std::optional<model::Response> answer;
    std::string failure;
    try {
      answer = ports.call_model(first_request);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!answer && (failure.starts_with("Context limit exceeded:") ||
                    (ports.is_context_limit && ports.is_context_limit(failure)))) {
      ports.emit(context_retry_step(ports.session_id, ports.history().size()));
      try {
        if (ports.compress) ports.compress(true);
      } catch (const std::exception& e) {
        return compress_failed(e.what());
      }
      try {
        answer = ports.call_model(first_request);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    if (!answer) {
      if (failure.starts_with("[identity_required] ") && ports.rollback_user_message) ports.rollback_user_message();
      const std::string subreason =
          ports.error_subreason ? ports.error_subreason(failure) : std::string("llm_error");
      return TurnEnding{"error", json{{"subreason", subreason}, {"error", failure}}, failure, true};
    }
    first_request = false;
    const model::Response reply = std::move(*answer);

    if (ports.record_trace) ports.record_trace(reply);
    const auto clamp = clamp_reply_text(reply);
    const auto split = split_reply(reply, clamp);
    std::vector<std::optional<CallAnswer>> answers;
    if (ports.answer_calls) answers = ports.answer_calls(split.calls);
    answers.resize(split.calls.size());
    ports.emit(llm_response_step(reply, split.texts, split.calls.size()));
    reply_parts.insert(reply_parts.end(), split.texts.begin(), split.texts.end());

    // A reply that gives two calls one id breaks the protocol: their results could not be told
    // apart, and two results with one id are never sent back. The history keeps each id once.
    std::vector<ToolCall> unique_calls;
    std::set<std::string> ids;
    for (const ToolCall& c : split.calls) {
      if (ids.insert(c.id).second) unique_calls.push_back(c);
    }
    const bool repeated_ids = unique_calls.size() != split.calls.size();
    ids.clear();

    std::vector<model::ContentBlock> content;
    std::size_t replaced = 0;
    for (std::size_t i = 0; i < reply.content.size(); ++i) {
      if (std::holds_alternative<model::TextBlock>(reply.content[i])) {
        if (clamp.kept[i]) content.emplace_back(model::TextBlock{*clamp.kept[i]});
      } else if (const auto* use = std::get_if<model::ToolUseBlock>(&reply.content[i])) {
        if (!ids.insert(use->id).second) continue;
        json input = use->input;
        if (ports.history_input) {
          auto [kept, was_replaced] = ports.history_input(ToolCall{use->id, use->name, use->input});
          input = std::move(kept);
          if (was_replaced) ++replaced;
        }
        content.emplace_back(model::ToolUseBlock{use->id, use->name, std::move(input)});
      }
    }
    if (clamp.blocks_truncated > 0 || clamp.blocks_dropped > 0 || replaced > 0) {
      ports.emit(clamped_step(reply, clamp, replaced));
    }

    if (content.empty()) {
      ++empty_replies;
      ports.emit(empty_turn_step(reply, empty_replies));
      if (empty_replies <= kEmptyReplyRepeats) continue;
      return completed(json{{"subreason", "empty_turn"}, {"stop_reason", stop_reason_text(reply.stop_reason)}},
                       empty_turn_text(reply.stop_reason));
    }
    empty_replies = 0;
    ports.append(model::Message{"assistant", std::move(content)});
    if (split.calls.empty()) return completed(json{{"subreason", "text"}}, joined(reply_parts));

    const auto& calls = repeated_ids ? unique_calls : split.calls;
    const auto repair_or_next = [&](std::string_view text, std::string_view reason) -> std::optional<TurnEnding> {
      ports.append(results_for_all(calls, text, true));
      if (auto card = ports.repair(reason)) return completed(json{{"subreason", "ui_protocol_fallback"}}, *card);
      return std::nullopt;
    };
    if (repeated_ids) {
      if (auto end = repair_or_next(kRepeatedIdRefusal, "repeated tool_use ids")) return *end;
      continue;
    }

    switch (route_calls(calls, ports.app_bearing)) {
      case CallRoute::AppRuleBreak:
        if (auto end = repair_or_next(kAppRuleRefusal, "mixed/multiple app-bearing calls")) return *end;
        continue;
      case CallRoute::CardRuleBreak:
        if (auto end = repair_or_next(kCardRuleRefusal, "mixed/multiple ui_* calls")) return *end;
        continue;
      case CallRoute::CardPath: {
        const auto& call = calls.front();
        auto card = ports.build_card(call);
        if (card.kind == CardBuildKind::Shown) {
          if (ports.card_progress) card.payload = ports.card_progress(std::move(card.payload));
          ports.append(results_message({tool_result(call.id, card.result_text, false)}));
          return completed(json{{"subreason", call.name}}, card.payload);
        }
        if (card.kind == CardBuildKind::StaleChecklist) {
          ++stale_attempts;
          ports.emit(stale_checklist_step(card.result_text, stale_attempts));
          ports.append(results_message({tool_result(call.id, card.result_text, true)}));
          if (stale_attempts <= kStaleChecklistRepeats) continue;
          return completed(json{{"subreason", "stale_scan_checklist"}}, stale_checklist_card());
        }
        const std::string reason = card.kind == CardBuildKind::NotOffered ? "not offered: " + call.name
                                                                          : "invalid ui_* payload: " + card.error;
        if (auto end = repair_or_next(card.result_text, reason)) return *end;
        continue;
      }
      case CallRoute::DeadLoopCheck:
        break;
    }

    const auto signature = call_signature(calls);
    if (loops.record(signature)) {
      ports.emit(dead_loop_step(signature));
      reply_parts.emplace_back(kDeadLoopNotice);
      // The calls are not run, yet each still needs its result or the next turn is refused.
      if (auto healed = results_for_unanswered_calls(ports.history())) ports.append(std::move(*healed));
      return completed(json{{"subreason", "dead_loop"}}, joined(reply_parts));
    }

    std::vector<model::ToolResultBlock> results;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const auto& call = calls[i];
      if (cancelled(ports)) {
        results.push_back(tool_result(call.id, std::string(kCancelledCall), true));
        continue;
      }
      ports.emit(tool_call_step(call.id, call.name, call.input, ports.tier(call)));
      if (auto& answer = answers[i]) {
        ports.emit(find_tools_step(call.id, answer->text, answer->loaded));
        results.push_back(tool_result(call.id, answer->text, answer->is_error));
        answer.reset();
        continue;
      }
      ToolRun run;
      try {
        run = ports.run_tool(call);
      } catch (const std::exception& e) {
        ports.emit(tool_error_step(call.id, call.name, e.what()));
        results.push_back(tool_result(call.id, failed_call_result(e.what()), true));
        continue;
      }
      const bool activation = call.name == "activate_playbook" && call.input.is_object() &&
                              call.input.contains("name") && call.input.at("name").is_string();
      // A refused activation (a playbook that is not there) still replaces the session's
      // playbook state with what the refusal says; only the tool loading below needs success.
      if (activation && ports.activate_playbook) ports.activate_playbook(call, run);
      if (!run.refused && ports.record_tool) ports.record_tool(call.name);
      ports.emit(tool_result_step(call.id, call.name, run.refused, run.text, run.end));
      if (auto app = ports.app_payload(call, run)) {
        ports.append(results_message({tool_result(call.id, run.text, false)}));
        ports.emit(app_rendered_step(call.name, app->first));
        return completed(json{{"subreason", "app"}, {"tool", call.name}}, app->second);
      }
      if (activation && !run.refused && ports.preload_note) run.text += ports.preload_note(call, run);
      results.push_back(tool_result(call.id, run.text, run.is_error.value_or(run.refused)));
    }
    ports.append(results_message(std::move(results)));
  }
}

}  // namespace tolk::agent
