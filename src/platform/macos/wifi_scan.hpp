#pragma once
// `wifi_scan`: the current Wi-Fi link and the networks around it, from the private `airport`
// tool (`-I` for the link, `-s` for the scan). The link becomes a few labelled lines with a
// signal-quality word; the interface details and the scan table are passed on as text.
// Newer macOS versions keep `airport` but make it print only a notice: then the tool says
// that Wi-Fi details are not available, and never passes stray lines off as networks.
#include <chrono>
#include <string>
#include <string_view>

#include "tolk-tools/tool.hpp"

namespace tolk::platform::macos {

struct WifiLimits {
  std::chrono::milliseconds run{15'000};  // each of the two airport runs
};

// The link as `airport -I` describes it; a field it did not print stays "unknown".
struct WifiLink {
  std::string ssid = "unknown";
  std::string rssi = "unknown";
  std::string noise = "unknown";
  std::string channel = "unknown";
  std::string tx_rate = "unknown";
  bool any = false;  // at least one field was printed
};

WifiLink parse_airport_info(std::string_view text);
// "Excellent" above -50 dBm, "Good" from -59, "Fair" from -69, "Weak" from -79, "Very Weak"
// below; "Unknown" for anything that is not a 32-bit whole number.
std::string_view signal_quality(std::string_view rssi);
// The scan output holds the table's heading line (SSID, BSSID, RSSI …).
bool has_scan_table(std::string_view scan);

class WifiScan final : public tools::Tool {
 public:
  explicit WifiScan(WifiLimits limits = {}) : limits_(limits) {}

  std::string_view name() const override { return "wifi_scan"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  tools::ToolResult execute(const nlohmann::json& input) const override;

 private:
  WifiLimits limits_;
};

}  // namespace tolk::platform::macos
