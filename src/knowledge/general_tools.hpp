#pragma once
// Two stateless agent tools of the knowledge subsystem: "open_loop", which only acknowledges
// that the model marked an outcome to verify later (the call itself, kept in the
// conversation, is the record), and "list_machine_apps", which names the running and the
// installed applications, names only.
#include <string>
#include <vector>

#include "tolk-tools/tool.hpp"

namespace tolk::knowledge {

class OpenLoopTool final : public tools::Tool {
 public:
  std::string_view name() const override { return "open_loop"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  // Always {"kind":"recorded"}, whatever the input.
  tools::ToolResult execute(const nlohmann::json& input) const override;
};

class MachineAppsTool final : public tools::Tool {
 public:
  std::string_view name() const override { return "list_machine_apps"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  // Never fails: what cannot be read only shortens the lists.
  tools::ToolResult execute(const nlohmann::json& input) const override;
};

inline constexpr std::size_t kRunningAppsCap = 60;
inline constexpr std::size_t kInstalledAppsCap = 80;

// Empty names dropped, sorted by lower-cased name (stable), exact repeats of the name just
// before dropped, cut to `cap`.
std::vector<std::string> tidy(std::vector<std::string> names, std::size_t cap);
// "{title} ({n}):\n- a\n- b", or "{title} (0):\n- (none detected)".
std::string render_section(std::string_view title, const std::vector<std::string>& names);
// The app of each "ps -axo comm=" line inside an application bundle under "/Applications/".
std::vector<std::string> running_app_names(std::string_view ps_output);

}  // namespace tolk::knowledge
