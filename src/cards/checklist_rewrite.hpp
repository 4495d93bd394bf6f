#pragma once
// Checklists bound to uninstall-scan rows. An uninstall is approved through a question card
// whose options carry a `ref` naming one scan row ("<scan_id>:r3") or one class group
// ("<scan_id>:g:settings"). The model writes the checklist, but the user must see what the
// scan really found and never a row the scan no longer has, so before the card is shown:
//   - an option whose ref names a current row or group is rebuilt from the scan's own record
//     (label and description from the record alone, the record kept under `scan_item`);
//   - an option whose ref the scan refuses is dropped and reported;
//   - options whose labels collide are told apart;
//   - a `scan_item` the model wrote itself is always removed.
// The caller supplies the resolver (the conversation loop binds it to the session's scans).
// Nothing here keeps state or takes a lock.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cards/scan_item.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace tolk::cards {

// The resolver's answer for one ref.
struct ScanRefLookup {
  enum class Kind { NotScanRef, Item, Refused };
  Kind kind = Kind::NotScanRef;
  ScanItem item;       // Kind::Item: the record to show
  std::string reason;  // Kind::Refused: why, in words for the model

  static ScanRefLookup not_scan_ref() { return {}; }
  static ScanRefLookup of_item(ScanItem item) { return {Kind::Item, std::move(item), {}}; }
  static ScanRefLookup refused(std::string reason) {
    return {Kind::Refused, {}, std::move(reason)};
  }
};

using ScanRefResolver = std::function<ScanRefLookup(std::string_view ref)>;

// What rewrite_questions did, over all questions in option order.
struct Rewrite {
  std::vector<json> shown;    // {ref, label, description} per rebuilt option, final label
  std::vector<json> dropped;  // {ref, reason} per refused ref
  bool touched = false;       // some question had a ref answered with Item or Refused
  bool stale = false;         // question 1 had such refs and none was rebuilt (lenient only)
  bool scan_items_removed = false;
};

// A checklist whose scan refs are all refused: the scan has expired or changed. The turn
// tells it apart from other errors by its type.
class StaleScanChecklist : public Error {
 public:
  explicit StaleScanChecklist(std::string_view first_refusal);
};

// Rewrites `payload` in place. In strict mode a first question whose answered refs were all
// refused throws StaleScanChecklist and the payload is to be discarded.
[[nodiscard]] Rewrite rewrite_questions(json& payload, const ScanRefResolver& resolve, bool strict);

// For the payload built from a `ui_user_question` call: the payload text to use instead and,
// when a ref was answered, the note (kind "rendered") telling the model what the user saw.
// Text that is not a question payload comes back unchanged. Throws StaleScanChecklist.
struct RewrittenCard {
  std::string payload;
  std::optional<json> note;
};
[[nodiscard]] RewrittenCard rewrite_ref_options(std::string_view payload_text,
                                                const ScanRefResolver& resolve);

// For a question card written as JSON inside a turn's final text (fenced "```json" or the
// outermost braces). Lenient: a stale checklist becomes an apology info card. Never fails.
[[nodiscard]] std::string rewrite_text_card(std::string_view text, const ScanRefResolver& resolve);

// The option's label and description made from the scan's record alone.
[[nodiscard]] std::pair<std::string, std::string> scan_item_text(const ScanItem& item);
// The user's title of a class key ("cache_log" -> "Caches and logs"); unknown keys unchanged.
[[nodiscard]] std::string scan_class_name(std::string_view klass);

}  // namespace tolk::cards
