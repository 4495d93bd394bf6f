#pragma once
// `browser_extensions`: which browser extensions are installed and whether each is really
// switched on, for Safari (its extension sync store, this Mac's device only), the
// Chromium-family browsers (every profile) and Firefox (every profile). It reads each
// browser's own files and changes nothing. What could not be read is said in a note, so
// an unreadable store never reads as "no extensions".
#include <filesystem>
#include <string>
#include <vector>

#include "tolk-tools/tool.hpp"

namespace tolk::platform::macos {

struct ExtRow {
  std::string name;
  std::string id;
  bool enabled = false;
};

struct ExtGroup {
  std::string browser;
  std::string profile;
  std::vector<ExtRow> extensions;
};

std::vector<ExtGroup> safari_group(const std::filesystem::path& home, std::vector<std::string>& notes);
std::vector<ExtGroup> chromium_groups(const std::filesystem::path& home, std::vector<std::string>& notes);
std::vector<ExtGroup> firefox_groups(const std::filesystem::path& home);

class BrowserExtensions final : public tools::Tool {
 public:
  std::string_view name() const override { return "browser_extensions"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  tools::ToolResult execute(const nlohmann::json& input) const override;
};

}  // namespace tolk::platform::macos
