#pragma once
// The agent tool "activate_playbook": the model names a playbook (or a module path such as
// "setup/add-vpn") and gets the chosen file's whole text back. Reads the playbook folder
// afresh on each call under the registry's read lock; the highest origin wins a name.
#include <memory>
#include <string_view>

#include "knowledge/playbook_registry.hpp"
#include "tolk-tools/tool.hpp"

namespace tolk::knowledge {

class ActivatePlaybookTool final : public tools::Tool {
 public:
  explicit ActivatePlaybookTool(std::shared_ptr<SharedPlaybookRegistry> registry) : registry_(std::move(registry)) {}

  std::string_view name() const override { return "activate_playbook"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  std::optional<std::string> input_error(const nlohmann::json& input) const override;
  // Throws tolk::Error for a missing or unsafe name and a playbook that is not there.
  tools::ToolResult execute(const nlohmann::json& input) const override;

 private:
  std::shared_ptr<SharedPlaybookRegistry> registry_;
};

}  // namespace tolk::knowledge
