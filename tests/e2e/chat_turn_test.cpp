// A conversation end to end, headless, through the dispatcher the frontend calls, against
// the stand-in backend's scripted model: a new session, a message answered with a step
// card, the user's "go ahead" from the card, a change held for the user's approval and
// approved, the closing card, and the end of the session. The checks read what the
// frontend reads: the commands' answers, the events it was sent, and the stored rows.
#include <gtest/gtest.h>

#include "tests/e2e/headless_app_fixture.hpp"

namespace tolk {
namespace {

using testing::eventually;

class ChatTurn : public testing::HeadlessAppTest {
 protected:
  // One scripted answer of the model, in the Messages-API reply shape.
  void model_says(json content, const char* stop_reason) {
    json reply = {{"id", "msg_" + std::to_string(++replies_)},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"model", "tolk-turn"},
                  {"content", std::move(content)},
                  {"stop_reason", stop_reason},
                  {"stop_sequence", nullptr},
                  {"usage", {{"input_tokens", 10}, {"output_tokens", 10}}}};
    server_->model().script({200, to_compact(reply)});
  }
  void model_writes(const std::string& text) {
    model_says(json::array({{{"type", "text"}, {"text", text}}}), "end_turn");
  }
  int replies_ = 0;
};

constexpr const char* kStepCard =
    R"({"kind":"spa","situation":"Your Mac keeps stale DNS answers.","plan":"Flush the DNS cache.","action":{"label":"Flush it","type":"RUN_STEP"}})";
constexpr const char* kDoneCard = R"({"kind":"done","summary":"Flushed the DNS cache."})";
constexpr const char* kFlush = "dscacheutil -flushcache";

TEST_F(ChatTurn, MessageCardApprovalAndEndThroughTheDispatcher) {
  fake_.on_any("zsh", {});
  auto approval_ids = [&] {
    std::vector<std::string> ids;
    for (const auto& e : app()->emitted())
      if (e.event == "approval-request") ids.push_back(e.payload["approval_id"]);
    return ids;
  };

  run_app([&] {
    const std::string id = call("create_session")["id"];
    // Named up front, so no title request takes one of the scripted answers.
    call("rename_session", {{"sessionId", id}, {"title", "DNS trouble"}});

    // The message: the model answers with a step card.
    model_writes(kStepCard);
    ojson first = call("send_message_v2", {{"sessionId", id}, {"message", "Websites will not load"}});
    EXPECT_EQ(first["text"], kStepCard);
    EXPECT_EQ(first["assistant_ui"]["kind"], "spa");
    EXPECT_EQ(first["assistant_ui"]["action"]["type"], "RUN_STEP");
    EXPECT_TRUE(first.contains("message_id"));

    // The card's button: the model asks to change the machine, which waits for approval.
    model_says(json::array({{{"type", "tool_use"},
                             {"id", "toolu_1"},
                             {"name", "shell_run"},
                             {"input",
                              {{"command", kFlush},
                               {"reason", "Flush the DNS cache"},
                               {"changes_system", true},
                               {"needs_admin", false}}}}}),
               "tool_use");
    model_writes(kDoneCard);
    auto pending = host_.call("send_user_event", {{"sessionId", id}, {"eventType", "USER_CONFIRM"}});
    ASSERT_TRUE(eventually([&] { return !approval_ids().empty(); }));
    // The list still answers while the turn holds the orchestrator.
    EXPECT_TRUE(answer("list_sessions").ok);
    EXPECT_EQ(call("approve_action", {{"approvalId", approval_ids().front()}}), true);
    auto second = pending.get();
    ASSERT_TRUE(second.ok) << second.error;
    EXPECT_EQ(second.value["text"], kDoneCard);
    EXPECT_EQ(second.value["assistant_ui"]["kind"], "done");

    // The approved command ran through the shell.
    bool ran = false;
    for (const auto& line : fake_.call_lines()) ran = ran || line.find(kFlush) != std::string::npos;
    EXPECT_TRUE(ran);

    // What was sent to the frontend.
    for (const auto& e : app()->emitted()) {
      if (e.event != "approval-request") continue;
      EXPECT_EQ(e.payload["tool_name"], "shell_run");
      EXPECT_EQ(e.payload["parameters"]["command"], kFlush);
    }

    // The stored conversation, as the frontend reloads it.
    ojson messages = call("get_session_messages", {{"sessionId", id}});
    std::vector<std::string> rows;
    for (const auto& m : messages) {
      rows.push_back(m["role"].get<std::string>() + (m["action_confirmation"] == true ? "!" : "") + ":" +
                     (m["assistant_ui"].is_null() ? m["content"].get<std::string>()
                                                  : m["assistant_ui"]["kind"].get<std::string>()));
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"user:Websites will not load", "assistant:spa", "user!:Go ahead",
                                              "assistant:done"}));
    ojson listed = call("list_sessions");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["title"], "DNS trouble");
    EXPECT_GE(listed[0]["message_count"].get<int>(), 4);

    // The end of the session.
    EXPECT_EQ(call("end_session", {{"sessionId", id}}), true);
    EXPECT_EQ(call("end_session", {{"sessionId", id}}), false);
    listed = call("list_sessions");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0]["ended_at"].is_string());
    EXPECT_EQ(answer("get_session", {{"sessionId", id}}).error, "Session not found: " + id);
  });
}

// What a person gets under scripts/run without a model service: the stand-in's built-in
// model answers a typed message, and the untitled session gets its title from it.
TEST_F(ChatTurn, TheBuiltInModelAnswersAMessage) {
  run_app([&] {
    const std::string id = call("create_session")["id"];
    auto reply = answer("send_message", {{"sessionId", id}, {"message", "Hello there"}});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_FALSE(reply.value.get<std::string>().empty());
    ojson listed = call("list_sessions");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0]["title"].is_string());
  });
}

}  // namespace
}  // namespace tolk
