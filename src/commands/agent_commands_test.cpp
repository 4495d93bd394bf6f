// The chat commands through the dispatcher: answering and cancelling what a turn waits on,
// secrets, app-view tool calls, card events that fail before any turn, the restart note and
// the title of a new session.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "agent/startup_facts.hpp"
#include "commands/agent_turn.hpp"
#include "commands/chat_fixture.hpp"
#include "consumer/event_outbox.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "policy/policy_test_support.hpp"
#include "tests/support/http_server.hpp"

namespace tolk::commands {
namespace {

using namespace std::chrono_literals;

// Stands in for a real switch: its tier makes the pipeline ask the user first, and it records each
// input it is run with. The "label" it reads comes back in the data, as an empty string when the
// input has none.
class FakeLoginTool final : public tools::Tool {
 public:
  explicit FakeLoginTool(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  std::string_view description() const override { return "Switches a login item off."; }
  nlohmann::json input_schema() const override { return {{"type", "object"}}; }
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::NeedsApproval; }
  tools::ToolResult execute(const nlohmann::json& input) const override {
    inputs->push_back(input);
    return {"Disabled.", json{{"disabled", input.value("label", "")}}, {}};
  }
  // Shared, because the tool itself is moved into the router while the test still needs the list.
  // It also lets the const execute add to it.
  std::shared_ptr<std::vector<json>> inputs = std::make_shared<std::vector<json>>();

 private:
  std::string name_;
};

class AgentCommands : public testing::ChatCommandTest {
 protected:
  // Puts an answer channel into the pending map, as an approval dialog does.
  std::future<bool> pending(const std::string& id) {
    // The future has to be taken before the promise is moved into the map. The command that
    // answers the id fulfils the promise, and the test reads the answer from the future.
    std::promise<bool> p;
    auto f = p.get_future();
    std::lock_guard lock(state_->pending_approvals->mu);
    state_->pending_approvals->senders.insert_or_assign(id, std::move(p));
    return f;
  }
  // The approval id of the next "approval-request" not seen before, once it was emitted.
  std::string wait_for_approval_request() {
    // Polls for about five seconds at most, then gives an empty string, which callers must check.
    for (int i = 0; i < 500; ++i) {
      std::vector<std::string> ids;
      for (const auto& e : app_->emitted())
        if (e.event == "approval-request") ids.push_back(e.payload["approval_id"]);
      // Requests are counted in the order they were emitted, so a second call skips the id the
      // first one returned and waits for a new one.
      if (ids.size() > approvals_seen_) return ids[approvals_seen_++];
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }
  std::size_t approvals_seen_ = 0;
  // The contents of one role's rows joined with '|'. With no such row group_concat yields SQL
  // NULL, which scalar shows as the text "NULL".
  std::string stored(const std::string& session, const std::string& role) {
    return scalar("SELECT group_concat(content, '|') FROM messages WHERE session_id = '" + session + "' AND role = '" +
                  role + "' ORDER BY timestamp");
  }
};

TEST_F(AgentCommands, ApproveAndDenyAnswerAPendingIdOnce) {
  auto yes = pending("a1");
  auto no = pending("a2");
  EXPECT_EQ(ok("approve_action", {{"approvalId", "a1"}}), true);
  // The first answer took the id out of the map, so a repeated click finds nothing to answer and
  // gets false, not an error.
  EXPECT_EQ(ok("approve_action", {{"approvalId", "a1"}}), false);
  EXPECT_TRUE(yes.get());
  EXPECT_EQ(ok("deny_action", {{"approvalId", "a2"}}), true);
  EXPECT_FALSE(no.get());
  EXPECT_EQ(ok("deny_action", {{"approvalId", "never-issued"}}), false);
}

TEST_F(AgentCommands, CancelSetsTheFlagDeniesWhatWaitsAndRecordsWhy) {
  struct Case {
    const char* name;
    std::optional<std::string> reason;
    bool approval_open;
    std::string detail;
  };
  // The recorded detail is the reason, a colon, then whether an approval was open. The reason is
  // matched exactly: "new_chat" is kept, while none at all or another spelling is recorded as
  // "stop".
  const Case cases[] = {
      {"no reason", std::nullopt, false, "stop:none"},
      {"new chat", "new_chat", false, "new_chat:none"},
      {"new chat in capitals", "NEW_CHAT", false, "stop:none"},
      {"while an approval waits", "new_chat", true, "new_chat:approval_pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case left the flag set; without this reset the check below would pass even if
    // the command did nothing.
    state_->cancel_flag->store(false);
    std::optional<std::future<bool>> answer;
    if (c.approval_open) answer = pending("waiting");
    json args = {{"sessionId", "s1"}};
    if (c.reason) args["reason"] = *c.reason;
    EXPECT_EQ(ok("cancel_processing", args), nullptr);
    EXPECT_TRUE(state_->cancel_flag->load());
    // The waiting turn is told "no" at once instead of holding the lock until its time-out.
    if (answer) {
      // Looks without waiting, so a promise left unanswered fails here instead of blocking forever
      // in get().
      ASSERT_EQ(answer->wait_for(0s), std::future_status::ready);
      EXPECT_FALSE(answer->get());
      EXPECT_EQ(ok("approve_action", {{"approvalId", "waiting"}}), false);
    }
    auto queued = consumer::event_outbox::read_all(data_dir());
    ASSERT_FALSE(queued.empty());
    // Just the last entry is compared, so events queued by earlier cases do not matter.
    EXPECT_EQ(queued.back().event_type, "turn_cancelled");
    EXPECT_EQ(queued.back().conversation_id, "s1");
    EXPECT_EQ(queued.back().data, c.detail);
  }
}

TEST_F(AgentCommands, SecretsGoOnlyToAConversationInMemory) {
  std::string id = live_session();
  EXPECT_EQ(ok("store_secret", {{"sessionId", id}, {"secretName", "wifi"}, {"secretValue", "pw"}}), nullptr);
  // The orchestrator lock is a temporary that ends with the statement, so the next command can
  // take it.
  EXPECT_EQ(state_->orchestrator->lock()->get_secret(id, "wifi"), "pw");
  // Nothing would hold it: the card is told instead of the value vanishing.
  EXPECT_EQ(err("store_secret", {{"sessionId", "gone"}, {"secretName", "wifi"}, {"secretValue", "pw"}}),
            "Session not found: gone");
  // A card left open before a restart: its conversation is brought back to hold the answer.
  stored_session("earlier");
  message("earlier", "user", "join my wifi", "2026-03-01T09:00:01+00:00");
  EXPECT_EQ(ok("store_secret", {{"sessionId", "earlier"}, {"secretName", "wifi"}, {"secretValue", "pw2"}}), nullptr);
  EXPECT_EQ(state_->orchestrator->lock()->get_secret("earlier", "wifi"), "pw2");
}

TEST_F(AgentCommands, AppViewsRunOnlyTheStartupItemSwitches) {
  struct Case {
    const char* name;
    const char* uri;
    const char* tool;
  };
  // The view address and the tool name must both match exactly. The first row has a permitted tool
  // but one extra slash, and the last has the right view but a tool that only lists.
  const Case denied[] = {
      {"trailing slash", "ui://tolk/login-items/", "mac_login_items_disable"},
      {"other view", "ui://tolk/other", "mac_login_items_enable"},
      {"listing tool of the same view", "ui://tolk/login-items", "mac_login_items_list"},
  };
  for (const auto& c : denied) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(err("app_tool_call", {{"sessionId", "s"}, {"resourceUri", c.uri}, {"toolName", c.tool}, {"args", {}}}),
              "denied");
  }
  // A known name whose tool is not registered fails the pipeline.
  EXPECT_EQ(err("app_tool_call", {{"sessionId", "s"},
                                  {"resourceUri", "ui://tolk/login-items"},
                                  {"toolName", "mac_login_items_enable"},
                                  {"args", {}}}),
            "failed");
}

TEST_F(AgentCommands, AppToolCallWaitsForTheUsersApproval) {
  auto tool = std::make_unique<FakeLoginTool>("mac_login_items_disable");
  // Taken before the move below, after which the tool pointer is empty.
  auto inputs = tool->inputs;
  router_->register_tool(std::move(tool));
  std::string id = live_session();

  // Neither an array nor null is an object. Both must reach the tool as an empty object, because
  // reading "label" from anything else would throw.
  for (json args : {json::array({1, 2}), json(nullptr)}) {
    SCOPED_TRACE(args.dump());
    // The command blocks until the approval is answered, so it runs on its own thread while this
    // one approves. The captured references stay valid: the future from std::async waits for the
    // call before the loop body is left, even when an assertion returns early.
    auto answer = std::async(std::launch::async, [&] {
      return call("app_tool_call", {{"sessionId", id},
                                    {"resourceUri", "ui://tolk/login-items"},
                                    {"toolName", "mac_login_items_disable"},
                                    {"args", args}});
    });
    std::string approval = wait_for_approval_request();
    ASSERT_FALSE(approval.empty());
    EXPECT_EQ(ok("approve_action", {{"approvalId", approval}}), true);
    auto a = answer.get();
    ASSERT_TRUE(a && a->ok) << (a ? a->error : "");
    // The tool's output becomes the text block and its data becomes structuredContent. The empty
    // "disabled" shows that no label arrived.
    EXPECT_EQ(to_compact(a->value),
              R"({"content":[{"text":"Disabled.","type":"text"}],"structuredContent":{"disabled":""}})");
    ASSERT_FALSE(inputs->empty());
    // Read after answer.get(), so the thread that ran the tool is done writing to the list.
    EXPECT_EQ(inputs->back(), json::object());
  }
}

TEST_F(AgentCommands, CardEventsWithABadPayloadFailBeforeAnyTurn) {
  std::string id = live_session();
  struct Case {
    const char* name;
    const char* type;
    json payload;  // null: the key is left out
    std::string error_start;
  };
  // Three ways to fail: no payload at all, text that is not JSON, and JSON without the needed
  // result. The last row sends the four letters null as a string, which is a payload that parses
  // but holds nothing; a null in this table instead leaves the key out.
  const Case cases[] = {
      {"answer without payload", "USER_ANSWER_QUESTION", nullptr, "payload required"},
      {"verify without payload", "USER_VERIFY", nullptr, "payload required"},
      {"answer not JSON", "USER_ANSWER_QUESTION", "{not json", "invalid payload: "},
      {"verify without result", "USER_VERIFY", R"({"index":0})", "invalid payload: "},
      {"the text null", "USER_VERIFY", "null", "invalid payload: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json args = {{"sessionId", id}, {"eventType", c.type}};
    if (!c.payload.is_null()) args["payload"] = c.payload;
    std::string e = err("send_user_event", args);
    // Just the start is compared, because the parser's own wording follows the prefix.
    EXPECT_EQ(e.substr(0, c.error_start.size()), c.error_start) << e;
  }
  // The refusal comes before the user's row is stored, so a bad card event leaves no trace in the
  // conversation.
  EXPECT_EQ(scalar("SELECT CAST(COUNT(*) AS TEXT) FROM messages"), "0");

}

// Card answers exactly as the frontend sends them (the shared fixture its screen tests check
// it sends), through the dispatcher, up to the request the turn makes of the model.
class CardAnswerTurns : public AgentCommands {
 protected:
  // Puts a policy without required or deferred tools in the cache and supplies fixed startup
  // facts, so a turn needs nothing from the real machine. The model then answers each request with
  // the text "ok" and end_turn, which ends the turn after a single request.
  CardAnswerTurns() {
    policy::testing::cache_artifact(
        data_dir(),
        policy::testing::artifact_body({{"requires_tools", json::array()}, {"deferred_tools", json::array()}}));
    TaskPool pool(1);
    (void)state_->orchestrator->lock()->startup_facts()->get(pool, [] {
      return agent::StartupFacts{"Test Mac, macOS 14.5", {}};
    });
    model_.on("POST", "/v1/messages", [](const tolk::testing::RecordedRequest&) {
      return tolk::testing::ScriptedResponse{
          200, {{"content-type", "application/json"}},
          to_compact(json{{"id", "m"}, {"type", "message"}, {"role", "assistant"}, {"model", "x"},
                          {"stop_reason", "end_turn"}, {"content", json::array({{{"type", "text"}, {"text", "ok"}}})}}),
          {}, false, std::nullopt};
    });
  }
  // A missing file or an unknown name throws, so a renamed fixture entry fails the test instead of
  // passing as an empty card event.
  static json sent(const std::string& name) {
    auto text = read_file(std::filesystem::path(TOLK_SOURCE_DIR) / "tests" / "fixtures" / "card_events" / "sent.json");
    return parse_strict(text.value()).at(name);
  }
  // Trimmed so that a final line feed in the fixture file does not become part of the stored
  // message.
  static std::string card(const std::string& name) {
    auto text = read_file(std::filesystem::path(TOLK_SOURCE_DIR) / "tests" / "fixtures" / "cards" / (name + ".json"));
    return std::string(trim(text.value()));
  }
  // A titled session whose newest message is the assistant's card, in memory and stored.
  std::string session_showing(const std::string& payload, const std::string& message_id) {
    std::string id = live_session();
    // An untitled session could make the turn ask the model for a title too, and the test counts
    // on exactly one request.
    sql("UPDATE sessions SET title = 'named' WHERE id = '" + id + "'");
    // This user message is put in memory only. The table gets just the card, so the user rows read
    // back later hold the answer alone.
    state_->orchestrator->lock()->find_session(id)->messages.push_back({"user", std::string("help")});
    state_->orchestrator->lock()->find_session(id)->messages.push_back({"assistant", payload});
    auto conn = state_->db->lock();
    conn->prepare(
            "INSERT INTO messages (id, session_id, role, content, timestamp, action_taken, action_confirmation) "
            "VALUES (?1, ?2, 'assistant', ?3, '2026-03-01T10:00:00+00:00', 0, 0)")
        .bind(1, message_id)
        .bind(2, id)
        .bind(3, payload)
        .run();
    return id;
  }

  // Declared before the environment override, which needs its address. Members are destroyed in
  // reverse order, so the variable is put back before the server stops.
  tolk::testing::TestHttpServer model_;
  ScopedEnv model_endpoint_{std::map<std::string, std::optional<std::string>>{{"TOLK_API_URL", model_.base_url()}}};
};

TEST_F(CardAnswerTurns, EachAnswerReachesTheModelAsItsEventAndText) {
  struct Case {
    const char* name;
    std::string card;  // the card the previous answer carried
    std::string event_type;
    // Empty means the key is left out of the command, which is different from sending "{}".
    std::optional<std::string> payload;
    std::string text;
    json ui_event;
    // What the session must remember as the approved change; empty for answers that approve none.
    std::optional<harness::ChangePick> pick;
  };
  const json picks = sent("checklist_picks");
  const json option = sent("option_pick");
  const json verify = sent("verify_outcome");
  // The card decides what an answer means. Picks on a question that approves a change become an
  // "action" with labels and refs, and the refs are remembered; a pick on a plain question is an
  // "answer" with labels only. In both, the text is the labels joined with a comma. Going ahead
  // does not read its payload, so broken JSON is accepted there, while an answer without any
  // selection becomes "provided" and carries no value.
  const Case cases[] = {
      {"checklist picks approve the change with their refs", card(picks["card"].get<std::string>()),
       picks["eventType"].get<std::string>(),
       picks["payload"].get<std::string>(), "Caches, Zoom",
       json{{"type", "action"},
            {"value",
             {{"selected", {"Caches", "Zoom"}}, {"refs", {"s-0123456789ab:g:cache_log", "s-0123456789ab:r1"}}}}},
       harness::ChangePick{{"s-0123456789ab:g:cache_log", "s-0123456789ab:r1"}}},
      {"an option of a plain question is an answer", card(option["card"].get<std::string>()),
       option["eventType"].get<std::string>(),
       option["payload"].get<std::string>(), "Home inkjet",
       json{{"type", "answer"}, {"value", {{"selected", {"Home inkjet"}}}}}, std::nullopt},
      {"a verify outcome", card(verify["card"].get<std::string>()), verify["eventType"].get<std::string>(),
       verify["payload"].get<std::string>(),
       "No, still muffled",
       json{{"type", "verify"},
            {"value",
             {{"index", 1},
              {"label", "No, still muffled"},
              {"message_id", "m1"},
              {"result", "unresolved"},
              {"symptom", "muffled headphone audio"}}}},
       std::nullopt},
      {"go ahead, the payload unread", card("spa_flat"), "USER_CONFIRM", "{not json", "Go ahead",
       json{{"type", "action"}}, std::nullopt},
      {"skip", card("spa_flat"), "USER_SKIP_OPTIONAL", std::nullopt, "Skip this optional step and continue.",
       json{{"type", "action"}}, std::nullopt},
      {"an empty answer is provided", card(option["card"].get<std::string>()), "USER_ANSWER_QUESTION", "{}",
       "provided",
       json{{"type", "answer"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the requests of the previous case, so the count below is this turn's alone.
    model_.clear();
    // The id must be "m1", since the verify case expects that message_id in its event.
    const std::string id = session_showing(c.card, "m1");
    json args = {{"sessionId", id}, {"eventType", c.event_type}};
    if (c.payload) args["payload"] = *c.payload;
    const ojson answer = ok("send_user_event", args);
    EXPECT_EQ(answer["text"], "ok");
    // The next case stores its card under the same id, so this row has to go first.
    sql("DELETE FROM messages WHERE id = 'm1'");

    const auto requests = model_.requests_to("/v1/messages");
    ASSERT_EQ(requests.size(), 1u);
    const json body = json::parse(requests[0].body);
    EXPECT_EQ(body["ui_event"], c.ui_event);
    // The model gets the readable text as the newest message, with the structured event beside it
    // in the same body.
    EXPECT_EQ(body["messages"].back()["content"], c.text);
    EXPECT_EQ(stored(id, "user"), c.text);
    auto orch = state_->orchestrator->lock();
    // Compared in every case: an answer that approves nothing must leave no pick behind. The lock
    // is held while the session is read and released at the end of the loop body, before the next
    // case needs it.
    EXPECT_EQ(orch->find_session(id)->last_change_pick, c.pick);
  }
}

TEST(SendMessageV2Result, KeysInOrderAndOnlyWhatThereIs) {
  struct Case {
    const char* name;
    agent_turn::TurnResult result;
    std::string expected;
  };
  // Compared as text, because comparing JSON objects would not notice a changed key order. A
  // "[DONE]" or "[INFO]" marker adds assistant_ui with the rest of the line as its summary, while
  // text keeps the marker. Without a stored id, message_id is left out rather than sent as null.
  const Case cases[] = {
      {"plain text, stored", {"Hi", "m1"}, R"({"text":"Hi","message_id":"m1"})"},
      {"card, not stored", {"[DONE] ok", std::nullopt}, R"({"text":"[DONE] ok","assistant_ui":{"kind":"done","summary":"ok"}})"},
      {"card, stored", {"[INFO] x", "m2"},
       R"({"text":"[INFO] x","assistant_ui":{"kind":"info","summary":"x"},"message_id":"m2"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_compact(agent_turn::send_message_v2_result(c.result)), c.expected);
  }
}

TEST(VerifyUserMessage, ChosenLabelOrTheFixedSentence) {
  // Index 0 has a usable label with spaces around it; index 1 has a label that is blank once
  // trimmed.
  const std::vector<AssistantVerifyOutcome> outcomes = {{" Sound is clear ", "resolved"}, {"  ", "unresolved"}};
  struct Case {
    const char* name;
    std::string result;
    std::optional<std::uint64_t> index;
    bool with_outcomes;
    std::string expected;
  };
  // The label is used only if the index exists, the outcome there has the same result and the
  // trimmed label is not empty. So "unresolved" with index 0 falls back, since that outcome is
  // "resolved", and index 2 is one past the two outcomes. The fixed sentence then depends on the
  // result alone, and an unknown result reads as not fixed.
  const Case cases[] = {
      {"label trimmed", "resolved", 0, true, "Sound is clear"},
      {"result differs", "unresolved", 0, true, "That didn't fix it \u2014 it's still happening."},
      {"blank label", "unresolved", 1, true, "That didn't fix it \u2014 it's still happening."},
      {"index past the end", "resolved", 2, true, "That fixed it."},
      {"no outcomes", "not_applicable", 0, false, "That doesn't apply here."},
      {"no index", "anything", std::nullopt, true, "That didn't fix it \u2014 it's still happening."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = c.with_outcomes ? std::optional(outcomes) : std::nullopt;
    EXPECT_EQ(agent_turn::verify_user_message(c.result, c.index, o), c.expected);
  }
}

TEST_F(AgentCommands, PendingQuestionAndVerifyCardLookups) {
  stored_session("s");
  const char* approving =
      R"({"kind":"user_question","questions":[{"question":"Remove?","header":"Pick","approves_change":true,"options":[]}]})";
  message("s", "assistant", approving, "2026-03-01T10:00:00+00:00");
  message("s", "user", "picked", "2026-03-01T10:00:01+00:00");
  // The user's later row does not hide the card: the newest assistant message is the one that
  // counts.
  EXPECT_TRUE(agent_turn::pending_question_approves_change(*state_->db, "s"));
  message("s", "assistant", "plain words", "2026-03-01T10:00:02+00:00");
  // Plain words from the assistant are now the newest, so the older question no longer approves
  // anything.
  EXPECT_FALSE(agent_turn::pending_question_approves_change(*state_->db, "s"));

  std::string verify = message(
      "s", "assistant",
      R"({"kind":"verify","prompt":"P","symptom":"s","outcomes":[{"label":"Yes","result":"resolved"},{"label":"No","result":"unresolved"}]})",
      "2026-03-01T10:00:03+00:00");
  // Of these three actions one counts as an outcome. The second is not a verify action, and the
  // third has a number as its label and no result.
  std::string view = message(
      "s", "assistant",
      R"({"kind":"view","version":"1","intent":"inform","blocks":[{"type":"markdown","text":"x"}],"actions":[{"type":"verify","label":"Works","result":"resolved"},{"type":"run_action","label":"Go"},{"type":"verify","label":7}]})",
      "2026-03-01T10:00:04+00:00");
  // Found by message id, so the newer view card does not get in the way.
  auto outcomes = agent_turn::verify_card_outcomes(*state_->db, "s", verify);
  ASSERT_TRUE(outcomes);
  EXPECT_EQ(outcomes->size(), 2u);
  outcomes = agent_turn::verify_card_outcomes(*state_->db, "s", view);
  ASSERT_TRUE(outcomes);
  ASSERT_EQ(outcomes->size(), 1u);
  EXPECT_EQ((*outcomes)[0].label, "Works");
  // The id exists but belongs to another session, so nothing is returned.
  EXPECT_FALSE(agent_turn::verify_card_outcomes(*state_->db, "other-session", verify));
}

TEST_F(AgentCommands, ARestartBetweenMessagesIsToldOnceBeforeTheUsersMessage) {
  ScopedEnv env(std::map<std::string, std::optional<std::string>>{{"TOLK_API_URL", "http://127.0.0.1:9"}});
  std::string id = live_session();
  // With a title in place the turn has no reason to start the title task.
  sql("UPDATE sessions SET title = 'named' WHERE id = '" + id + "'");
  state_->orchestrator->lock()->find_session(id)->messages.push_back({"user", std::string("earlier")});
  std::string boot = "1000";
  // The lambda holds boot by reference, so assigning a new value below acts as a restart between
  // two turns.
  agent_turn::TurnServices services{[&] { return std::optional(boot); }};
  auto turn = [&](const std::string& text) {
    // Whatever the model answers (here nobody does), the restart note and the user's row
    // come before the turn.
    (void)agent_turn::run_agent_turn(*app_, *state_, id, text, agent::model::UiEvent{"message", {}, {}}, false,
                                     services);
  };

  turn("first");  // no stored boot id yet: no note
  // The id is stored even on a turn without a note; the next turn needs it to compare with.
  EXPECT_EQ(scalar("SELECT boot_id FROM sessions WHERE id = '" + id + "'"), "1000");
  EXPECT_EQ(stored(id, "machine"), "NULL");

  boot = "2000";
  turn("second");
  // "2000" differs from the stored "1000", so the note is written and the new id replaces the old
  // one.
  EXPECT_EQ(stored(id, "machine"), agent_turn::kRebootNotice);
  EXPECT_EQ(scalar("SELECT boot_id FROM sessions WHERE id = '" + id + "'"), "2000");
  // Stored and in memory alike, the note sits right before the message it came with.
  EXPECT_EQ(scalar("SELECT group_concat(role || ':' || substr(content, 1, 6), '|') FROM (SELECT role, content FROM "
                   "messages WHERE session_id = '" + id + "' ORDER BY rowid)"),
            "user:first|machine:This M|user:second");
  auto orch = state_->orchestrator->lock();
  const auto& history = orch->find_session(id)->messages;
  auto second = std::find(history.begin(), history.end(), agent::model::Message{"user", std::string("second")});
  ASSERT_NE(second, history.end());
  // std::prev below needs an element before the one found.
  ASSERT_NE(second, history.begin());
  EXPECT_EQ(*std::prev(second), (agent::model::Message{"machine", std::string(agent_turn::kRebootNotice)}));
  // The first turn had no earlier id to compare with, so the single note comes from the second.
  EXPECT_EQ(std::count_if(history.begin(), history.end(), [](const agent::model::Message& m) { return m.role == "machine"; }),
            1);
}

TEST_F(AgentCommands, ABootIdThatCannotBeReadLeavesTheStoredOne) {
  ScopedEnv env(std::map<std::string, std::optional<std::string>>{{"TOLK_API_URL", "http://127.0.0.1:9"}});
  std::string id = live_session();
  sql("UPDATE sessions SET boot_id = '1000', title = 'named' WHERE id = '" + id + "'");
  // An empty optional means the boot id could not be read. Treating it as a changed id would
  // report a restart that did not happen, and storing it would lose the value the next turn
  // compares with.
  agent_turn::TurnServices services{[] { return std::optional<std::string>(); }};
  // No policy is cached and the backend is a closed port: the turn certainly fails.
  auto result = agent_turn::run_agent_turn(*app_, *state_, id, "hello", std::nullopt, true, services);
  EXPECT_EQ(scalar("SELECT boot_id FROM sessions WHERE id = '" + id + "'"), "1000");
  EXPECT_EQ(stored(id, "user"), "hello");
  // The true passed to run_agent_turn above ends up in the user's row as 1.
  EXPECT_EQ(scalar("SELECT CAST(action_confirmation AS TEXT) FROM messages WHERE session_id = '" + id + "'"), "1");
  // A failed turn stores no answer; the count follows the stored messages, so the user's
  // message counts and the conversation still shows in the list.
  const auto* error = std::get_if<std::string>(&result);
  // The result holds either a turn result or an error text; get_if gives null for the other kind,
  // so this is checked before the text is read.
  ASSERT_NE(error, nullptr) << "the turn was expected to fail";
  EXPECT_EQ(*error,
            "Agent error: [backend_unreachable] Can't reach Tolk right now \u2014 check your internet connection and "
            "try again.");
  EXPECT_EQ(stored(id, "assistant"), "NULL");
  EXPECT_EQ(scalar("SELECT CAST(message_count AS TEXT) FROM sessions WHERE id = '" + id + "'"), "1");
}

TEST_F(AgentCommands, TheTitleIsTrimmedAndNeverReplacesOneAlreadyThere) {
  tolk::testing::TestHttpServer model;
  ScopedEnv env(std::map<std::string, std::optional<std::string>>{{"TOLK_API_URL", model.base_url()}});
  auto reply = [](const std::string& text) {
    return tolk::testing::ScriptedResponse{
        200, {{"content-type", "application/json"}},
        to_compact(json{{"id", "m"}, {"type", "message"}, {"role", "assistant"}, {"model", "x"},
                        {"stop_reason", "end_turn"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}}),
        {},
        false,
        std::nullopt};
  };
  // A copy of the client, so the title requests below run without holding the orchestrator lock.
  auto llm = state_->orchestrator->lock()->llm_clone();
  stored_session("untitled");
  stored_session("renamed", ", title", ", 'Mine'");
  stored_session("later");
  // Answers are served in the order they were added: one title for each of the first two tasks,
  // then a 500 for the third. The second is needed because the task for the renamed session asks
  // the model as well and drops the answer.
  model.on("POST", "/v1/messages", reply("  Printer offline \n"));
  model.on("POST", "/v1/messages", reply("  Printer offline \n"));
  model.on("POST", "/v1/messages", tolk::testing::ScriptedResponse{500, {}, "boom", {}, false, std::nullopt});
  agent_turn::run_title_task(llm, "my printer is offline", "untitled", *state_->db);
  agent_turn::run_title_task(llm, "my printer is offline", "renamed", *state_->db);
  // The two spaces in front and the space and line feed at the end of the reply are gone.
  EXPECT_EQ(scalar("SELECT title FROM sessions WHERE id = 'untitled'"), "Printer offline");
  // The user's own title stays although the model offered another.
  EXPECT_EQ(scalar("SELECT title FROM sessions WHERE id = 'renamed'"), "Mine");

  // An error answer leaves the title unset, so the next turn asks again.
  agent_turn::run_title_task(llm, "x", "later", *state_->db);
  EXPECT_EQ(scalar("SELECT title FROM sessions WHERE id = 'later'"), "NULL");
}

}  // namespace
}  // namespace tolk::commands
