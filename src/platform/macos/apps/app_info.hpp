#pragma once
// Three read-only tools about installed applications, each one program run turned into text:
// - `mac_app_list`: the applications under /Applications with their versions
//   (system_profiler);
// - `mac_app_logs`: the recent unified-log entries of one process (log show);
// - `mac_app_support_ls`: one application's folder under ~/Library/Application Support (ls).
//
// Each program runs with a deadline and an output cap, so a slow profiler or a chatty log
// becomes an answer instead of holding the agent's worker. The result's data carries the same
// text under "raw_output".
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "tolk-tools/tool.hpp"

namespace tolk::platform::macos::apps {

struct AppInfoLimits {
  std::chrono::milliseconds profiler{120'000};
  std::chrono::milliseconds log{60'000};
  std::chrono::milliseconds ls{30'000};
  std::size_t max_output = 16u << 20;
};

// The last this many log lines are shown.
inline constexpr std::size_t kAppLogLines = 100;

// "1h", "30m", "1d", "90s": a whole number of 1 to 6 digits, not zero, and one unit. Anything
// else would reach `log` as an interval it rejects or misreads.
bool valid_log_duration(std::string_view duration);

// The log predicate selecting one process: its name as a double-quoted literal with every
// backslash and double quote escaped, so the name cannot change the predicate.
std::string process_predicate(std::string_view app_name);

class MacAppList final : public tools::Tool {
 public:
  explicit MacAppList(AppInfoLimits limits = {}) : limits_(limits) {}
  std::string_view name() const override { return "mac_app_list"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  tools::ToolResult execute(const nlohmann::json& input) const override;

 private:
  AppInfoLimits limits_;
};

class MacAppLogs final : public tools::Tool {
 public:
  explicit MacAppLogs(AppInfoLimits limits = {}) : limits_(limits) {}
  std::string_view name() const override { return "mac_app_logs"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  std::optional<std::string> input_error(const nlohmann::json& input) const override;
  tools::ToolResult execute(const nlohmann::json& input) const override;

 private:
  AppInfoLimits limits_;
};

class MacAppSupportLs final : public tools::Tool {
 public:
  explicit MacAppSupportLs(AppInfoLimits limits = {}) : limits_(limits) {}
  std::string_view name() const override { return "mac_app_support_ls"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  std::optional<std::string> input_error(const nlohmann::json& input) const override;
  tools::ToolResult execute(const nlohmann::json& input) const override;

 private:
  AppInfoLimits limits_;
};

}  // namespace tolk::platform::macos::apps
