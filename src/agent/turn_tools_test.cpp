/*
 * Pins the behaviour of the tool-call rules on small fixed replies: which route a reply takes, how
 * repeats are recognised, the exact JSON of results and cards, and how a history with unanswered
 * calls is completed. Those tests keep everything in memory and build calls through one helper,
 * while the repair test needs a data directory because each attempt queues an event that it reads
 * back. Many texts are compared whole, so rewording one means changing its expectation here.
 */
#include "agent/turn_tools.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "consumer/event_outbox.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::agent {
namespace {

// Calls made without an id all share "t"; tests that check results pass distinct ids, since a
// result is tied to its call by id.
ToolCall call(std::string name, json input = json::object(), std::string id = "t") {
  return ToolCall{std::move(id), std::move(name), std::move(input)};
}

TEST(CallRules, RouteOfAReply) {
  const auto app = [](const ToolCall& c) { return c.name == "mac_login_items_list"; };
  struct Case {
    const char* name;
    std::vector<ToolCall> calls;
    CallRoute route;
  };
  // An app tool beside a card breaks both rules and must report AppRuleBreak, which pins the app
  // rule as the first one checked.
  const std::vector<Case> cases = {
      {"card and plain tool", {call("ui_done"), call("mac_system_info")}, CallRoute::CardRuleBreak},
      {"two cards", {call("ui_done"), call("ui_view")}, CallRoute::CardRuleBreak},
      {"single card", {call("ui_done")}, CallRoute::CardPath},
      {"app with another", {call("mac_login_items_list"), call("read")}, CallRoute::AppRuleBreak},
      {"app with a card", {call("mac_login_items_list"), call("ui_done")}, CallRoute::AppRuleBreak},
      {"single app goes to the batch", {call("mac_login_items_list")}, CallRoute::DeadLoopCheck},
      {"plain tools", {call("a"), call("b")}, CallRoute::DeadLoopCheck},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(route_calls(c.calls, app), c.route);
  }
}

TEST(CallRules, SignaturesAndDeadLoops) {
  // The calls go in as b, a and come out as a, b, so a model that merely reorders its calls still
  // counts as repeating itself.
  const auto ab = call_signature({call("b", {{"x", 1}}), call("a", {{"y", 2}})});
  EXPECT_EQ(ab, R"(a:{"y":2}|b:{"x":1})");
  EXPECT_EQ(ab, call_signature({call("a", {{"y", 2}}), call("b", {{"x", 1}})}));

  DeadLoopDetector same;
  EXPECT_FALSE(same.record(ab));
  EXPECT_FALSE(same.record(ab));
  EXPECT_TRUE(same.record(ab));

  DeadLoopDetector differs;
  EXPECT_FALSE(differs.record(ab));
  EXPECT_FALSE(differs.record(ab));
  // Only y changes, from 2 to 3, yet the run of equal signatures ends: inputs count, not just tool
  // names.
  EXPECT_FALSE(differs.record(call_signature({call("a", {{"y", 3}}), call("b", {{"x", 1}})})));

  // 199 bytes then a two-byte character: the summary stops before it.
  const std::string sig = std::string(199, 's') + "\u00e9tail";
  // The accented character fills bytes 200 and 201, so a cut at 200 would split it and the summary
  // falls back to 199 bytes.
  EXPECT_EQ(signature_summary(sig), std::string(199, 's'));
}

TEST(CallRules, CardsAndResults) {
  EXPECT_EQ(repair_card("mixed/multiple ui_* calls"),
            R"({"kind":"info","summary":"I hit an internal response-format issue (mixed/multiple ui_* calls). Please try again."})");
  EXPECT_TRUE(stale_checklist_card().starts_with(R"({"kind":"info","summary":"I couldn't show that list)"));
  EXPECT_EQ(invalid_card_refusal("bad"),
            "Policy guard: invalid ui_* payload: bad. Re-emit one valid ui_* tool call matching schema.");

  const auto msg = results_for_all({call("a", {}, "1"), call("b", {}, "2")}, "no", true);
  EXPECT_EQ(to_compact(json(msg)),
            R"({"content":[{"content":"no","is_error":true,"tool_use_id":"1","type":"tool_result"},)"
            R"({"content":"no","is_error":true,"tool_use_id":"2","type":"tool_result"}],"role":"user"})");
  // A result that is not an error carries no flag at all.
  EXPECT_EQ(to_compact(model::content_block_json(tool_result("3", "ok", false))),
            R"({"content":"ok","tool_use_id":"3","type":"tool_result"})");
}

TEST(CallRules, StoppedCallsStillGetResults) {
  model::Message assistant;
  assistant.role = "assistant";
  assistant.content = std::vector<model::ContentBlock>{model::TextBlock{"looking"},
                                                       model::ToolUseBlock{"1", "a", json::object()},
                                                       model::ToolUseBlock{"2", "b", json::object()}};
  // The text block gets no result; only the calls with ids 1 and 2 do, in that order.
  const auto healed = results_for_unanswered_calls({assistant});
  ASSERT_TRUE(healed.has_value());
  EXPECT_EQ(*healed, results_for_all({call("a", {}, "1"), call("b", {}, "2")}, kNotRunCall, true));

  model::Message answered = results_for_all({call("a", {}, "1")}, "ok", false);
  // The last entry decides: once a user message follows the assistant's, nothing is added,
  // although this one answers only call 1.
  EXPECT_EQ(results_for_unanswered_calls({assistant, answered}), std::nullopt);
  // Content may also be a plain string instead of a list of blocks.
  model::Message text_only{"assistant", std::string("done")};
  EXPECT_EQ(results_for_unanswered_calls({text_only}), std::nullopt);
  EXPECT_EQ(results_for_unanswered_calls({}), std::nullopt);
}

class ProtocolRepairTest : public testing::TempEnvTest {
 protected:
  ProtocolRepairTest() { std::filesystem::create_directories(data_dir()); }
};

TEST_F(ProtocolRepairTest, ThirdBreakOfAnyKindGivesUpWithItsReason) {
  ProtocolRepair repair(data_dir(), "s1");
  EXPECT_EQ(repair.repair("mixed/multiple ui_* calls"), std::nullopt);
  EXPECT_EQ(repair.repair("not offered: ui_x"), std::nullopt);
  // Three different reasons share one counter, so attempts 1 and 2 return nothing and attempt 3
  // returns the card, worded with the third reason alone.
  EXPECT_EQ(repair.repair("invalid ui_* payload: bad"), repair_card("invalid ui_* payload: bad"));
  const auto events = consumer::event_outbox::read_all(data_dir());
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event_type, "ui_protocol_repair");
  EXPECT_EQ(events[0].conversation_id, "s1");
  // The whole object is compared, so an added field fails here too.
  EXPECT_EQ(events[0].data, (json{{"reason", "mixed/multiple ui_* calls"},
                                  {"attempt", 1},
                                  {"gave_up", false},
                                  {"app_version", "1.55.0"}}));
  EXPECT_EQ(events[2].data.at("gave_up"), true);
}

}  // namespace
}  // namespace tolk::agent
