/*
 * Builds the JSON schema that tells the model how to fill in a view. view_input_schema describes
 * the whole input and places block_schema's result, an anyOf with one object per block type, in
 * its `blocks` array. Wording and limits that recur come from the small helpers and constants at
 * the top. Many rules, above all which fields go with which intent, appear only in the description
 * strings, so editing that text changes what the model is told. Nothing here checks input.
 */
#include "cards/view_schema.hpp"

#include <string>
#include <vector>

#include "cards/harness_actions.hpp"
#include "cards/schema_nodes.hpp"
#include "cards/view_payload.hpp"

namespace tolk::cards {

using namespace schema;

namespace {

// Shared word for word by block ids and action ids, and by the metric block and the
// evidence tile.
constexpr std::string_view kIdDescription = "Optional; unique within the view.";
constexpr std::string_view kSubDescription = "Optional line under the value, e.g. 'of 10 cores'.";
constexpr std::string_view kToneDescription = "The colour the value earns.";
constexpr std::string_view kLiveDescription =
    "Optional. A reading the app keeps updating. Still write the current value.";

// The limits the schema states to the model; several are tighter than the validator's.
constexpr std::size_t kIdChars = 40;
// Shared by the labels of blocks, tiles, outcomes, the cta and actions. The view tests accept 60
// characters for status, metric and action labels, so 40 leaves room; a stated limit above the
// accepted one would invite input that is then refused.
constexpr std::size_t kLabelChars = 40;
constexpr std::size_t kValueChars = 24;
// A longer unit is not refused in a metric block but moved to `sub` or dropped, so raising this
// number alone would invite units that do not stay units.
constexpr std::size_t kUnitChars = 8;
constexpr std::size_t kSubChars = 60;

json id_schema() { return string_node(kIdDescription, kIdChars); }
json sub_schema() { return string_node(kSubDescription, kSubChars); }
json tone_schema() { return enum_node(TONES, kToneDescription); }

// Keeps only the sources that feed the given kind of block, in table order. A source of the other
// kind would be dropped in normalising, so offering it would gain nothing. A new row in
// LIVE_SOURCES shows up here by itself.
json live_schema(LiveFeeds feeds) {
  std::vector<std::string_view> ids;
  for (const auto& row : LIVE_SOURCES)
    if (row.feeds == feeds) ids.push_back(row.id);
  return enum_node(ids, kLiveDescription);
}

// An enum with one entry fixes the value, which is what tells the branches of the anyOf apart.
json type_schema(std::string_view type) { return enum_node({type}); }

json block(std::string_view description, json props, std::vector<std::string_view> required) {
  return object_node(std::move(props), std::move(required), false, description);
}

}  // namespace

json block_schema() {
  const json id = id_schema();

  json markdown = json::object();
  markdown["type"] = type_schema("markdown");
  markdown["id"] = id;
  markdown["text"] = string_node("The prose.", 1200);

  json status = json::object();
  status["type"] = type_schema("status");
  status["id"] = id;
  status["label"] = string_node("What is being reported, e.g. 'Internet connection'.", kLabelChars);
  status["state"] = enum_node(STATUS_STATES);
  status["live"] = live_schema(LiveFeeds::Status);

  json metric = json::object();
  metric["type"] = type_schema("metric");
  metric["id"] = id;
  metric["label"] = string_node("What is measured, e.g. 'Free disk space'.", kLabelChars);
  metric["value"] = string_node("The reading, e.g. '42'.", kValueChars);
  metric["unit"] = string_node("e.g. 'ms', '%', 'GB'.", kUnitChars);
  metric["sub"] = sub_schema();
  metric["tone"] = tone_schema();
  metric["live"] = live_schema(LiveFeeds::Metric);

  // Only `label` is required; a missing status stays missing in the payload. The 80 characters for
  // label and detail are stricter than the 160 and 200 accepted.
  json step =
      object_node(json::object({
                      {"label", string_node("One step.", 80)},
                      {"status", enum_node(STEP_STATUSES, "Defaults to 'pending'.")},
                      {"detail", string_node("Optional sub-line: why, or what it measures.", 80)},
                  }),
                  {"label"}, false);
  json steps = json::object();
  steps["type"] = type_schema("steps");
  steps["id"] = id;
  // The bounds match the validator's, which refuses zero or seven steps. It also takes the list
  // under `items`, but the model is offered only this name.
  steps["steps"] = array_node(step, 1, 6, std::nullopt);

  json option = object_node(
      json::object({
          {"label",
           string_node("The option, in the user's words. Distinct from every other label.", 80)},
          {"description", string_node("Optional one line: what picking this means or costs.", 160)},
      }),
      {"label"}, false);
  json choices = json::object();
  choices["type"] = type_schema("choices");
  choices["id"] = id;
  choices["question"] = string_node("What the user must decide, in their words.", 200);
  // A single option is refused as no choice at all. Bounds cannot express that labels must differ,
  // so that rule stands in the label's description.
  choices["options"] = array_node(option, 2, 8, std::nullopt);
  choices["multi"] = boolean_node("True when more than one option may be picked.");
  choices["approves_change"] = boolean_node(
      "True when the pick approves a change Tolk will then make (a checklist of files to remove). "
      "Only a pick approves it; a typed message while this is on screen does not.");

  json any_of = json::array();
  // Each property object is moved into its branch and must not be used afterwards. `type` is
  // required here although the normaliser can infer it from a shorthand key; `id` is not, because
  // one is generated when it is absent.
  any_of.push_back(block("markdown — prose.", std::move(markdown), {"type", "text"}));
  any_of.push_back(
      block("status — one named thing's health.", std::move(status), {"type", "label", "state"}));
  any_of.push_back(
      block("metric — one measured number.", std::move(metric), {"type", "label", "value"}));
  any_of.push_back(
      block("steps — an ordered plan, one action per entry.", std::move(steps), {"type", "steps"}));
  any_of.push_back(block("choices — a question only the user can answer. At most one per view.",
                         std::move(choices), {"type", "question", "options"}));
  return json::object({{"anyOf", std::move(any_of)}});
}

// Only `intent` is required, because the other fields are optional or belong to some intents only;
// requiring `blocks`, for example, would rule out every `complete` view.
json view_input_schema() {
  json outcome = object_node(
      json::object({
          {"label", string_node("Symptom-specific, first person. 'Yes, sounds clear' / 'No, still "
                                "muffled'. NEVER a bare 'Yes'/'No'.",
                                kLabelChars)},
          {"result",
           enum_node(
               RESULTS,
               "What the answer MEANS, which is what gets recorded. `resolved` = they confirm "
               "it worked (exactly one). `unresolved` = the symptom is still there. "
               "`not_applicable` = the symptom is gone but not by this fix, or what they have "
               "now is a different problem. NEVER offer an option meaning 'I have not checked "
               "yet' — someone who has not checked simply does not tap, and the card waits.")},
      }),
      {"label", "result"}, false);

  // Has the metric block's reading fields but neither `id` nor `live`, so a tile offers a fixed
  // reading, not an updating one.
  json tile =
      object_node(json::object({
                      {"label", string_node("What was measured, e.g. 'Freed'.", kLabelChars)},
                      {"value", string_node("The reading on its own, e.g. '7.6'.", kValueChars)},
                      {"unit", string_node("e.g. 'GB', '%', 'ms'.", kUnitChars)},
                      {"sub", sub_schema()},
                      {"tone", tone_schema()},
                  }),
                  {"label", "value"}, false);

  std::vector<std::string> actions = cta_action_list();
  // The views borrow the strings in `actions`, and `action_description` and `cta_text` are lent as
  // views below, so these locals must stay alive and unchanged until `cta` is built.
  std::vector<std::string_view> action_views(actions.begin(), actions.end());
  std::string action_description = cta_action_description();
  std::string cta_text = cta_description(
      "Optional one-tap button for the one step left after the work is done — only with intent "
      "`complete`.",
      "Omit otherwise.");
  json cta =
      object_node(json::object({
                      {"action", enum_node(action_views, std::string_view(action_description))},
                      {"label", string_node("The words on the button.", kLabelChars)},
                  }),
                  {"action", "label"}, false, std::string_view(cta_text));

  // `mode` and `result` belong to different action types but share one flat object, so neither can
  // be required. A run_action without `mode` becomes RUN_STEP, while a verify without `result` is
  // refused.
  json action = object_node(
      json::object({
          {"id", id_schema()},
          {"type", enum_node(ACTION_TYPES,
                             "run_action: work happens next. verify: the user tells "
                             "you whether it worked.")},
          {"label", string_node("The words on the button.", kLabelChars)},
          {"mode", enum_node(RUN_MODES,
                             "run_action only. RUN_STEP: Tolk does it. WAIT_FOR_USER: "
                             "the customer does it.")},
          {"result",
           enum_node(RESULTS, "verify only. One 'resolved' plus at least one alternative.")},
      }),
      {"type", "label"}, false);

  json props = json::object();
  // The enum follows the constant but the description spells out the 1, so a new protocol version
  // needs both changed.
  props["version"] = enum_node({VIEW_PROTOCOL_VERSION}, "Protocol version. Always \"1\".");
  props["intent"] = enum_node(
      INTENTS,
      "The situation right now, and it fixes the shape. complete: the work is DONE — send "
      "`summary`, optionally `evidence` and `cta`. verify_outcome: only the customer can tell if "
      "it worked — send `question`, `symptom` and `outcomes`, optionally `evidence`. Neither "
      "takes `blocks` or `actions`. The rest are composed from `blocks`, with optional `actions`: "
      "inform (a finding), propose_action (a plan to run), request_input (a choice only the "
      "customer can make).");
  props["summary"] = string_node(
      "intent `complete` only, and required there. What the customer got, in their words. The "
      "first sentence is the headline and is drawn as one.",
      1200);
  props["question"] = string_node(
      "intent `verify_outcome` only, and required there. What the customer should check, in "
      "their own symptom words, first person to them. ONE sentence, e.g. 'Output's on your "
      "headphones now — does the sound come through clearly?'",
      200);
  props["symptom"] = string_node(
      "intent `verify_outcome` only. The short canonical symptom, for the follow-up and for "
      "return-matching, e.g. 'muffled headphone audio'. Not the words on a button.",
      80);
  // Two is the smallest count that fits one `resolved` and one other answer; the bounds alone
  // would still allow two resolved ones.
  props["outcomes"] = array_node(
      outcome, 2, 3,
      "intent `verify_outcome` only, and required there. EXACTLY ONE `resolved`, and at least one "
      "that is not. The label carries the words; the result carries what the answer means.");
  props["evidence"] = array_node(
      tile, std::nullopt, 6,
      "intent `complete` or `verify_outcome`. The readings behind it, one tile each — on a "
      "verification, what changed, so the customer judges the fix with the numbers in front of "
      "them.");
  props["cta"] = std::move(cta);
  props["blocks"] = array_node(
      block_schema(), 1, 8,
      "intent `inform`, `propose_action` or `request_input`, and required there. What the user "
      "sees, in order. Buttons are actions, not blocks. At most one choices block.");
  // There is no lower bound, since an empty list is accepted and simply leaves `actions` out of
  // the payload. Four are refused.
  props["actions"] =
      array_node(action, std::nullopt, 3,
                 "intent `inform`, `propose_action` or `request_input`. What the user can do.");
  return object_node(props, {"intent"}, false);
}

}  // namespace tolk::cards
