#pragma once
// Turning startup items off and back on, each tool the other's undo, addressed by the ids of
// `mac_login_items_list`. Nothing is deleted and nothing running is stopped:
// - a login item is deleted from the user's login-item list through System Events, found by
//   what System Events lists for it (never by its place in the list, which can shift while
//   the call runs) and added back by its path;
// - a LaunchAgent or LaunchDaemon plist is moved into the set-aside folder
//   ~/Library/.tolk_login_items and back; plists outside the home folder move behind one
//   administrator prompt per call.
//
// Every item turned off is recorded in its change journal row (for a plist: where it was, where
// it was set aside, its owner and the SHA-256 of its content), which the harness writes ahead
// of the change in the data folder. Turning on works only from such a row: an id the journal
// does not back is refused, and a record or a file in the home folder that no row backs is
// ignored, and the result says so. (Rows written before rows carried records are backed by the
// journal alone; their record is then read from the set-aside folder's old records file.) A
// call runs without approval unless an item backed that way is a plist of a system folder (an
// unbacked item is refused untouched, so there is nothing to ask about). A set-aside plist goes
// back only when it is still the recorded file (regular file, owner, hash); for system folders
// root checks that inside the administrator step, on a copy the user can no longer swap.
//
// When the set-aside folder cannot be made, nothing is turned off.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "tolk-tools/tool.hpp"

namespace tolk::platform::macos::login_items {

// None when the plist path may be touched; otherwise the refusal for the model.
std::optional<std::string> plist_refusal(const std::string& path, const std::string& kind, const std::string& home);
std::string set_aside_folder(const std::string& home);
std::string staged_path(const std::string& home, const std::string& prefix, const std::string& hex);

// A record (in a journal row's undo input under tools::kRecordedItemKey, and in the old records
// file of the set-aside folder, {"items": {<id>: record}}): a plist's holds "kind", "original",
// "staged", "uid", "sha256" and "size"; a login item's "kind", "name" and "path". The old file is
// only read, never written; an unreadable one reads as no records.
std::string records_path(const std::string& home);
nlohmann::json read_records(const std::string& home);

class MacLoginItemsDisable final : public tools::Tool {
 public:
  std::string_view name() const override { return "mac_login_items_disable"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::NeedsApproval; }
  std::optional<std::string> input_error(const nlohmann::json& input) const override;
  tools::ToolResult execute(const nlohmann::json& input) const override;
};

class MacLoginItemsEnable final : public tools::Tool {
 public:
  // `database`: the change journal, which alone says what was turned off; none: nothing is.
  explicit MacLoginItemsEnable(std::optional<std::filesystem::path> database = std::nullopt)
      : database_(std::move(database)) {}
  std::string_view name() const override { return "mac_login_items_enable"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::SafeAction; }
  tools::SafetyTier safety_tier_for_input(const nlohmann::json& input) const override;
  std::optional<std::string> input_error(const nlohmann::json& input) const override;
  tools::ToolResult execute(const nlohmann::json& input) const override;

 private:
  std::optional<std::filesystem::path> database_;
};

}  // namespace tolk::platform::macos::login_items
