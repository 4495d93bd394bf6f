#include "agent/turn_events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolk::agent {
namespace {

TEST(TurnEvents, SummariesAndDetails) {
  model::Response reply;
  reply.content = {model::TextBlock{std::string(40000, 'a')}};
  reply.stop_reason = "max_tokens";
  reply.usage = {10, 20};
  const auto clamp = clamp_reply_text(reply);
  const std::string wide(300, 'x');
  const std::string sig = std::string(199, 's') + "\u00e9";

  struct Case {
    const char* name;
    DebugStep step;
    std::string event_type;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {"request", llm_request_step(4, 7, wide), "llm_request", "Calling Claude with 4 messages, 7 tools"},
      {"response", llm_response_step(reply, {"a", "b"}, 1), "llm_response",
       "Response: 2 text blocks, 1 tool calls, stop=max_tokens"},
      {"clamped", clamped_step(reply, clamp, 0), "model_text_clamped",
       "Clamped an oversized model response: 40000 chars in, 32768 kept"},
      {"empty", empty_turn_step(model::Response{}, 2), "empty_turn",
       "Turn produced no usable content (stop=none, attempt 2/2)"},
      {"dead loop", dead_loop_step(sig), "dead_loop_detected",
       "Breaking dead loop: same tool calls repeated 3 times: " + std::string(199, 's')},
      {"tool call", tool_call_step("toolu_1", "read", json::object(), "ReadOnly"), "tool_call",
       "Calling read [ReadOnly]"},
      {"find tools", find_tools_step("toolu_2", "ok", {"a", "b"}), "find_tools", "find_tools answered (2 loaded)"},
      {"error", tool_error_step("toolu_3", "read", "boom"), "error", "read failed: boom"},
      {"refused", tool_result_step("toolu_4", "read", true, wide, "declined"), "tool_result", "read refused"},
      {"app", app_rendered_step("mac_login_items_list", "ui://tolk/login-items"), "app_rendered",
       "mac_login_items_list rendered ui://tolk/login-items"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.step.event_type, c.event_type);
    EXPECT_EQ(c.step.summary, c.summary);
    EXPECT_TRUE(c.step.detail.is_object());
  }

  EXPECT_EQ(cases[0].step.detail.at("last_user_message_preview").get<std::string>().size(), 200u);
  EXPECT_EQ(cases[1].step.detail.at("usage"), (json{{"input_tokens", 10}, {"output_tokens", 20}}));
  EXPECT_EQ(cases[2].step.detail.at("ceiling_chars"), 32768);
  EXPECT_EQ(cases[2].step.detail.at("blocks_truncated"), 1);
  EXPECT_EQ(cases[3].step.detail.at("stop_reason"), "none");
  EXPECT_EQ(cases[4].step.detail.at("signature"), sig);
  EXPECT_EQ(cases[8].step.detail.at("output_preview").get<std::string>().size(), 300u);
  EXPECT_EQ(cases[8].step.detail.at("outcome"), "declined");
  // Each step of a tool call names the call it belongs to.
  for (std::size_t i : {5u, 6u, 7u, 8u}) EXPECT_EQ(cases[i].step.detail.at("id"), "toolu_" + std::to_string(i - 4));
  EXPECT_EQ(llm_response_step(model::Response{}, {}, 0).detail.at("stop_reason"), nullptr);
}

}  // namespace
}  // namespace tolk::agent
