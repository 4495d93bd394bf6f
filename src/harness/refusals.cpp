/*
 * Each public builder chooses its reason and next-step wording, then passes them to one local
 * helper that adds the shared keys and serialises the object. Builders with more to report, such
 * as the ids outside a pick, hand over an extra object that the shared keys are added to. Nothing
 * is kept between calls, so the builders can be called in any order.
 */
#include "harness/refusals.hpp"

#include "core/json.hpp"

namespace tolk::harness {

namespace {

// Shared by the two pick refusals so both describe the same checklist. The inner quotes are plain
// here and become \" when the text is serialised.
constexpr std::string_view kChecklistHint =
    "(ui_user_question, multiSelect, approves_change: true, each option's ref set to "
    "\"<scan_id>:<row or group id>\")";

// `json` keeps its keys sorted, which is the order the model is promised.
std::string refusal(std::string_view error, std::string_view tool, std::string_view reason, std::string next,
                    json extra = json::object()) {
  // The shared keys are written after the extras, so an extra with the same name would be
  // overwritten. With {"loaded":true} as extra, the output order is error, loaded, next, ran,
  // reason, tool.
  json j = std::move(extra);
  j["error"] = error;
  j["next"] = std::move(next);
  j["ran"] = false;
  j["reason"] = reason;
  j["tool"] = tool;
  return to_compact(j);
}

}  // namespace

std::string not_offered_refusal(std::string_view tool) {
  return refusal("not_offered", tool,
                 "This tool is not available in this conversation: it is not one of the tools you were given, so "
                 "it was not run.",
                 "Nothing was changed. Use only the tools listed for this request. If none of them can do this, "
                 "tell the customer what you found and what they can do.");
}

std::string not_loaded_refusal(std::string_view tool, bool loaded) {
  // The tool name goes in raw, because serialising escapes it: a"b\c is written as a\"b\\c.
  std::string next =
      loaded ? "Nothing was changed. " + std::string(tool) +
                   " is loaded now: call it again on your next step, with inputs that match its schema."
             : std::string("Nothing was changed, and the load limit for this conversation is reached, so it could "
                           "not be loaded. Work with the tools you have.");
  // The boolean lets a reader tell the two outcomes apart without parsing the prose.
  json extra = json::object();
  extra["loaded"] = loaded;
  return refusal("not_loaded", tool, "This tool's schema was not loaded when you called it, so it was not run.",
                 std::move(next), std::move(extra));
}

std::string no_goahead_refusal(std::string_view tool, RunOrigin origin) {
  // Set before the switch, so it stands for every origin that has no case of its own.
  std::string_view reason = "This run did not start from the customer approving a change.";
  switch (origin) {
    case RunOrigin::Skipped:
      reason = "The customer tapped Skip on the step that was on screen. Skipping declines that step; it approves "
               "no change.";
      break;
    case RunOrigin::ConfirmedOwnStep:
      reason = "The customer tapped Done on a step only they could do. That confirms their own step; it approves "
               "no change of yours.";
      break;
    case RunOrigin::TypedPastPendingCard:
      reason = "A card was waiting for the customer's tap or pick, and their latest message did not use it. A "
               "message sent while a card is up does not approve the card's change.";
      break;
    // A value newly added to RunOrigin lands here and gets the general reason until it is given a
    // case.
    default:
      break;
  }
  return refusal("no_goahead", tool, reason,
                 "Nothing was changed. Answer what the customer said, then propose this step as a card they can "
                 "tap: ui_view with intent propose_action and a RUN_STEP run_action, or ui_spa with action_type "
                 "RUN_STEP. Call the tool only after they tap it. Read-only checks still run.");
}

// Uses the same error code as no_goahead_refusal, so only the reason and next texts show that a
// checklist pick is needed and a card tap is not enough.
std::string pick_required_refusal(std::string_view tool) {
  return refusal("no_goahead", tool,
                 "This change runs only on rows the customer ticked, and this run did not start from their pick on "
                 "a checklist flagged approves_change.",
                 "Nothing was changed. Show the checklist " + std::string(kChecklistHint) +
                     " and call this again after the customer picks. Read-only checks still run.");
}

std::string not_picked_refusal(std::string_view tool, const std::vector<std::string>& outside_pick,
                               std::string_view reason) {
  json extra = json::object();
  // Ids keep the caller's order, and an empty vector is written as [].
  extra["outside_pick"] = outside_pick;
  return refusal("not_picked", tool, reason,
                 "Nothing was changed. Remove only what the customer ticked: call again with ids inside their "
                 "pick, from the scan their checklist refs name. To remove anything else, show the checklist "
                 "again " +
                     std::string(kChecklistHint) + " and wait for their pick.",
                 std::move(extra));
}

// The caller's reason is passed on word for word. The next text tells the model to fix what it
// names, so it has to name the problem.
std::string unresolved_ids_refusal(std::string_view tool, std::string_view reason) {
  return refusal("unresolved_ids", tool, reason,
                 "Nothing was changed. Fix what the reason names. After a new scan, its rows have new ids: show a "
                 "checklist built from it and wait for the customer's pick.");
}

}  // namespace tolk::harness
