/*
 * Turns a ui tool call into the compact JSON text of a card. The entry point decodes entities in
 * the whole input, then picks a builder by tool name; the spa, info and done cards are built here,
 * the rest by helpers from other headers. Builders here copy only the fields they know, throw
 * Error when a required one is unusable, and leave out optional ones that are absent or of the
 * wrong type. They share no state, so each payload depends on its input alone.
 */
#include "cards/card_payload.hpp"

#include "cards/entities.hpp"
#include "cards/harness_actions.hpp"
#include "cards/json_fields.hpp"
#include "cards/question_cards.hpp"
#include "cards/view_payload.hpp"
#include "core/error.hpp"

namespace tolk::cards {

namespace {

// `summary_md` when present (and then it must be a string), else `summary`.
std::string summary_text(const json& input) {
  const json* text = preferred_field(input, "summary_md", "summary");
  if (!text || !text->is_string()) throw Error("missing summary_md");
  return text->get<std::string>();
}

// Anything but an array is dropped without an error. An empty array is kept, and the elements are
// copied unchecked.
void copy_array(const json& input, json& payload, std::string_view key) {
  const json* v = field(input, key);
  if (v && v->is_array()) payload[std::string(key)] = *v;
}

json spa_card(const json& input) {
  const std::string* situation = string_field(input, "situation_md");
  if (!situation) throw Error("missing situation_md");

  std::string label;
  std::string type;
  const std::string* action_label = string_field(input, "action_label");
  const std::string* action_type = string_field(input, "action_type");
  const json* nested = field(input, "action");
  // The first complete form wins: the flat pair, then a top-level `label`, then a nested `action`.
  // An `action_label` without `action_type` does not count, so {"action_label":"Fix it"} beside
  // the situation ends in the throw below.
  if (action_label && action_type) {
    label = *action_label;
    type = *action_type;
  } else if (const std::string* top_label = string_field(input, "label")) {
    label = *top_label;
    // Only this form has a default type: {"label":"Go"} becomes a RUN_STEP action.
    type = action_type ? *action_type : "RUN_STEP";
  } else if (nested && nested->is_object()) {
    const std::string* l = string_field(*nested, "label");
    if (!l) throw Error("missing action.label");
    const std::string* t = string_field(*nested, "type");
    if (!t) throw Error("missing action.type");
    label = *l;
    type = *t;
  } else {
    throw Error("missing action_label/action_type");
  }
  // Checked after the branches join, so a type from any of the three forms is covered.
  if (!action_type_valid(type))
    throw Error("invalid action.type: must be RUN_STEP or WAIT_FOR_USER");

  json payload = json::object();
  payload["kind"] = "spa";
  payload["situation"] = *situation;
  payload["action"] = json::object({{"label", label}, {"type", type}});
  if (const std::string* plan = string_field(input, "plan_md")) payload["plan"] = *plan;
  copy_array(input, payload, "findings");
  copy_array(input, payload, "steps");
  if (const std::string* qr = string_field(input, "qr_data")) payload["qr_data"] = *qr;
  return payload;
}

json info_card(const json& input) {
  json payload = json::object();
  payload["kind"] = "info";
  payload["summary"] = summary_text(input);
  return payload;
}

json done_card(const json& input) {
  json payload = json::object();
  payload["kind"] = "done";
  payload["summary"] = summary_text(input);
  copy_array(input, payload, "findings");
  if (const json* cta = field(input, "cta"))
    if (auto composed = compose_done_cta(*cta)) payload["cta"] = std::move(*composed);
  return payload;
}

}  // namespace

bool action_type_valid(std::string_view type) {
  return type == "RUN_STEP" || type == "WAIT_FOR_USER";
}

// Returns nullopt for an unknown action or a missing or empty label; done_card then leaves the
// button out and still returns the card.
std::optional<json> compose_done_cta(const json& cta) {
  const std::string* action = string_field(cta, "action");
  if (!action || !find_harness_action(*action)) return std::nullopt;
  const std::string* label = string_field(cta, "label");
  if (!label || label->empty()) return std::nullopt;
  json out = json::object({{"action", *action}, {"label", *label}});
  // Unlike in summary_text, a summary that is not a string is skipped here, not an error.
  if (const json* summary = preferred_field(cta, "summary_md", "summary");
      summary && summary->is_string())
    out["summary"] = *summary;
  return out;
}

std::string ui_payload_from_tool_call(std::string_view tool_name, const json& input) {
  const json decoded = decode_entities_deep(input);
  // Returns early because the view builder already gives finished text, while the builders below
  // give json that still has to be serialised.
  if (tool_name == "ui_view") return view_payload_from_input(decoded);
  json payload;
  if (tool_name == "ui_spa")
    payload = spa_card(decoded);
  else if (tool_name == "ui_info")
    payload = info_card(decoded);
  else if (tool_name == "ui_done")
    payload = done_card(decoded);
  else if (tool_name == "ui_verify")
    payload = verify_card(decoded);
  else if (tool_name == "ui_user_question")
    payload = question_card(decoded);
  else
    throw Error("not a ui tool");
  return to_compact(payload);
}

}  // namespace tolk::cards
