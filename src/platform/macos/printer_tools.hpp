#pragma once
// The printer tools, through the CUPS command-line programs: `mac_printer_list` and
// `mac_print_queue` look; `mac_cancel_print_jobs` and `mac_restart_cups` change printing and
// so wait for the user's approval. A queue that cannot be read (its scheduler is stopped) is
// never reported as empty, and a restart counts as done only once the scheduler answers
// again. A restart that changed anything (the scheduler unloaded, loaded or ended) is
// recorded as a change whatever came of it, naming what ran and what failed; it fails with
// nothing recorded only when none of its steps did anything. Every program runs under a
// deadline.
#include <chrono>
#include <string_view>

#include "tolk-tools/tool.hpp"

namespace tolk::platform::macos {

inline constexpr std::string_view kCupsLaunchDaemon = "/System/Library/LaunchDaemons/org.cups.cupsd.plist";

struct PrinterLimits {
  std::chrono::milliseconds lpstat{15'000};
  std::chrono::milliseconds cancel{30'000};
  std::chrono::milliseconds launchctl{30'000};
  std::chrono::milliseconds killall{10'000};
  // After a restart the scheduler is asked whether it runs, up to this many times with this
  // pause between: launchd starts it on demand, which can take a moment.
  int answer_checks = 5;
  std::chrono::milliseconds answer_pause{1'000};
};

class PrinterTool : public tools::Tool {
 public:
  explicit PrinterTool(PrinterLimits limits) : limits_(limits) {}
  nlohmann::json input_schema() const override;

 protected:
  PrinterLimits limits_;
};

class MacPrinterList final : public PrinterTool {
 public:
  explicit MacPrinterList(PrinterLimits limits = {}) : PrinterTool(limits) {}
  std::string_view name() const override { return "mac_printer_list"; }
  std::string_view description() const override { return "List all configured printers and the default printer."; }
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  tools::ToolResult execute(const nlohmann::json& input) const override;
};

class MacPrintQueue final : public PrinterTool {
 public:
  explicit MacPrintQueue(PrinterLimits limits = {}) : PrinterTool(limits) {}
  std::string_view name() const override { return "mac_print_queue"; }
  std::string_view description() const override { return "Show all pending print jobs across all printers."; }
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  tools::ToolResult execute(const nlohmann::json& input) const override;
};

class MacCancelPrintJobs final : public PrinterTool {
 public:
  explicit MacCancelPrintJobs(PrinterLimits limits = {}) : PrinterTool(limits) {}
  std::string_view name() const override { return "mac_cancel_print_jobs"; }
  std::string_view description() const override { return "Cancel all pending print jobs. Requires user approval."; }
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::NeedsApproval; }
  tools::ToolResult execute(const nlohmann::json& input) const override;
};

class MacRestartCups final : public PrinterTool {
 public:
  explicit MacRestartCups(PrinterLimits limits = {}) : PrinterTool(limits) {}
  std::string_view name() const override { return "mac_restart_cups"; }
  std::string_view description() const override {
    return "Restart the CUPS printing service. This can fix stuck print queues.";
  }
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::NeedsApproval; }
  tools::ToolResult execute(const nlohmann::json& input) const override;
};

}  // namespace tolk::platform::macos
