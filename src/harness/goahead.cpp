/*
 * Sorts the card on screen by what it waits for and reads the turn's event against it, so that a
 * removal can be tied to the rows the customer ticked. Cards come out of the history as texts,
 * payload_button classifies them, and the run origin and the change pick build on that result. The
 * pick then meets the removal call in resolve_pick_binding, which asks the scan store about both
 * sides and leaves the verdict to decide_pick_binding. No state is kept here between calls, so the
 * card is found again from the history each time.
 */
#include "harness/goahead.hpp"

#include <algorithm>
#include <set>

#include "cards/card_payload.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

namespace tolk::harness {

namespace {

using model_wire::ContentBlock;
using model_wire::ToolResultBlock;
using model_wire::ToolUseBlock;

bool is_true(const json& obj, std::string_view key) {
  return obj.is_object() && get_bool(obj, key) == true;
}

// The result points into `obj`, so it may be used only while that object lives and is not
// modified. Null stands for both a non-object and a missing key.
const json* member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const json* first_question(const json& card) {
  const json* questions = member(card, "questions");
  if (!questions || !questions->is_array() || questions->empty()) return nullptr;
  return &(*questions)[0];
}

// The candidate cards of the newest assistant message, as payload texts.
std::vector<std::string> candidate_cards(const History& history) {
  // Results come after the calls they answer, so walking backwards collects the failed ids before
  // the assistant message that made those calls is reached.
  std::set<std::string> errored;
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->role != "assistant") {
      if (const auto* blocks = std::get_if<std::vector<ContentBlock>>(&it->content)) {
        for (const auto& block : *blocks) {
          const auto* result = std::get_if<ToolResultBlock>(&block);
          if (result && result->is_error == true) errored.insert(result->tool_use_id);
        }
      }
      continue;
    }
    if (const auto* text = std::get_if<std::string>(&it->content)) return {*text};
    std::vector<std::string> cards;
    for (const auto& block : std::get<std::vector<ContentBlock>>(it->content)) {
      const auto* use = std::get_if<ToolUseBlock>(&block);
      if (!use || !use->name.starts_with("ui_") || errored.contains(use->id)) continue;
      try {
        cards.push_back(cards::ui_payload_from_tool_call(use->name, use->input));
      } catch (const Error&) {
        // Not a card the frontend could show, so it is not on screen.
      }
    }
    // The walk ends at this message even when it gave no card; an older card is not brought back.
    return cards;
  }
  return {};
}

// Takes the first card classified as an approving checklist, even if a card before it waits for
// something else. A view that also has a RUN_STEP action does not qualify, because payload_button
// ranks that action higher.
std::optional<json> approving_checklist(const std::vector<std::string>& cards) {
  for (const auto& text : cards) {
    if (payload_button(text) != PendingButton::ApprovingChecklist) continue;
    return parse_lenient(trim(text));
  }
  return std::nullopt;
}

// The non-empty strings under `key` of each option in `options`.
void option_strings(const json* options, std::string_view key, std::vector<std::string>& out) {
  if (!options || !options->is_array()) return;
  for (const auto& option : *options) {
    auto value = get_string(option, key);
    if (value && !value->empty()) out.push_back(*value);
  }
}

// A question gives the labels of its first question only, while a view pools the labels of all its
// approving "choices" blocks. Other choices in the view are left out, so ticking them cannot count
// as approval.
std::vector<std::string> checklist_labels(const json& card) {
  std::vector<std::string> labels;
  if (get_string(card, "kind") == "user_question") {
    if (const json* q = first_question(card)) option_strings(member(*q, "options"), "label", labels);
    return labels;
  }
  if (const json* blocks = member(card, "blocks"); blocks && blocks->is_array()) {
    for (const auto& block : *blocks) {
      if (get_string(block, "type") == "choices" && is_true(block, "approves_change")) {
        option_strings(member(block, "options"), "label", labels);
      }
    }
  }
  return labels;
}

std::string unknown_scan_reason(std::string_view scan_id) {
  return "scan_id " + std::string(scan_id) +
         " is unknown or has expired. Run mac_uninstall_app with action \"scan\" again and use the new scan_id.";
}

}  // namespace

PendingButton payload_button(std::string_view card_text) {
  std::string_view text = trim(card_text);
  auto card = parse_lenient(text);
  // Text that does not parse can still be a step card in marker form: it needs both "[SITUATION]"
  // and "[ACTION:" to count as RunStep.
  if (!card) {
    if (!contains(text, "[SITUATION]")) return PendingButton::Nothing;
    return contains(text, "[ACTION:") ? PendingButton::RunStep : PendingButton::Nothing;
  }
  auto kind = get_string(*card, "kind");
  if (kind == "user_question") {
    const json* q = first_question(*card);
    return q && is_true(*q, "approves_change") ? PendingButton::ApprovingChecklist : PendingButton::Nothing;
  }
  if (kind == "spa") {
    const json* action = member(*card, "action");
    auto type = action ? get_string(*action, "type") : std::nullopt;
    // The type is compared without regard to case, so "WAIT_FOR_USER" waits too. A missing action
    // or any other type falls to RunStep.
    bool wait = type && type->size() == 13 && ascii_lower(*type) == "wait_for_user";
    return wait ? PendingButton::WaitForUser : PendingButton::RunStep;
  }
  if (kind == "view") {
    bool any_run_action = false;
    bool run_step = false;
    if (const json* actions = member(*card, "actions"); actions && actions->is_array()) {
      for (const auto& action : *actions) {
        if (get_string(action, "type") != "run_action") continue;
        any_run_action = true;
        // An action without a mode counts as RUN_STEP.
        if (get_string(action, "mode").value_or("RUN_STEP") == "RUN_STEP") run_step = true;
      }
    }
    bool approving = false;
    if (const json* blocks = member(*card, "blocks"); blocks && blocks->is_array()) {
      for (const auto& block : *blocks) {
        if (get_string(block, "type") == "choices" && is_true(block, "approves_change")) approving = true;
      }
    }
    // The order decides mixed views: a RUN_STEP action beats an approving checklist, which beats
    // run actions of other modes. A view with an approving block and one action of another mode is
    // therefore an ApprovingChecklist.
    if (run_step) return PendingButton::RunStep;
    if (approving) return PendingButton::ApprovingChecklist;
    return any_run_action ? PendingButton::WaitForUser : PendingButton::Nothing;
  }
  return PendingButton::Nothing;
}

PendingButton pending_card_button(const History& history) {
  for (const auto& text : candidate_cards(history)) {
    PendingButton b = payload_button(text);
    if (b != PendingButton::Nothing) return b;
  }
  return PendingButton::Nothing;
}

bool action_is_change_pick(const json* event_value, const History& history) {
  const json* selected = event_value ? member(*event_value, "selected") : nullptr;
  if (!selected || !selected->is_array()) return false;
  std::vector<std::string> picks;
  for (const auto& s : *selected) {
    if (s.is_string()) picks.push_back(s.get<std::string>());
  }
  // all_of is true for an empty range, so without this check an event with no string picks would
  // pass as approval.
  if (picks.empty()) return false;
  auto card = approving_checklist(candidate_cards(history));
  if (!card) return false;
  std::vector<std::string> labels = checklist_labels(*card);
  if (labels.empty()) return false;
  if (std::all_of(picks.begin(), picks.end(), [&](const std::string& p) {
        return std::find(labels.begin(), labels.end(), p) != labels.end();
      }))
    return true;
  // Options that point into a scan are shown with the scan's own texts, not the labels the model
  // wrote, and the app sends what was shown. Such a pick is known by its references: every one
  // of them an option of this card.
  if (get_string(*card, "kind") != "user_question") return false;
  const json* q = first_question(*card);
  std::vector<std::string> offered;
  if (q) option_strings(member(*q, "options"), "ref", offered);
  const json* refs = member(*event_value, "refs");
  // The same guard for references: an empty "refs" list would otherwise match every card.
  if (offered.empty() || !refs || !refs->is_array() || refs->empty()) return false;
  return std::all_of(refs->begin(), refs->end(), [&](const json& r) {
    return r.is_string() && std::find(offered.begin(), offered.end(), r.get<std::string>()) != offered.end();
  });
}

RunOrigin run_origin(const std::optional<std::string>& event_type, std::string_view user_text,
                     const History& history, const json* event_value) {
  if (!event_type) return RunOrigin::NoUserTurn;
  if (*event_type == "action") {
    // The skip text is tested before the card, so skipping never counts as a pick or a
    // confirmation.
    if (user_text == kSkipStepText) return RunOrigin::Skipped;
    if (action_is_change_pick(event_value, history)) return RunOrigin::Pick;
    PendingButton b = pending_card_button(history);
    // A tap on an approving checklist that was not recognised as a pick lands here as a
    // confirmation, not as a pick.
    if (b == PendingButton::WaitForUser || b == PendingButton::ApprovingChecklist) return RunOrigin::ConfirmedOwnStep;
    return RunOrigin::Click;
  }
  if (*event_type == "answer") return RunOrigin::Pick;
  PendingButton b = pending_card_button(history);
  // Typing past a WaitForUser card is not held against the turn; it falls through to Instruction.
  if (b == PendingButton::RunStep || b == PendingButton::ApprovingChecklist) return RunOrigin::TypedPastPendingCard;
  return RunOrigin::Instruction;
}

std::optional<ChangePick> change_pick(const std::optional<std::string>& event_type, const json* event_value,
                                      const History& history) {
  if (!event_type || (*event_type != "answer" && *event_type != "action")) return std::nullopt;
  // Only an "action" has to match the card's labels or references. An "answer" skips that test but
  // still needs an approving checklist on screen below.
  if (*event_type == "action" && !action_is_change_pick(event_value, history)) return std::nullopt;
  auto card = approving_checklist(candidate_cards(history));
  if (!card) return std::nullopt;
  std::vector<std::string> offered;
  if (get_string(*card, "kind") == "user_question") {
    if (const json* q = first_question(*card)) option_strings(member(*q, "options"), "ref", offered);
  }
  ChangePick pick;
  const json* refs = event_value ? member(*event_value, "refs") : nullptr;
  if (refs && refs->is_array()) {
    for (const auto& r : *refs) {
      if (!r.is_string()) continue;
      auto ref = r.get<std::string>();
      bool known = std::find(offered.begin(), offered.end(), ref) != offered.end();
      bool kept = std::find(pick.refs.begin(), pick.refs.end(), ref) != pick.refs.end();
      // Keeps the event's order while dropping unknown and repeated references: with "a" and "b"
      // offered, the refs "a", "x", "b", "a" become "a", "b". For a view nothing is offered, so
      // the pick exists but carries no references.
      if (known && !kept) pick.refs.push_back(std::move(ref));
    }
  }
  return pick;
}

std::optional<PickBoundCall> pick_bound_call(std::string_view tool_name, const json& input) {
  if (tool_name != "mac_uninstall_app" || get_string(input, "action") != "remove") return std::nullopt;
  PickBoundCall call;
  call.scan_id = get_string(input, "scan_id").value_or("");
  if (const json* ids = member(input, "ids"); ids && ids->is_array()) {
    // An id that is not a string becomes an empty string instead of being dropped, so the list
    // keeps its length and order: "a", 7 becomes "a", "".
    for (const auto& id : *ids) call.ids.push_back(id.is_string() ? id.get<std::string>() : std::string());
  }
  return call;
}

// Both inputs hold either rows or a text saying why there are none. The checks run in order: no
// pick at all, then a call whose rows cannot be resolved, then a pick that cannot be resolved,
// which puts all the call's rows outside it.
PickBinding decide_pick_binding(const RowExpansion& expanded, const std::optional<PickedRows>& picked) {
  if (!picked) return PickRequired{};
  if (const auto* reason = std::get_if<std::string>(&expanded)) return Unresolved{*reason};
  const auto& rows = std::get<std::vector<std::string>>(expanded);
  if (const auto* reason = std::get_if<std::string>(&*picked)) return NotPicked{rows, *reason};
  const auto& in_pick = std::get<std::set<std::string>>(*picked);
  std::vector<std::string> outside;
  for (const auto& id : rows) {
    if (!in_pick.contains(id)) outside.push_back(id);
  }
  // One row outside the pick is enough to refuse the binding. With rows a, b, c and a and c
  // ticked, the result is NotPicked listing only b.
  if (outside.empty()) return Bound{};
  return NotPicked{std::move(outside), std::string(kOutsidePickReason)};
}

PickBinding resolve_pick_binding(std::string_view conversation_id, const PickBoundCall& call,
                                 const std::optional<ChangePick>& pick, const ScanStore* store) {
  // A missing pick is reported before the store is looked at, so the customer's choice is asked
  // for even when the scan is unknown.
  if (!pick) return PickRequired{};
  if (!store) return Unresolved{unknown_scan_reason(call.scan_id)};
  RowExpansion expanded = store->expand_for_session(conversation_id, call.scan_id, call.ids);
  // Both lookups use the call's own conversation and scan_id, so the ticked references are
  // resolved against the same scan as the rows to remove.
  PickedRows picked = store->picked_rows(conversation_id, call.scan_id, pick->refs);
  return decide_pick_binding(expanded, picked);
}

}  // namespace tolk::harness
