// A conversation end to end, headless, through the dispatcher the frontend calls, against
// the stand-in backend's scripted model: a new session, a message answered with a step
// card, the user's "go ahead" from the card, a change held for the user's approval and
// approved, the closing card, and the end of the session. The checks read what the
// frontend reads: the commands' answers, the events it was sent, and the stored rows.
#include <gtest/gtest.h>

#include <mutex>

#include "agent/model/llm_client.hpp"
#include "tests/e2e/headless_app_fixture.hpp"
#include "tests/support/http_server.hpp"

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

// A turn whose model request fails ends with the failure's text, however the model endpoint
// fails: one that takes the request and never answers, one that drops the connection, one
// whose reply is past the client's ceiling. The client makes one attempt; the user's message
// is kept in a listed session; the same text sent again is answered once the endpoint answers.
// Only the turn against the endpoint that never answers runs under a one-second limit, which
// that endpoint always reaches; every other request has the client's own limit, which only a
// hang reaches, so a busy machine cannot turn a slow answer into a failure.
TEST_F(ChatTurn, AFailedTurnEndsInItsErrorAndTheSameTextCanBeSentAgain) {
  testing::TestHttpServer model;
  ScopedEnv env(std::map<std::string, std::optional<std::string>>{{"TOLK_API_URL", model.base_url()},
                                                                  {"TOLK_TIMEOUT", std::nullopt}});
  auto reply = [](const std::string& text) {
    json body = {{"id", "msg_1"},
                 {"type", "message"},
                 {"role", "assistant"},
                 {"model", "tolk-turn"},
                 {"content", json::array({{{"type", "text"}, {"text", text}}})},
                 {"stop_reason", "end_turn"},
                 {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}};
    return testing::ScriptedResponse{200, {{"Content-Type", "application/json"}}, to_compact(body), {}, false, {}};
  };
  std::mutex mu;
  std::optional<testing::ScriptedResponse> failure;  // how turns fail while set
  model.on("POST", "/v1/messages", [&](const testing::RecordedRequest& r) {
    if (r.header("x-tolk-call-kind") != "chat") return reply("Printer offline");
    std::lock_guard l(mu);
    return failure ? *failure : reply("It is back online.");
  });
  auto fail_with = [&](std::optional<testing::ScriptedResponse> f) {
    std::lock_guard l(mu);
    failure = std::move(f);
  };

  testing::ScriptedResponse never_answers;
  never_answers.hold = true;
  testing::ScriptedResponse drops;
  drops.drop = true;
  testing::ScriptedResponse too_large = reply("");
  too_large.body = std::string(agent::model::kReplyCeiling + 1, ' ');
  struct Case {
    const char* name;
    testing::ScriptedResponse failure;
    std::string error;
    std::optional<std::string> turn_limit_s;  // TOLK_TIMEOUT for the failing turn only
  };
  const std::vector<Case> cases = {
      {"never answers", never_answers,
       "Agent error: [backend_unreachable] Tolk is taking too long to respond. Please try again.", "1"},
      {"drops the connection", drops,
       "Agent error: [backend_unreachable] Can't reach Tolk \u2014 check your internet connection.", std::nullopt},
      {"answers past the reply ceiling", too_large,
       "Agent error: [response_unreadable] Tolk's reply didn't come through properly. Please try again.",
       std::nullopt},
  };

  run_app([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string id = call("create_session")["id"];
      auto stored = [&] {
        std::vector<std::string> rows;
        for (const auto& m : call("get_session_messages", {{"sessionId", id}}))
          rows.push_back(m["role"].get<std::string>() + ":" + m["content"].get<std::string>());
        return rows;
      };
      auto attempts = [&] {
        std::vector<std::string> seen;
        for (const auto& r : model.requests_to("/v1/messages"))
          if (r.header("x-conversation-id") == id) seen.push_back(r.header("x-tolk-attempt"));
        return seen;
      };
      const json message = {{"sessionId", id}, {"message", "My printer is offline"}};

      fail_with(c.failure);
      const app::CommandAnswer failed = [&] {
        ScopedEnv limit(std::map<std::string, std::optional<std::string>>{{"TOLK_TIMEOUT", c.turn_limit_s}});
        return answer("send_message_v2", message);
      }();
      EXPECT_FALSE(failed.ok);
      EXPECT_EQ(failed.error, c.error);
      // One attempt (the transport may quietly resend on a fresh connection a request whose
      // kept connection died unanswered; the attempt number tells the client's own tries).
      auto tried = attempts();
      EXPECT_FALSE(tried.empty());
      EXPECT_EQ(std::count(tried.begin(), tried.end(), "1"), static_cast<long>(tried.size()));
      EXPECT_EQ(stored(), (std::vector<std::string>{"user:My printer is offline"}));
      bool listed = false;
      for (const auto& s : call("list_sessions")) listed = listed || s["id"] == id;
      EXPECT_TRUE(listed);

      fail_with(std::nullopt);
      auto again = answer("send_message_v2", message);
      ASSERT_TRUE(again.ok) << again.error;
      EXPECT_EQ(again.value["text"], "It is back online.");
      EXPECT_EQ(stored(), (std::vector<std::string>{"user:My printer is offline", "user:My printer is offline",
                                                    "assistant:It is back online."}));
    }
  });
}

}  // namespace
}  // namespace tolk
