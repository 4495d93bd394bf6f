#pragma once
// `mac_move_to_trash`: the agent's reversible removal. Every path passes the removal deny rules
// (as given and once resolved) before anything moves; a refused path ends the call with an
// error and nothing moved. Items then go to their own volume's Trash; items the user does not
// own get one administrator prompt that makes them the user's first. The text says what
// moved, where, what did not and why, and that trashing frees no space.
//
// A call that changed nothing fails with its whole per-item report as the error; a call that
// trashed something, or left an ownership change behind, returns its records.
#include "platform/macos/apps/trash_mover.hpp"
#include "tolk-tools/tool.hpp"

namespace tolk::platform::macos::apps {

class MacMoveToTrash final : public tools::Tool {
 public:
  explicit MacMoveToTrash(RepairOptions repair = {}) : repair_(repair) {}
  std::string_view name() const override { return "mac_move_to_trash"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::NeedsApproval; }
  std::optional<std::string> input_error(const nlohmann::json& input) const override;
  std::optional<std::string> input_refusal(const nlohmann::json& input) const override;
  tools::ToolResult execute(const nlohmann::json& input) const override;

 private:
  RepairOptions repair_;
};

}  // namespace tolk::platform::macos::apps
