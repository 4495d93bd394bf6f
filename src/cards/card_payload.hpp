#pragma once
// The single gate every card passes: one card-tool call (tool name and JSON input) becomes
// the card payload the frontend renders, or one plain refusal message for the model.
//
// The builder is a pure function of its two arguments: the conversation loop re-runs it on
// the call that ends a turn and the harness rebuilds stored cards from their calls, and both
// rely on the same call always giving the same bytes. The payload text is compact JSON with
// the keys of every object in ascending byte order; only the view payload carries a version,
// no payload carries the tool name, and keys the builder does not know are dropped.
//
// A refusal is a tolk::Error whose message is the bare rule text, without context, e.g.
// "missing situation_md"; the first broken rule, in the order the card's rules are listed,
// decides it. The input is never changed: HTML character references are decoded in a copy
// (entities.hpp) before any rule reads a field.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tolk::cards {

// "ui_spa", "ui_info", "ui_done", "ui_verify", "ui_user_question" or "ui_view" (exact); any
// other name, "write_secret" included, is refused with "not a ui tool".
[[nodiscard]] std::string ui_payload_from_tool_call(std::string_view tool_name, const json& input);

// The done card's button: {action, label, summary?} when `action` names a row of the card
// action table exactly and `label` is a non-empty string; nothing otherwise. A rejected cta
// never fails the card. `summary` comes from `summary_md` when that key is there (and only
// when it is a string), else from `summary`.
[[nodiscard]] std::optional<json> compose_done_cta(const json& cta);

// True for exactly "RUN_STEP" and "WAIT_FOR_USER".
[[nodiscard]] bool action_type_valid(std::string_view type);

}  // namespace tolk::cards
