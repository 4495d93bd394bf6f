/*
 * Builds the JSON Schemas for the card tools and for the tool that writes a secret, from the
 * leaves upward: property objects are filled first, then wrapped by an object node that takes the
 * required keys and, where given, whether further keys are allowed. A number after a text is its
 * longest length in characters; the two values after an array's item are its smallest and largest
 * count. Rules that these nodes don't express, such as exactly one 'resolved' outcome, stand only
 * in the descriptions the model reads.
 */
#include "cards/card_schemas.hpp"

#include "cards/harness_actions.hpp"
#include "cards/schema_nodes.hpp"
#include "cards/view_payload.hpp"

namespace tolk::cards {

using namespace schema;

namespace {

// Shared by `ui_spa` and `ui_done`, whose description promises the same shape, so both limits move
// together.
constexpr std::size_t kFindingsMax = 6;
// Bounds the value as well as the label.
constexpr std::size_t kFindingLabel = 24;
// The description asks for at most 10 words, but the limit the schema states is this one, in
// characters.
constexpr std::size_t kFindingSub = 80;

// The fact tile of `ui_spa` and `ui_done`; the two differ only in the descriptions.
json finding_node(bool described) {
  // Turns every description off at once when `described` is false. The views point at string
  // literals, which live as long as the program, so returning them is fine.
  auto d = [&](std::string_view text) { return described ? std::optional(text) : std::nullopt; };
  json props = json::object();
  props["label"] =
      string_node(d("Short label, e.g. 'Disk usage', 'Ping (avg)', 'Network'."), kFindingLabel);
  // The value is a string even for a number, so the unit travels with it, as in '94%'.
  props["value"] = string_node(d("The headline value: a number, a yes/no, a name. e.g. '94%', "
                                 "'18ms', 'Failed', '192.168.1.42'."),
                               kFindingLabel);
  props["tone"] = enum_node(
      TONES,
      d("Color of the value. DEFAULT IS 'neutral'. Use 'good'/'warn'/'bad' ONLY when the value "
        "reflects a quality judgment (latency low/high, disk free/full, signal strong/weak). For "
        "non-evaluative facts (IPs, DNS servers, hostnames, configs, identifiers) use 'neutral' — "
        "do NOT mark them 'good'."));
  props["sub"] = string_node(
      d("Optional sub-line BELOW the value. Use for either: (a) qualifier of the value ('avg, 3 "
        "packets', 'usually <15ms'), or (b) a paired secondary value when combining related "
        "readings into one cell ('DNS: 192.168.1.1'). ≤10 words."),
      kFindingSub);
  // With no third argument the node says nothing about further keys, so a finding with an extra
  // key still passes.
  return object_node(props, {"label", "value"});
}

}  // namespace

// Describes only the flat button form, `action_label` with `action_type`. The payload builder also
// takes a nested `action` object, which this schema doesn't mention; the open root lets it through
// as an extra key, though the flat pair stays required.
json ui_spa_schema() {
  json steps_item = object_node(
      json::object({
          {"label", string_node("Action description. ONE action per step — do not summarize "
                                "multiple checks into one step.",
                                80)},
          {"status", enum_node(STEP_STATUSES, "Execution state. Defaults to 'pending'.")},
          {"detail", string_node("Optional sub-line: rationale or what the step measures.", 80)},
      }),
      {"label"});
  json props = json::object();
  props["situation_md"] = string_node(
      "ONE SENTENCE stating what's wrong (RUN_STEP) or what needs doing and why (WAIT_FOR_USER) "
      "— never the instructions themselves. No markdown headers, no bullet lists, no sub-points. "
      "Inline **bold** is fine for a key term. If you have measurements, put them in `findings`. "
      "If you have steps, put them in `steps`.",
      280);
  // No smallest count is given, so an empty array passes, as does leaving the key out.
  props["findings"] = array_node(
      finding_node(true), std::nullopt, kFindingsMax,
      "Optional structured diagnostic facts. Use this whenever you have measurements, check "
      "results, or system facts. Do NOT cram these into situation_md as bullets.");
  // This 6 is separate from `kFindingsMax`; changing one leaves the other as it is.
  props["steps"] = array_node(
      steps_item, std::nullopt, 6,
      "The ordered actions, one per label. On RUN_STEP these are what TOLK will do; on "
      "WAIT_FOR_USER they are what the USER does, in their words, with the exact thing to click "
      "or type. Prefer this over plan_md whenever the plan has discrete actions.");
  // No length is passed, so the schema sets no limit on this text; the same goes for `qr_data`.
  props["plan_md"] = string_node(
      "DEPRECATED — prefer `steps`. Free-form Markdown plan; only use when the plan is genuinely "
      "prose-shaped (rare). Omit for WAIT_FOR_USER.");
  props["qr_data"] = string_node("Optional data string to render as a scannable QR code.");
  props["action_label"] = string_node(
      "Button label. RUN_STEP examples: 'Fix it', 'Install'. WAIT_FOR_USER examples: 'I've done "
      "this', 'Done'.",
      24);
  // The values must stay in step with what `action_type_valid` accepts, or the model would be
  // offered a type that the card then refuses.
  props["action_type"] = enum_node(
      RUN_MODES,
      "RUN_STEP: Tolk executes — the DEFAULT whenever Tolk is able to do the thing. WAIT_FOR_USER: "
      "ONLY when Tolk cannot (a GUI-only toggle, a physical action, a step on another machine, "
      "something needing the user's judgment) — never hand back work Tolk could do itself. On "
      "WAIT_FOR_USER the user's actions go in `steps`, one action per label.");
  // The last argument writes "additionalProperties": true into the root explicitly, unlike the
  // finding and step items, which leave that key out.
  return object_node(props, {"situation_md", "action_label", "action_type"}, true);
}

// A closed object: `summary` is refused here even though the payload builder accepts it in place
// of a missing `summary_md`.
json ui_info_schema() {
  json props = json::object({{"summary_md", string_node("Summary in Markdown format.")}});
  return object_node(props, {"summary_md"}, false);
}

// How `options`, `text_input` and `secure_input` may be combined is told in words only. The schema
// itself accepts a question with all three or with none.
json ui_user_question_schema() {
  json option = object_node(
      json::object({
          {"label", string_node()},
          {"description", string_node()},
          {"ref", string_node("OPTIONAL. The id of the row (or group) from the tool result this "
                              "option stands for, exactly as that tool says to write it, e.g. "
                              "`<scan_id>:r3` or `<scan_id>:g:settings` for a mac_uninstall_app "
                              "scan. The customer's pick carries it back, and a change that acts "
                              "on picked rows runs only on the refs they ticked.")},
      }),
      {"label", "description"}, false);
  // Built without a required list, so an empty object is a valid text field and both keys are
  // optional.
  json text_input = object_node_without_required(
      json::object({
          {"placeholder", string_node("Placeholder text for the input field.")},
          {"default", string_node("Pre-filled default value.")},
      }),
      false,
      "Free-text field for a typed value (name, path, URL). Use only when no options fit; never "
      "alongside `options` (add `free_text_option` for a type-your-own choice) or "
      "`secure_input`.");
  // The name is required because it is what ties the collected value to a later write_secret call,
  // which passes the same `secret_name`.
  json secure_input = object_node(
      json::object({
          {"placeholder", string_node("Placeholder text for the masked field.")},
          {"secret_name", string_node("Reference name for this secret (e.g. 'api_key'). Used with "
                                      "write_secret tool.")},
      }),
      {"secret_name"}, false,
      "Masked input for credentials. Value is stored securely and never enters LLM context. Use "
      "write_secret tool to write it to a file.");
  json question_props = json::object();
  question_props["id"] = string_node();
  question_props["header"] = string_node();
  question_props["question_md"] = string_node("Question prompt in Markdown format.");
  question_props["multiSelect"] = boolean_node();
  question_props["approves_change"] = boolean_node(
      "True when picking an option approves a change Tolk will then make (a checklist of files to "
      "remove). Only a pick approves it; a typed message while this is on screen does not, and "
      "`free_text_option` is not shown.");
  question_props["free_text_option"] = string_node(
      "A property of THIS QUESTION, beside `options` — never an element inside `options[]`. An "
      "optional extra choice shown after `options`, wired to a text box: when the user picks it "
      "they type a free-form answer instead of choosing. Use it to supplement the options when "
      "they might not cover every case. The value is its label, worded for this question — e.g. "
      "'Something else — I'll describe it', 'It's a bit different', 'It half-worked — let me "
      "explain'. Omit for closed sets (a fixed list, a plain yes/no).");
  // At least two options and no upper limit; the final empty value leaves the array without a
  // description.
  question_props["options"] = array_node(option, 2, std::nullopt, std::nullopt);
  question_props["text_input"] = text_input;
  question_props["secure_input"] = secure_input;
  json question = object_node(question_props, {"header", "question_md"}, false);
  json props = json::object();
  // An array held to exactly one element: both an empty list and a second question fail.
  props["questions"] = array_node(
      question, 1, 1, "Exactly one question — the card renders a single question per turn.");
  return object_node(props, {"questions"}, false);
}

// Limits the number of outcomes to two or three but can't count results, so two outcomes that are
// both 'resolved' still pass the schema.
json ui_verify_schema() {
  json outcome = object_node(
      json::object({
          {"label", string_node("Symptom-specific, first person. 'Yes, sounds clear' / 'No, still "
                                "muffled'. NEVER a bare 'Yes'/'No'.",
                                40)},
          {"result",
           enum_node(
               RESULTS,
               "What the answer MEANS, which is what gets recorded. 'resolved' = they confirm "
               "it worked (exactly one). 'unresolved' = the symptom is still there. "
               "'not_applicable' = the symptom is GONE but not by this fix (it was already "
               "working, or they fixed it themselves), or what they have now is a DIFFERENT "
               "problem; stamping one of those 'unresolved' records the customer as still "
               "broken when they are not. NEVER offer an option meaning 'I have not checked "
               "yet' / 'can't tell yet' under ANY result — it tells us nothing and costs the "
               "customer a turn; someone who has not checked simply does not tap, and the "
               "card waits.")},
      }),
      {"label", "result"}, false);
  json props = json::object();
  props["prompt_md"] = string_node(
      "The question, in the user's own symptom words, first person to them. ONE sentence. e.g. "
      "'Output's on your headphones now — does the sound come through clearly?'",
      200);
  props["symptom"] = string_node(
      "Short canonical symptom — used for the follow-up and for return-matching. e.g. 'muffled "
      "headphone audio'.",
      80);
  props["outcomes"] = array_node(
      outcome, 2, 3,
      "The outcome choices. EXACTLY ONE 'resolved', and AT LEAST ONE that is not. The label "
      "carries the words; the result carries the behavior.");
  return object_node(props, {"prompt_md", "symptom", "outcomes"}, false);
}

json ui_done_schema() {
  json cta_props = json::object();
  std::vector<std::string> actions = cta_action_list();
  // The views point into the strings of `actions`, so that vector must stay alive and unchanged
  // until the enum node has been built.
  std::vector<std::string_view> action_views(actions.begin(), actions.end());
  // Kept in a named variable so that the view passed on the next line has a living string behind
  // it; `cta_text` below is held for the same reason.
  std::string action_description = cta_action_description();
  cta_props["action"] = enum_node(action_views, std::string_view(action_description));
  cta_props["label"] = string_node("Button text, e.g. 'Restart now' or 'Open Trash'.", 24);
  cta_props["summary_md"] = string_node("Optional one-line Markdown shown above the button.");
  // The two texts are this card's own opening and closing words; the wording about the actions
  // comes from the action table.
  std::string cta_text = cta_description(
      "Optional one-tap action attached to THIS outcome card.",
      "The button IS the fix: attach it here instead of narrating 'a restart would help' or 'go "
      "empty your Trash'. Omit otherwise.");
  json props = json::object();
  props["summary_md"] = string_node(
      "Short completion summary (1–3 sentences). No nested headers, no bulleted measurements — "
      "use `findings` for those.");
  // Built without descriptions, since the text sends the model to ui_spa for the meaning of the
  // fields.
  props["findings"] =
      array_node(finding_node(false), std::nullopt, kFindingsMax,
                 "Optional structured facts about what was checked or what changed. Same shape as "
                 "ui_spa.findings.");
  // The button is closed while the card around it is open: an extra key passes at the root but
  // fails inside `cta`.
  props["cta"] = object_node(cta_props, {"action", "label"}, false, std::string_view(cta_text));
  return object_node(props, {"summary_md"}, true);
}

// The input carries the secret's name and never its value. The {{value}} in the format text is a
// literal placeholder that the model is meant to keep in the line.
json write_secret_schema() {
  json props = json::object();
  props["secret_name"] =
      string_node("The secret_name from the secure_input that collected this value.");
  props["file_path"] = string_node("Path to the file to write to (e.g. '.env', 'config.json').");
  props["format"] = string_node(
      "Line to write, with {{value}} as placeholder for the secret. E.g. 'API_KEY={{value}}'");
  return object_node(props, {"secret_name", "file_path", "format"}, false);
}

}  // namespace tolk::cards
