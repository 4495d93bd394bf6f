/*
 * Decides which deferred tools a conversation has loaded and answers the model's find_tools calls.
 * Catalog::build narrows the policy's names to registered definitions; a LoadedSet records which
 * of them are loaded, and tools_array appends their definitions to the always-on ones. Replies go
 * through apply_response and playbooks through preload, which share one load step and one counter.
 * rebuild replays saved traces through those same two methods, so a change to matching, order or
 * counting also changes what existing conversations get back.
 */
#include "agent/deferred_tools.hpp"

#include <algorithm>
#include <array>

#include "core/error.hpp"
#include "core/text.hpp"

namespace tolk::agent {

const std::string_view kFindToolsDescription =
    "Load a tool that is not in your tool list yet. The tools listed below exist in this conversation, but their "
    "schemas are not loaded. To use one, call find_tools with {\"names\": [\"tool_name\"]}, or with {\"query\": "
    "\"what you need\"} when you are unsure which tool fits, then call the tool itself on your next step. A loaded "
    "tool stays available for the rest of the conversation. Loading changes nothing on the machine and needs no "
    "approval; the tool still asks for approval when it runs, as any tool does. At most 3 loads and 8 tools per "
    "conversation.";

namespace {

constexpr std::size_t kLineChars = 160;
constexpr std::size_t kCandidates = 3;
// Counted in UTF-8 bytes, not characters: "ip" is dropped, while a two-letter Cyrillic word takes
// four bytes and is kept.
constexpr std::size_t kMinQueryWordBytes = 3;
// Entries must be lower case because the query is lower-cased before the comparison. Words under
// three bytes need no entry, since the length test already drops them.
constexpr std::array<std::string_view, 16> kStopWords = {
    "mac", "win", "the", "and", "for", "can", "how", "tool", "with", "from", "that", "this", "your", "macos",
    "tools", "windows",
};

constexpr std::string_view kListingHead =
    "More tools are available but not loaded. Load one with find_tools before using it.";
constexpr std::string_view kNextLimitedSome =
    "Call a loaded tool directly now. The load limit for this conversation stopped the rest; work with the tools "
    "you have.";
constexpr std::string_view kNextLimitedNone =
    "The load limit for this conversation is reached, so nothing more can be loaded. Work with the tools you have.";
constexpr std::string_view kNextLoaded = "Call the tool directly now: its schema is in your tool list from your next step.";
constexpr std::string_view kNextNothing =
    "No tool in the catalog matched. Use the tools you have, or try names from find_tools' description.";
constexpr std::string_view kInvalidNext =
    "Nothing was loaded. Pass {\"names\": [...]} with tool names from find_tools' description, or {\"query\": "
    "\"...\"}.";

template <class C>
bool has(const C& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool in_word = false;
  for (char32_t cp : to_code_points(text)) {
    if (is_whitespace(cp)) {
      in_word = false;
      continue;
    }
    // The space is written when the next word starts, not when the white space is met, so leading
    // and trailing white space leave nothing behind: "  a \n b " becomes "a b".
    if (!in_word && !out.empty()) out += ' ';
    in_word = true;
    append_utf8(out, cp);
  }
  return out;
}

// The query's words: lower-cased, split at every character that is not a letter or digit,
// short pieces and stop words dropped.
std::vector<std::string> query_words(std::string_view q) {
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    if (word.size() >= kMinQueryWordBytes && !has(kStopWords, word)) words.push_back(word);
    word.clear();
  };
  for (char32_t cp : to_code_points(q)) {
    if (is_alphanumeric(cp)) {
      append_utf8(word, cp);
    } else {
      flush();
    }
  }
  // A word that runs to the end of the query has no separator after it and would be lost without
  // this last flush.
  flush();
  return words;
}

// Turns a free-text query into at most three catalog names. The result has to be the same for the
// same catalog and query, because rebuild runs saved queries again to find out what they loaded.
std::vector<std::string> query_candidates(const Catalog& catalog, std::string_view query) {
  std::string q = to_lower(query);
  // A query that is exactly a tool name returns that tool alone, without the weaker matches that
  // scoring would add.
  for (const auto& e : catalog.entries)
    if (e.name == q) return {e.name};
  std::vector<std::string> words = query_words(q);
  std::vector<std::pair<std::size_t, const model::ToolDef*>> scored;
  for (const auto& e : catalog.entries) {
    std::string text = e.name;
    std::replace(text.begin(), text.end(), '_', ' ');
    text += ' ';
    text += to_lower(catalog_line(e.description));
    // The score is the number of query words found anywhere in the name or the short description.
    // For "flush dns cache", a tool flush_dns described as "Clear the resolver cache." scores 3.
    // Matching is by substring, so "net" also hits "network".
    std::size_t score = 0;
    for (const auto& w : words)
      if (text.find(w) != std::string::npos) ++score;
    if (score > 0) scored.emplace_back(score, &e);
  }
  // The stable sort leaves equal scores in catalog order, which decides who gets the three places
  // in a tie.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < scored.size() && i < kCandidates; ++i) out.push_back(scored[i].second->name);
  return out;
}

void push_unique(std::vector<std::string>& names, std::string name) {
  if (!has(names, name)) names.push_back(std::move(name));
}

std::set<std::string> string_elements(const json& v) {
  std::set<std::string> out;
  if (v.is_array())
    for (const auto& e : v)
      if (e.is_string()) out.insert(e.get<std::string>());
  return out;
}

std::vector<std::string> string_list(const json& v) {
  std::vector<std::string> out;
  if (v.is_array())
    for (const auto& e : v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// Returns a reference into obj, or to a shared null when obj is not an object or lacks the key, so
// callers can test the type without checking for presence first. obj must outlive the result.
const json& member(const json& obj, std::string_view key) {
  static const json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

}  // namespace

std::string catalog_line(std::string_view description) {
  // White space is collapsed before the search for ". ", so a full stop followed by a line break
  // also ends the sentence. "Flush DNS.\nNeeds sudo." gives "Flush DNS", while the stop in "1.2"
  // cuts nothing.
  std::string line = collapse_white_space(description);
  if (auto cut = line.find(". "); cut != std::string::npos) {
    line.resize(cut);
  } else {
    while (!line.empty() && line.back() == '.') line.pop_back();
  }
  if (char_count(line) > kLineChars) {
    // One character is reserved for the ellipsis; trimming keeps a space from standing before it
    // when the cut falls between words.
    std::string out(trim_end(cut_chars(line, kLineChars - 1)));
    out += "\xE2\x80\xA6";  // "…"
    return out;
  }
  return line;
}

json find_tools_input_schema() {
  json names = {{"type", "array"},
                {"items", {{"type", "string"}}},
                {"description", "Exact tool names from the list in this tool's description."}};
  json query = {{"type", "string"}, {"description", "A few words for what you need, e.g. \"flush dns\"."}};
  return {{"type", "object"}, {"properties", {{"names", names}, {"query", query}}}, {"additionalProperties", false}};
}

std::string_view to_string(LoadStatus s) {
  switch (s) {
    case LoadStatus::Loaded: return "loaded";
    case LoadStatus::AlreadyLoaded: return "already_loaded";
    case LoadStatus::LimitReached: return "limit_reached";
    case LoadStatus::NotFound: return "not_found";
  }
  return "not_found";
}

std::optional<std::string> Preload::note() const {
  std::string note;
  if (!loaded.empty())
    note = "\n\nTools loaded for this playbook: " + join(loaded, ", ") +
           ". Call them directly; their schemas are in your tool list from your next step.";
  if (!limited.empty()) {
    // The note is appended to other text, so its first sentence brings a blank line. When both
    // sentences are present, the second needs just a line break.
    note += note.empty() ? "\n\n" : "\n";
    note += "Not loaded (this conversation's load limit is reached): " + join(limited, ", ") + ".";
  }
  if (note.empty()) return std::nullopt;
  return note;
}

// ---- Catalog ----

Catalog Catalog::build(const std::vector<std::string>& deferred_names, const std::vector<model::ToolDef>& registered,
                       const std::vector<std::string>& activated) {
  Catalog c;
  std::vector<std::string> seen;
  for (const auto& name : deferred_names) {
    // The test for a repeat must run before the name is added to seen, or each name would count as
    // its own repeat and the catalog would stay empty.
    bool skip = name == kFindToolsName || name.starts_with("ui_") || has(activated, name) || has(seen, name);
    seen.push_back(name);
    if (skip) continue;
    auto def = std::find_if(registered.begin(), registered.end(), [&](const auto& d) { return d.name == name; });
    if (def != registered.end()) c.entries.push_back(*def);
  }
  return c;
}

// The pointer leads into entries and is valid until that vector changes.
const model::ToolDef* Catalog::find(std::string_view name) const {
  for (const auto& e : entries)
    if (e.name == name) return &e;
  return nullptr;
}

std::vector<model::ToolDef> Catalog::always_on(std::vector<model::ToolDef> offered) const {
  if (empty()) return offered;
  std::erase_if(offered, [&](const model::ToolDef& d) { return find(d.name) != nullptr; });
  offered.push_back(find_tools_def());
  return offered;
}

model::ToolDef Catalog::find_tools_def() const {
  std::string description(kFindToolsDescription);
  description += "\n\nTools you can load:";
  // Lists all entries, loaded or not, so the definition depends on the catalog alone and does not
  // change as tools are loaded. listing() is the text that shrinks.
  for (const auto& e : entries) description += "\n- " + e.name + ": " + catalog_line(e.description);
  return model::ToolDef{std::string(kFindToolsName), std::move(description), find_tools_input_schema()};
}

std::optional<std::string> Catalog::listing(const LoadedSet& loaded) const {
  // Either limit is enough to end the invitation: eight tools taken in a single load leave no
  // room, although two loads remain.
  if (loaded.load_count() >= kMaxLoads || loaded.loaded_names().size() >= kMaxLoadedTools) return std::nullopt;
  std::string lines;
  for (const auto& e : entries)
    if (!loaded.contains(e.name)) lines += "\n- " + e.name + ": " + catalog_line(e.description);
  if (lines.empty()) return std::nullopt;
  return std::string(kListingHead) + lines;
}

std::vector<model::ToolDef> Catalog::tools_array(const std::vector<model::ToolDef>& always_on,
                                                 const LoadedSet& loaded) const {
  std::vector<model::ToolDef> tools = always_on;
  // Loaded definitions are added at the end, so a further load leaves the positions of earlier
  // ones unchanged. A loaded name that this catalog lacks is skipped.
  for (const auto& name : loaded.loaded_names())
    if (const auto* def = find(name)) tools.push_back(*def);
  return tools;
}

// ---- Loaded set ----

bool LoadedSet::contains(std::string_view name) const { return has(loaded_names_, name); }

LoadStatus LoadedSet::load(const Catalog& catalog, std::string_view name, bool may_load, bool& loaded_something) {
  if (!catalog.find(name)) return LoadStatus::NotFound;
  // Tested before the limits, so asking again for a loaded tool still reports it as usable once
  // they are reached. This method does not touch load_count_; its callers raise it once per reply
  // or preload.
  if (contains(name)) return LoadStatus::AlreadyLoaded;
  if (may_load && loaded_names_.size() < kMaxLoadedTools) {
    loaded_names_.emplace_back(name);
    loaded_something = true;
    return LoadStatus::Loaded;
  }
  return LoadStatus::LimitReached;
}

FindToolsAnswer LoadedSet::find_tools(const Catalog& catalog, const json& input, bool may_load,
                                      bool& loaded_something) {
  std::vector<std::string> requested;
  for (const auto& n : string_list(member(input, "names"))) {
    std::string_view name = trim(n);
    if (!name.empty()) requested.emplace_back(name);
  }
  std::string query;
  if (const json& q = member(input, "query"); q.is_string()) query = std::string(trim(q.get<std::string>()));
  // Blank names and elements that are not strings were dropped above, so {"names": [" ", 5]} is as
  // unusable as an empty object.
  if (requested.empty() && query.empty()) {
    json answer = {{"error", "invalid_input"}, {"next", kInvalidNext}};
    return FindToolsAnswer{to_compact(answer), true};
  }

  // Explicit names come before query matches, and the order matters near the limit: with seven
  // tools loaded, the first new name takes the last place and later new ones get LimitReached.
  std::vector<std::string> names;
  for (auto& n : requested) push_unique(names, std::move(n));
  if (!query.empty())
    for (auto& n : query_candidates(catalog, query)) push_unique(names, std::move(n));

  json tools = json::array();
  bool limited = false;
  bool usable = false;
  for (const auto& name : names) {
    LoadStatus status = load(catalog, name, may_load, loaded_something);
    limited |= status == LoadStatus::LimitReached;
    usable |= status == LoadStatus::Loaded || status == LoadStatus::AlreadyLoaded;
    json entry = {{"name", name}, {"status", to_string(status)}};
    if (const auto* def = catalog.find(name)) entry["description"] = catalog_line(def->description);
    tools.push_back(std::move(entry));
  }
  // One loaded and one refused name give kNextLimitedSome; refusals without a usable tool give
  // kNextLimitedNone. A query that matches nothing leaves both flags false and returns an empty
  // tools list with kNextNothing, which is not an error.
  std::string_view next = limited ? (usable ? kNextLimitedSome : kNextLimitedNone) : (usable ? kNextLoaded : kNextNothing);
  return FindToolsAnswer{to_compact(json{{"next", next}, {"tools", std::move(tools)}}), false};
}

std::vector<std::optional<FindToolsAnswer>> LoadedSet::apply_response(const Catalog& catalog,
                                                                      const std::unordered_set<std::string>& offered,
                                                                      const std::vector<model::ToolUseBlock>& calls) {
  // One slot per call, at the same index, so the caller can pair answers with calls; an empty slot
  // means the call was not answered here.
  std::vector<std::optional<FindToolsAnswer>> answers(calls.size());
  if (catalog.empty()) return answers;
  // Fixed before the loop so that all calls of one reply share a load. With load_count_ at 2, two
  // find_tools calls in the same reply may both add tools, and the count ends at 3.
  const bool may_load = load_count_ < kMaxLoads;
  bool loaded_something = false;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& call = calls[i];
    if (call.name == kFindToolsName) {
      if (offered.count(call.name)) answers[i] = find_tools(catalog, call.input, may_load, loaded_something);
    } else if (catalog.find(call.name) && !offered.count(call.name)) {
      (void)load(catalog, call.name, may_load, loaded_something);
    }
  }
  // A reply that added no name, because its tools were unknown, already loaded or refused, does
  // not use up a load.
  if (loaded_something) ++load_count_;
  return answers;
}

Preload LoadedSet::preload(const Catalog& catalog, const std::vector<std::string>& names) {
  Preload p;
  // Names refused by the limits are still recorded, while names outside the catalog are left out.
  for (const auto& n : names)
    if (catalog.find(n)) push_unique(p.recorded, n);
  const bool may_load = load_count_ < kMaxLoads;
  bool loaded_something = false;
  for (const auto& name : p.recorded) {
    LoadStatus s = load(catalog, name, may_load, loaded_something);
    if (s == LoadStatus::Loaded || s == LoadStatus::AlreadyLoaded) p.loaded.push_back(name);
    if (s == LoadStatus::LimitReached) p.limited.push_back(name);
  }
  if (loaded_something) ++load_count_;
  return p;
}

LoadedSet LoadedSet::rebuild(const Catalog& catalog, const std::vector<journal::TraceExchange>& traces) {
  LoadedSet set;
  for (const auto& trace : traces) {
    // An unreadable trace is skipped whole, its preloads included.
    auto traced = traced_response(trace.request, trace.response);
    if (!traced) continue;
    if (!catalog.empty()) {
      std::vector<model::ToolUseBlock> calls;
      // Other calls are left out because a tool may be in today's catalog without having been
      // deferred when the trace was saved. apply_response could take such a call for a silent load
      // and spend a load on it. The id stays empty since apply_response reads just the name and
      // input.
      for (const auto& [name, input] : traced->calls)
        if (name == kFindToolsName || traced->deferred.count(name)) calls.push_back({"", name, input});
      std::unordered_set<std::string> offered(traced->offered.begin(), traced->offered.end());
      (void)set.apply_response(catalog, offered, calls);
    }
    // Preloads follow the calls of the same trace; swapping them could change which names get the
    // last free places.
    for (const auto& names : traced->preloads) (void)set.preload(catalog, names);
  }
  return set;
}

// ---- Traces ----

std::optional<TracedResponse> traced_response(std::string_view request_trace, std::string_view response_trace) {
  auto request = try_parse_strict(request_trace);
  if (!request || !member(*request, "tools").is_array()) return std::nullopt;
  auto response = try_parse_strict(response_trace);
  if (!response) return std::nullopt;
  TracedResponse t;
  // The elements are read as plain tool names; anything that is not a string is ignored.
  t.offered = string_elements(member(*request, "tools"));
  t.deferred = string_elements(member(*request, "deferred"));
  if (const json& content = member(*response, "content"); content.is_array()) {
    for (const auto& block : content) {
      if (member(block, "type") != "tool_use" || !member(block, "name").is_string()) continue;
      // A call without "input" is stored with null, which find_tools later treats as having
      // neither names nor query.
      t.calls.emplace_back(member(block, "name").get<std::string>(), member(block, "input"));
    }
  }
  // The lists stay separate because each one may count as a load of its own. An element that is
  // not an array becomes an empty list and loads nothing.
  if (const json& preloads = member(*request, "preloads"); preloads.is_array())
    for (const auto& list : preloads) t.preloads.push_back(string_list(list));
  return t;
}

std::string with_preload(std::string_view request_trace, const std::vector<std::string>& recorded) {
  auto request = try_parse_strict(request_trace);
  if (!request || !request->is_object()) return std::string(request_trace);
  if (!request->contains("preloads")) (*request)["preloads"] = json::array();
  json& preloads = (*request)["preloads"];
  if (!preloads.is_array()) return std::string(request_trace);
  // The names go in as one nested list: [["a"]] with b and c recorded becomes [["a"],["b","c"]].
  // Merging them into one flat list would lose the boundary that rebuild needs to count loads.
  preloads.push_back(recorded);
  return to_compact(*request);
}

tools::ToolResult FindToolsTool::execute(const nlohmann::json& /*input*/) const {
  throw Error("find_tools is answered by the conversation loop, not run as a tool");
}

}  // namespace tolk::agent
