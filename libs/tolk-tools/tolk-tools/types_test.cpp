#include "tolk-tools/types.hpp"

#include <gtest/gtest.h>

#include "tolk-tools/tool.hpp"

namespace tolk::tools {
namespace {

// A tool that keeps both default operations.
class PlainTool final : public Tool {
 public:
  explicit PlainTool(SafetyTier tier) : tier_(tier) {}
  std::string_view name() const override { return "plain_tool"; }
  std::string_view description() const override { return "Keeps the defaults."; }
  nlohmann::json input_schema() const override { return {{"type", "object"}}; }
  SafetyTier safety_tier() const override { return tier_; }
  ToolResult execute(const nlohmann::json&) const override { return {}; }

 private:
  SafetyTier tier_;
};

TEST(SafetyTierTest, TextFormIsTheEnumeratorNameAndOrderIsCaution) {
  const std::vector<std::pair<SafetyTier, std::string_view>> tiers = {
      {SafetyTier::ReadOnly, "ReadOnly"},
      {SafetyTier::SafeAction, "SafeAction"},
      {SafetyTier::NeedsApproval, "NeedsApproval"},
  };
  for (const auto& [tier, text] : tiers) {
    EXPECT_EQ(to_string(tier), text);
    EXPECT_EQ(safety_tier_from_string(text), tier);
  }
  EXPECT_FALSE(safety_tier_from_string("readonly"));
  EXPECT_FALSE(safety_tier_from_string("unknown"));
  EXPECT_LT(SafetyTier::ReadOnly, SafetyTier::SafeAction);
  EXPECT_LT(SafetyTier::SafeAction, SafetyTier::NeedsApproval);
  EXPECT_EQ(static_cast<int>(SafetyTier::NeedsApproval), 2);
  static_assert(sizeof(SafetyTier) == 1);
}

TEST(ToolDefaultsTest, TheDeclaredTierHoldsForAnyInput) {
  const std::vector<nlohmann::json> inputs = {
      nlohmann::json::object(),
      {{"dry_run", true}, {"command", "rm -rf /"}},
      nlohmann::json::array({1, "two"}),
      42,
      nullptr,
      "text",
  };
  for (SafetyTier tier : {SafetyTier::ReadOnly, SafetyTier::SafeAction, SafetyTier::NeedsApproval}) {
    PlainTool tool(tier);
    for (const auto& input : inputs) EXPECT_EQ(tool.safety_tier_for_input(input), tier) << input.dump();
    EXPECT_FALSE(tool.ui_resource_uri());
  }
}

TEST(ToolResultTest, EmptyResultHasNoChangesAndAnObjectForData) {
  ToolResult r;
  EXPECT_EQ(r.output, "");
  EXPECT_TRUE(r.data.is_object());
  EXPECT_TRUE(r.changes.empty());
  ChangeRecord c{"Moved report.pdf to the Trash", "", nullptr};
  EXPECT_TRUE(c.undo_tool.empty());  // nothing can undo it
}

}  // namespace
}  // namespace tolk::tools
