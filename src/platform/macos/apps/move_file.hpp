#pragma once
// `mac_move_file`: moves or copies one file or folder through the safe move engine
// (move_engine.hpp) and records one change; a move's record names the reverse move as its
// undo. It is also the undo of the staged removal's set-aside items and of the cache
// clearing's backups: an item in one of those places goes back to exactly its old path, and a
// folder standing there now is refused by name, never used as a container.
//
// Its tier is SafeAction, except a move out of the home folder's Documents into a temporary or
// purged folder (the system empties those on its own), which waits for the user's approval as
// a move between volumes does. The harness's own gates run before it, and its decision lets a
// move or copy run unasked only from its allowlist (harness/decision.hpp); the tool consults no
// deny list itself. A move's record carries what it left at the target (its device and inode),
// so that only the very item counts as its undo.
#include "platform/macos/apps/move_engine.hpp"
#include "tolk-tools/tool.hpp"

namespace tolk::platform::macos::apps {

class MacMoveFile final : public tools::Tool {
 public:
  explicit MacMoveFile(safe_move::CopyLimits limits = {}) : limits_(limits) {}
  std::string_view name() const override { return "mac_move_file"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::SafeAction; }
  tools::SafetyTier safety_tier_for_input(const nlohmann::json& input) const override;
  std::optional<std::string> input_error(const nlohmann::json& input) const override;
  std::optional<std::string> input_refusal(const nlohmann::json& input) const override;
  tools::ToolResult execute(const nlohmann::json& input) const override;

 private:
  safe_move::CopyLimits limits_;
};

// Whether `source` lies where Tolk sets items aside (staged removal, uninstall backups, cache
// backups) under `home`: moving it out is putting it back.
[[nodiscard]] bool is_set_aside_item(const std::string& source, const std::string& home);

}  // namespace tolk::platform::macos::apps
