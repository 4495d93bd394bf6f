#pragma once
// `mac_system_info` and `mac_disk_usage`: the basic facts of the Mac without a shell. The
// first reports the macOS version, processor, core count, memory and connected displays, the
// second every mounted local volume as `df -h` prints it. Both only read, never fail (a
// program that cannot run leaves its failure text in place of its output), and run every
// program under a deadline.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tolk-tools/tool.hpp"

namespace tolk::platform::macos {

inline constexpr std::chrono::seconds kDisplayProbeTimeout{10};
inline constexpr std::chrono::seconds kDfTimeout{5};

struct Display {
  std::string name;
  bool builtin = false;
  std::optional<std::string> pixels;
  std::optional<std::string> looks_like;
  std::optional<double> refresh_hz;
  bool main = false;
  bool mirrored = false;
};

// The displays of a `system_profiler SPDisplaysDataType -json` report; none when the text is
// not JSON or has no SPDisplaysDataType array.
std::optional<std::vector<Display>> parse_displays(std::string_view json_text);
// The display section of the result text.
std::string display_section(const std::optional<std::vector<Display>>& displays);
// "16 GB" for a byte count that is a plain number, else the text unchanged.
std::string memory_text(const std::string& trimmed_memsize);

class MacSystemInfo final : public tools::Tool {
 public:
  std::string_view name() const override { return "mac_system_info"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  tools::ToolResult execute(const nlohmann::json& input) const override;
};

class MacDiskUsage final : public tools::Tool {
 public:
  std::string_view name() const override { return "mac_disk_usage"; }
  std::string_view description() const override { return "Show disk usage for all mounted volumes."; }
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  tools::ToolResult execute(const nlohmann::json& input) const override;
};

}  // namespace tolk::platform::macos
