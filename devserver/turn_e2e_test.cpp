// Whole conversation turns through `Orchestrator::send_message`, against the stand-in backend
// in the same process: the turn fetches the stand-in's policy, the model client posts every
// request to the scripted model endpoint, and tool calls run through the real harness over
// fake tools registered in a test router.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <tuple>

#include "agent/model/llm_client.hpp"
#include "agent/orchestrator.hpp"
#include "agent/turn_tools.hpp"
#include "consumer/event_outbox.hpp"
#include "core/env.hpp"
#include "core/error.hpp"
#include "core/process.hpp"
#include "core/time.hpp"
#include "devserver/e2e_fixture.hpp"
#include "devserver/server.hpp"
#include "harness/approval.hpp"
#include "journal/db.hpp"
#include "tests/support/child_scripts.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::devserver {
namespace {

namespace fs = std::filesystem;
using agent::model::Message;
using agent::model::UiEvent;
using tools::SafetyTier;

// A tool whose result comes from a callable given by the fixture, with a count of its calls. A
// test can therefore prove that a call was held back (runs stays 0) as well as what a call
// returned.
class FakeTool final : public tools::Tool {
 public:
  using Run = std::function<tools::ToolResult(const json&)>;
  FakeTool(std::string name, SafetyTier tier, Run run) : name_(std::move(name)), tier_(tier), run_(std::move(run)) {}
  std::string_view name() const override { return name_; }
  std::string_view description() const override { return "A stand-in tool for turn tests."; }
  json input_schema() const override { return json{{"type", "object"}, {"properties", json::object()}}; }
  SafetyTier safety_tier() const override { return tier_; }
  tools::ToolResult execute(const json& input) const override {
    // Counted before the callable runs, so a call that throws is still counted.
    ++runs;
    return run_(input);
  }
  // Mutable because execute is const; atomic so that the count stays sound if a tool is executed
  // on another thread than the one reading it.
  mutable std::atomic<int> runs{0};

 private:
  std::string name_;
  SafetyTier tier_;
  Run run_;
};

// "activate_playbook" over one shipped text; activating "guarded" needs the user's approval,
// and "photos" is a playbook that reads privacy-protected places.
class FakePlaybookTool final : public tools::Tool {
 public:
  std::string_view name() const override { return "activate_playbook"; }
  std::string_view description() const override { return "Starts a guided fix."; }
  json input_schema() const override { return json{{"type", "object"}, {"properties", json::object()}}; }
  SafetyTier safety_tier() const override { return SafetyTier::ReadOnly; }
  // The tier depends on the input here: the plain safety_tier() says ReadOnly, and only the name
  // "guarded" raises it to NeedsApproval. A caller that asked only for the plain tier would run
  // "guarded" without approval.
  SafetyTier safety_tier_for_input(const json& input) const override {
    return input.value("name", "") == "guarded" ? SafetyTier::NeedsApproval : SafetyTier::ReadOnly;
  }
  tools::ToolResult execute(const json& input) const override {
    tools::ToolResult r;
    // Only this text carries "tcc_notice: true", which the privacy notice tests depend on. Any
    // other name, "guarded" or a missing one included, gets the Wi-Fi text below.
    if (input.value("name", "") == "photos") {
      r.output = "---\nname: Photos library\ndescription: Finds a lost photo\ntcc_notice: true\n---\n"
                 "## Step 1: Look in the library\n";
      return r;
    }
    // The "## Step N:" headings are what the progress display is checked against: step 1 must show
    // up as "Check the network".
    r.output =
        "---\nname: Wi-Fi fix\ndescription: Gets the Wi-Fi back\ntools: mac_system_info, mac_wifi_scan\n---\n"
        "## Step 1: Check the network\n\n## Step 2: Restart Wi-Fi\n";
    return r;
  }
};

// Records event names in order and lets a test react to them. on_emit runs inside emit, on the
// emitting thread, so a test can answer an approval or set the cancel flag before the turn gets
// control back.
class RecordingSink final : public harness::EventSink {
 public:
  bool emit(std::string_view event, const json& payload) override {
    events.emplace_back(event);
    if (on_emit) on_emit(std::string(event), payload);
    return true;
  }
  void emit_debug(std::string_view type, std::string_view, json) override { debug.emplace_back(type); }
  std::function<void(const std::string&, const json&)> on_emit;
  std::vector<std::string> events;
  std::vector<std::string> debug;
};

tools::ToolResult output(std::string text) {
  tools::ToolResult r;
  r.output = std::move(text);
  return r;
}

// text and use build the content blocks of a scripted model reply; a tool result is later matched
// to its call by the id given to use.
json text(std::string t) { return json{{"type", "text"}, {"text", std::move(t)}}; }
json use(std::string id, std::string name, json input = json::object()) {
  return json{{"type", "tool_use"}, {"id", std::move(id)}, {"name", std::move(name)}, {"input", std::move(input)}};
}

// The fixture wires a real orchestrator to the scripted model, fake tools and a journal of its
// own. A test scripts its replies first, in the order the turn will ask for them, then calls turn
// and inspects the requests, the history, the sink and the outbox.
class TurnEndToEnd : public testing::DevServerTest {
 protected:
  TurnEndToEnd() : DevServerTest({{"TOLK_MODEL", std::nullopt}}) {
    // Creating the schema costs hundreds of milliseconds of syncs; each test copies one.
    static tolk::testing::TempDir templates;
    // A static local, so the schema is built once per process, by the first test constructed. The
    // handle from init_db is dropped at once, before any copy of the file is made.
    static const fs::path kTemplate = [] {
      auto p = templates.path() / "journal.db";
      (void)journal::init_db(p.string());
      return p;
    }();
    fs::copy_file(kTemplate, data_dir() / "journal.db");
    // Opens this test's own copy, so rows written by one test are not seen by another.
    db_ = std::make_shared<journal::SharedDb>(journal::init_db((data_dir() / "journal.db").string()));

    auto router = std::make_shared<harness::ToolRouter>();
    info_ = add(router, "mac_system_info", SafetyTier::ReadOnly,
                [](const json&) { return output("macOS 14.5 on a MacBook Air"); });
    kill_ = add(router, "mac_kill_process", SafetyTier::NeedsApproval, [](const json&) { return output("killed"); });
    // Starts a command that would run for half a minute, after saying it has started.
    long_ = add(router, "mac_process_list", SafetyTier::ReadOnly, [this](const json&) {
      ProcessSpec spec;
      spec.program = "/bin/sh";
      // The file is touched before the sleep starts, so once it exists the shell is known to be
      // running and a cancel will meet a live command.
      spec.args = {"-c", "touch '" + ready_.string() + "'; sleep 30"};
      // Longer than the 30 second sleep, so an uncancelled command ends by itself and not by
      // timeout; the text returned below then tells a signal from a normal end.
      spec.timeout = std::chrono::seconds(60);
      ProcessResult r = process_runner().run(spec);
      return output(r.outcome == ProcessOutcome::Signaled ? "stopped by signal " + std::to_string(r.signal)
                                                          : "ran to its end");
    });

    router->register_tool(std::make_unique<FakePlaybookTool>());

    auto facts = agent::startup_facts::shared();
    // Fills the shared startup facts with fixed values before the orchestrator receives them, so
    // the tests do not depend on the machine they run on.
    TaskPool pool(1);
    (void)facts->get(pool, [] { return agent::StartupFacts{"Test Mac, macOS 14.5", {}}; });

    orchestrator_ = std::make_unique<agent::Orchestrator>(
        agent::model::LlmClient::with_auth(consumer::AuthMode::device(server_->base_url(), "dev-turn", std::nullopt)),
        router, facts, std::make_shared<harness::PendingApprovals>(), db_, data_dir() / "knowledge");
    // Replaces the client's waiting with nothing, so a wait between attempts costs no real time.
    orchestrator_->llm().set_sleeper([](std::chrono::seconds) {});
    session_ = orchestrator_->create_session();
    // The journal row takes the id the orchestrator has just handed out, so both know the session
    // by the same name.
    db_->lock()->exec("INSERT INTO sessions (id, created_at) VALUES ('" + session_ + "', '2026-03-01T09:00:00Z')");
  }

  // Registers a fake and returns a plain pointer to it for reading its run count. The router
  // becomes the owner, so the pointer is good only while the router keeps the tool.
  FakeTool* add(const std::shared_ptr<harness::ToolRouter>& router, std::string name, SafetyTier tier,
                FakeTool::Run run) {
    auto tool = std::make_unique<FakeTool>(std::move(name), tier, std::move(run));
    // Taken before the move below, which leaves the unique_ptr empty.
    FakeTool* raw = tool.get();
    router->register_tool(std::move(tool));
    return raw;
  }

  // Scripts one successful model reply. Each model request uses up one scripted answer, so a turn
  // that calls a tool and then answers needs two replies, and a summary request needs its own in
  // between.
  void reply(json content, std::string stop = "end_turn") {
    json body{{"content", std::move(content)},
              {"stop_reason", std::move(stop)},
              {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}};
    server_->model().script({200, body.dump()});
  }
  // Scripts a raw status and body, for failures that reply cannot express.
  void answer(int status, std::string body) { server_->model().script({status, std::move(body)}); }

  std::string turn(std::string_view words) {
    return orchestrator_->send_message(session_, words, sink_, UiEvent{"message", std::nullopt, std::nullopt});
  }
  // Returns the message of the error a turn ends with. The marker "<no error>" makes a comparison
  // fail legibly when the turn succeeds; exceptions other than Error pass through to the test
  // framework.
  std::string turn_error(std::string_view words) {
    try {
      (void)turn(words);
      return "<no error>";
    } catch (const Error& e) {
      return e.message();
    }
  }

  // The bodies of the turn requests the stand-in received, oldest first.
  std::vector<json> chat_bodies() const {
    std::vector<json> out;
    // Filters on the call kind header, so summary requests made for compression are not counted as
    // turn requests.
    for (const auto& r : server_->model().requests())
      if (r.header("x-tolk-call-kind") == "chat") out.push_back(json::parse(r.body));
    return out;
  }
  // A reference to the live session history, so tests can also seed a conversation by appending to
  // it. The session must exist, since the lookup is dereferenced unchecked.
  std::vector<Message>& history() { return orchestrator_->find_session(session_)->messages; }

  // The tool results of one history message, as (id, content, error).
  static std::vector<std::tuple<std::string, std::string, bool>> results_of(const Message& m) {
    std::vector<std::tuple<std::string, std::string, bool>> out;
    // std::get throws when the message is plain text or holds another kind of block, so using this
    // on the wrong history entry fails the test instead of giving an empty list.
    for (const auto& b : std::get<std::vector<agent::model::ContentBlock>>(m.content)) {
      const auto& r = std::get<agent::model::ToolResultBlock>(b);
      // An absent error flag counts as false.
      out.emplace_back(r.tool_use_id, r.content, r.is_error.value_or(false));
    }
    return out;
  }

  // The "session_end" events queued so far: (reason, subreason).
  std::vector<std::pair<std::string, std::string>> session_ends() const {
    std::vector<std::pair<std::string, std::string>> out;
    // Reads what is still queued in the outbox; events already flushed would no longer appear
    // here.
    for (const auto& e : consumer::event_outbox::read_all(data_dir()))
      if (e.event_type == "session_end")
        out.emplace_back(e.data.value("reason", ""), e.data["detail"].value("subreason", ""));
    return out;
  }

  ManualClock clock_;
  // Declared after clock_, which it refers to, so it is built later and destroyed earlier.
  ScopedClock scoped_clock_{clock_};
  std::shared_ptr<journal::SharedDb> db_;
  RecordingSink sink_;
  fs::path ready_ = root() / "long-task-started";
  // Borrowed from the router, which owns the tools.
  FakeTool* info_ = nullptr;
  FakeTool* kill_ = nullptr;
  FakeTool* long_ = nullptr;
  std::string session_;
  std::unique_ptr<agent::Orchestrator> orchestrator_;  // last: it goes first
};

// The shortest path: one request, one text reply, no tools.
TEST_F(TurnEndToEnd, ATextAnswerEndsTheTurn) {
  reply({text("Your Mac looks healthy.")});
  EXPECT_EQ(turn("Is my Mac ok?"), "Your Mac looks healthy.");

  const auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  // The two unset parts of the interface event must be left out of the request, not sent as null.
  EXPECT_EQ(bodies[0]["ui_event"], (json{{"type", "message"}}));
  EXPECT_TRUE(bodies[0]["system"][0]["text"].get<std::string>().starts_with("You are Tolk"))
      << "the static prompt of the policy the turn fetched";
  EXPECT_EQ(bodies[0]["messages"], json::parse(R"([{"role":"user","content":"Is my Mac ok?"}])"));
  // The question and the answer.
  EXPECT_EQ(history().size(), 2u);
  EXPECT_EQ(session_ends(), (std::vector<std::pair<std::string, std::string>>{{"completed", "text"}}));
  // This file must be gone once a turn has ended normally.
  EXPECT_FALSE(fs::exists(data_dir() / "turn_in_flight.json"));
}

// An unknown tool must not end the turn: its call gets an error result, the other call of the
// batch still runs, and the model is asked again.
TEST_F(TurnEndToEnd, AToolBatchThenACard) {
  reply({text("Let me look."), use("a", "mac_system_info"), use("b", "no_such_tool")}, "tool_use");
  // A ui_info call ends the turn, which then returns the card as JSON in place of plain text.
  reply({use("c", "ui_info", {{"summary_md", "All good"}})}, "tool_use");
  EXPECT_EQ(turn("Check my Mac"), R"({"kind":"info","summary":"All good"})");

  EXPECT_EQ(info_->runs, 1);
  const auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_FALSE(bodies[1].contains("ui_event")) << "the interface event goes with the first request only";
  // The question, the two calls, their results at index 2, then two entries from the card's pass.
  ASSERT_EQ(history().size(), 5u);
  // Both results sit in one message, in the order of the calls, with only the unknown tool marked
  // as an error.
  EXPECT_EQ(results_of(history()[2]),
            (std::vector<std::tuple<std::string, std::string, bool>>{
                {"a", "macOS 14.5 on a MacBook Air", false}, {"b", "Error: Unknown tool: no_such_tool", true}}));
  EXPECT_EQ(session_ends().back(), (std::pair<std::string, std::string>{"completed", "ui_info"}));
}

// Each reply breaks the card protocol in another way: a card call mixed with an ordinary tool, two
// card calls at once, and a summary that is a number. The first two are answered with another
// request; the third makes the turn give up.
TEST_F(TurnEndToEnd, ThreeRuleBreaksEndWithTheRepairCard) {
  reply({use("a", "ui_done"), use("b", "mac_system_info")}, "tool_use");
  reply({use("c", "ui_info", {{"summary_md", "x"}}), use("d", "ui_done")}, "tool_use");
  reply({use("e", "ui_info", {{"summary_md", 7}})}, "tool_use");
  const std::string card = turn("Fix it");
  // Only the start is compared, because the text after the colon describes the particular payload
  // error.
  EXPECT_TRUE(
      card.starts_with(R"({"kind":"info","summary":"I hit an internal response-format issue (invalid ui_* payload: )"))
      << card;
  // The ordinary call in the first reply must not run when its batch is rejected.
  EXPECT_EQ(info_->runs, 0);

  std::vector<bool> gave_up;
  for (const auto& e : consumer::event_outbox::read_all(data_dir()))
    if (e.event_type == "ui_protocol_repair") gave_up.push_back(e.data["gave_up"].get<bool>());
  // One event per broken reply, with gave_up true on the last only.
  EXPECT_EQ(gave_up, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(session_ends().back(), (std::pair<std::string, std::string>{"completed", "ui_protocol_fallback"}));
}

// The three calls differ only in id, so the repeat must be recognised by tool name and input. The
// turn stops with call "c" still unanswered, which the next request has to make up for.
TEST_F(TurnEndToEnd, ADeadLoopLeavesAHistoryTheNextTurnCanSend) {
  for (const char* id : {"a", "b", "c"}) reply({use(id, "mac_system_info", {{"detail", true}})}, "tool_use");
  EXPECT_EQ(turn("Why is it slow?"), agent::kDeadLoopNotice);
  EXPECT_EQ(info_->runs, 2) << "the third repeat is not run";

  reply({text("Try restarting it.")});
  EXPECT_EQ(turn("And now?"), "Try restarting it.");
  // The next request answers the call that was never run, so the backend accepts it.
  const json messages = chat_bodies().back()["messages"];
  // The last message is the new question, so the one before it must hold the result for "c".
  const json& answered = messages[messages.size() - 2];
  EXPECT_EQ(answered["role"], "user");
  EXPECT_EQ(answered["content"][0]["tool_use_id"], "c");
  EXPECT_EQ(answered["content"][0]["content"], agent::kNotRunCall);
  EXPECT_EQ(answered["content"][0]["is_error"], true);
}

// Empty replies are retried within the turn: the first two lead to another request, the third to a
// fixed notice.
TEST_F(TurnEndToEnd, ThreeEmptyRepliesEndTheTurn) {
  for (int i = 0; i < 3; ++i) reply(json::array());
  EXPECT_EQ(turn("Hello?"),
            "That reply came back empty \u2014 nothing reached me, so there was nothing to run. Ask again and I'll "
            "retry it.");
  EXPECT_EQ(chat_bodies().size(), 3u);
  EXPECT_EQ(history().size(), 1u) << "an empty reply adds nothing to the history";
}

// The backend refuses the first request as too long. The turn then has the older history
// summarised and sends the shortened conversation, so three answers are scripted: refusal,
// summary, final reply.
TEST_F(TurnEndToEnd, AContextLimitCompressesAndSendsAgain) {
  for (int i = 0; i < 4; ++i) {
    history().push_back(Message{"user", "question " + std::to_string(i)});
    history().push_back(Message{"assistant", "answer " + std::to_string(i)});
  }
  agent::CompressionLimits limits;
  // Limits this low make the forced compression apply to a history of only eight seeded entries.
  limits.min_messages = 2;
  limits.forced_threshold = 1;
  limits.forced_keep = 2;
  orchestrator_->set_compression_limits(limits);
  answer(400, R"({"error":{"type":"invalid_request_error","message":"prompt is too long: 250000 tokens"}})");
  reply({text("Earlier: printer trouble, solved.")});  // the summary request
  reply({text("Done.")});
  EXPECT_EQ(turn("One more thing"), "Done.");

  const auto bodies = chat_bodies();
  // The refused request and its retry; the summary request is of another kind and is filtered out.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1]["ui_event"], (json{{"type", "message"}})) << "the retry stands in for the first request";
  // find returns the position of the summary, which must equal the length of the heading: the
  // summary starts right after it.
  EXPECT_EQ(bodies[1]["messages"][0]["content"].get<std::string>().find("Earlier: printer trouble, solved."),
            std::string("[Compressed session context]\n").size());
  EXPECT_LT(bodies[1]["messages"].size(), bodies[0]["messages"].size());
  EXPECT_EQ(orchestrator_->find_session(session_)->compressed_summary, "Earlier: printer trouble, solved.");
  EXPECT_EQ(std::count(sink_.debug.begin(), sink_.debug.end(), "llm_request"), 1) << "the resend is the same pass";
  EXPECT_EQ(std::count(sink_.debug.begin(), sink_.debug.end(), "context_compression_retry"), 1);
}

// A turn refused for a missing identity must leave the history as it was, so that sending the same
// words again does not duplicate the message.
TEST_F(TurnEndToEnd, IdentityRequiredRollsTheMessageBack) {
  history().push_back(Message{"user", "hi"});
  history().push_back(Message{"assistant", "hello"});
  answer(403, R"({"error":"identity_required"})");
  EXPECT_EQ(turn_error("Uninstall Zoom"), "[identity_required] We need an email address before Tolk can keep working.");
  // The seeded pair remains and the new message is gone.
  EXPECT_EQ(history().size(), 2u);
  EXPECT_EQ(session_ends().back(), (std::pair<std::string, std::string>{"error", "identity_required"}));

  // Another failure keeps the user's message.
  answer(400, R"({"error":"bad"})");
  (void)turn_error("Uninstall Zoom");
  // The same two entries plus the message, which this kind of failure leaves in place.
  EXPECT_EQ(history().size(), 3u);
}

// Here compression runs before the refused request and moves the user's message. It started at
// index 8, behind eight seeded entries, so a rollback that trusted this position would miss it in
// the shortened history.
TEST_F(TurnEndToEnd, IdentityRequiredAfterThePassCompressedFindsTheMessageItself) {
  for (int i = 0; i < 4; ++i) {
    history().push_back(Message{"user", "question " + std::to_string(i)});
    history().push_back(Message{"assistant", "answer " + std::to_string(i)});
  }
  agent::CompressionLimits limits;
  limits.min_messages = 2;
  // The ordinary threshold this time, not the forced one, so the pass compresses without first
  // being refused.
  limits.threshold = 1;
  limits.keep = 3;
  orchestrator_->set_compression_limits(limits);
  reply({text("Earlier: printer trouble, solved.")});  // the summary the pass's compression asks for
  answer(403, R"({"error":"identity_required"})");
  EXPECT_EQ(turn_error("Uninstall Zoom"), "[identity_required] We need an email address before Tolk can keep working.");

  // Without proof that compression happened, the checks below would not show that the moved
  // message was found.
  ASSERT_EQ(orchestrator_->find_session(session_)->compressed_summary, "Earlier: printer trouble, solved.");
  ASSERT_FALSE(history().empty());
  EXPECT_LT(history().size(), 8u) << "the pass folded older entries away";
  // Exactly one entry was taken off the end: the last seeded answer is still there.
  EXPECT_EQ(history().back(), (Message{"assistant", "answer 3"}));
  EXPECT_EQ(std::count(history().begin(), history().end(), Message{"user", "Uninstall Zoom"}), 0);
}

// The flag is set from inside the approval event, so the cancel arrives while the first call is
// waiting for its answer and the second has not started.
TEST_F(TurnEndToEnd, ACancelDeniesTheWaitingApprovalAndSkipsTheRest) {
  sink_.on_emit = [this](const std::string& event, const json&) {
    if (event == "approval-request") orchestrator_->cancel_flag()->store(true);
  };
  reply({use("a", "mac_kill_process", {{"pid", 7}, {"command", "kill 7"}}), use("b", "mac_system_info")}, "tool_use");
  EXPECT_EQ(turn("Stop that app"), "[INFO] Stopped by user.");

  EXPECT_EQ(kill_->runs, 0);
  EXPECT_EQ(info_->runs, 0);
  // The waiting call gets the ordinary denial, not marked as an error; the call never reached gets
  // an error result. Both are answered, so the history holds no open call.
  EXPECT_EQ(results_of(history().back()),
            (std::vector<std::tuple<std::string, std::string, bool>>{{"a", "Action denied by user.", false},
                                                                     {"b", "Cancelled by user.", true}}));
  // The wait must end through the cancel and not by running out.
  EXPECT_EQ(std::count(sink_.events.begin(), sink_.events.end(), "approval-timeout"), 0);
  EXPECT_EQ(chat_bodies().size(), 1u) << "the next pass ends the turn before asking the model";
  EXPECT_EQ(session_ends().back(), (std::pair<std::string, std::string>{"cancelled", "user_stop"}));
}

// The turn blocks this thread, so a second one plays the user and cancels once the command is
// known to be running.
TEST_F(TurnEndToEnd, ACancelStopsTheRunningCommand) {
  std::thread user([this] {
    (void)tolk::testing::eventually([this] { return fs::exists(ready_); }, std::chrono::milliseconds(20'000));
    orchestrator_->cancel_flag()->store(true);
  });
  reply({use("a", "mac_process_list"), use("b", "mac_system_info")}, "tool_use");
  const std::string result = turn("What is running?");
  // Joined before the checks, since destroying a joinable std::thread ends the program.
  user.join();
  EXPECT_EQ(result, "[INFO] Stopped by user.");
  // Signal 9 is SIGKILL. The interrupted tool still returns its own result, while the call behind
  // it is never started.
  EXPECT_EQ(results_of(history().back()), (std::vector<std::tuple<std::string, std::string, bool>>{
                                              {"a", "stopped by signal 9", false}, {"b", "Cancelled by user.", true}}));
}

TEST_F(TurnEndToEnd, APlaybookShowsItsStepsAndARefusedActivationStillReplacesIt) {
  reply({use("a", "activate_playbook", {{"name", "wifi"}})}, "tool_use");
  reply({use("b", "ui_info", {{"summary_md", "Checking"}})}, "tool_use");
  const json card = json::parse(turn("My Wi-Fi is down"));
  EXPECT_EQ(card["progress"]["step"], 1);
  EXPECT_EQ(card["progress"]["label"], "Check the network");
  EXPECT_NE(std::find(sink_.debug.begin(), sink_.debug.end(), "playbook_activated"), sink_.debug.end());

  // A reference into the live session, read again after the second turn to see what that turn
  // changed.
  const agent::Session& s = *orchestrator_->find_session(session_);
  ASSERT_TRUE(s.playbook_state && s.playbook_run);
  // Copied, because the second activation replaces the run.
  const std::string run_id = s.playbook_run->run_id();
  // The card call is not listed, only the activation.
  EXPECT_EQ(s.playbook_run->tools_called(), (std::vector<std::string>{"activate_playbook"}));
  EXPECT_EQ(s.playbook_state->current, 1u);

  // The user denies a second activation. Activation still runs, on the refusal's text: it has
  // no steps, so the next card shows no progress, and a new run report starts without the
  // refused call in it.
  sink_.on_emit = [this](const std::string& event, const json& payload) {
    if (event == "approval-request")
      (void)harness::answer_pending(*orchestrator_->pending_approvals(), payload["approval_id"].get<std::string>(),
                                    false);
  };
  reply({use("c", "activate_playbook", {{"name", "guarded"}})}, "tool_use");
  reply({use("d", "ui_info", {{"summary_md", "Next"}})}, "tool_use");
  EXPECT_FALSE(json::parse(turn("Try the other one")).contains("progress"));
  ASSERT_TRUE(s.playbook_run);
  EXPECT_NE(s.playbook_run->run_id(), run_id);
  EXPECT_TRUE(s.playbook_run->tools_called().empty()) << "a denied call is not a tool the run called";
  // The card's pass added two entries after these results, which puts them third from the end.
  EXPECT_EQ(results_of(history()[history().size() - 3]),
            (std::vector<std::tuple<std::string, std::string, bool>>{{"c", "Action denied by user.", false}}));
}

// The notice carries an approval id and waits for an answer like an approval does; acknowledging
// it must both set the flag in memory and leave the marker file.
TEST_F(TurnEndToEnd, APlaybookThatReadsProtectedPlacesRaisesThePrivacyNoticeOnce) {
  int notices = 0;
  sink_.on_emit = [&](const std::string& event, const json& payload) {
    if (event != "tcc-access-notice") return;
    ++notices;
    (void)harness::answer_pending(*orchestrator_->pending_approvals(), payload["approval_id"].get<std::string>(), true);
  };
  reply({use("a", "activate_playbook", {{"name", "photos"}})}, "tool_use");
  reply({text("Let's look.")});
  EXPECT_EQ(turn("I lost a photo"), "Let's look.");
  EXPECT_EQ(notices, 1);
  EXPECT_TRUE(orchestrator_->tcc_headsup_flag().load());
  EXPECT_TRUE(fs::exists(data_dir() / agent::kTccMarkerFile));

  // Acknowledged once, never raised again; a playbook without the flag never raises it.
  reply({use("b", "activate_playbook", {{"name", "photos"}}), use("c", "activate_playbook", {{"name", "wifi"}})},
        "tool_use");
  reply({text("Again.")});
  EXPECT_EQ(turn("Once more"), "Again.");
  // Still one, although "photos" was activated a second time.
  EXPECT_EQ(notices, 1);
}

// The counterpart of the test above: with no "tcc_notice" in the text, neither the event nor the
// flag may appear.
TEST_F(TurnEndToEnd, APlaybookWithoutTheFlagRaisesNoNotice) {
  reply({use("a", "activate_playbook", {{"name", "wifi"}})}, "tool_use");
  reply({text("On it.")});
  EXPECT_EQ(turn("My Wi-Fi is down"), "On it.");
  EXPECT_EQ(std::count(sink_.events.begin(), sink_.events.end(), "tcc-access-notice"), 0);
  EXPECT_FALSE(orchestrator_->tcc_headsup_flag().load());
}

}  // namespace
}  // namespace tolk::devserver
