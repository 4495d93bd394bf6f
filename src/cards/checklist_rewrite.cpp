/*
 * Replaces the model's wording on checklist options with text built from scan records before a
 * question card is shown. rewrite_questions does the walk: it asks the resolver about non-empty
 * refs, keeps, rebuilds or drops the options, and edits the payload in place while a Rewrite
 * collects what happened. rewrite_ref_options wraps it for a bare payload and lets a stale
 * checklist throw; rewrite_text_card wraps it for a card inside prose and swaps in an info card
 * instead. Both hand back the input text itself when the walk changed nothing.
 */
#include "cards/checklist_rewrite.hpp"

#include <algorithm>
#include <array>

#include "cards/join.hpp"
#include "cards/question_cards.hpp"
#include "core/text.hpp"

namespace tolk::cards {

namespace {

// Addressed to the model, as part of the note; the summary below it is addressed to the user.
constexpr std::string_view kRenderedNote =
    "Options with a scan ref show the scan's own text, not yours. This is what the customer saw "
    "(in their app language).";
constexpr std::string_view kStaleInfoSummary =
    "I couldn't show that list because the app's files need checking again. Ask me to uninstall "
    "it again and I'll take a fresh look.";
// The closing mark is also the start of the opening mark, so a search for it has to begin after
// the opening mark.
constexpr std::string_view kOpeningMark = "```json";
constexpr std::string_view kClosingMark = "```";

// The length is part of the type: a row added without raising the 9 does not compile.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kClassTitles = {{
    {"app", "App"},
    {"kext", "Kernel extensions"},
    {"system_extension", "System extensions"},
    {"shared", "Shared files"},
    {"user_data", "Your data"},
    {"cache_log", "Caches and logs"},
    {"settings", "Settings"},
    {"background", "Background items"},
    {"vendor_uninstaller", "Vendor uninstaller"},
}};

std::string string_or_empty(const json& obj, std::string_view key) {
  return get_string(obj, key).value_or(std::string());
}

// Tells colliding labels apart, in at most two passes: first by the item's folder (its ref
// when it has none), then by the ref.
void tell_labels_apart(json& options) {
  // Two rows "Logs" in ~/C both become "Logs (~/C)" in pass 1, still collide, and become "Logs
  // (s-1:r3)" and "Logs (s-1:r4)" in pass 2.
  for (int pass = 1; pass <= 2; ++pass) {
    // A snapshot with one entry per option. Counting live labels instead would leave the last of
    // two equal labels bare once the first had been renamed.
    std::vector<std::string> labels;
    for (const json& o : options) labels.push_back(string_or_empty(o, "label"));
    bool changed = false;
    for (std::size_t i = 0; i < options.size(); ++i) {
      json& o = options[i];
      // Options without a record keep their label but still count as a collision, so a rebuilt
      // "Data" gets a suffix when the model wrote "Data" too.
      if (!o.is_object() || !o.contains("scan_item")) continue;
      if (std::count(labels.begin(), labels.end(), labels[i]) < 2) continue;
      json& item = o["scan_item"];
      std::optional<std::string> name = get_string(item, "name");
      // The base comes from the record, not from the current label, so pass 2 replaces the folder
      // suffix instead of adding a second one.
      std::string base = name ? *name : scan_class_name(string_or_empty(item, "class"));
      std::string ref = string_or_empty(o, "ref");
      std::string extra = ref;
      if (pass == 1)
        if (auto folder = get_string(item, "folder")) extra = *folder;
      std::string label = base + " (" + extra + ")";
      if (label != labels[i]) changed = true;
      o["label"] = std::move(label);
      item["suffix"] = extra;
    }
    if (!changed) return;
  }
}

}  // namespace

StaleScanChecklist::StaleScanChecklist(std::string_view first_refusal)
    : Error(
          "Refused, nothing was shown: no option on this checklist names a row of a current scan "
          "(" +
          std::string(first_refusal) +
          "). Run mac_uninstall_app with action \"scan\" again and build the checklist from the "
          "new "
          "scan_id.") {}

// The match is exact and case-sensitive.
std::string scan_class_name(std::string_view klass) {
  for (const auto& [key, title] : kClassTitles)
    if (key == klass) return std::string(title);
  return std::string(klass);
}

// A group takes its class title even if it has a name, and so does a row without one. A cache_log
// group of 1 with no folder or size gives "Caches and logs" and "1 item · Size unknown · Moves to
// the Trash".
std::pair<std::string, std::string> scan_item_text(const ScanItem& item) {
  std::string label = item.kind == "row" && item.name ? *item.name : scan_class_name(item.klass);
  std::vector<std::string> pieces;
  if (item.folder) pieces.push_back(*item.folder);
  if (item.kind == "group")
    pieces.push_back(item.count == 1 ? std::string("1 item")
                                     : std::to_string(item.count) + " items");
  pieces.push_back(item.size ? *item.size : std::string("Size unknown"));
  pieces.push_back(item.destination == "uninstaller" ? "Opens its uninstaller"
                   : item.destination == "admin"     ? "Needs admin password"
                                                     : "Moves to the Trash");
  return {std::move(label), join(pieces, " \u00B7 ")};
}

// The "first question" of strict and stale is index 0 of the array, even when that entry has no
// options. If the resolver throws, the error passes through and the payload may be partly
// rewritten.
Rewrite rewrite_questions(json& payload, const ScanRefResolver& resolve, bool strict) {
  Rewrite r;
  if (!payload.is_object()) return r;
  auto questions = payload.find("questions");
  if (questions == payload.end() || !questions->is_array()) return r;

  for (std::size_t qi = 0; qi < questions->size(); ++qi) {
    json& q = (*questions)[qi];
    if (!q.is_object()) continue;
    auto options = q.find("options");
    if (options == q.end() || !options->is_array() || options->empty()) continue;

    json fresh = json::array();
    // answered counts refusals and rebuilt rows, rebuilt only the latter, so answered above zero
    // with rebuilt at zero means that all scan refs were refused.
    std::size_t answered = 0;
    std::size_t rebuilt = 0;
    std::optional<std::string> first_refusal;
    for (json& option : *options) {
      // Runs before the ref is looked at. From here on a scan_item inside fresh can only be one
      // set below, which the repeat check, tell_labels_apart and the shown list rely on.
      if (option.is_object() && option.erase("scan_item") > 0) r.scan_items_removed = true;
      std::optional<std::string> ref = get_string(option, "ref");
      if (!ref || ref->empty()) {
        fresh.push_back(option);
        continue;
      }
      ScanRefLookup lookup = resolve(*ref);
      switch (lookup.kind) {
        case ScanRefLookup::Kind::NotScanRef:
          fresh.push_back(option);
          break;
        case ScanRefLookup::Kind::Refused:
          r.dropped.push_back(json::object({{"ref", *ref}, {"reason", lookup.reason}}));
          if (!first_refusal) first_refusal = lookup.reason;
          ++answered;
          break;
        case ScanRefLookup::Kind::Item: {
          // Looks only within this question, so the same row may appear in two questions. A repeat
          // leaves the counters alone because the first occurrence has already raised them.
          const bool repeat = std::any_of(fresh.begin(), fresh.end(), [&](const json& o) {
            return o.is_object() && o.contains("scan_item") && get_string(o, "ref") == ref;
          });
          if (repeat) break;  // the same row twice: keep the first, say nothing
          auto [label, description] = scan_item_text(lookup.item);
          // Starts from an empty object, so extra keys the model put on the option do not survive.
          json rebuilt_option = json::object();
          rebuilt_option["label"] = std::move(label);
          rebuilt_option["description"] = std::move(description);
          rebuilt_option["ref"] = *ref;
          rebuilt_option["scan_item"] = to_json(lookup.item);
          fresh.push_back(std::move(rebuilt_option));
          ++answered;
          ++rebuilt;
          break;
        }
      }
    }
    if (answered == 0) continue;  // the model's options stay, without their scan_item keys
    r.touched = true;
    if (rebuilt == 0) {
      // first_refusal is set here: with nothing rebuilt, answered can only have been raised by a
      // refusal.
      if (strict && qi == 0) throw StaleScanChecklist(*first_refusal);
      // Options without a scan ref survive; a list left with nothing is removed rather than kept
      // as an empty array.
      if (fresh.empty())
        q.erase("options");
      else
        q["options"] = std::move(fresh);
      if (qi == 0) r.stale = true;
      continue;
    }
    // Must run before shown is filled, so that the report carries the final labels.
    tell_labels_apart(fresh);
    for (const json& o : fresh)
      if (o.is_object() && o.contains("scan_item"))
        r.shown.push_back(json::object(
            {{"ref", o["ref"]}, {"label", o["label"]}, {"description", o["description"]}}));
    q["options"] = std::move(fresh);
  }
  return r;
}

RewrittenCard rewrite_ref_options(std::string_view payload_text, const ScanRefResolver& resolve) {
  std::optional<json> value = try_parse_strict(payload_text);
  if (!value || !is_user_question(*value)) return {std::string(payload_text), std::nullopt};
  Rewrite r = rewrite_questions(*value, resolve, /*strict=*/true);
  if (r.touched) {
    json note = json::object();
    note["kind"] = "rendered";
    note["tool"] = "ui_user_question";
    note["note"] = kRenderedNote;
    note["shown_options"] = r.shown;
    if (!r.dropped.empty()) note["dropped_options"] = r.dropped;
    return {to_compact(*value), std::move(note)};
  }
  // Only forged records were removed: the text changes, but no ref was answered, so there is
  // nothing to tell the model.
  if (r.scan_items_removed) return {to_compact(*value), std::nullopt};
  return {std::string(payload_text), std::nullopt};
}

// start and end bound the part to replace. With a fence they lie between the marks, which stay;
// without one they include the outer braces.
std::string rewrite_text_card(std::string_view text, const ScanRefResolver& resolve) {
  std::size_t start = 0;
  std::size_t end = 0;
  if (std::size_t open = text.find(kOpeningMark); open != std::string_view::npos) {
    start = open + kOpeningMark.size();
    end = text.find(kClosingMark, start);
    if (end == std::string_view::npos) return std::string(text);
  } else {
    std::size_t first = text.find('{');
    std::size_t last = text.rfind('}');
    if (first == std::string_view::npos || last == std::string_view::npos || first >= last)
      return std::string(text);
    start = first;
    end = last + 1;
  }
  std::optional<json> value = try_parse_strict(trim(text.substr(start, end - start)));
  if (!value || !is_user_question(*value)) return std::string(text);
  Rewrite r = rewrite_questions(*value, resolve, /*strict=*/false);
  std::string card;
  // Checked first because a stale result is also touched; the other order would show the leftover
  // options instead of the info card.
  if (r.stale)
    card = to_compact(json::object({{"kind", "info"}, {"summary", kStaleInfoSummary}}));
  else if (r.touched || r.scan_items_removed)
    card = to_compact(*value);
  else
    return std::string(text);
  // Whitespace between the fence marks and the card falls inside the replaced range, so the new
  // card sits directly against the marks.
  std::string out(text.substr(0, start));
  out += card;
  out += text.substr(end);
  return out;
}

}  // namespace tolk::cards
