/*
 * Edits JSON on its way into or out of a session's history. The functions on tool inputs change a
 * copy, while the two for stored payloads work on text: a cheap role and substring test, a strict
 * parse, then an erase and a compact rewrite, with the original bytes returned when a step finds
 * nothing to do. The rollback alone changes its argument in place, and no state is shared between
 * calls.
 */
#include "agent/history_rewrite.hpp"

#include <algorithm>

#include "cards/harness_actions.hpp"
#include "core/text.hpp"

namespace tolk::agent {

namespace {

// True when `value` has a "cta" whose "action" is a text the model may author.
bool cta_is_model_authored(const json& value) {
  auto cta = value.find("cta");
  if (cta == value.end() || !cta->is_object()) return false;
  auto action = cta->find("action");
  return action != cta->end() && action->is_string() && cards::is_model_authored(action->get_ref<const std::string&>());
}

std::optional<json> parse_object(std::string_view text) {
  auto v = try_parse_strict(text);
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}

}  // namespace

json strip_composed_cta(std::string_view tool_name, const json& input) {
  if (tool_name != "ui_done" || !input.is_object() || cta_is_model_authored(input)) return input;
  json out = input;
  out.erase("cta");
  return out;
}

json strip_reserved_harness_fields(const json& input) {
  if (!input.is_object()) return input;
  json out = input;
  out.erase("__harness_elevate__");
  out.erase("__harness_attributed_elevation__");
  out.erase("__harness_approved__");
  out.erase("__harness_box__");
  return out;
}

std::pair<json, bool> clamp_tool_input_for_history(std::string_view tool_name, const json& input) {
  std::string text;
  try {
    text = to_compact(input);
  } catch (...) {
    return {input, false};
  }
  if (char_count(text) <= kHistoryToolInputChars) return {input, false};
  return {json{{"_reason", "oversized tool arguments replaced before entering history"},
               {"_truncated", true},
               {"tool", tool_name}},
          true};
}

std::string strip_cta_from_stored_payload(std::string_view role, std::string_view content) {
  if (role != "assistant" || content.find("\"cta\"") == std::string_view::npos) return std::string(content);
  auto payload = parse_object(content);
  // The presence test matters because cta_is_model_authored is false for a missing "cta" too;
  // without it such a payload would be rewritten with sorted keys for nothing.
  if (!payload || !payload->contains("cta") || cta_is_model_authored(*payload)) return std::string(content);
  payload->erase("cta");
  return to_compact(*payload);
}

std::string strip_app_data_from_stored_payload(std::string_view role, std::string_view content) {
  // The needle is the compact spelling, so {"kind": "app"} with a space is left as stored. A match
  // in a nested object passes here and is refused by the top-level check below.
  if (role != "assistant" || content.find("\"kind\":\"app\"") == std::string_view::npos) return std::string(content);
  auto payload = parse_object(content);
  if (!payload || payload->value("kind", json()) != "app") return std::string(content);
  if (payload->erase("data") == 0) return std::string(content);
  return to_compact(*payload);
}

std::optional<std::string> app_payload(std::string_view resource_uri, std::string_view tool_name, const json& data) {
  if (data.is_null() || (data.is_object() && data.empty())) return std::nullopt;
  if (data.is_object()) {
    auto rows = data.find("rows");
    // An empty "rows" suppresses the payload even beside other members: {"rows":[],"total":5}
    // gives none.
    if (rows != data.end() && rows->is_array() && rows->empty()) return std::nullopt;
  }
  json payload = {{"kind", "app"}, {"resource_uri", resource_uri}, {"tool_name", tool_name}, {"data", data}};
  std::string text = to_compact(payload);
  if (text.size() > kAppPayloadBytes) return std::nullopt;
  return text;
}

void rollback_refused_user_message(std::vector<model::Message>& messages, const model::Message& user_message) {
  auto newest = std::find(messages.rbegin(), messages.rend(), user_message);
  if (newest == messages.rend()) return;
  // base() points one past the entry found, hence the step back. With the match at index 3, base()
  // is 4 and entries 3 to the end go, leaving three.
  messages.erase(std::prev(newest.base()), messages.end());
}

}  // namespace tolk::agent
