#pragma once
// The two view intents whose shape is fixed rather than composed from blocks:
//   complete        finished work: summary, up to six evidence tiles, at most one button;
//   verify_outcome  did the fix work (only the customer can tell): question, symptom, two or
//                   three answer buttons, up to six evidence tiles.
// Forgiving in shape (fields under the other card tools' keys, blocks folded into summary or
// question and tiles, a bad cta dropped without a word), strict on meaning (a summary or
// question must exist, exactly one resolved outcome, every text passes the text rule).
//
// Stored payloads are normalised again by the same functions, so each takes its own output
// and gives it back unchanged, except where a text built on the way in breaks a rule on the
// second run (a joined summary over the limit, a tile value with its unit folded in longer
// than 24 characters, a unit moved to `sub` that holds a refused fragment).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tolk::cards {

inline constexpr std::string_view kCompleteChoicesMessage =
    "a `complete` view reports finished work and cannot ask a question \u2014 use intent "
    "`request_input` with a `choices` block, or drop the question";
inline constexpr std::string_view kVerifyChoicesMessage =
    "a `verify_outcome` view asks whether the fix worked, and its answers are `outcomes` \u2014 "
    "not a `choices` block. Use intent `request_input` if this is a decision rather than a "
    "verification";

[[nodiscard]] json complete_payload(const json& input);
[[nodiscard]] json verify_payload(const json& input);

// Folds the display blocks of `input` into `tiles` (status and metric blocks, while fewer
// than six) and returns the markdown texts in block order; a choices block fails with
// `choices_message`.
[[nodiscard]] std::vector<std::string> absorb_blocks(const json& input, std::vector<json>& tiles,
                                                     std::string_view choices_message);

// One evidence tile at `index`: {label, value (unit folded in), sub?, tone?}.
[[nodiscard]] json evidence_entry(const json& tile, std::size_t index);

}  // namespace tolk::cards
