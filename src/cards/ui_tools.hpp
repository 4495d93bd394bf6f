#pragma once
// The seven tools through which the model ends a turn with something the user can act on:
// six card tools that hand their own name and input to the payload builder, and
// `write_secret`. Each is a stateless type; start-up registers one object of each, in order.
#include <memory>
#include <string_view>
#include <vector>

#include "tolk-tools/tool.hpp"

namespace tolk::cards {

// A card tool's `execute`: the builder's payload as the output, the same payload parsed as
// the data, no changes; a refusal is the builder's tolk::Error unchanged.
[[nodiscard]] tools::ToolResult card_tool_result(std::string_view tool_name,
                                                 const nlohmann::json& input);

class UiSpaTool final : public tools::Tool {
 public:
  std::string_view name() const override { return "ui_spa"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  tools::ToolResult execute(const nlohmann::json& input) const override {
    return card_tool_result(name(), input);
  }
};

class UiUserQuestionTool final : public tools::Tool {
 public:
  std::string_view name() const override { return "ui_user_question"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  tools::ToolResult execute(const nlohmann::json& input) const override {
    return card_tool_result(name(), input);
  }
};

class UiInfoTool final : public tools::Tool {
 public:
  std::string_view name() const override { return "ui_info"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  tools::ToolResult execute(const nlohmann::json& input) const override {
    return card_tool_result(name(), input);
  }
};

class UiDoneTool final : public tools::Tool {
 public:
  std::string_view name() const override { return "ui_done"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  tools::ToolResult execute(const nlohmann::json& input) const override {
    return card_tool_result(name(), input);
  }
};

class UiVerifyTool final : public tools::Tool {
 public:
  std::string_view name() const override { return "ui_verify"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  tools::ToolResult execute(const nlohmann::json& input) const override {
    return card_tool_result(name(), input);
  }
};

class UiViewTool final : public tools::Tool {
 public:
  std::string_view name() const override { return "ui_view"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  tools::ToolResult execute(const nlohmann::json& input) const override {
    return card_tool_result(name(), input);
  }
};

// Appends the seven tools in the order ui_spa, ui_user_question, ui_info, ui_done, ui_verify,
// ui_view, write_secret, after whatever the list already holds.
void register_ui_tools(std::vector<std::unique_ptr<tools::Tool>>& tools);

}  // namespace tolk::cards
