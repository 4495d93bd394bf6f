#pragma once
// `mac_read_file`: one text file, only inside the places read_scope.hpp allows, never from a
// protected location or anything private for reading (what the shell box hides; the harness
// hands the tool its data folder and the files secrets went into), only a regular file, and
// at most kReadFileMaxBytes of it. A file of more than 500 lines shows its first 500 under a
// notice; a longer file than the byte limit shows what was read under a notice that says so.
#include <string_view>

#include "tolk-tools/tool.hpp"

namespace tolk::platform::macos {

// Lines shown of a longer file.
inline constexpr std::size_t kReadFileMaxLines = 500;

class MacReadFile final : public tools::Tool {
 public:
  std::string_view name() const override { return "mac_read_file"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  std::optional<std::string> input_error(const nlohmann::json& input) const override;
  tools::ToolResult execute(const nlohmann::json& input) const override;
};

}  // namespace tolk::platform::macos
