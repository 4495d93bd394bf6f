#pragma once
// `mac_read_log`: the unified log through `log show`, filtered by the model's predicate over
// a time window, cut off at 20 seconds. A predicate that `log` rejects comes back as that
// failure with `log`'s own message, never as "no entries"; the text is bounded by
// `bound_tool_output`, which saves a long listing to a spill file.
#include <chrono>
#include <string_view>

#include "platform/macos/probe.hpp"
#include "tolk-tools/tool.hpp"

namespace tolk::platform::macos {

struct ReadLogLimits {
  std::chrono::milliseconds run{20'000};
};

class MacReadLog final : public tools::Tool {
 public:
  explicit MacReadLog(ReadLogLimits limits = {}) : limits_(limits) {}

  std::string_view name() const override { return "mac_read_log"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  std::optional<std::string> input_error(const nlohmann::json& input) const override;
  tools::ToolResult execute(const nlohmann::json& input) const override;

 private:
  ReadLogLimits limits_;
};

// The body of the call once its input is read: `predicate` and `duration` go to `log`
// exactly as given.
// With `box`, `log show` runs in it (the predicate is the model's).
tools::ToolResult read_log(std::string_view predicate, std::string_view duration, const ReadLogLimits& limits = {},
                           const CallBox* box = nullptr);

}  // namespace tolk::platform::macos
