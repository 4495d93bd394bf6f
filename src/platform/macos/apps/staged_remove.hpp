#pragma once
// `mac_staged_remove`: reversible removal of an exact list of paths. User items go to their
// volume's Trash; an item the Trash refused is set aside in the user's run folder
// (~/Library/.tolk_staged_remove/<label>-<ns>) only when it lies on that same volume, so a
// set-aside is always a rename; items under /Library are moved by one administrator step into
// a root-owned run folder (/Library/Application Support/Tolk/StagedRemove/<label>-<ns>).
//
// The promises:
// - Nothing is deleted, and nothing is deleted in disguise: an item on a volume without a
//   Trash stays where it is and is reported, never copied to the startup disk.
// - Every path passes the deny rules as given (a refusal ends the call, dry runs too) and once
//   resolved (a refusal ends a real run before anything moves; a dry run marks it).
// - Root acts only on items pinned at decision time, moves only into folders it owns, and
//   runs nothing once the prompt's time is over (admin_steps.hpp).
// - Without a home folder the tool refuses; it never stages anywhere else.
// - A dry run (dry_run true) changes nothing and needs no approval.
#include <chrono>
#include <filesystem>
#include <optional>

#include "core/time.hpp"
#include "platform/macos/apps/admin_steps.hpp"
#include "tolk-tools/tool.hpp"

namespace tolk::platform::macos::apps {

struct StagedRemoveOptions {
  std::chrono::milliseconds prompt_limit = kAdminPromptLimit;
  std::chrono::milliseconds mv_limit{60'000};
  const Clock* clock = nullptr;  // none: the program's clock
  // The change journal, which alone says what the staging clean-up may delete; none: nothing.
  std::optional<std::filesystem::path> database = std::nullopt;
};

class MacStagedRemove final : public tools::Tool {
 public:
  explicit MacStagedRemove(StagedRemoveOptions options = {}) : options_(options) {}
  std::string_view name() const override { return "mac_staged_remove"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::NeedsApproval; }
  tools::SafetyTier safety_tier_for_input(const nlohmann::json& input) const override;
  std::optional<std::string> input_error(const nlohmann::json& input) const override;
  std::optional<std::string> input_refusal(const nlohmann::json& input) const override;
  tools::ToolResult execute(const nlohmann::json& input) const override;

 private:
  StagedRemoveOptions options_;
};

// The staging bucket name: the trimmed text, or "items"; cut to 64 characters, and every
// character but ASCII letters, digits, "-", "_" and "." made "_".
std::string clean_staging_label(const nlohmann::json& label);

}  // namespace tolk::platform::macos::apps
