#pragma once
// What the harness asks of the uninstaller's in-memory scan store: which rows a removal's
// ids stand for, which rows the customer's checklist pick names, and the rows an approval
// dialog lists. The uninstaller implements it; the harness only reads through it, so the
// pick binding stays a pure decision over the store's answers.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolk::harness {

// One row of an uninstall checklist as the approval dialog shows it.
struct ApprovalRow {
  std::string id;
  std::string name;
  std::string folder;
  std::optional<std::string> size;  // null when unknown
  std::string destination;          // "trash", "admin" or "uninstaller"
  bool operator==(const ApprovalRow&) const = default;
};

// The row ids the ids stand for, or the store's reason text for the model.
using RowExpansion = std::variant<std::vector<std::string>, std::string>;
// The row ids the pick names, or the store's reason text.
using PickedRows = std::variant<std::set<std::string>, std::string>;

class ScanStore {
 public:
  virtual ~ScanStore() = default;
  virtual RowExpansion expand_for_session(std::string_view conversation_id, std::string_view scan_id,
                                          const std::vector<std::string>& ids) const = 0;
  virtual PickedRows picked_rows(std::string_view conversation_id, std::string_view scan_id,
                                 const std::vector<std::string>& refs) const = 0;
  // None when the scan is unknown or expired or the ids expand to nothing.
  virtual std::optional<std::vector<ApprovalRow>> approval_rows(std::string_view conversation_id,
                                                                std::string_view scan_id,
                                                                const std::vector<std::string>& ids,
                                                                std::string_view home) const = 0;
};

}  // namespace tolk::harness
