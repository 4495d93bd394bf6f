/*
 * Turns the model's loose input into the payloads of the two fixed-shape views. Both builders read
 * their main text first, then the evidence tiles, then fold in the blocks, which may add tiles to
 * the same vector and may supply the main text if none was given. The verify builder goes on to
 * its outcomes and the symptom. This order decides which error is reported when an input has
 * several faults, and the tests rely on it. Errors are thrown, so no partial payload is returned.
 */
#include "cards/view_outcome.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "cards/harness_actions.hpp"
#include "cards/join.hpp"
#include "cards/json_fields.hpp"
#include "cards/quoted.hpp"
#include "cards/view_payload.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

namespace tolk::cards {

namespace {

// The length test must come first: with a longer tail the subtraction would wrap round and
// `substr` would throw. An empty tail matches every text.
bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// `evidence` when the key is there (null meaning none), else `findings`; the first six.
std::vector<json> evidence_tiles(const json& input) {
  const json* list = field(input, "evidence") ? field(input, "evidence") : field(input, "findings");
  std::vector<json> tiles;
  if (!list || list->is_null()) return tiles;
  // The message says evidence even when the list came from `findings`.
  if (!list->is_array()) throw Error("evidence must be an array of tiles");
  // Entries past the limit are not read at all, so a malformed seventh tile is no error.
  const std::size_t n = std::min(list->size(), ViewLimits::kMaxEvidence);
  for (std::size_t i = 0; i < n; ++i) tiles.push_back(evidence_entry((*list)[i], i));
  return tiles;
}

// Maps a status block's `state` to the value and tone its tile shows.
struct StateTile {
  std::string_view state;
  std::string_view value;
  std::string_view tone;
};
constexpr std::array<StateTile, 4> kStateTiles = {{
    {"healthy", "Healthy", "good"},
    {"degraded", "Degraded", "warn"},
    {"failed", "Failed", "bad"},
    {"checking", "Checking\u2026", "neutral"},
}};

// A state that is missing, not a string or not in the table keeps the defaults, so "busy" gives
// the value Unknown with the tone neutral. A missing label is an error, which is why the result of
// `text_field` is dereferenced at once.
json status_tile(const json& block) {
  std::string label = *text_field(block, "label", ViewLimits::kLabel, true);
  const std::string* state = string_field(block, "state");
  std::string_view value = "Unknown";
  std::string_view tone = "neutral";
  for (const auto& row : kStateTiles)
    if (state && *state == row.state) {
      value = row.value;
      tone = row.tone;
    }
  return json::object({{"label", label}, {"tone", tone}, {"value", value}});
}

// Moves the tiles out, so the vector's contents must not be used afterwards. Without tiles the key
// is left out rather than written as an empty array.
void put_evidence(json& payload, std::vector<json>& tiles) {
  if (tiles.empty()) return;
  json list = json::array();
  for (auto& t : tiles) list.push_back(std::move(t));
  payload["evidence"] = std::move(list);
}

// Each check that fails returns nothing instead of throwing, so a bad button costs the card its
// button and not the whole view.
std::optional<json> complete_cta(const json& input) {
  const json* cta = field(input, "cta");
  if (!cta || !cta->is_object()) return std::nullopt;
  const std::string* action = string_field(*cta, "action");
  if (!action) return std::nullopt;
  std::string_view name = trim(*action);
  const HarnessAction* row = find_harness_action(name);
  // The lookup is case-sensitive: `Open_Trash` finds no row and the button is dropped. An action
  // marked `server_composed` is dropped just like an unknown one.
  if (!row || row->server_composed) return std::nullopt;
  const std::string* label = string_field(*cta, "label");
  if (!label) return std::nullopt;
  std::string_view l = trim(*label);
  // Counts characters after trimming: a label of 60 is kept, one of 61 or of blanks alone drops
  // the button.
  std::size_t n = char_count(l);
  if (n < 1 || n > ViewLimits::kLabel) return std::nullopt;
  return json::object({{"action", std::string(name)}, {"label", std::string(l)}});
}

json view_head(std::string_view intent) {
  json payload = json::object();
  payload["kind"] = "view";
  payload["version"] = VIEW_PROTOCOL_VERSION;
  payload["intent"] = intent;
  return payload;
}

}  // namespace

// Reads label, value, `sub`, unit and tone in that order, and the first fault is the one reported.
// The value's length is checked before the unit is folded in, so a value of 22 characters with the
// unit GB passes and comes out with 25.
json evidence_entry(const json& tile, std::size_t index) {
  std::string label = *text_field(tile, "label", ViewLimits::kLabel, true);
  const json* raw = field(tile, "value");
  std::string value;
  // Numbers and strings are accepted; a boolean, null or missing value ends in the error, which
  // names the tile by index and label.
  if (raw && raw->is_number())
    value = number_text(*raw);
  else if (raw && raw->is_string())
    value = std::string(trim(raw->get_ref<const std::string&>()));
  else
    throw Error("evidence[" + std::to_string(index) + "] (" + quoted_literal(label) +
                ") is missing value");
  std::size_t n = char_count(value);
  if (n < 1 || n > ViewLimits::kValue)
    throw Error("evidence value must be 1..=" + std::to_string(ViewLimits::kValue) +
                " characters; got " + quoted_literal(value));
  std::optional<std::string> sub = text_field(tile, "sub", ViewLimits::kSub, false);

  const std::string* unit_text = string_field(tile, "unit");
  std::string u = unit_text ? std::string(trim(*unit_text)) : std::string();
  const std::size_t unit_chars = char_count(u);
  // A short unit is folded into the value. A longer one becomes `sub` if it fits there and the
  // tile has none; otherwise it is dropped without an error.
  if (unit_chars <= ViewLimits::kUnit) {
    // A value that already ends in its unit, compared without regard to case, stays as it is:
    // "85%" with the unit "%" does not become "85%%".
    if (!u.empty() && !ends_with(to_lower(value), to_lower(u))) {
      // "7.6" + "GB" reads "7.6 GB"; "85" + "%" and "21" + "°C" join without a space.
      if (is_alphabetic(to_code_points(u).front()))
        value += " " + u;
      else
        value += u;
    }
  } else if (!sub && unit_chars <= ViewLimits::kSub) {
    sub = u;
  }

  json out = json::object({{"label", label}, {"value", value}});
  if (sub) out["sub"] = *sub;
  // A tone that is not a string is ignored, while a string outside the list is an error.
  if (const std::string* tone = string_field(tile, "tone")) {
    one_of(*tone, TONES, "evidence.tone");
    out["tone"] = *tone;
  }
  return out;
}

std::vector<std::string> absorb_blocks(const json& input, std::vector<json>& tiles,
                                       std::string_view choices_message) {
  std::vector<std::string> texts;
  const json* blocks = field(input, "blocks");
  if (!blocks || !blocks->is_array()) return texts;
  for (const json& raw : *blocks) {
    // Works on a copy, because a block written in the short form, such as {"markdown":"Hi"}, is
    // replaced below by its typed form and the input is const.
    json block = raw;
    if (!field(block, "type"))
      if (auto typed = type_from_key(block)) block = std::move(*typed);
    const std::string* type = string_field(block, "type");
    if (!type) continue;
    // Thrown wherever the block stands in the list, even when the tiles are already full.
    if (*type == "choices") throw Error(std::string(choices_message));
    // The text is checked here even if the caller later discards it, so an overlong one fails the
    // view in either case. A blank text is skipped.
    if (*type == "markdown") {
      if (auto text = text_field(block, "text", ViewLimits::kMarkdownText, false))
        texts.push_back(std::move(*text));
    } else if (*type == "status") {
      // The size is tested before the block is read, so a block past the sixth tile cannot fail on
      // its label or value.
      if (tiles.size() < ViewLimits::kMaxEvidence) tiles.push_back(status_tile(block));
    } else if (*type == "metric") {
      if (tiles.size() < ViewLimits::kMaxEvidence)
        tiles.push_back(evidence_entry(block, tiles.size()));
    }
  }
  return texts;
}

json complete_payload(const json& input) {
  std::optional<std::string> summary =
      text_field(input, "summary", ViewLimits::kMarkdownText, false);
  // Reached when `summary` is missing or blank. One that is not a string has already thrown and
  // does not fall back.
  if (!summary) summary = text_field(input, "summary_md", ViewLimits::kMarkdownText, false);
  std::vector<json> tiles = evidence_tiles(input);
  // Runs even when there is a summary, since the blocks may still add tiles or hold a choices
  // block that must be refused.
  std::vector<std::string> absorbed = absorb_blocks(input, tiles, kCompleteChoicesMessage);
  if (!summary) {
    if (absorbed.empty())
      throw Error("a `complete` view needs `summary`: what the customer got, in their terms");
    // The joined text is not measured again: two texts of 1500 characters give a summary of 3002.
    summary = join(absorbed, "\n\n");
  }
  json payload = view_head("complete");
  payload["summary"] = *summary;
  put_evidence(payload, tiles);
  if (auto cta = complete_cta(input)) payload["cta"] = std::move(*cta);
  return payload;
}

json verify_payload(const json& input) {
  std::optional<std::string> question = text_field(input, "question", ViewLimits::kQuestion, false);
  if (!question) question = text_field(input, "prompt_md", ViewLimits::kQuestion, false);
  if (!question) question = text_field(input, "prompt", ViewLimits::kQuestion, false);
  std::vector<json> tiles = evidence_tiles(input);
  std::vector<std::string> absorbed = absorb_blocks(input, tiles, kVerifyChoicesMessage);
  if (!question) {
    if (absorbed.empty())
      throw Error(
          "a `verify_outcome` view needs `question`: what the customer should check, in "
          "their own symptom words");
    question = join(absorbed, "\n\n");
  }

  json entries = json::array();
  const json* outcomes = field(input, "outcomes");
  // A null `outcomes` counts as absent, but an empty array does not: it skips the actions and
  // fails the count below.
  if (!outcomes || outcomes->is_null()) {
    // Outcomes written as verify actions, each with its label and result.
    if (const json* actions = field(input, "actions"); actions && actions->is_array())
      for (const json& a : *actions)
        if (const std::string* t = string_field(a, "type"); t && *t == "verify")
          entries.push_back(a);
  } else if (!outcomes->is_array()) {
    throw Error("outcomes must be an array");
  } else {
    entries = *outcomes;
  }
  // Comes before the entries are read, so four entries fail on their number even when none of them
  // is an object.
  if (entries.size() < 2 || entries.size() > 3)
    throw Error(
        "outcomes must contain 2..=3 entries: one the customer taps when it worked, and at "
        "least one for when it did not");

  json list = json::array();
  std::vector<std::string> seen;
  std::size_t resolved = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const json& outcome = entries[i];
    std::string label = *text_field(outcome, "label", ViewLimits::kLabel, true);
    // Labels are compared in lower case, so "Fixed" and "FIXED" count as the same answer. The
    // label itself keeps its case in the payload.
    std::string lowered = to_lower(label);
    if (std::find(seen.begin(), seen.end(), lowered) != seen.end())
      throw Error("outcome labels must be distinct; " + quoted_literal(label) + " appears twice");
    seen.push_back(std::move(lowered));
    const std::string* result = string_field(outcome, "result");
    if (!result)
      throw Error("outcomes[" + std::to_string(i) + "] (" + quoted_literal(label) +
                  ") is missing result");
    one_of(*result, RESULTS, "outcome.result");
    if (*result == "resolved") ++resolved;
    list.push_back(json::object({{"label", label}, {"result", *result}}));
  }
  // Counted over the whole list, so a bad label or result in any entry is reported before a wrong
  // number of `resolved`.
  if (resolved != 1)
    throw Error(
        "outcomes must contain exactly one `resolved` \u2014 the one path that means the fix "
        "worked (got " +
        std::to_string(resolved) + ")");

  std::optional<std::string> symptom = text_field(input, "symptom", ViewLimits::kSymptom, false);
  // Trims after cutting, since the cut may leave a space at the end. A question of 79 letters, a
  // space and 40 more letters is cut at 80 and gives a symptom of 79.
  if (!symptom) symptom = std::string(trim(cut_chars(*question, ViewLimits::kSymptom)));

  json payload = view_head("verify_outcome");
  payload["question"] = *question;
  payload["symptom"] = *symptom;
  payload["outcomes"] = std::move(list);
  put_evidence(payload, tiles);
  return payload;
}

}  // namespace tolk::cards
