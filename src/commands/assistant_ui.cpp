/*
 * Turns an assistant's final text into a typed card and a typed card back into JSON with a fixed
 * key order. Reading tries a JSON object first, fenced or bare, and falls back to bracketed
 * markers; a JSON object is then handed by its kind to one reader, which refuses the card when a
 * required part is missing. Optional parts mostly drop out alone, though lists differ in whether
 * one bad element costs the whole list. Writing goes through one overload per form, and the order
 * of its statements is the order of the output keys. Nothing is kept between calls.
 */
#include "commands/assistant_ui.hpp"

#include <array>
#include <cstddef>
#include <exception>
#include <set>
#include <utility>

#include "cards/view_outcome.hpp"
#include "core/text.hpp"

namespace tolk::commands {

namespace {

constexpr std::string_view kOpeningFence = "```json";
constexpr std::string_view kClosingFence = "```";
constexpr std::size_t kMinResourceUriBytes = 5;
constexpr std::size_t kMaxResourceUriBytes = 200;
constexpr std::size_t kMaxToolNameBytes = 64;

// Gives null for a missing key and for a value that is no object, so callers can chain lookups
// without checking types. A key written with a JSON null gives a non-null pointer, a difference
// read_app relies on. The pointer refers into `obj` and is good only while that object lives
// unchanged.
const ojson* member(const ojson& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

// A wrong type counts the same as a missing key, while an empty string counts as present.
std::optional<std::string> string_at(const ojson& obj, std::string_view key) {
  const ojson* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Copies the array with its elements unchecked, so the result outlives the card it came from.
std::optional<ojson> array_at(const ojson& obj, std::string_view key) {
  const ojson* v = member(obj, key);
  if (!v || !v->is_array()) return std::nullopt;
  return *v;
}

// ---- Records written as an object by key, or as an array in field order ----

struct Field {
  std::string_view name;
  bool required;
};

template <std::size_t N>
using Row = std::array<std::optional<std::string>, N>;

// Reads one record into slots that match `fields` by position. Both spellings give the same row:
// {"label":"Disk","value":"ok"} and ["Disk","ok",null,null] are the same finding. Unknown keys of
// an object are ignored.
template <std::size_t N>
std::optional<Row<N>> read_row(const ojson& value, const std::array<Field, N>& fields) {
  Row<N> row;
  for (std::size_t i = 0; i < N; ++i) {
    const ojson* v = nullptr;
    if (value.is_object()) {
      v = member(value, fields[i].name);
    } else if (value.is_array()) {
      // An array has no names to tell which field was left out, so optional ones must be written
      // as null; ["Disk","ok"] is refused for a finding.
      if (value.size() != N) return std::nullopt;
      v = &value[i];
    } else {
      return std::nullopt;
    }
    if (v && v->is_string()) {
      row[i] = v->get<std::string>();
    } else if (v && !v->is_null()) {
      // An optional field may be missing or null, but a number or object in its place fails the
      // whole record.
      return std::nullopt;
    }
    if (fields[i].required && !row[i]) return std::nullopt;
  }
  return row;
}

// The order in these tables is both the array spelling and the slot numbers used by the readers
// below. Moving an entry means changing the matching reader too.
constexpr std::array<Field, 3> kStepFields{{{"label", true}, {"status", false}, {"detail", false}}};
constexpr std::array<Field, 4> kFindingFields{{{"label", true}, {"value", true}, {"tone", false}, {"sub", false}}};
constexpr std::array<Field, 2> kOutcomeFields{{{"label", true}, {"result", true}}};
constexpr std::array<Field, 4> kCtaFields{{{"action", true}, {"label", true}, {"summary", false}, {"seed", false}}};

std::optional<AssistantStep> read_step(const ojson& v) {
  auto r = read_row(v, kStepFields);
  if (!r) return std::nullopt;
  // Slot 0 can be dereferenced because its field is required and read_row returns no row without
  // it. The optional slots are passed on as they are. The other record readers follow the same
  // rule.
  return AssistantStep{*(*r)[0], (*r)[1], (*r)[2]};
}
std::optional<AssistantFinding> read_finding(const ojson& v) {
  auto r = read_row(v, kFindingFields);
  if (!r) return std::nullopt;
  return AssistantFinding{*(*r)[0], *(*r)[1], (*r)[2], (*r)[3]};
}
std::optional<AssistantVerifyOutcome> read_outcome(const ojson& v) {
  auto r = read_row(v, kOutcomeFields);
  if (!r) return std::nullopt;
  return AssistantVerifyOutcome{*(*r)[0], *(*r)[1]};
}
std::optional<AssistantDoneCta> read_cta(const ojson& v) {
  auto r = read_row(v, kCtaFields);
  if (!r) return std::nullopt;
  return AssistantDoneCta{*(*r)[0], *(*r)[1], (*r)[2], (*r)[3]};
}

// The whole list, or none when it is not an array or any element fails.
template <class T, class Read>
std::optional<std::vector<T>> read_list(const ojson* value, Read read) {
  // A null pointer is what member gives for a missing key. An empty array is different: it yields
  // a present, empty list, which is written back as [].
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<T> out;
  for (const auto& element : *value) {
    auto item = read(element);
    if (!item) return std::nullopt;
    out.push_back(std::move(*item));
  }
  return out;
}

// A missing and an unreadable button both come out as none, so a bad one costs the card nothing
// else.
std::optional<AssistantDoneCta> cta_at(const ojson& obj) {
  const ojson* v = member(obj, "cta");
  return v ? read_cta(*v) : std::nullopt;
}

// A whole number >= 0 written without a decimal point or exponent.
std::optional<std::uint32_t> counter(const ojson* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  // The JSON library parses non-negative integers as unsigned, so this branch serves signed values
  // set from code. A value of -1 or 1.0 ends up as none.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint32_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// Progress is all or nothing: {"step":1,"total":2} without a label gives none, and the card is
// then shown without progress.
std::optional<PlaybookProgress> read_progress(const ojson& card) {
  const ojson* p = member(card, "progress");
  if (!p || !p->is_object()) return std::nullopt;
  auto step = counter(member(*p, "step"));
  auto total = counter(member(*p, "total"));
  auto label = string_at(*p, "label");
  if (!step || !total || !label) return std::nullopt;
  return PlaybookProgress{*step, *total, std::move(*label)};
}

// ---- Questions ----

std::optional<AssistantQuestionOption> read_option(const ojson& v) {
  auto label = string_at(v, "label");
  auto description = string_at(v, "description");
  if (!label || !description) return std::nullopt;
  AssistantQuestionOption option{std::move(*label), std::move(*description), string_at(v, "ref"), std::nullopt};
  if (const ojson* item = member(v, "scan_item")) {
    try {
      // The item goes through text because the scan item reader takes `json` and not `ojson`. The
      // same try block covers a failing conversion and a row the reader rejects.
      option.scan_item = cards::scan_item_from_json(json::parse(item->dump()));
    } catch (const std::exception&) {
      // An unreadable row leaves the option without it.
    }
  }
  return option;
}

// Only the question and its header are required. Each other part is read on its own, and an
// unreadable one is left out without losing the question.
std::optional<AssistantQuestion> read_question(const ojson& v) {
  auto question = string_at(v, "question");
  auto header = string_at(v, "header");
  if (!question || !header) return std::nullopt;
  AssistantQuestion q{std::move(*question), std::move(*header), {}, {}, {}, {}, {}};
  if (const ojson* m = member(v, "multiSelect"); m && m->is_boolean()) q.multi_select = m->get<bool>();
  if (const ojson* options = member(v, "options"); options && options->is_array()) {
    // The list is created before the loop, so an empty array, or one whose options all fail,
    // remains a present list and is written back as [].
    q.options.emplace();
    for (const auto& element : *options) {
      // A bad option is skipped and the others stay, unlike read_list, where one bad element
      // discards the list.
      if (auto option = read_option(element)) q.options->push_back(std::move(*option));
    }
  }
  // The presence of the key is enough to ask for a text field; {} gives one with neither
  // placeholder nor default.
  if (const ojson* input = member(v, "text_input")) {
    q.text_input = AssistantTextInput{string_at(*input, "placeholder"), string_at(*input, "default")};
  }
  if (const ojson* secure = member(v, "secure_input")) {
    // Without a name for the secret there is nothing to file the input under, so the field is
    // dropped while the question stays.
    if (auto name = string_at(*secure, "secret_name"))
      q.secure_input = AssistantSecureInput{string_at(*secure, "placeholder"), std::move(*name)};
  }
  q.free_text_option = string_at(v, "free_text_option");
  return q;
}

// ---- The forms ----

std::optional<AssistantUiPayload> read_spa(const ojson& card, std::optional<PlaybookProgress> progress) {
  // The situation and an action with a label are the required parts. Findings and steps go through
  // read_list, so one bad finding removes all findings but keeps the card.
  auto situation = string_at(card, "situation");
  const ojson* action = member(card, "action");
  if (!situation || !action || !action->is_object()) return std::nullopt;
  auto label = string_at(*action, "label");
  if (!label) return std::nullopt;
  auto type = string_at(*action, "type");
  // Letter case does not matter here. A missing or unknown type falls to RunStep, so a misspelt
  // wait becomes a step to run.
  bool wait = type && to_upper(*type) == "WAIT_FOR_USER";
  SpaUi spa{std::move(*situation),
            read_list<AssistantFinding>(member(card, "findings"), read_finding),
            read_list<AssistantStep>(member(card, "steps"), read_step),
            string_at(card, "plan"),
            AssistantCardAction{std::move(*label), wait ? AssistantActionType::WaitForUser : AssistantActionType::RunStep},
            std::move(progress),
            string_at(card, "qr_data")};
  return AssistantUiPayload{std::move(spa)};
}

// Accepts 1 to 64 ASCII letters, digits and underscores. Explicit ranges keep the result
// independent of the locale; "mac_login_items_list" passes, "mac-login" does not.
bool is_tool_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxToolNameBytes) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Refuses the whole card when the address or the tool name breaks its rule; neither is repaired or
// shortened.
std::optional<AssistantUiPayload> read_app(const ojson& card) {
  auto uri = string_at(card, "resource_uri");
  auto tool = string_at(card, "tool_name");
  if (!uri || uri->size() < kMinResourceUriBytes || uri->size() > kMaxResourceUriBytes || !uri->starts_with("ui://"))
    return std::nullopt;
  if (!tool || !is_tool_name(*tool)) return std::nullopt;
  std::optional<ojson> data;
  // Tests for the key and not for a value, so "data":null stays present and is written back as
  // null.
  if (const ojson* d = member(card, "data")) data = *d;
  return AssistantUiPayload{AppUi{std::move(*uri), std::move(*tool), std::move(data)}};
}

std::optional<AssistantUiPayload> read_view(const ojson& card) {
  const ojson* version = member(card, "version");
  auto intent = string_at(card, "intent");
  // The version has to be the string "1"; the number 1 is refused.
  if (!version || !version->is_string() || version->get<std::string>() != "1" || !intent) return std::nullopt;
  ViewUi view;
  view.version = "1";
  view.intent = *intent;
  // These two intents are rebuilt by the cards module, which works on `json`, hence the trip
  // through text. Their fields are taken from its result and not from the card as written. The
  // comparison is case-sensitive, unlike that of the kind.
  if (*intent == "verify_outcome" || *intent == "complete") {
    json normalised;
    try {
      json input = json::parse(card.dump());
      normalised = *intent == "complete" ? cards::complete_payload(input) : cards::verify_payload(input);
    } catch (const std::exception&) {
      // A payload the cards module rejects gives no card, rather than one with unchecked fields.
      return std::nullopt;
    }
    // Converted back because string_at, array_at and the view's fields work on `ojson`.
    ojson n = ojson::parse(normalised.dump());
    view.summary = string_at(n, "summary");
    view.question = string_at(n, "question");
    view.symptom = string_at(n, "symptom");
    view.evidence = array_at(n, "evidence");
    view.outcomes = array_at(n, "outcomes");
  } else {
    auto blocks = array_at(card, "blocks");
    // Every other intent is drawn from its blocks, so a card with none is refused. Actions may be
    // missing.
    if (!blocks || blocks->empty()) return std::nullopt;
    view.blocks = std::move(blocks);
    view.actions = array_at(card, "actions");
  }
  // Read from the original card for both groups of intents, since the normalised object is not
  // consulted for it.
  view.cta = cta_at(card);
  return AssistantUiPayload{std::move(view)};
}

// Accepts a card only if its answers can be told apart and lead to a clear result: exactly one
// "resolved", at least one other outcome, and distinct labels. One bad outcome refuses the card.
std::optional<AssistantUiPayload> read_verify(const ojson& card) {
  auto prompt = string_at(card, "prompt");
  auto symptom = string_at(card, "symptom");
  auto outcomes = read_list<AssistantVerifyOutcome>(member(card, "outcomes"), read_outcome);
  if (!prompt || !symptom || !outcomes) return std::nullopt;
  int resolved = 0;
  bool has_other = false;
  std::set<std::string> labels;
  for (const auto& o : *outcomes) {
    // Trimming serves the checks alone; the stored label keeps its spaces.
    std::string_view label = trim(o.label);
    if (label.empty()) return std::nullopt;
    if (o.result == "resolved") {
      ++resolved;
    } else if (o.result == "unresolved" || o.result == "not_applicable") {
      has_other = true;
    } else {
      return std::nullopt;
    }
    // insert reports false for a label already seen, so "Yes" and " yes " clash and the card is
    // refused.
    if (!labels.insert(to_lower(label)).second) return std::nullopt;
  }
  // One resolved and one unresolved pass. Two resolved give a count of 2, a single resolved leaves
  // has_other false, and an empty list gives 0; all three are refused.
  if (resolved != 1 || !has_other) return std::nullopt;
  return AssistantUiPayload{VerifyUi{std::move(*prompt), std::move(*symptom), std::move(*outcomes)}};
}

// Picks one stretch of the text to parse: the first json fence if there is one, else everything
// from the first opening to the last closing brace. None here lets parse_assistant_ui go on to the
// markers.
std::optional<AssistantUiPayload> read_json_candidate(std::string_view text) {
  std::string_view candidate;
  if (auto fence = text.find(kOpeningFence); fence != std::string_view::npos) {
    std::string_view rest = text.substr(fence + kOpeningFence.size());
    // The first closing fence wins, even inside a JSON string, which would cut the candidate
    // short. An unclosed fence ends the attempt without trying the braces.
    auto close = rest.find(kClosingFence);
    if (close == std::string_view::npos) return std::nullopt;
    candidate = trim(rest.substr(0, close));
  } else {
    auto open = text.find('{');
    auto last = text.rfind('}');
    // Prose around one object is cut away. With two objects, as in "{a} and {b}", the stretch
    // spans both and is not a single JSON value.
    if (open != std::string_view::npos && last != std::string_view::npos && last >= open) {
      candidate = trim(text.substr(open, last - open + 1));
    } else {
      candidate = trim(text);
    }
  }
  // A card is an object, so a fenced array or plain prose is turned away before parsing.
  if (candidate.empty() || candidate.front() != '{') return std::nullopt;
  auto value = try_parse_strict_ordered(candidate);
  if (!value) return std::nullopt;
  return parse_assistant_ui_json(*value);
}

// The markers are tried in a fixed order, so "[INFO] a [DONE] b" is a done card with the summary
// "b". A step card needs situation, plan and action together.
std::optional<AssistantUiPayload> read_markers(std::string_view text) {
  auto after = [&](std::string_view marker) -> std::optional<std::string> {
    auto at = text.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    return std::string(trim(text.substr(at + marker.size())));
  };
  // Everything after the marker is the summary, and text before it is dropped. The inner braces
  // fill the base struct that the done and info forms share.
  if (auto summary = after("[DONE]")) return AssistantUiPayload{DoneUi{{std::move(*summary), {}, {}, {}}}};
  if (auto summary = after("[INFO]")) return AssistantUiPayload{InfoUi{{std::move(*summary), {}, {}, {}}}};
  auto situation = parse_between(text, "[SITUATION]", "[PLAN]");
  if (!situation) return std::nullopt;
  auto plan = parse_between(text, "[PLAN]", "[ACTION:");
  if (!plan) return std::nullopt;
  constexpr std::string_view kAction = "[ACTION:";
  auto action = text.find(kAction);
  if (action == std::string_view::npos) return std::nullopt;
  auto close = text.find(']', action + kAction.size());
  if (close == std::string_view::npos) return std::nullopt;
  // For "[ACTION: Run it]" the marker starts at 0 and is 8 long, and the bracket is at 15, so 15 -
  // 0 - 8 = 7 characters are taken and trimmed to "Run it".
  std::string label(trim(text.substr(action + kAction.size(), close - action - kAction.size())));
  // The marker spelling has no place for an action type, so the step is one to run.
  SpaUi spa{std::move(*situation), {}, {}, std::move(*plan),
            AssistantCardAction{std::move(label), AssistantActionType::RunStep}, {}, {}};
  return AssistantUiPayload{std::move(spa)};
}

// ---- Writing ----

template <class T>
void put_opt(ojson& j, const char* key, const std::optional<T>& v) {
  // An absent value leaves the key out instead of writing null. New keys are appended to the
  // ordered object, so the order of these calls is the order in the output.
  if (v) j[key] = *v;
}

ojson write(const AssistantStep& s) {
  ojson j{{"label", s.label}};
  put_opt(j, "status", s.status);
  put_opt(j, "detail", s.detail);
  return j;
}
ojson write(const AssistantFinding& f) {
  ojson j{{"label", f.label}, {"value", f.value}};
  put_opt(j, "tone", f.tone);
  put_opt(j, "sub", f.sub);
  return j;
}
ojson write(const AssistantDoneCta& c) {
  ojson j{{"action", c.action}, {"label", c.label}};
  put_opt(j, "summary", c.summary);
  put_opt(j, "seed", c.seed);
  return j;
}
ojson write(const PlaybookProgress& p) {
  ojson j = ojson::object();
  j["step"] = p.step;
  j["total"] = p.total;
  j["label"] = p.label;
  return j;
}
ojson write(const AssistantVerifyOutcome& o) {
  ojson j = ojson::object();
  j["label"] = o.label;
  j["result"] = o.result;
  return j;
}
// For keys that are written even when empty, in contrast to put_opt.
ojson nullable(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }
ojson write(const AssistantQuestionOption& o) {
  ojson j{{"label", o.label}, {"description", o.description}};
  put_opt(j, "ref", o.ref);
  if (o.scan_item) j["scan_item"] = cards::to_ordered_json(*o.scan_item);
  return j;
}
// Declared ahead because write_list and this overload need each other. Argument-dependent lookup
// does not search the unnamed namespace, so write_list finds only the overloads declared before
// it.
ojson write(const AssistantQuestion& q);
template <class T>
ojson write_list(const std::vector<T>& items) {
  ojson a = ojson::array();
  for (const auto& item : items) a.push_back(write(item));
  return a;
}
ojson write(const AssistantQuestion& q) {
  ojson j{{"question", q.question}, {"header", q.header}};
  if (q.options) j["options"] = write_list(*q.options);
  if (q.text_input) {
    // Both keys are written whenever the field exists; an empty one gives
    // {"placeholder":null,"default":null}.
    ojson t = ojson::object();
    t["placeholder"] = nullable(q.text_input->placeholder);
    t["default"] = nullable(q.text_input->default_text);
    j["text_input"] = std::move(t);
  }
  if (q.secure_input) {
    ojson s = ojson::object();
    s["placeholder"] = nullable(q.secure_input->placeholder);
    s["secret_name"] = q.secure_input->secret_name;
    j["secure_input"] = std::move(s);
  }
  put_opt(j, "multiSelect", q.multi_select);
  put_opt(j, "free_text_option", q.free_text_option);
  return j;
}

template <class T>
void put_list(ojson& j, const char* key, const std::optional<std::vector<T>>& v) {
  if (v) j[key] = write_list(*v);
}
void put_progress(ojson& j, const std::optional<PlaybookProgress>& p) {
  if (p) j["progress"] = write(*p);
}
void put_cta(ojson& j, const std::optional<AssistantDoneCta>& c) {
  if (c) j["cta"] = write(*c);
}

// Starts the object of every form, which puts "kind" ahead of the keys added later.
ojson kind(const char* k) { return ojson{{"kind", k}}; }

// Serves both groups of intents: the fields read_view left unset simply do not appear. The fixture
// test compares the text byte for byte, so moving a line here changes expected files.
ojson write_form(const ViewUi& v) {
  ojson j = kind("view");
  j["version"] = v.version;
  j["intent"] = v.intent;
  put_opt(j, "summary", v.summary);
  put_opt(j, "evidence", v.evidence);
  put_opt(j, "question", v.question);
  put_opt(j, "symptom", v.symptom);
  put_opt(j, "outcomes", v.outcomes);
  put_opt(j, "blocks", v.blocks);
  put_opt(j, "actions", v.actions);
  put_cta(j, v.cta);
  return j;
}
ojson write_form(const SpaUi& s) {
  ojson j = kind("spa");
  j["situation"] = s.situation;
  put_list(j, "findings", s.findings);
  put_list(j, "steps", s.steps);
  put_opt(j, "plan", s.plan);
  ojson action = ojson::object();
  action["label"] = s.action.label;
  // The type is written out even if the card read had none, so reading and writing such a card
  // adds "RUN_STEP".
  action["type"] = s.action.type == AssistantActionType::WaitForUser ? "WAIT_FOR_USER" : "RUN_STEP";
  j["action"] = std::move(action);
  put_progress(j, s.progress);
  put_opt(j, "qr_data", s.qr_data);
  return j;
}
ojson write_form(const UserQuestionUi& q) {
  ojson j = kind("user_question");
  j["questions"] = write_list(q.questions);
  put_progress(j, q.progress);
  return j;
}
ojson write_form(const AppUi& a) {
  ojson j = kind("app");
  j["resource_uri"] = a.resource_uri;
  j["tool_name"] = a.tool_name;
  put_opt(j, "data", a.data);
  return j;
}
ojson write_form(const VerifyUi& v) {
  ojson j = kind("verify");
  j["prompt"] = v.prompt;
  j["symptom"] = v.symptom;
  j["outcomes"] = write_list(v.outcomes);
  return j;
}
ojson write_form(const CtaUi& c) {
  ojson j = kind("cta");
  j["action"] = c.action;
  j["label"] = c.label;
  put_opt(j, "summary", c.summary);
  return j;
}
// Done and info cards share one layout and differ in the kind. parse_assistant_ui_json leaves
// findings and button unset for info, so those keys do not appear there.
ojson write_info(const char* k, const AssistantInfoUi& i) {
  ojson j = kind(k);
  j["summary"] = i.summary;
  put_list(j, "findings", i.findings);
  put_progress(j, i.progress);
  put_cta(j, i.cta);
  return j;
}
ojson write_form(const DoneUi& d) { return write_info("done", d); }
ojson write_form(const InfoUi& i) { return write_info("info", i); }

}  // namespace

ojson to_ordered_json(const AssistantUiPayload& payload) {
  // The overload is chosen at compile time, so a form added to the variant without a write_form
  // does not build.
  return std::visit([](const auto& form) { return write_form(form); }, payload.card);
}

std::optional<std::string> parse_between(std::string_view text, std::string_view start, std::string_view end) {
  auto s = text.find(start);
  if (s == std::string_view::npos) return std::nullopt;
  // Searching the remainder means an end marker before the start does not count: "[P] [S] z [P]"
  // between [S] and [P] gives "z".
  std::string_view rest = text.substr(s + start.size());
  auto e = rest.find(end);
  if (e == std::string_view::npos) return std::nullopt;
  return std::string(trim(rest.substr(0, e)));
}

std::optional<AssistantUiPayload> parse_assistant_ui_json(const ojson& value) {
  auto raw_kind = string_at(value, "kind");
  if (!raw_kind) return std::nullopt;
  const std::string k = to_lower(*raw_kind);
  // Read once for all kinds, but used only by spa, done, info and user_question; the others ignore
  // it.
  auto progress = read_progress(value);
  if (k == "spa") return read_spa(value, std::move(progress));
  if (k == "cta") {
    auto action = string_at(value, "action");
    auto label = string_at(value, "label");
    if (!action || !label) return std::nullopt;
    return AssistantUiPayload{CtaUi{std::move(*action), std::move(*label), string_at(value, "summary")}};
  }
  if (k == "app") return read_app(value);
  if (k == "done" || k == "info") {
    auto summary = string_at(value, "summary");
    if (!summary) return std::nullopt;
    // An info card drops findings and a button even when the object has them.
    if (k == "info") return AssistantUiPayload{InfoUi{{std::move(*summary), {}, std::move(progress), {}}}};
    return AssistantUiPayload{DoneUi{{std::move(*summary),
                                      read_list<AssistantFinding>(member(value, "findings"), read_finding),
                                      std::move(progress), cta_at(value)}}};
  }
  if (k == "view") return read_view(value);
  if (k == "verify") return read_verify(value);
  if (k == "user_question") {
    // This kind is not refused: missing questions give an empty list, and unreadable ones are
    // skipped one by one.
    UserQuestionUi q;
    if (const ojson* questions = member(value, "questions"); questions && questions->is_array()) {
      for (const auto& element : *questions) {
        if (auto question = read_question(element)) q.questions.push_back(std::move(*question));
      }
    }
    q.progress = std::move(progress);
    return AssistantUiPayload{std::move(q)};
  }
  return std::nullopt;
}

std::optional<AssistantUiPayload> parse_assistant_ui(std::string_view text) {
  // JSON goes first so that a marker inside a valid card's strings is not taken for a card of its
  // own. When the JSON cannot be read, a "[DONE]" in the same text can still give one.
  if (auto card = read_json_candidate(text)) return card;
  return read_markers(text);
}

}  // namespace tolk::commands
