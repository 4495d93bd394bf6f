// `Orchestrator::send_message` itself, against fake ports: a model endpoint on 127.0.0.1 that
// answers what each test scripts, a server policy the test caches, start-up facts the test
// sets (or holds back), a backend that is a closed port, and a router with one playbook tool.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/orchestrator.hpp"
#include "consumer/event_outbox.hpp"
#include "core/env.hpp"
#include "journal/db.hpp"
#include "journal/traces.hpp"
#include "policy/policy_test_support.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::agent {
namespace {

namespace fs = std::filesystem;
using model::Message;
using model::UiEvent;

// "activate_playbook" over a two-step playbook, which may name tools to load with it.
class PlaybookTool final : public tools::Tool {
 public:
  // `front` is spliced in verbatim just before the closing "---" of the front matter, so a
  // non-empty one must be whole lines ending in a newline, such as "tools: queue_probe\n".
  explicit PlaybookTool(std::string front = "") : front_(std::move(front)) {}
  std::string_view name() const override { return "activate_playbook"; }
  std::string_view description() const override { return "Starts a guided fix."; }
  json input_schema() const override { return json{{"type", "object"}, {"properties", json::object()}}; }
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  tools::ToolResult execute(const json&) const override {
    tools::ToolResult r;
    // The two "## Step" headings are what the activation test later reads back as a total of 2 and
    // the label "Clear the queue", so changing this text changes those expectations.
    r.output = "---\nname: Printer fix\ndescription: Gets printing going\n" + front_ + "---\n" +
               "## Step 1: Clear the queue\n\n## Step 2: Print a test page\n";
    return r;
  }

 private:
  std::string front_;
};

// A deferred tool a playbook can load.
class ProbeTool final : public tools::Tool {
 public:
  std::string_view name() const override { return "queue_probe"; }
  std::string_view description() const override { return "Lists the print queue."; }
  json input_schema() const override { return json{{"type", "object"}, {"properties", json::object()}}; }
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  // The empty result is enough: the tests need this tool to be loadable, and no scripted reply
  // calls it.
  tools::ToolResult execute(const json&) const override { return {}; }
};

// Accepts each event and keeps only the types of the debug ones, so that a test can count how
// often one was sent.
class Sink final : public harness::EventSink {
 public:
  bool emit(std::string_view, const json&) override { return true; }
  void emit_debug(std::string_view type, std::string_view, json) override { debug.emplace_back(type); }
  std::vector<std::string> debug;
};

json text(std::string t) { return json{{"type", "text"}, {"text", std::move(t)}}; }
// `input` defaults to an empty object, not null, so a scripted call without arguments still
// carries an object.
json use(std::string id, std::string name, json input = json::object()) {
  return json{{"type", "tool_use"}, {"id", std::move(id)}, {"name", std::move(name)}, {"input", std::move(input)}};
}

// Gives each test its own data folder, journal, fake model endpoint and orchestrator. The policy
// and the machine facts are left out on purpose: a test that wants a turn to reach the model must
// call cache_policy and set_facts first.
class SendMessage : public testing::TempEnvTest {
 protected:
  SendMessage() {
    fs::create_directories(data_dir());
    // Both statics are built once per process, so the journal's schema is created once and then
    // copied for each test. The folder is declared before the file's path because the initializer
    // below writes into it.
    static testing::TempDir templates;
    static const fs::path kTemplate = [] {
      auto p = templates.path() / "journal.db";
      (void)journal::init_db(p.string());
      return p;
    }();
    // The copy has to come before the journal is opened: copy_file without options throws when the
    // target already exists.
    fs::copy_file(kTemplate, data_dir() / "journal.db");
    db_ = std::make_shared<journal::SharedDb>(journal::init_db((data_dir() / "journal.db").string()));
    auto router = std::make_shared<harness::ToolRouter>();
    router->register_tool(std::make_unique<PlaybookTool>());
    orchestrator_ = std::make_unique<Orchestrator>(model::LlmClient::with_auth(consumer::AuthMode::none()), router,
                                                   facts_, std::make_shared<harness::PendingApprovals>(), db_,
                                                   data_dir() / "knowledge");
    // Waits the client asks for return at once, so a retry costs a test no real time.
    orchestrator_->llm().set_sleeper([](std::chrono::seconds) {});
  }

  void cache_policy(bool server_prompt) {
    policy::testing::cache_artifact(data_dir(), policy::testing::artifact_body({{"requires_tools", json::array()},
                                                                                {"deferred_tools", json::array()},
                                                                                {"flags", {{"server_prompt", server_prompt}}}}));
  }
  // Fills the shared cell with fixed facts before the turn runs. A turn then finds them ready and
  // does not gather those of the machine running the tests.
  void set_facts() {
    TaskPool pool(1);
    (void)facts_->get(pool, [] { return StartupFacts{"Test Mac, macOS 14.5", {}}; });
  }
  // The session is made in memory by the orchestrator and its row in the journal is inserted here
  // by hand, under the same id.
  std::string new_session() {
    std::string id = orchestrator_->create_session();
    db_->lock()->exec("INSERT INTO sessions (id, created_at) VALUES ('" + id + "', '2026-03-01T09:00:00Z')");
    return id;
  }
  // Replies are served in the order they were scripted, and the last one goes on answering: a test
  // with one reply and three turns gets that reply three times. Pass "tool_use" as `stop` when the
  // content calls a tool.
  void reply(json content, std::string stop = "end_turn") {
    json body{{"content", std::move(content)},
              {"stop_reason", std::move(stop)},
              {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}};
    model_.on("POST", "/v1/messages",
              testing::ScriptedResponse{200, {{"content-type", "application/json"}}, body.dump(), {}, false, {}});
  }
  std::string turn(const std::string& id, std::string_view words) {
    return orchestrator_->send_message(id, words, sink_, UiEvent{"message", std::nullopt, std::nullopt});
  }
  // The request bodies in the order they were sent, parsed, so an index matches the nth call to
  // the model.
  std::vector<json> bodies() const {
    std::vector<json> out;
    for (const auto& r : model_.requests_to("/v1/messages")) out.push_back(json::parse(r.body));
    return out;
  }
  // Joins the system blocks into one string, so a test can search the prompt without knowing how
  // it is split. A block without text adds just a line break.
  static std::string system_text(const json& body) {
    std::string out;
    for (const auto& block : body["system"]) out += block.value("text", "") + "\n";
    return out;
  }
  // The subreasons of the "session_end" events queued so far.
  std::vector<std::string> endings() const {
    std::vector<std::string> out;
    for (const auto& e : consumer::event_outbox::read_all(data_dir()))
      if (e.event_type == "session_end") out.push_back(e.data["detail"].value("subreason", ""));
    return out;
  }

  SharedStartupFacts facts_ = startup_facts::shared();
  std::shared_ptr<journal::SharedDb> db_;
  Sink sink_;
  testing::TestHttpServer model_;
  // Must stay below `model_`, whose address its initializer reads. Members are set up before the
  // constructor's body runs, so the variable is already in place when the orchestrator is made
  // there.
  ScopedEnv model_endpoint_{{{"TOLK_API_URL", model_.base_url()}}};
  // Declared last and so destroyed first, while the journal, the sink and the endpoint it works
  // with still exist.
  std::unique_ptr<Orchestrator> orchestrator_;
};

TEST_F(SendMessage, EndingsBeforeTheModelIsAsked) {
  // Not in memory and no row: the restore fails and its error is the turn's.
  EXPECT_EQ(testing::error_of([&] { (void)turn("gone", "hi"); }), "Session not found: gone");
  EXPECT_EQ(endings(), std::vector<std::string>{"restore_failed"});

  // No policy cached, and the backend that would send one is a closed port.
  const std::string id = new_session();
  // With the facts in place, the missing policy is the one thing left to stop this turn.
  set_facts();
  EXPECT_EQ(testing::error_of([&] { (void)turn(id, "hi"); }),
            "[backend_unreachable] Can't reach Tolk right now \u2014 check your internet connection and try again.");
  // The outbox still holds the event of the first turn, so only the newest ending is compared.
  EXPECT_EQ(endings().back(), "policy_unavailable");
  EXPECT_TRUE(model_.requests().empty());
}

TEST_F(SendMessage, MachineFactsStillBeingGatheredEndTheTurnAtTheLimit) {
  cache_policy(false);
  TurnLimits quick;
  // Short enough to keep the test quick. The gather below cannot finish within it, because it
  // waits for a promise that is kept only after the turn has failed.
  quick.machine_facts_wait = std::chrono::milliseconds(50);
  orchestrator_->set_turn_limits(quick);
  // Another caller's gather holds the facts until the test lets it finish.
  std::promise<void> release;
  // A shared future can be copied, so the gather's function holds its own handle on the release
  // signal.
  std::shared_future<void> released = release.get_future().share();
  TaskPool pool(1);
  std::promise<void> gathering;
  std::thread other([&] {
    (void)facts_->get(pool, [released, &gathering] {
      gathering.set_value();
      released.wait();
      return StartupFacts{"Test Mac", {}};
    });
  });
  // Waits until the other thread's gather is really running. Without this the turn could get to
  // the empty cell first and start a gather of its own instead of waiting for this one.
  gathering.get_future().wait();
  const std::string id = new_session();
  // The error is kept and compared later, so that the other thread is released and joined first.
  const std::string error = testing::error_of([&] { (void)turn(id, "hi"); });
  // The release must precede the join: the other thread is blocked in the gather until this
  // signal, and joining first would wait forever.
  release.set_value();
  other.join();
  EXPECT_EQ(error, "Still reading this machine's details \u2014 try again in a moment.");
  EXPECT_EQ(endings(), std::vector<std::string>{"machine_facts_timeout"});
  EXPECT_TRUE(model_.requests().empty());

  // Once gathered, the same session's next turn goes through.
  reply({text("Ready.")});
  EXPECT_EQ(turn(id, "hi again"), "Ready.");
}

TEST_F(SendMessage, TheServerPromptChoiceIsStoredWithTheSession) {
  set_facts();
  cache_policy(true);
  const std::string decided = new_session();
  reply({text("ok")});
  EXPECT_EQ(turn(decided, "first"), "ok");
  // The choice is read from the session itself, which shows that the turn recorded it and did not
  // only apply it to the request.
  EXPECT_EQ(orchestrator_->find_session(decided)->server_prompt, true);

  // The policy turns the flag off: the decided session keeps its choice, a new one follows.
  cache_policy(false);
  EXPECT_EQ(turn(decided, "second"), "ok");
  const std::string fresh = new_session();
  EXPECT_EQ(turn(fresh, "third"), "ok");
  EXPECT_EQ(orchestrator_->find_session(fresh)->server_prompt, false);

  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 3u);
  // The opening "You are Tolk." is sent only when the server prompt is off. Requests 0 and 1
  // belong to the decided session, the second of them sent after the flag changed, and request 2
  // to the new session.
  EXPECT_EQ(system_text(sent[0]).find("You are Tolk."), std::string::npos);
  EXPECT_EQ(system_text(sent[1]).find("You are Tolk."), std::string::npos);
  EXPECT_NE(system_text(sent[2]).find("You are Tolk."), std::string::npos);
}

TEST_F(SendMessage, TheSeedContextGoesWithTheNextTurnOnly) {
  set_facts();
  cache_policy(false);
  const std::string id = new_session();
  orchestrator_->set_seed_context(id, "Disk 97% full");
  reply({text("ok")});
  EXPECT_EQ(turn(id, "first"), "ok");
  EXPECT_EQ(turn(id, "second"), "ok");
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  // The whole body is searched, so the test does not depend on where the seed is placed.
  EXPECT_NE(sent[0].dump().find("Disk 97% full"), std::string::npos);
  // The second request repeats the conversation so far, so this also shows that the seed was not
  // written into the history.
  EXPECT_EQ(sent[1].dump().find("Disk 97% full"), std::string::npos);
  EXPECT_EQ(orchestrator_->take_seed_context(id), std::nullopt);
}

TEST_F(SendMessage, APlaybookActivationStartsItsRunAndItsCardsCarryTheSteps) {
  set_facts();
  cache_policy(false);
  const std::string id = new_session();
  // The first reply makes the loop run the tool and ask the model again. The second shows a card,
  // which ends the turn, so two requests are expected below.
  reply({use("a", "activate_playbook", {{"name", "printer"}})}, "tool_use");
  reply({use("b", "ui_info", {{"summary_md", "Clearing the queue"}})}, "tool_use");
  const json card = json::parse(turn(id, "My printer is stuck"));
  // The scripted card held only a summary. The progress was added on the way out, from the
  // playbook the same turn had activated.
  EXPECT_EQ(card["progress"]["step"], 1);
  EXPECT_EQ(card["progress"]["label"], "Clear the queue");

  const Session& s = *orchestrator_->find_session(id);
  // Stops the test here if either is missing, since the lines below dereference both.
  ASSERT_TRUE(s.playbook_state && s.playbook_run);
  EXPECT_EQ(s.playbook_state->total, 2u);
  EXPECT_EQ(s.playbook_state->current, 1u);
  // The card call that ended the turn is not counted among the run's tools.
  EXPECT_EQ(s.playbook_run->tools_called(), std::vector<std::string>{"activate_playbook"});
  EXPECT_EQ(std::count(sink_.debug.begin(), sink_.debug.end(), "playbook_activated"), 1);
  // The activation's result, as the model read it, is the playbook's text.
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  // The last message of the second request carries the result of the tool call made by the first
  // reply.
  EXPECT_NE(sent[1]["messages"].back().dump().find("Step 1: Clear the queue"), std::string::npos);
  EXPECT_EQ(endings(), std::vector<std::string>{"ui_info"});
}

TEST_F(SendMessage, EachReplyLeavesItsTraceRowAndAPreloadRewritesItBeforeTheTurnEnds) {
  // Replaces the fixture's router and orchestrator, because this playbook must name a tool to load
  // and that tool must be registered. The journal and the facts stay the same objects.
  auto router = std::make_shared<harness::ToolRouter>();
  router->register_tool(std::make_unique<PlaybookTool>("tools: queue_probe\n"));
  router->register_tool(std::make_unique<ProbeTool>());
  orchestrator_ = std::make_unique<Orchestrator>(model::LlmClient::with_auth(consumer::AuthMode::none()), router,
                                                 facts_, std::make_shared<harness::PendingApprovals>(), db_,
                                                 data_dir() / "knowledge");
  orchestrator_->llm().set_sleeper([](std::chrono::seconds) {});
  set_facts();
  // Listing the probe as deferred is what leaves the playbook something to load.
  policy::testing::cache_artifact(data_dir(), policy::testing::artifact_body({{"requires_tools", json::array()},
                                                                              {"deferred_tools", {"queue_probe"}}}));
  const std::string id = new_session();
  reply({use("a", "activate_playbook", {{"name", "printer"}})}, "tool_use");
  // The first turn uses up the tool call and this reply. The third reply is left for the turn
  // after the trigger is set.
  reply({text("The queue is clear.")});
  reply({text("Nothing waits.")});
  (void)turn(id, "My printer is stuck");
  auto rows = [&] {
    // The lock lasts only for this query. Holding it across a turn would keep the journal from the
    // orchestrator.
    auto conn = db_->lock();
    return journal::get_llm_traces_for_session(*conn, id);
  };
  auto traces = rows();
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_NE(traces[0].response.find("activate_playbook"), std::string::npos);
  // The tool runs only after the reply that called it, so the preload reaches that reply's row by
  // a later rewrite.
  EXPECT_NE(traces[0].request.find(R"("preloads":[["queue_probe"]])"), std::string::npos);
  EXPECT_NE(traces[1].response.find("The queue is clear."), std::string::npos);
  // Only the row of the reply that activated the playbook is rewritten; the next one has no
  // preload to tell of.
  EXPECT_EQ(traces[1].request.find("preloads"), std::string::npos);

  // A row that cannot be written is told about and costs the turn nothing.
  db_->lock()->exec("CREATE TRIGGER refuse BEFORE INSERT ON llm_traces BEGIN SELECT RAISE(ABORT, 'full'); END");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(turn(id, "And now?"), "Nothing waits.");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[warn] Failed to save LLM trace: "), std::string::npos);
  // Still the two rows of the first turn: the trigger refused the third, yet the answer above came
  // through.
  EXPECT_EQ(rows().size(), 2u);
}

}  // namespace
}  // namespace tolk::agent
