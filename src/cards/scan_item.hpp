#pragma once
// The uninstall scan's own record of one checklist option: one scan row, or all rows of one
// class (a group). The checklist rewriting stores it in the option under `scan_item`, and the
// frontend shows the scan's facts from it rather than the model's wording.
//
// Two written forms: a JSON value (keys sorted: class, count, destination, folder, kind,
// name, size, suffix) and JSON text in field order (kind, name, class, folder, count, size,
// destination, suffix). In both, `name`, `folder` and `suffix` are left out when absent and
// `size` is written as null. Reading accepts an object (unknown keys skipped) or an array of
// the values in field order; anything else, a missing required value or a wrong type fails.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace tolk::cards {

struct ScanItem {
  std::string kind;                   // "row" or "group"
  std::optional<std::string> name;    // a row's last path component
  std::string klass;                  // class key, JSON "class"
  std::optional<std::string> folder;  // the holding folder, home written as "~"
  std::uint64_t count = 1;            // 1 for a row, the rows of a group
  std::optional<std::string> size;    // human-readable, when the scan knows it
  std::string destination;            // "trash", "admin" or "uninstaller"
  std::optional<std::string> suffix;  // set by the rewriting to tell equal labels apart

  bool operator==(const ScanItem&) const = default;
};

[[nodiscard]] json to_json(const ScanItem& item);
[[nodiscard]] ojson to_ordered_json(const ScanItem& item);
// The field-order text, for writing straight into a larger record's text.
[[nodiscard]] std::string to_json_text(const ScanItem& item);

// Throws tolk::Error naming what is wrong.
[[nodiscard]] ScanItem scan_item_from_json(const json& value);

}  // namespace tolk::cards
