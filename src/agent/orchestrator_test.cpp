#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/orchestrator.hpp"
#include "harness/pipeline.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "journal/db.hpp"
#include "core/env.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::agent {
namespace {

using model::ContentBlock;
using model::Message;

class OrchestratorTest : public testing::TempEnvTest {
 protected:
  OrchestratorTest() {
    std::filesystem::create_directories(data_dir());
    // Creating the schema costs hundreds of milliseconds of syncs; each test copies one.
    static testing::TempDir templates;
    static const std::filesystem::path kTemplate = [] {
      auto p = templates.path() / "journal.db";
      journal::init_db(p.string());
      return p;
    }();
    std::filesystem::copy_file(kTemplate, data_dir() / "journal.db");
    db_ = std::make_shared<journal::SharedDb>(journal::init_db((data_dir() / "journal.db").string()));
  }

  Orchestrator make(std::filesystem::path knowledge_dir = {}) {
    if (knowledge_dir.empty()) knowledge_dir = data_dir() / "knowledge";
    return Orchestrator(model::LlmClient::with_auth(consumer::AuthMode::none()), std::make_shared<harness::ToolRouter>(), startup_facts::shared(),
                        std::make_shared<harness::PendingApprovals>(), db_, knowledge_dir);
  }

  void sql(const std::string& text) { db_->lock()->exec(text); }
  void stored_session(const std::string& id, const std::string& summary_sql = "NULL",
                      const std::string& created_at = "2026-03-01T09:00:00Z") {
    sql("INSERT INTO sessions (id, created_at, compressed_summary) VALUES ('" + id + "', '" + created_at + "', " +
        summary_sql + ")");
  }
  // Rows stored one second apart, in the given order.
  void stored_messages(const std::string& id, const std::vector<std::pair<std::string, std::string>>& rows) {
    auto conn = db_->lock();
    int second = 0;
    for (const auto& [role, content] : rows) {
      char ts[32];
      std::snprintf(ts, sizeof ts, "2026-03-01T10:00:%02dZ", second++);
      conn->prepare("INSERT INTO messages (id, session_id, role, content, timestamp) VALUES (?1, ?2, ?3, ?4, ?5)")
          .bind(1, uuid_v4())
          .bind(2, id)
          .bind(3, role)
          .bind(4, content)
          .bind(5, ts)
          .run();
    }
  }

  std::shared_ptr<journal::SharedDb> db_;
};

std::string text_of(const Message& m) { return std::get<std::string>(m.content); }

// ---- The harness's view of a call ----

TEST_F(OrchestratorTest, ToolCallContextSeesTheSessionOrNone) {
  Orchestrator o = make();
  std::string id = o.create_session();
  o.store_secret(id, "wifi", "pw");
  o.find_session(id)->run_origin = harness::RunOrigin::Pick;
  o.find_session(id)->last_change_pick = harness::ChangePick{{"s-1:r1"}};
  struct NoEvents final : harness::EventSink {
    bool emit(std::string_view, const json&) override { return true; }
    void emit_debug(std::string_view, std::string_view, json) override {}
  } events;
  harness::ToolCallContext ctx = o.tool_call_context(id, events);
  ASSERT_TRUE(ctx.session.has_value());
  EXPECT_EQ(ctx.session->run_origin, harness::RunOrigin::Pick);
  EXPECT_EQ(ctx.session->last_change_pick, harness::ChangePick{{"s-1:r1"}});
  EXPECT_EQ(harness::get_secret(ctx, "wifi"), "pw");
  EXPECT_EQ(ctx.data_dir, data_dir());
  EXPECT_EQ(ctx.cancel, o.cancel_flag().get());

  harness::ToolCallContext gone = o.tool_call_context("not-in-memory", events);
  EXPECT_FALSE(gone.session.has_value());
  EXPECT_EQ(harness::get_secret(gone, "wifi"), std::nullopt);
  EXPECT_THROW((void)harness::execute_tool(gone, "shell_run", json::object(), nullptr), Error);
}

// ---- Sessions ----

TEST_F(OrchestratorTest, NewSessionsAreIndependent) {
  ManualClock clk;
  ScopedClock scoped(clk);
  Orchestrator o = make();
  std::string a = o.create_session();
  std::string b = o.create_session();
  EXPECT_NE(a, b);
  EXPECT_TRUE(is_uuid(a));
  const Session* s = o.find_session(a);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->mode, "default");
  EXPECT_EQ(s->created_at, clk.now());
  EXPECT_EQ(s->run_origin, harness::RunOrigin::NoUserTurn);
  EXPECT_FALSE(s->server_prompt || s->locale || s->compressed_summary || s->playbook_state || s->playbook_run);
  EXPECT_TRUE(s->messages.empty());
  EXPECT_FALSE(o.cancel_flag()->load());

  o.set_mode(a, "learn");
  o.set_locale(a, "zh");
  o.set_trigger_context(a, knowledge::TriggerContext{"fleet_dispatch", "act-1", std::nullopt});
  o.store_secret(a, "wifi", "hunter2");
  EXPECT_EQ(o.find_session(b)->mode, "default");
  EXPECT_EQ(o.find_session(b)->locale, std::nullopt);
  EXPECT_EQ(o.get_secret(a, "wifi"), "hunter2");
  EXPECT_EQ(o.get_secret(b, "wifi"), std::nullopt);
  EXPECT_EQ(o.find_session(a)->trigger_context->check_id, "act-1");

  // Sessions that are not in memory change nothing.
  o.set_mode("gone", "learn");
  o.set_locale("gone", "es");
  o.store_secret("gone", "k", "v");
  EXPECT_EQ(o.find_session("gone"), nullptr);
  EXPECT_EQ(o.get_secret("gone", "k"), std::nullopt);
}

TEST_F(OrchestratorTest, SeedContextWaitsForTheSessionsNextTurn) {
  Orchestrator o = make();
  o.set_seed_context("later", "first");
  o.set_seed_context("later", "Disk 97% full");
  EXPECT_EQ(o.take_seed_context("later"), "Disk 97% full");
  EXPECT_EQ(o.take_seed_context("later"), std::nullopt);
}

TEST_F(OrchestratorTest, EndSessionNeverWaitsForTheSideMaps) {
  Orchestrator o = make();
  std::string id = o.create_session();
  o.session_inspected_paths().by_session[id] = {"/tmp"};
  o.launch_job_removals().by_session[id] = {{"/Library/LaunchAgents/x.plist", std::nullopt}};
  o.launch_job_removals().by_session["other"] = {};

  // The inspected-paths lock is busy: the session and its launch jobs go, the paths stay.
  {
    std::unique_lock busy(o.session_inspected_paths().mu);
    auto ended = std::async(std::launch::async, [&] { return o.end_session(id); });
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(ended.get());
  }
  EXPECT_EQ(o.find_session(id), nullptr);
  EXPECT_TRUE(o.session_inspected_paths().by_session.count(id));
  EXPECT_FALSE(o.launch_job_removals().by_session.count(id));

  // A session no longer in memory: false, and the free maps still lose its entries.
  EXPECT_FALSE(o.end_session(id));
  EXPECT_FALSE(o.session_inspected_paths().by_session.count(id));
  EXPECT_TRUE(o.launch_job_removals().by_session.count("other"));
}

TEST_F(OrchestratorTest, PrivacyNoticeFlagFollowsTheMarkerFile) {
  EXPECT_FALSE(make().tcc_headsup_flag().load());
  testing::write_file(data_dir() / "tcc_headsup_shown", "");
  EXPECT_TRUE(make().tcc_headsup_flag().load());
  EXPECT_FALSE(make("knowledge").tcc_headsup_flag().load());  // no parent folder
  EXPECT_EQ(make("knowledge").data_dir(), "knowledge");
  EXPECT_EQ(make().data_dir(), data_dir());
}

TEST_F(OrchestratorTest, MessagesForTheModel) {
  Orchestrator o = make();
  std::string id = o.create_session();
  Session& s = *o.find_session(id);
  s.messages = {Message{"user", "hi"}, Message{"assistant", "hello"}};

  s.compressed_summary = " \n ";
  EXPECT_EQ(o.messages_for_llm(id), s.messages);

  s.compressed_summary = " ## Current state\n- disk full ";
  auto out = o.messages_for_llm(id);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], (Message{"assistant",
                             "[Compressed session context]\n ## Current state\n- disk full \n\nKeep this summary in "
                             "mind, but rely on the most recent verbatim turns when they conflict."}));
  EXPECT_EQ(out[1], s.messages[0]);

  // A reply whose calls never got results (a dead loop) is left out of what is sent, once
  // logged; the session keeps it.
  std::vector<std::string> lines;
  ScopedLogSink sink([&](const std::string& l) { lines.push_back(l); });
  s.compressed_summary.reset();
  s.messages.push_back(Message{"assistant", std::vector<ContentBlock>{model::ToolUseBlock{"t1", "mac_ping", json::object()}}});
  s.messages.push_back(Message{"user", "still there?"});
  out = o.messages_for_llm(id);
  EXPECT_EQ(out, (std::vector<Message>{{"user", "hi"}, {"assistant", "hello"}, {"user", "still there?"}}));
  EXPECT_EQ(s.messages.size(), 4u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[warn] History of session " + id +
                          " repaired before sending: 1 unanswered tool calls, 0 orphan tool results, 1 empty parts "
                          "dropped");
}

// ---- Restore ----

const std::string kNotice =
    "[app-restored] This conversation was restored after the app restarted. The transcript above is the display "
    "history only: tool calls and their results from before the restart are NOT in your context. You have no record "
    "here of what was measured, run, or completed before the restart. Do not assume a step was done, and do not "
    "assume it was not: re-check the machine's current state before repeating work or reporting it complete.";

TEST_F(OrchestratorTest, RestoreWindow) {
  std::vector<std::pair<std::string, std::string>> eight;
  for (int i = 1; i <= 8; ++i) eight.emplace_back(i % 2 ? "user" : "assistant", "m" + std::to_string(i));

  struct Row {
    const char* name;
    std::string summary_sql;
    std::vector<std::pair<std::string, std::string>> rows;
    std::vector<std::string> texts;  // restored history, notice included
  } rows[] = {
      {"a summary brings back the newest 6", "'## Current state'", eight,
       {"m3", "m4", "m5", "m6", "m7", "m8", kNotice}},
      {"a blank summary counts as none", "'   '", eight, {"m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", kNotice}},
      {"no summary brings back all", "NULL", {{"user", "a"}, {"machine", "b"}}, {"a", "b", kNotice}},
      {"no messages, no notice", "NULL", {}, {}},
      {"a notice already last is not repeated", "NULL", {{"user", "a"}, {"machine", kNotice}}, {"a", kNotice}},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string id = "s" + std::to_string(n++);
    stored_session(id, r.summary_sql);
    stored_messages(id, r.rows);
    Orchestrator o = make();
    o.restore_session_if_needed(id);
    const Session* s = o.find_session(id);
    ASSERT_TRUE(s);
    std::vector<std::string> texts;
    for (const auto& m : s->messages) texts.push_back(text_of(m));
    EXPECT_EQ(texts, r.texts);
    if (!s->messages.empty()) {
      EXPECT_EQ(s->messages.back().role, "machine");
    }
  }
}

TEST_F(OrchestratorTest, RestoreRebuildsWhatTheRowsHold) {
  ManualClock clk;
  ScopedClock scoped(clk);
  stored_session("a", "' keep  '", "2026-03-01T09:00:00.5+02:00");
  sql("UPDATE sessions SET mode = 'learn' WHERE id = 'a'");
  stored_messages("a", {{"user", R"({"cta":{"action":"install_update"}})"},
                        {"assistant", R"({"kind":"done","cta":{"action":"install_update"},"summary":"ok"})"},
                        {"assistant", R"({"kind":"app","resource_uri":"ui://x","tool_name":"t","data":{"rows":[1]}})"}});
  stored_session("b", "NULL", "yesterday");

  Orchestrator o = make();
  o.restore_session_if_needed("a");
  const Session& a = *o.find_session("a");
  EXPECT_EQ(a.mode, "learn");
  EXPECT_EQ(a.compressed_summary, " keep  ");
  EXPECT_EQ(a.created_at, *parse_rfc3339("2026-03-01T07:00:00.5Z"));
  ASSERT_EQ(a.messages.size(), 4u);
  EXPECT_EQ(text_of(a.messages[0]), R"({"cta":{"action":"install_update"}})");
  EXPECT_EQ(text_of(a.messages[1]), R"({"kind":"done","summary":"ok"})");
  EXPECT_EQ(text_of(a.messages[2]), R"({"kind":"app","resource_uri":"ui://x","tool_name":"t"})");
  EXPECT_FALSE(a.locale || a.server_prompt || a.playbook_state);

  o.restore_session_if_needed("b");
  EXPECT_EQ(o.find_session("b")->mode, "default");
  EXPECT_EQ(o.find_session("b")->created_at, clk.now());

  // In memory already: the database is not read again.
  sql("DROP TABLE messages");
  o.find_session("a")->messages.clear();
  o.restore_session_if_needed("a");
  EXPECT_TRUE(o.find_session("a")->messages.empty());
}

TEST_F(OrchestratorTest, DamagedStoredHistoryIsRepairedNotFatal) {
  stored_session("d");
  stored_messages("d", {{"user", "fix my wifi"},
                        {"tool", R"({"tool_use_id":"t1"})"},
                        {"assistant", "{\"kind\":\"info\",\"summary\":\"cut"},
                        {"assistant", "   "},
                        {"user", std::string("caf\xE9 bad bytes")}});
  std::vector<std::string> lines;
  ScopedLogSink sink([&](const std::string& l) { lines.push_back(l); });
  Orchestrator o = make();
  o.restore_session_if_needed("d");
  const Session& d = *o.find_session("d");
  std::vector<std::string> texts;
  for (const auto& m : d.messages) texts.push_back(text_of(m));
  EXPECT_EQ(texts, (std::vector<std::string>{"fix my wifi", "{\"kind\":\"info\",\"summary\":\"cut",
                                             "caf\xEF\xBF\xBD bad bytes", kNotice}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[warn] Restored session d had a damaged history: 1 rows with an unknown role dropped, 1 rows not UTF-8 "
            "repaired, 0 unanswered tool calls, 0 orphan tool results, 1 empty parts dropped");
}

TEST_F(OrchestratorTest, RestoreFailuresInsertNothing) {
  Orchestrator o = make();
  EXPECT_EQ(testing::error_of([&] { o.restore_session_if_needed("nope"); }), "Session not found: nope");
  EXPECT_EQ(o.find_session("nope"), nullptr);

  stored_session("x", "'summary'");
  stored_session("y");
  sql("DROP TABLE messages");
  EXPECT_EQ(testing::error_of([&] { o.restore_session_if_needed("x"); })
                .rfind("Failed to load recent session messages from database: ", 0),
            0u);
  EXPECT_EQ(testing::error_of([&] { o.restore_session_if_needed("y"); })
                .rfind("Failed to load session messages from database: ", 0),
            0u);
  sql("DROP TABLE sessions");
  EXPECT_EQ(testing::error_of([&] { o.restore_session_if_needed("y"); })
                .rfind("Failed to load session metadata from database: ", 0),
            0u);
  EXPECT_EQ(o.find_session("x"), nullptr);
  EXPECT_EQ(o.find_session("y"), nullptr);
}

// ---- Compression ----

class CompressionTest : public OrchestratorTest {
 protected:
  CompressionTest() {
    limits_.threshold = 100;
    limits_.forced_threshold = 50;
  }
  static testing::ScriptedResponse reply(int status, std::string body) {
    testing::ScriptedResponse r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
  }
  // A session of `n` messages of 40 characters each (about 20 tokens apiece).
  std::string session_of(Orchestrator& o, std::size_t n) {
    std::string id = o.create_session();
    stored_session(id);
    for (std::size_t i = 0; i < n; ++i)
      o.find_session(id)->messages.push_back(Message{i % 2 ? "assistant" : "user", "message " + std::to_string(i) +
                                                                                    std::string(30, '.')});
    return id;
  }
  std::optional<std::string> stored_summary(const std::string& id) {
    auto conn = db_->lock();
    auto st = conn->prepare("SELECT compressed_summary FROM sessions WHERE id = ?1");
    st.bind(1, id);
    return st.step() ? st.opt_text(0) : std::nullopt;
  }
  CompressionLimits limits_;
  // The model endpoint of every summary call; unscripted calls are answered 404.
  testing::TestHttpServer server_;
  ScopedEnv model_endpoint_{{{"TOLK_API_URL", server_.base_url()}}};
};

TEST_F(CompressionTest, AFailedSummaryCallFallsBackAndTheRowFollows) {
  server_.on("POST", "/v1/messages", reply(503, ""));
  Orchestrator o = make();
  o.set_compression_limits(limits_);
  std::string id = session_of(o, 8);
  o.find_session(id)->compressed_summary = "  earlier facts ";
  std::vector<std::string> lines;
  ScopedLogSink sink([&](const std::string& l) { lines.push_back(l); });

  o.compress_session_context_if_needed(id, false);
  const Session& s = *o.find_session(id);
  ASSERT_EQ(s.messages.size(), 6u);
  EXPECT_TRUE(text_of(s.messages[0]).starts_with("message 2"));
  ASSERT_TRUE(s.compressed_summary);
  EXPECT_TRUE(s.compressed_summary->starts_with("earlier facts\n\n## Pending / watch-outs\n")) << *s.compressed_summary;
  EXPECT_NE(s.compressed_summary->find("## Recent older context excerpt\nUser: message 0"), std::string::npos);
  EXPECT_EQ(stored_summary(id), s.compressed_summary);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[warn] Context summary generation failed: [backend_unreachable] Tolk is having temporary issues. Please "
            "try again in a minute.");
}

TEST_F(CompressionTest, TheModelSummaryReplacesTheOlderHistory) {
  server_.on("POST", "/v1/messages", reply(200, R"({"content":[{"type":"text","text":"  ## Current state\n- disk full  "}]})"));
  Orchestrator o = make();
  o.set_compression_limits(limits_);
  std::string id = session_of(o, 9);
  o.find_session(id)->compressed_summary = "older facts";

  o.compress_session_context_if_needed(id, false);
  EXPECT_EQ(o.find_session(id)->compressed_summary, "## Current state\n- disk full");
  EXPECT_EQ(o.find_session(id)->messages.size(), 6u);
  EXPECT_EQ(stored_summary(id), "## Current state\n- disk full");

  auto requests = server_.requests_to("/v1/messages");
  ASSERT_EQ(requests.size(), 1u);
  json body = json::parse(requests[0].body);
  EXPECT_EQ(body["model"], "tolk-title");
  EXPECT_NE(body["system"][0]["text"].get<std::string>().find("Existing compressed summary:\nolder facts"),
            std::string::npos);
  EXPECT_EQ(body["messages"][0]["content"],
            "User: message 0" + std::string(30, '.') + "\n\nAssistant: message 1" + std::string(30, '.') +
                "\n\nUser: message 2" + std::string(30, '.'));
}

TEST_F(CompressionTest, NothingToDo) {
  Orchestrator o = make();
  o.set_compression_limits(limits_);
  EXPECT_NO_THROW(o.compress_session_context_if_needed("not-in-memory", true));

  std::string few = session_of(o, 6);
  o.compress_session_context_if_needed(few, true);
  EXPECT_EQ(o.find_session(few)->messages.size(), 6u);

  // Nothing of the folded part fits the transcript budget: no change at all.
  limits_.transcript_budget = 0;
  o.set_compression_limits(limits_);
  std::string id = session_of(o, 8);
  o.compress_session_context_if_needed(id, true);
  EXPECT_EQ(o.find_session(id)->messages.size(), 8u);
  EXPECT_EQ(o.find_session(id)->compressed_summary, std::nullopt);
}

TEST_F(CompressionTest, AFailedRowUpdateKeepsTheMemoryChange) {
  Orchestrator o = make();
  o.set_compression_limits(limits_);
  std::string id = session_of(o, 10);
  sql("DROP TABLE sessions");
  std::string e = testing::error_of([&] { o.compress_session_context_if_needed(id, true); });
  EXPECT_EQ(e.rfind("Failed to update session compressed summary: ", 0), 0u) << e;
  EXPECT_EQ(o.find_session(id)->messages.size(), 4u);
  EXPECT_TRUE(o.find_session(id)->compressed_summary);
}

TEST_F(CompressionTest, TheFoldKeepsToolCallsWithTheirResults) {
  Orchestrator o = make();
  o.set_compression_limits(limits_);
  std::string id = session_of(o, 4);
  auto& m = o.find_session(id)->messages;
  // 4 plain, then call + result, then 4 more: the newest 6 would start with the result.
  m.push_back(Message{"assistant", std::vector<ContentBlock>{model::ToolUseBlock{"t1", "mac_ping", json::object()}}});
  m.push_back(Message{"user", std::vector<ContentBlock>{model::ToolResultBlock{"t1", "pong", std::nullopt}}});
  for (int i = 0; i < 5; ++i) m.push_back(Message{i % 2 ? "user" : "assistant", std::string(40, 'x')});
  o.compress_session_context_if_needed(id, false);
  ASSERT_EQ(m.size(), 7u);
  EXPECT_TRUE(std::holds_alternative<std::vector<ContentBlock>>(m[0].content));
  EXPECT_EQ(o.messages_for_llm(id).size(), 8u);  // summary + 7, nothing repaired away
}

}  // namespace
}  // namespace tolk::agent
