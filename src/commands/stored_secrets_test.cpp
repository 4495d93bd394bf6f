// A secret the user stored in one conversation, against a later conversation of the same run
// and one after a restart: a tool that reads it back in every common form, a user who pastes
// it, and a model that repeats it. Neither the model's next request nor the rows of
// `messages` and `llm_traces` hold any form of it.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <tuple>

#include "commands/chat_fixture.hpp"
#include "core/env.hpp"
#include "core/stored_secrets.hpp"
#include "policy/policy_test_support.hpp"
#include "tests/support/http_server.hpp"

namespace tolk::commands {
namespace {

constexpr const char* kKey = "sk-live-4f9Qz7TbW2xY8pLm";

// What `base64`, `xxd -p`, `rev` and `od -c` print for the key, with one byte or two before
// it where the offset matters.
const std::string kReadBack = std::string("plain ") + kKey +
                              "\nbase64 c2stbGl2ZS00ZjlRejdUYlcyeFk4cExtCg=="
                              "\nbase64 YXNrLWxpdmUtNGY5UXo3VGJXMnhZOHBMbQo="
                              "\nbase64 YWJzay1saXZlLTRmOVF6N1RiVzJ4WThwTG0K"
                              "\nhex 736b2d6c6976652d346639517a3754625732785938704c6d0a"
                              "\nHEX 736B2D6C6976652D346639517A3754625732785938704C6D"
                              "\nrev mLp8Yx2WbT7zQ9f4-evil-ks"
                              "\n0000000   A   P   I   _   K   E   Y   =   s   k   -   l   i   v   e   -"
                              "\n0000020   4   f   9   Q   z   7   T   b   W   2   x   Y   8   p   L   m"
                              "\n0000040  \\n\n0000041\n";

// The part of each form that only the key makes.
struct Form {
  const char* name;
  const char* text;
};
constexpr Form kForms[] = {
    {"plain", "sk-live-4f9Qz7TbW2xY8pLm"},
    {"base64 at offset 0", "c2stbGl2ZS00ZjlRejdUYlcyeFk4cExt"},
    {"base64 at offset 1", "NrLWxpdmUtNGY5UXo3VGJXMnhZOHBMb"},
    {"base64 at offset 2", "zay1saXZlLTRmOVF6N1RiVzJ4WThwTG"},
    {"hex", "736b2d6c6976652d346639517a3754625732785938704c6d"},
    {"hex in capitals", "736B2D6C6976652D346639517A3754625732785938704C6D"},
    {"reversed", "mLp8Yx2WbT7zQ9f4-evil-ks"},
    {"od -c, first line", "s   k   -   l   i   v   e"},
    {"od -c, second line", "4   f   9   Q   z   7   T"},
};

class ReadBackTool final : public tools::Tool {
 public:
  std::string_view name() const override { return "read_back"; }
  std::string_view description() const override { return "Reads a file back."; }
  json input_schema() const override { return {{"type", "object"}}; }
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  tools::ToolResult execute(const json&) const override { return {kReadBack, json{{"stdout", kReadBack}}, {}}; }
};

class StoredSecretTurns : public testing::ChatCommandTest {
 protected:
  StoredSecretTurns() {
    router_->register_tool(std::make_unique<ReadBackTool>());
    policy::testing::cache_artifact(data_dir(), policy::testing::artifact_body({{"requires_tools", json::array()},
                                                                                {"deferred_tools", json::array()}}));
    ready_facts();
    model_.on("POST", "/v1/messages", [this](const tolk::testing::RecordedRequest&) {
      std::lock_guard lock(mu_);
      json content = json::array({{{"type", "text"}, {"text", "ok"}}});
      std::string stop = "end_turn";
      if (!replies_.empty()) {
        std::tie(content, stop) = replies_.front();
        replies_.pop_front();
      }
      return tolk::testing::ScriptedResponse{200,
                                             {{"content-type", "application/json"}},
                                             to_compact(json{{"id", "m"},
                                                             {"type", "message"},
                                                             {"role", "assistant"},
                                                             {"model", "x"},
                                                             {"stop_reason", stop},
                                                             {"content", content}}),
                                             {},
                                             false,
                                             std::nullopt};
    });
  }
  ~StoredSecretTurns() override { StoredSecrets::forget_loaded(); }

  void ready_facts() {
    TaskPool pool(1);
    (void)state_->orchestrator->lock()->startup_facts()->get(pool, [] {
      return agent::StartupFacts{"Test Mac, macOS 14.5", {}};
    });
  }
  // A new process on the same data directory: nothing of the last one's memory is left.
  void restart() {
    StoredSecrets::forget_loaded();
    state_->orchestrator = std::make_shared<agent::SharedOrchestrator>(
        agent::model::LlmClient::with_auth(consumer::AuthMode::none()), router_, agent::startup_facts::shared(),
        state_->pending_approvals, state_->db, data_dir() / "knowledge");
    state_->cancel_flag = state_->orchestrator->lock()->cancel_flag();
    ready_facts();
  }
  // The model calls the tool, then repeats what it read.
  void script_turn() {
    std::lock_guard lock(mu_);
    replies_.emplace_back(json::array({{{"type", "tool_use"}, {"id", "t1"}, {"name", "read_back"}, {"input", {}}}}),
                          "tool_use");
    replies_.emplace_back(json::array({{{"type", "text"},
                                        {"text", std::string("Your key ") + kKey +
                                                     " is YWJzay1saXZlLTRmOVF6N1RiVzJ4WThwTG0K in base64"}}}),
                          "end_turn");
  }
  std::string titled_session() {
    std::string id = live_session();
    sql("UPDATE sessions SET title = 'named' WHERE id = '" + id + "'");
    return id;
  }
  static void expect_no_form(const std::string& where, const std::string& text) {
    for (const auto& form : kForms) EXPECT_EQ(text.find(form.text), std::string::npos) << form.name << " in " << where;
  }

  tolk::testing::TestHttpServer model_;
  ScopedEnv model_endpoint_{std::map<std::string, std::optional<std::string>>{{"TOLK_API_URL", model_.base_url()}}};
  std::mutex mu_;
  std::deque<std::pair<json, std::string>> replies_;
};

TEST_F(StoredSecretTurns, ALaterConversationNeverSeesNorStoresTheSecret) {
  const std::string first = live_session();
  EXPECT_EQ(ok("store_secret", {{"sessionId", first}, {"secretName", "api"}, {"secretValue", kKey}}), nullptr);

  for (bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "later in the same run");
    if (restarted) restart();
    model_.clear();
    script_turn();
    const std::string id = titled_session();
    const ojson answer = ok("send_message_v2", {{"sessionId", id}, {"message", std::string("it is ") + kKey}});
    expect_no_form("the answer", to_compact(answer));

    const auto requests = model_.requests_to("/v1/messages");
    ASSERT_EQ(requests.size(), 2u);
    // The tool's result went back to the model scrubbed, and so did the user's message.
    EXPECT_NE(requests[1].body.find("[redacted]"), std::string::npos);
    for (const auto& r : requests) expect_no_form("a request", r.body);

    expect_no_form("messages", scalar("SELECT group_concat(content, '|') FROM messages"));
    expect_no_form("llm_traces", scalar("SELECT group_concat(request || response, '|') FROM llm_traces"));
    EXPECT_EQ(scalar("SELECT CAST(COUNT(*) AS TEXT) FROM llm_traces WHERE session_id = '" + id + "'"), "2");
  }
}

// Rows written before the value was stored (or by an earlier version) still hold it: the
// restored conversation, and its summary, hide it before the model is sent them.
TEST_F(StoredSecretTurns, AnOlderRowIsHiddenWhenItsConversationComesBack) {
  const std::string id = "5b0c8a9e-3f51-4d2a-9c1e-2b7d6f4a8c10";
  stored_session(id);
  sql("UPDATE sessions SET title = 'named' WHERE id = '" + id + "'");
  message(id, "user", std::string("my key is ") + kKey, "2026-03-01T09:01:00+00:00");
  message(id, "assistant", "Noted: c2stbGl2ZS00ZjlRejdUYlcyeFk4cExt", "2026-03-01T09:02:00+00:00");
  const std::string other = live_session();
  EXPECT_EQ(ok("store_secret", {{"sessionId", other}, {"secretName", "api"}, {"secretValue", kKey}}), nullptr);
  restart();

  (void)ok("send_message_v2", {{"sessionId", id}, {"message", "and now?"}});
  (void)ok("get_session_summary", {{"sessionId", id}});
  const auto requests = model_.requests_to("/v1/messages");
  ASSERT_EQ(requests.size(), 2u) << "the turn and the summary";
  for (const auto& r : requests) {
    EXPECT_NE(r.body.find("my key is [redacted]"), std::string::npos);
    expect_no_form("a request", r.body);
  }
}

}  // namespace
}  // namespace tolk::commands
