#pragma once
// `mac_system_summary`: a first look at the Mac in one call. Seven small probes (OS version,
// host name, uptime, processor, memory, data-volume space, Wi-Fi settings) run at the same
// time, each under its own limit, so a call takes about as long as its slowest probe, never
// their sum. A probe that fails or times out shows its error in its place; the call itself
// never fails.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "tolk-tools/tool.hpp"

namespace tolk::platform::macos {

struct SystemSummaryLimits {
  std::chrono::milliseconds probe{20'000};
};

// What one probe gave.
struct Field {
  std::string text;
  bool timed_out = false;
};

class MacSystemSummary final : public tools::Tool {
 public:
  explicit MacSystemSummary(SystemSummaryLimits limits = {}) : limits_(limits) {}

  std::string_view name() const override { return "mac_system_summary"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  tools::ToolResult execute(const nlohmann::json& input) const override;

 private:
  SystemSummaryLimits limits_;
};

Field probe_field(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds limit);

// "16 GB" from a `hw.memsize` text of 17179869184 (whole gibibytes, rounded down); any text
// that is not a plain unsigned number comes back unchanged.
std::string memory_text(std::string_view memsize);

}  // namespace tolk::platform::macos
