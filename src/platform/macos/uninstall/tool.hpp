#pragma once
// `mac_uninstall_app`: the agent's only way to remove an application with its leftovers, in
// two calls. "scan" changes nothing and keeps the result for the conversation under a scan id;
// "remove" acts on the rows the customer picked from that scan (the harness binds the call to
// the pick and asks the approval before it runs). The tool holds no state of its own.
#include <chrono>
#include <functional>
#include <string_view>
#include <variant>

#include "platform/macos/uninstall/model.hpp"
#include "platform/macos/uninstall/probe.hpp"
#include "tolk-tools/tool.hpp"

namespace tolk::uninstall {

// The uninstall scan of an app (name, .app path or bundle id) with these roots and probes.
using ScanFn = std::function<std::variant<Scan, std::string>(std::string_view query, const Roots& roots,
                                                             const PkgUtil& pkgutil, const BundleProbe& probe,
                                                             std::chrono::nanoseconds budget)>;

inline constexpr std::chrono::seconds kToolScanBudget{8};

class MacUninstallApp final : public tools::Tool {
 public:
  explicit MacUninstallApp(ScanFn scanner) : scan_(std::move(scanner)) {}
  std::string_view name() const override { return "mac_uninstall_app"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::NeedsApproval; }
  // ReadOnly only for a pure scan: {"action": "scan"} with nothing but "app" beside it.
  tools::SafetyTier safety_tier_for_input(const nlohmann::json& input) const override;
  std::optional<std::string> input_error(const nlohmann::json& input) const override;
  tools::ToolResult execute(const nlohmann::json& input) const override;

 private:
  ScanFn scan_;
};

}  // namespace tolk::uninstall
