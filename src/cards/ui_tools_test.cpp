/*
 * Checks the tool list that registration builds and the results the card tools give when run. The
 * registration test compares order, names and safety tiers against a table, starting from a list
 * that already holds a placeholder. The other tests call `execute` directly and compare exact
 * payload texts, or the exact message of the error thrown.
 */
#include "cards/ui_tools.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "tests/support/errors.hpp"

namespace tolk::cards {
namespace {

using tolk::testing::error_of;

// Stands for a tool registered earlier. Its tier, NeedsApproval, differs from those of the seven
// tools, so a list shifted by one place would show up in the tiers as well as in the names.
class Placeholder final : public tools::Tool {
 public:
  std::string_view name() const override { return "earlier_tool"; }
  std::string_view description() const override { return ""; }
  nlohmann::json input_schema() const override { return nlohmann::json::object(); }
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::NeedsApproval; }
  tools::ToolResult execute(const nlohmann::json&) const override { return {}; }
};

TEST(RegisterUiToolsTest, AppendsSevenToolsInOrder) {
  std::vector<std::unique_ptr<tools::Tool>> list;
  list.push_back(std::make_unique<Placeholder>());
  register_ui_tools(list);
  const std::vector<std::pair<std::string, tools::SafetyTier>> expected = {
      {"earlier_tool", tools::SafetyTier::NeedsApproval},
      {"ui_spa", tools::SafetyTier::ReadOnly},
      {"ui_user_question", tools::SafetyTier::ReadOnly},
      {"ui_info", tools::SafetyTier::ReadOnly},
      {"ui_done", tools::SafetyTier::ReadOnly},
      {"ui_verify", tools::SafetyTier::ReadOnly},
      {"ui_view", tools::SafetyTier::ReadOnly},
      {"write_secret", tools::SafetyTier::SafeAction},
  };
  // Stops the test on a wrong length, because the loop below uses one index for both lists.
  ASSERT_EQ(list.size(), expected.size());
  // An empty object, null, an array, a string and an object with a wrongly typed field: the tier
  // must not depend on the input, nor may asking for it throw on a malformed one.
  const std::vector<json> inputs = {json::object(), json(nullptr), json::array({1}), json("x"),
                                    json::parse(R"({"summary_md":5,"__secret_value__":"v"})")};
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(list[i]->name(), expected[i].first);
    EXPECT_EQ(list[i]->safety_tier(), expected[i].second);
    for (const json& input : inputs)
      EXPECT_EQ(list[i]->safety_tier_for_input(input), expected[i].second);
    EXPECT_FALSE(list[i]->ui_resource_uri());
    // Index 0 is the placeholder, whose description is empty on purpose.
    if (i > 0) {
      EXPECT_FALSE(list[i]->description().empty());
    }
  }
}

TEST(CardToolsTest, ExecuteReturnsThePayloadTextAndItsValue) {
  UiInfoTool info;
  tools::ToolResult r = info.execute(json::parse(R"({"summary_md":"All good"})"));
  // The input key `summary_md` comes out as `summary`, and `kind` is added. The text is compared
  // byte by byte, the data further down as a value.
  EXPECT_EQ(r.output, R"({"kind":"info","summary":"All good"})");
  EXPECT_TRUE(r.changes.empty());
  EXPECT_EQ(r.data, json::parse(R"({"kind":"info","summary":"All good"})"));

  UiViewTool view;
  // The block has no `type`; it is taken from the key `markdown`, whose text moves to `text`, and
  // the block gets the id markdown-0.
  EXPECT_EQ(
      view.execute(json::parse(R"({"intent":"inform","blocks":[{"markdown":"Hi"}]})")).output,
      R"({"blocks":[{"id":"markdown-0","text":"Hi","type":"markdown"}],"intent":"inform","kind":"view","version":"1"})");
  EXPECT_EQ(error_of([&] { (void)view.execute(json::parse(R"({"intent":"finish"})")); }),
            "intent must be one of inform, propose_action, request_input, verify_outcome, "
            "complete; got \"finish\"");
}

TEST(CardToolsTest, ARefusalIsTheBuilderMessageUnchanged) {
  UiSpaTool spa;
  // The input is not empty, so the message must come from the missing key and not from a lack of
  // fields.
  EXPECT_EQ(error_of([&] { (void)spa.execute(json::parse(R"({"action_label":"x"})")); }),
            "missing situation_md");
  UiVerifyTool verify;
  EXPECT_EQ(error_of([&] { (void)verify.execute(json::object()); }), "missing prompt_md");
  UiUserQuestionTool question;
  EXPECT_EQ(error_of([&] { (void)question.execute(json::object()); }), "missing questions");
  UiDoneTool done;
  EXPECT_EQ(error_of([&] { (void)done.execute(json::object()); }), "missing summary_md");
}

}  // namespace
}  // namespace tolk::cards
