/*
 * Turns model-written JSON into the payloads of two kinds of card and throws Error with a short
 * reason when the input breaks a rule. verify_card checks its own fields, then each outcome in
 * turn, and uses is_deferral to refuse labels that stand for no answer. question_card runs
 * one_question over its list, which calls option_list for the choices the user can pick. Payloads
 * are built field by field, so input keys the code doesn't read are dropped.
 */
#include "cards/question_cards.hpp"

#include <string>
#include <vector>

#include "cards/json_fields.hpp"
#include "cards/quoted.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

namespace tolk::cards {

namespace {

constexpr std::size_t kMaxRefBytes = 65536;

// The first `n` words (non-empty runs between Unicode white space), each stripped of the
// characters at both ends that are neither letters nor digits.
std::vector<std::string> first_words_stripped(std::string_view s, std::size_t n) {
  // A word of punctuation alone comes out empty and still counts toward `n`: "- checked it" with n
  // = 2 gives "" and "checked".
  std::vector<std::string> out;
  std::u32string cps = to_code_points(s);
  std::size_t i = 0;
  while (i < cps.size() && out.size() < n) {
    while (i < cps.size() && is_whitespace(cps[i])) ++i;
    std::size_t b = i;
    while (i < cps.size() && !is_whitespace(cps[i])) ++i;
    if (b == i) break;
    std::size_t e = i;
    while (b < e && !is_alphanumeric(cps[b])) ++b;
    while (e > b && !is_alphanumeric(cps[e - 1])) --e;
    out.push_back(from_code_points(std::u32string_view(cps).substr(b, e - b)));
  }
  return out;
}

// True when one of the first two words after a lead-in equals a verb. With the lead "haven't" and
// the verb "checked", "haven't really checked" matches, but "haven't had time, checked" does not,
// as the verb comes third. No lead may be empty, or the search would never move on.
template <std::size_t NL, std::size_t NV>
bool lead_then_verb(std::string_view l, const std::array<std::string_view, NL>& leads,
                    const std::array<std::string_view, NV>& verbs) {
  for (std::string_view lead : leads) {
    // Every piece that follows one occurrence of the lead-in, up to the next one.
    std::size_t at = l.find(lead);
    while (at != std::string_view::npos) {
      std::size_t from = at + lead.size();
      // Ending the piece at the next occurrence keeps the two-word window from running past
      // another lead-in, which gets a window of its own.
      std::size_t next = l.find(lead, from);
      std::string_view piece =
          l.substr(from, next == std::string_view::npos ? l.npos : next - from);
      for (const std::string& word : first_words_stripped(piece, 2))
        for (std::string_view verb : verbs)
          if (word == verb) return true;
      at = next;
    }
  }
  return false;
}

std::string trimmed(std::string_view s) { return std::string(trim(s)); }

// Builds the cleaned options and hands back through `lifted` the first non-blank free_text_option
// found inside an element. An element with such text but no string description is only the
// free-text entry and adds no option; with a description it serves as both.
json option_list(const json& options, std::optional<std::string>& lifted) {
  json out = json::array();
  for (const json& element : options) {
    if (const std::string* free_text = string_field(element, "free_text_option");
        free_text && !trim(*free_text).empty()) {
      if (!lifted) lifted = trimmed(*free_text);
      if (!string_field(element, "description")) continue;
    }
    // An absent, null or blank ref leaves the key out. One of the wrong type, over the size limit
    // or with a character outside ASCII letters, digits, "-", "_" and ":" becomes an empty string,
    // so the payload still shows that a ref was given.
    std::optional<std::string> ref;
    if (const json* r = field(element, "ref"); r && !r->is_null()) {
      if (r->is_string()) {
        std::string_view t = trim(r->get_ref<const std::string&>());
        bool allowed = t.size() <= kMaxRefBytes;
        for (char c : t) {
          bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == ':';
          if (!ok) allowed = false;
        }
        if (!t.empty()) ref = allowed ? std::string(t) : std::string();
      } else {
        ref = std::string();
      }
    }
    const std::string* label = string_field(element, "label");
    // An element that is not an object also ends here, since its fields read as absent.
    if (!label) throw Error("option missing label");
    const std::string* description = string_field(element, "description");
    if (!description) throw Error("option missing description");
    json option = json::object({{"label", *label}, {"description", *description}});
    if (ref) option["ref"] = *ref;
    out.push_back(std::move(option));
  }
  return out;
}

// One kind of input reaches the card: options come before text_input, and text_input before
// secure_input. An options array that yields no entries falls through to the other two and throws
// only when neither is there.
json one_question(const json& input) {
  const json* text = preferred_field(input, "question_md", "question");
  if (!text || !text->is_string()) throw Error("question missing question_md");
  const std::string* header = string_field(input, "header");
  if (!header) throw Error("question missing header");
  const json* options = field(input, "options");
  const json* text_input = field(input, "text_input");
  const json* secure_input = field(input, "secure_input");
  const bool has_options = options && options->is_array();
  if (!has_options && !text_input && !secure_input)
    throw Error("question must have 'options', 'text_input', or 'secure_input'");

  json q = json::object({{"question", *text}, {"header", *header}});
  if (has_options) {
    std::optional<std::string> lifted;
    json list = option_list(*options, lifted);
    if (!list.empty()) {
      q["multiSelect"] = get_bool(input, "multiSelect").value_or(false);
      q["options"] = std::move(list);
      // The question's own free-text label wins over one lifted from an option.
      if (const std::string* own = string_field(input, "free_text_option");
          own && !trim(*own).empty())
        q["free_text_option"] = trimmed(*own);
      else if (lifted)
        q["free_text_option"] = *lifted;
      // Must follow the lines above, because mark_change_choice erases the free_text_option they
      // may have set.
      if (get_bool(input, "approves_change").value_or(false)) mark_change_choice(q);
      return q;
    }
  }
  if (text_input) {
    json ti = json::object();
    for (const char* key : {"placeholder", "default"})
      if (const std::string* v = string_field(*text_input, key)) ti[key] = *v;
    q["text_input"] = std::move(ti);
  } else if (secure_input) {
    const std::string* name = string_field(*secure_input, "secret_name");
    if (!name) throw Error("secure_input missing secret_name");
    json si = json::object({{"secret_name", *name}});
    if (const std::string* p = string_field(*secure_input, "placeholder")) si["placeholder"] = *p;
    q["secure_input"] = std::move(si);
  } else {
    throw Error("options must contain at least one option");
  }
  return q;
}

}  // namespace

// Comparison is case-sensitive, so verify_card passes the lowered label. The phrases match
// anywhere in it, even inside a longer word.
bool is_deferral(std::string_view l) {
  if (lead_then_verb(l, NOT_YET_LEADS, CHECK_VERBS)) return true;
  if (lead_then_verb(l, CANNOT_LEADS, TELL_VERBS)) return true;
  for (std::string_view phrase : DEFERRAL_PHRASES)
    if (l.find(phrase) != std::string_view::npos) return true;
  return false;
}

json verify_card(const json& input) {
  const json* prompt = preferred_field(input, "prompt_md", "prompt");
  if (!prompt || !prompt->is_string() || trim(prompt->get_ref<const std::string&>()).empty())
    throw Error("missing prompt_md");
  const std::string* symptom = string_field(input, "symptom");
  if (!symptom || trim(*symptom).empty()) throw Error("missing symptom");
  const json* outcomes = field(input, "outcomes");
  if (!outcomes || !outcomes->is_array()) throw Error("missing outcomes");
  if (outcomes->size() < 2 || outcomes->size() > 3)
    throw Error("outcomes must have 2 or 3 entries");

  json list = json::array();
  std::vector<std::string> seen;
  int resolved = 0;
  for (const json& outcome : *outcomes) {
    const std::string* label = string_field(outcome, "label");
    if (!label || trim(*label).empty()) throw Error("outcome missing label");
    const std::string* result = string_field(outcome, "result");
    if (!result) throw Error("outcome missing result");
    if (*result != "resolved" && *result != "unresolved" && *result != "not_applicable")
      throw Error("outcome.result must be 'resolved', 'unresolved' or 'not_applicable'");
    if (*result == "resolved") ++resolved;
    std::string clean = trimmed(*label);
    // Labels are compared trimmed and lowered, so "Fixed" and " fixed " clash, while the card
    // shows the trimmed label in its own case.
    std::string lowered = to_lower(clean);
    for (const auto& earlier : seen)
      if (earlier == lowered) throw Error("outcome labels must be distinct");
    if (is_deferral(lowered))
      throw Error("outcome label " + quoted_literal(clean) +
                  " means 'I haven't checked yet', which is not an answer \u2014 drop the option "
                  "entirely; a customer who hasn't checked just doesn't tap");
    seen.push_back(std::move(lowered));
    list.push_back(json::object({{"label", clean}, {"result", *result}}));
  }
  // Counted over the whole list, so a fault in a single outcome is reported before a wrong count.
  if (resolved != 1) throw Error("outcomes must contain exactly one 'resolved'");

  json payload = json::object();
  payload["kind"] = "verify";
  payload["prompt"] = trimmed(prompt->get_ref<const std::string&>());
  payload["symptom"] = trimmed(*symptom);
  payload["outcomes"] = std::move(list);
  return payload;
}

json question_card(const json& input) {
  const json* questions = field(input, "questions");
  // An empty array passes and gives a card with an empty list, whereas one bad question fails the
  // whole card.
  if (!questions || !questions->is_array()) throw Error("missing questions");
  json list = json::array();
  for (const json& q : *questions) list.push_back(one_question(q));
  json payload = json::object();
  payload["kind"] = "user_question";
  payload["questions"] = std::move(list);
  return payload;
}

// Changes its argument in place. Null becomes an object first, and other values that are not
// objects are left as they are. Erasing the free-text entry leaves the listed options as the only
// answers.
void mark_change_choice(json& question) {
  if (question.is_null()) question = json::object();
  if (!question.is_object()) return;
  question["approves_change"] = true;
  question.erase("free_text_option");
}

// ASCII case in the kind is ignored, so "User_Question" counts; a payload without a string kind
// gives false.
bool is_user_question(const json& payload) {
  const std::string* kind = string_field(payload, "kind");
  return kind && ascii_lower(*kind) == "user_question";
}

}  // namespace tolk::cards
