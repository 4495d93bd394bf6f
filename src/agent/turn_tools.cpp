/*
 * Holds the rules for a reply's tool calls and the messages that answer them. route_calls picks
 * the path of a reply; replies without a rule break or a card go on to call_signature and
 * DeadLoopDetector, which spot a model repeating itself. The result builders turn outcomes into
 * one user message, and ProtocolRepair counts rule breaks until it gives up with a card. Only the
 * detector and the repair counter keep state between calls.
 */
#include "agent/turn_tools.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "consumer/event_outbox.hpp"
#include "consumer/logged_event.hpp"
#include "core/app_info.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace tolk::agent {

namespace {
// Built as JSON rather than by joining strings, so quotes or line breaks in the summary come out
// escaped.
std::string info_card(std::string summary) {
  json card = json::object();
  card["kind"] = "info";
  card["summary"] = std::move(summary);
  return to_compact(card);
}
}  // namespace

std::string invalid_card_refusal(std::string_view error_message) {
  std::string out = "Policy guard: invalid ui_* payload: ";
  out += error_message;
  out += ". Re-emit one valid ui_* tool call matching schema.";
  return out;
}

std::string failed_call_result(std::string_view error_message) { return "Error: " + std::string(error_message); }

std::string repair_card(std::string_view reason) {
  return info_card("I hit an internal response-format issue (" + std::string(reason) + "). Please try again.");
}

std::string stale_checklist_card() {
  return info_card(
      "I couldn't show that list because the app's files need checking again. Ask me to uninstall it again and "
      "I'll take a fresh look.");
}

bool is_card_call(std::string_view name) { return name.starts_with("ui_"); }

// The app rule is tested first, so an app-bearing call beside a card is an AppRuleBreak, not a
// CardRuleBreak. A single app-bearing call that is no card falls through to DeadLoopCheck, as does
// an empty list.
CallRoute route_calls(const std::vector<ToolCall>& calls, const std::function<bool(const ToolCall&)>& app_bearing) {
  const auto apps = std::count_if(calls.begin(), calls.end(), app_bearing);
  if (apps >= 2 || (apps == 1 && calls.size() >= 2)) return CallRoute::AppRuleBreak;
  const auto cards = std::count_if(calls.begin(), calls.end(), [](const ToolCall& c) { return is_card_call(c.name); });
  if (cards == 1 && calls.size() == 1) return CallRoute::CardPath;
  // Reached with several cards, or with one card among other calls.
  if (cards >= 1) return CallRoute::CardRuleBreak;
  return CallRoute::DeadLoopCheck;
}

// Ids are left out and the parts are sorted, so the same calls in another order give the same
// signature: `write` with {} and `read` with {"p":1} always give `read:{"p":1}|write:{}`.
std::string call_signature(const std::vector<ToolCall>& calls) {
  std::vector<std::string> parts;
  parts.reserve(calls.size());
  for (const auto& call : calls) {
    std::string input;
    try {
      input = to_compact(call.input);
    } catch (...) {
      // An input that cannot be written counts as empty, so the turn goes on; two such calls of
      // one tool then look the same.
      input.clear();
    }
    parts.push_back(call.name + ":" + input);
  }
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '|';
    out += parts[i];
  }
  return out;
}

std::string signature_summary(std::string_view signature) {
  return std::string(cut_bytes(signature, kSignatureSummaryBytes));
}

// True when the newest kDeadLoopRepeats signatures, this one included, are equal. With three
// repeats A, A, A is a loop, while A, B, A, A is not, because one different reply starts the count
// again.
bool DeadLoopDetector::record(std::string signature) {
  signatures_.push_back(std::move(signature));
  // Also keeps the iterator below from pointing before the start of the list.
  if (signatures_.size() < kDeadLoopRepeats) return false;
  const auto last = signatures_.end() - static_cast<std::ptrdiff_t>(kDeadLoopRepeats);
  return std::all_of(last, signatures_.end(), [&](const std::string& s) { return s == signatures_.back(); });
}

model::ToolResultBlock tool_result(std::string id, std::string text, bool is_error) {
  model::ToolResultBlock block{std::move(id), std::move(text), std::nullopt};
  // A success leaves the flag unset instead of storing false, so results compare equal only when
  // built by the same rule.
  if (is_error) block.is_error = true;
  return block;
}

// The results of a batch share one user message and keep the order given.
model::Message results_message(std::vector<model::ToolResultBlock> results) {
  std::vector<model::ContentBlock> blocks;
  blocks.reserve(results.size());
  for (auto& r : results) blocks.emplace_back(std::move(r));
  model::Message m;
  m.role = "user";
  m.content = std::move(blocks);
  return m;
}

model::Message results_for_all(const std::vector<ToolCall>& calls, std::string_view text, bool is_error) {
  std::vector<model::ToolResultBlock> results;
  results.reserve(calls.size());
  for (const auto& call : calls) results.push_back(tool_result(call.id, std::string(text), is_error));
  return results_message(std::move(results));
}

// Looks at the last message alone: once results follow a reply, the reply is no longer last. This
// relies on a batch's results being appended together. A reply of plain text gives nullopt, so no
// message without blocks is made.
std::optional<model::Message> results_for_unanswered_calls(const std::vector<model::Message>& history) {
  if (history.empty() || history.back().role != "assistant") return std::nullopt;
  const auto* blocks = std::get_if<std::vector<model::ContentBlock>>(&history.back().content);
  if (blocks == nullptr) return std::nullopt;
  std::vector<model::ToolResultBlock> results;
  for (const auto& block : *blocks) {
    if (const auto* use = std::get_if<model::ToolUseBlock>(&block)) {
      results.push_back(tool_result(use->id, std::string(kNotRunCall), true));
    }
  }
  if (results.empty()) return std::nullopt;
  return results_message(std::move(results));
}

ProtocolRepair::ProtocolRepair(std::filesystem::path data_dir, std::string session_id)
    : data_dir_(std::move(data_dir)), session_id_(std::move(session_id)) {}

// Counts for the life of the object; a well-formed reply in between does not reset it. Returning
// nullopt means the model may try again.
std::optional<std::string> ProtocolRepair::repair(std::string_view reason) {
  attempts_ += 1;
  // Settled before the event is built, so the event tells whether this attempt was the last.
  const bool gave_up = attempts_ >= kRepairGiveUpAttempt;
  json data = json::object();
  data["reason"] = std::string(reason);
  data["attempt"] = attempts_;
  data["gave_up"] = gave_up;
  data["app_version"] = kAppVersion;
  // Telemetry is best effort: a full or unwritable outbox never changes the turn.
  (void)consumer::event_outbox::enqueue(data_dir_, consumer::LoggedEvent::now("ui_protocol_repair", session_id_, std::move(data)));
  if (gave_up) return repair_card(reason);
  return std::nullopt;
}

}  // namespace tolk::agent
