/*
 * Turns a card description from a model into the compact JSON payload of a view, or throws a
 * single error at the first rule it breaks. view_payload_from_input drives the work: it checks
 * version and intent, hands two intents to the outcome builders, and otherwise checks the blocks
 * first and then the actions. Each block or action gets its type checked and its id assigned
 * before its other fields are read, and a helper per block type fills a fresh output object. The
 * id lists are passed by reference from call to call, so items must be handled in input order for
 * generated ids and duplicate checks to come out the same.
 */
#include "cards/view_payload.hpp"

#include <algorithm>

#include "cards/join.hpp"
#include "cards/json_fields.hpp"
#include "cards/quoted.hpp"
#include "cards/view_outcome.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

namespace tolk::cards {

namespace {

// Entries must be lower case, because text_field searches for them in a lowered copy of the text.
constexpr std::array<std::string_view, 4> kRefusedFragments = {"javascript:", "<script", "<iframe",
                                                               "data:text/html"};

// Compares exactly, so ids "A" and "a" count as different. Callers that want to ignore case lower
// both sides first, as choices_fields does.
bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// An explicit id joins the list unless it is there already; a missing one is made from the
// type and position ("metric-2"), then "-2", "-3", ... until it is new.
std::string assign_id(const json& item, std::string_view type, std::size_t position,
                      std::vector<std::string>& ids, std::string_view duplicate_message_head) {
  // A null or blank id comes back as nothing and is replaced by a generated one, while an id that
  // is not a string throws.
  if (auto id = text_field(item, "id", ViewLimits::kId, false)) {
    if (contains(ids, *id))
      throw Error(std::string(duplicate_message_head) + quoted_literal(*id) + " appears twice");
    ids.push_back(*id);
    return *id;
  }
  // Positions count from 0. If block 0 has the explicit id "metric-1" and block 1 is a metric
  // without an id, the base "metric-1" is taken and the result is "metric-1-2".
  std::string base = std::string(type) + "-" + std::to_string(position);
  std::string id = base;
  for (std::size_t n = 2; contains(ids, id); ++n) id = base + "-" + std::to_string(n);
  // Generated ids are recorded too, so a later item that explicitly asks for the same id is
  // refused as a duplicate.
  ids.push_back(id);
  return id;
}

json markdown_fields(const json& block, json out) {
  // Dereferencing without a check is sound here and in the other helpers: with required set to
  // true, text_field either returns a value or throws.
  out["text"] = *text_field(block, "text", ViewLimits::kMarkdownText, true);
  return out;
}

json status_fields(const json& block, json out) {
  out["label"] = *text_field(block, "label", ViewLimits::kLabel, true);
  const std::string* state = string_field(block, "state");
  if (!state)
    throw Error("status block " + quoted_literal(out["id"].get<std::string>()) +
                " is missing state");
  one_of(*state, STATUS_STATES, "status.state");
  out["state"] = *state;
  return out;
}

// live is null unless the block names a source that feeds metrics; here it serves only to supply a
// default unit.
json metric_fields(const json& block, json out, const LiveSource* live) {
  const std::string id = out["id"].get<std::string>();
  out["label"] = *text_field(block, "label", ViewLimits::kLabel, true);

  // The value may be a number or a string, and both end up as text. A boolean, null or list counts
  // as missing.
  const json* raw = field(block, "value");
  std::string value;
  if (raw && raw->is_number())
    value = number_text(*raw);
  else if (raw && raw->is_string())
    value = std::string(trim(raw->get_ref<const std::string&>()));
  else
    throw Error("metric block " + quoted_literal(id) + " is missing value");
  // The length is checked after trimming, so a blank string reaches this point with 0 characters
  // and fails on the range, not as missing.
  std::size_t n = char_count(value);
  if (n < 1 || n > ViewLimits::kValue)
    throw Error("metric value must be 1..=" + std::to_string(ViewLimits::kValue) +
                " characters; got " + quoted_literal(value));
  out["value"] = value;

  const std::string* unit_text = string_field(block, "unit");
  std::string u = unit_text ? std::string(trim(*unit_text)) : std::string();
  // A unit of up to 8 characters goes through text_field, and an absent or blank one falls back to
  // the live source's unit. So a metric on "cpu.load_pct" without a unit gets "%".
  if (char_count(u) <= ViewLimits::kUnit) {
    if (auto unit = text_field(block, "unit", ViewLimits::kUnit, false))
      out["unit"] = *unit;
    else if (live && live->unit)
      out["unit"] = std::string(*live->unit);
  } else {
    // Too long to be a unit: the model meant a sub-line.
    const json* sub = field(block, "sub");
    // For example "of 16 GB in use" has 15 characters, over the 8 of a unit, and becomes the
    // sub-line. It is dropped without an error if the block has its own non-null sub or if it
    // exceeds 100 characters.
    if ((!sub || sub->is_null()) && char_count(u) <= ViewLimits::kSub) out["sub"] = u;
  }

  if (const std::string* tone = string_field(block, "tone")) {
    one_of(*tone, TONES, "metric.tone");
    out["tone"] = *tone;
  }
  // A null or absent sub yields nothing here, which leaves a sub-line taken from the unit in
  // place.
  if (auto sub = text_field(block, "sub", ViewLimits::kSub, false)) out["sub"] = *sub;
  return out;
}

// Accepts the list under "items" when "steps" is absent or not an array. A step without a status
// is passed on without one; no default is filled in.
json steps_fields(const json& block, json out) {
  const json* list = field(block, "steps");
  if (!list || !list->is_array()) list = field(block, "items");
  if (!list || !list->is_array())
    throw Error("steps block " + quoted_literal(out["id"].get<std::string>()) +
                " is missing steps");
  if (list->empty() || list->size() > ViewLimits::kMaxSteps)
    throw Error("steps must contain 1..=" + std::to_string(ViewLimits::kMaxSteps) + " entries");
  json steps = json::array();
  for (const json& entry : *list) {
    json step = json::object();
    step["label"] = *text_field(entry, "label", ViewLimits::kStepLabel, true);
    if (const std::string* status = string_field(entry, "status")) {
      one_of(*status, STEP_STATUSES, "step.status");
      step["status"] = *status;
    }
    if (auto detail = text_field(entry, "detail", ViewLimits::kStepDetail, false))
      step["detail"] = *detail;
    steps.push_back(std::move(step));
  }
  out["steps"] = std::move(steps);
  return out;
}

json choices_fields(const json& block, json out) {
  out["question"] = *text_field(block, "question", ViewLimits::kQuestion, true);
  const json* options = field(block, "options");
  if (!options || !options->is_array())
    throw Error("choices block " + quoted_literal(out["id"].get<std::string>()) +
                " is missing options");
  if (options->size() < ViewLimits::kMinOptions || options->size() > ViewLimits::kMaxOptions)
    throw Error("choices must offer " + std::to_string(ViewLimits::kMinOptions) + "..=" +
                std::to_string(ViewLimits::kMaxOptions) + " options; one option is not a choice");
  json list = json::array();
  std::vector<std::string> seen;
  for (const json& option : *options) {
    std::string label = *text_field(option, "label", ViewLimits::kOptionLabel, true);
    // Labels are compared trimmed and lowered, so "Yes" and " yes" clash, but the payload keeps
    // the label's own case.
    std::string lowered = to_lower(label);
    if (contains(seen, lowered))
      throw Error("option labels must be distinct; " + quoted_literal(label) + " appears twice");
    seen.push_back(std::move(lowered));
    json o = json::object({{"label", label}});
    if (auto d = text_field(option, "description", ViewLimits::kOptionDescription, false))
      o["description"] = *d;
    list.push_back(std::move(o));
  }
  out["options"] = std::move(list);
  // Both flags are written only when true, so a reader of the payload must take a missing key as
  // false.
  if (get_bool(block, "multi").value_or(false)) out["multi"] = true;
  if (get_bool(block, "approves_change").value_or(false)) out["approves_change"] = true;
  return out;
}

}  // namespace

std::string number_text(const json& number) { return number.dump(); }

std::optional<std::string> text_field(const json& object, std::string_view key, std::size_t limit,
                                      bool required) {
  const json* v = field(object, key);
  if (!v || v->is_null()) {
    if (required) throw Error("missing " + std::string(key));
    return std::nullopt;
  }
  if (!v->is_string()) throw Error(std::string(key) + " must be a string");
  // The view points into the input object, so it is copied into a new string on return. The limit
  // is inclusive and ignores outer spaces: a 60-character label padded with blanks still fits a
  // limit of 60.
  std::string_view t = trim(v->get_ref<const std::string&>());
  if (t.empty()) {
    if (required) throw Error(std::string(key) + " must not be empty");
    return std::nullopt;
  }
  if (char_count(t) > limit)
    throw Error(std::string(key) + " must be at most " + std::to_string(limit) + " characters");
  std::string lowered = to_lower(t);
  for (std::string_view fragment : kRefusedFragments)
    if (lowered.find(fragment) != std::string::npos)
      throw Error(std::string(key) + " must not contain " + std::string(fragment));
  return std::string(t);
}

void one_of(std::string_view value, std::span<const std::string_view> list,
            std::string_view field_name) {
  for (std::string_view member : list)
    if (member == value) return;
  throw Error(std::string(field_name) + " must be one of " + join(list, ", ") + "; got " +
              quoted_literal(value));
}

// The result points into the constant table, so it stays valid for the whole run and must not be
// freed. Null means the id is unknown.
const LiveSource* find_live_source(std::string_view id) {
  for (const auto& row : LIVE_SOURCES)
    if (row.id == id) return &row;
  return nullptr;
}

// Works on a copy and returns a block in the long form. {"metric":"CPU","value":42} becomes
// {"type":"metric","label":"CPU","value":42}. A block that already has a "type" key, whatever it
// holds, is left alone.
std::optional<json> type_from_key(const json& block) {
  if (!block.is_object() || block.contains("type")) return std::nullopt;
  std::optional<std::string_view> found;
  for (std::string_view name : BLOCK_TYPES) {
    if (!string_field(block, name)) continue;
    // Two type keys with text make the block ambiguous. "steps" takes part in this count although
    // it can't be the answer, so text under both "steps" and "status" gives nothing.
    if (found) return std::nullopt;
    found = name;
  }
  if (!found || *found == "steps") return std::nullopt;
  std::string_view main_field = *found == "markdown"  ? "text"
                                : *found == "choices" ? "question"
                                                      : "label";
  json out = block;
  // The text has to be copied out before its key is erased. If the main field is already present
  // it wins, and this text is discarded.
  json text = out[std::string(*found)];
  out.erase(std::string(*found));
  if (!out.contains(main_field)) out[std::string(main_field)] = std::move(text);
  out["type"] = std::string(*found);
  return out;
}

json validate_block(const json& input_block, std::size_t position, std::vector<std::string>& ids) {
  // A local copy lets the shorthand be expanded without touching the caller's input. Once type has
  // been taken from it below, block must not be changed, since type is a pointer and is used to
  // the end.
  json block = input_block;
  if (!field(block, "type"))
    if (auto typed = type_from_key(block)) block = std::move(*typed);
  const std::string* type = string_field(block, "type");
  if (!type) throw Error("block at position " + std::to_string(position) + " is missing type");
  one_of(*type, BLOCK_TYPES, "block.type");

  // Done after the type check because a generated id contains the type, and before the field
  // helpers because their error messages quote the id from out.
  std::string id = assign_id(block, *type, position, ids, "block ids must be distinct; ");

  const LiveSource* live = nullptr;
  if (const std::string* live_id = string_field(block, "live")) {
    const LiveSource* row = find_live_source(*live_id);
    if (!row) {
      std::vector<std::string_view> known;
      for (const auto& r : LIVE_SOURCES) known.push_back(r.id);
      throw Error("unknown live source " + quoted_literal(*live_id) + "; known sources are " +
                  join(known, ", "));
    }
    // An unknown source throws for any block type, but a known one on the wrong kind is just
    // ignored: "cpu.load_pct" on a status block gives a block without "live".
    const bool fits = (*type == "metric" && row->feeds == LiveFeeds::Metric) ||
                      (*type == "status" && row->feeds == LiveFeeds::Status);
    if (fits) live = row;
  }

  // The output starts from nothing but id and type, and the helpers copy over just the fields they
  // know. The last branch relies on one_of having limited the type to the five in BLOCK_TYPES, so
  // a new type needs its own branch here.
  json out = json::object({{"id", id}, {"type", *type}});
  if (*type == "markdown")
    out = markdown_fields(block, std::move(out));
  else if (*type == "status")
    out = status_fields(block, std::move(out));
  else if (*type == "metric")
    out = metric_fields(block, std::move(out), live);
  else if (*type == "steps")
    out = steps_fields(block, std::move(out));
  else
    out = choices_fields(block, std::move(out));
  if (live) out["live"] = std::string(live->id);
  return out;
}

json validate_action(const json& action, std::size_t position, std::vector<std::string>& ids) {
  const std::string* type = string_field(action, "type");
  if (!type) throw Error("action at position " + std::to_string(position) + " is missing type");
  one_of(*type, ACTION_TYPES, "action.type");
  std::string id = assign_id(action, *type, position, ids, "action ids must be distinct; ");
  json out = json::object({{"id", id}, {"type", *type}});
  out["label"] = *text_field(action, "label", ViewLimits::kLabel, true);
  // With two action types allowed, the other branch is always verify. A missing mode defaults to
  // "RUN_STEP", whereas a missing result is an error because there is no neutral outcome to
  // assume.
  if (*type == "run_action") {
    const std::string* mode = string_field(action, "mode");
    std::string m = mode ? *mode : "RUN_STEP";
    one_of(m, RUN_MODES, "run_action.mode");
    out["mode"] = m;
  } else {
    const std::string* result = string_field(action, "result");
    if (!result) throw Error("verify action " + quoted_literal(id) + " is missing result");
    one_of(*result, RESULTS, "verify.result");
    out["result"] = *result;
  }
  return out;
}

std::string view_payload_from_input(const json& input) {
  // A missing version is accepted; a version given as text must match exactly.
  if (const std::string* version = string_field(input, "version");
      version && *version != VIEW_PROTOCOL_VERSION)
    throw Error("unsupported protocol version " + quoted_literal(*version) +
                "; this build speaks " + quoted_literal(VIEW_PROTOCOL_VERSION));
  const std::string* intent = string_field(input, "intent");
  if (!intent) throw Error("missing intent");
  one_of(*intent, INTENTS, "intent");
  // These two intents return before blocks and actions are looked at, so the checks below apply
  // just to "inform", "propose_action" and "request_input".
  if (*intent == "verify_outcome") return to_compact(verify_payload(input));
  if (*intent == "complete") return to_compact(complete_payload(input));

  const json* blocks = field(input, "blocks");
  if (!blocks || !blocks->is_array())
    throw Error(
        "missing blocks: intent `" + *intent +
        "` is composed from `blocks` \u2014 `summary` and `evidence` go with intent "
        "`complete`, and `question`, `evidence` and `outcomes` with intent `verify_outcome`");
  if (blocks->empty() || blocks->size() > ViewLimits::kMaxBlocks)
    throw Error("blocks must contain 1..=" + std::to_string(ViewLimits::kMaxBlocks) + " entries");
  json out_blocks = json::array();
  std::vector<std::string> block_ids;
  std::size_t choices = 0;
  for (std::size_t i = 0; i < blocks->size(); ++i) {
    json b = validate_block((*blocks)[i], i, block_ids);
    // The type has to be read before b is moved into the list.
    if (b["type"] == "choices") ++choices;
    out_blocks.push_back(std::move(b));
  }
  if (choices > 1)
    throw Error("a view may ask at most one question \u2014 use one `choices` block");

  json payload = json::object();
  payload["kind"] = "view";
  payload["version"] = VIEW_PROTOCOL_VERSION;
  payload["intent"] = *intent;
  payload["blocks"] = std::move(out_blocks);

  json out_actions = json::array();
  // Absent, null and empty actions all give a payload without the "actions" key. Any other value
  // that is not an array is an error.
  if (const json* actions = field(input, "actions"); actions && !actions->is_null()) {
    if (!actions->is_array()) throw Error("actions must be an array");
    if (actions->size() > ViewLimits::kMaxActions)
      throw Error("actions must contain at most " + std::to_string(ViewLimits::kMaxActions) +
                  " entries");
    std::vector<std::string> action_ids;
    for (std::size_t i = 0; i < actions->size(); ++i)
      out_actions.push_back(validate_action((*actions)[i], i, action_ids));
  }
  std::size_t verify = 0;
  std::size_t resolved = 0;
  for (const json& a : out_actions) {
    // Only verify actions carry a result, so the rest must be skipped before it is read.
    if (a["type"] != "verify") continue;
    ++verify;
    if (a["result"] == "resolved") ++resolved;
  }
  // Views without verify actions pass. "resolved" with "unresolved" passes (2 actions, 1
  // resolved); "resolved" alone, "resolved" twice, or "unresolved" with "not_applicable" all
  // throw.
  if (verify > 0 && (verify < 2 || resolved != 1))
    throw Error(
        "verify actions must offer exactly one 'resolved' and at least one other outcome "
        "\u2014 a single affirm-only button is not an answer");
  if (!out_actions.empty()) payload["actions"] = std::move(out_actions);
  return to_compact(payload);
}

}  // namespace tolk::cards
