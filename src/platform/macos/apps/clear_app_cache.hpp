#pragma once
// `mac_clear_app_cache`: clears one application's folder in ~/Library/Caches without deleting
// anything, by renaming it to a backup beside it (".tolk_backup_<name>", or
// ".tolk_backup_<name> (<n>)" when that name is taken, so a cache is never nested inside an
// older backup). The backup gets a fresh modification time, so the staging clean-up keeps it
// for its full 14 days; the change record lets `mac_move_file` put it back.
//
// It refuses while the folder holds an application's unsaved-document recovery data, refuses
// a name that is not one folder name, and refuses without a home folder. It needs approval.
#include <chrono>

#include "tolk-tools/tool.hpp"

namespace tolk::platform::macos::apps {

struct ClearCacheOptions {
  std::chrono::milliseconds du_limit{30'000};
  std::chrono::milliseconds mv_limit{60'000};
};

class MacClearAppCache final : public tools::Tool {
 public:
  explicit MacClearAppCache(ClearCacheOptions options = {}) : options_(options) {}
  std::string_view name() const override { return "mac_clear_app_cache"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::NeedsApproval; }
  std::optional<std::string> input_error(const nlohmann::json& input) const override;
  tools::ToolResult execute(const nlohmann::json& input) const override;

 private:
  ClearCacheOptions options_;
};

}  // namespace tolk::platform::macos::apps
