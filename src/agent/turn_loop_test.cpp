/*
 * Runs run_passes against a fixture whose ports are small recording lambdas: replies are taken
 * from `script`, while requests, tool runs, repair reasons and events collect in members that the
 * tests compare afterwards. A test fills the script, replaces or adds ports where it needs to,
 * calls run_passes, and then checks the ending together with the history left behind. All the
 * fakes write to one fixture object, so a second run_passes inside a test goes on from the same
 * history and records. Optional ports stay unset until a test about them supplies one.
 */
#include "agent/turn_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include "agent/turn_tools.hpp"
#include "core/error.hpp"

namespace tolk::agent {
namespace {

using model::Response;

Response text_reply(std::string text) {
  Response r;
  r.content = {model::TextBlock{std::move(text)}};
  return r;
}

// Repeated ids and odd names pass through unchanged and in order, which the tests of rule breaks
// rely on.
Response calls_reply(std::vector<ToolCall> calls) {
  Response r;
  for (auto& c : calls) r.content.emplace_back(model::ToolUseBlock{c.id, c.name, c.input});
  return r;
}

// A scripted model and recording tools around the loop.
class TurnLoop : public ::testing::Test {
 protected:
  // The lambdas capture `this` and so work on the members of the running test; gtest builds a new
  // fixture for each test, so nothing carries over between tests.
  TurnLoop() {
    // Returned by value: the loop gets a snapshot, which later appends can neither change nor
    // invalidate.
    ports.history = [this] { return history; };
    ports.append = [this](model::Message m) { history.push_back(std::move(m)); };
    ports.call_model = [this](bool first) -> Response {
      // Counted before the script is looked at, so a request that fails is counted as well.
      ++requests;
      firsts.push_back(first);
      // Running out of replies is a failed model request, not a crash; a test that expects one
      // request too few therefore ends with this text as its error.
      if (script.empty()) throw Error("script ran out");
      auto r = std::move(script.front());
      script.pop_front();
      return r;
    };
    ports.run_tool = [this](const ToolCall& c) -> ToolRun {
      // Noted before any throw or refusal, so `ran` lists the calls that were started, not just
      // those that succeeded.
      ran.push_back(c.name);
      // The flag goes up while the call is running, and the call still returns its normal result;
      // the effect can show only at the next place where the loop reads the flag.
      if (c.name == "cancel_after") cancel = true;
      if (c.name == "broken") throw Error("disk gone");
      // `is_error` is left unset, so the error flag of the result has to come from `refused`.
      if (c.name == "refused") return ToolRun{"ok:refused", nullptr, true, std::nullopt, "declined"};
      return ToolRun{"ok:" + c.name, json::object(), false, std::nullopt};
    };
    ports.app_bearing = [](const ToolCall& c) { return c.name == "mac_login_items_list"; };
    ports.app_payload = [](const ToolCall& c, const ToolRun&) -> std::optional<std::pair<std::string, std::string>> {
      if (c.name != "mac_login_items_list") return std::nullopt;
      return std::make_pair(std::string("ui://tolk/login-items"), std::string(R"({"kind":"app"})"));
    };
    ports.build_card = [](const ToolCall& c) {
      // The rewriter hands the payload back as it came, so the tests can compare against the
      // card's plain JSON.
      return build_card(c.name, c.input, false,
                        [](std::string_view, std::string_view p) { return cards::RewrittenCard{std::string(p), {}}; });
    };
    ports.tier = [](const ToolCall&) { return std::string("ReadOnly"); };
    ports.repair = [this](std::string_view reason) {
      // Stored before the size is read: the first two breaks of a test return nullopt and let the
      // turn go on, the third gets the card.
      reasons.emplace_back(reason);
      return reasons.size() >= 3 ? std::optional<std::string>(repair_card(reason)) : std::nullopt;
    };
    ports.emit = [this](const DebugStep& s) {
      events.push_back(s.event_type);
      // Calls that throw add nothing here, because the outcome is read from "tool_result" steps
      // only.
      if (s.event_type == "tool_result") ends.push_back(s.detail.at("outcome"));
    };
    ports.cancel = &cancel;
  }

  // Every tool_use of the history is answered by a tool_result somewhere after it.
  bool all_calls_answered() const {
    // Ids still waiting for a result, in history order. A result that comes before its call
    // removes nothing, so the call stays open and the check fails.
    std::vector<std::string> open;
    for (const auto& m : history) {
      const auto* blocks = std::get_if<std::vector<model::ContentBlock>>(&m.content);
      // Messages holding a plain string have no blocks and can neither open nor close a call.
      if (blocks == nullptr) continue;
      for (const auto& b : *blocks) {
        if (const auto* u = std::get_if<model::ToolUseBlock>(&b)) open.push_back(u->id);
        if (const auto* r = std::get_if<model::ToolResultBlock>(&b)) std::erase(open, r->tool_use_id);
      }
    }
    return open.empty();
  }

  TurnPorts ports;
  std::deque<Response> script;
  std::vector<model::Message> history;
  std::vector<std::string> ran, reasons, events, ends;
  std::atomic<bool> cancel = false;
  int requests = 0;
  std::vector<bool> firsts;
};

ToolCall call(std::string id, std::string name, json input = json::object()) {
  return ToolCall{std::move(id), std::move(name), std::move(input)};
}

TEST_F(TurnLoop, TextAnswerEndsTheTurn) {
  script = {text_reply("hello")};
  const auto end = run_passes(ports);
  EXPECT_EQ(end.reason, "completed");
  EXPECT_EQ(end.detail, (json{{"subreason", "text"}}));
  EXPECT_EQ(end.result, "hello");
  // The fixture puts no user message in, so the one entry is the reply itself.
  EXPECT_EQ(history.size(), 1u);
}

TEST_F(TurnLoop, BatchThenCard) {
  // The first reply mixes a success, a throw and a refusal to show that none of them stops the
  // batch; the second is a lone card, which ends the turn.
  script = {calls_reply({call("1", "read"), call("2", "broken"), call("3", "refused")}),
            calls_reply({call("4", "ui_info", {{"summary_md", "Done"}})})};
  const auto end = run_passes(ports);
  EXPECT_EQ(end.detail, (json{{"subreason", "ui_info"}}));
  EXPECT_EQ(end.result, R"({"kind":"info","summary":"Done"})");
  EXPECT_EQ(ran, (std::vector<std::string>{"read", "broken", "refused"}));
  // Reply, its results, card reply, and the result that answers the card call.
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[1], results_message({tool_result("1", "ok:read", false), tool_result("2", "Error: disk gone", true),
                                         tool_result("3", "ok:refused", true)}));
  EXPECT_TRUE(all_calls_answered());
  // Each result tells how its call ended; the call that threw reports an error instead.
  EXPECT_EQ(ends, (std::vector<std::string>{"done", "declined"}));
  EXPECT_EQ(std::count(events.begin(), events.end(), "error"), 1);
}

TEST_F(TurnLoop, ThirdRuleBreakEndsWithTheRepairCard) {
  // Each reply breaks a different rule: a card next to another call, an app-bearing call next to
  // another call, and a card name that cannot be built. The first two are followed by a new model
  // request, the third by the repair card.
  script = {calls_reply({call("1", "ui_done"), call("2", "mac_system_info")}),
            calls_reply({call("3", "mac_login_items_list"), call("4", "read")}),
            calls_reply({call("5", "ui_no_such_card")})};
  const auto end = run_passes(ports);
  ASSERT_EQ(reasons.size(), 3u);
  EXPECT_EQ(reasons[0], "mixed/multiple ui_* calls");
  EXPECT_EQ(reasons[1], "mixed/multiple app-bearing calls");
  // Only the start is compared, since the rest is the card builder's own error text.
  EXPECT_TRUE(reasons[2].starts_with("invalid ui_* payload: "));
  EXPECT_EQ(end.detail, (json{{"subreason", "ui_protocol_fallback"}}));
  EXPECT_EQ(end.result, repair_card(reasons[2]));
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(all_calls_answered());
}

// Two calls with one id run nothing and go through the repair path; the history keeps the id
// once, with one result, so the next request is still well formed.
TEST_F(TurnLoop, RepeatedCallIdsAreAProtocolError) {
  // The id "y" is unique, yet its call is not run either: one repeated id holds back the whole
  // reply.
  script = {calls_reply({call("x", "read"), call("x", "write"), call("y", "read")}), text_reply("sorry")};
  const auto end = run_passes(ports);
  EXPECT_EQ(end.detail, (json{{"subreason", "text"}}));
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(reasons, (std::vector<std::string>{"repeated tool_use ids"}));
  ASSERT_EQ(history.size(), 3u);
  // Of the two calls named "x" the first one, `read`, is kept and `write` is dropped.
  EXPECT_EQ(history[0], (model::Message{"assistant", std::vector<model::ContentBlock>{
                                                         model::ToolUseBlock{"x", "read", json::object()},
                                                         model::ToolUseBlock{"y", "read", json::object()}}}));
  EXPECT_EQ(history[1], results_for_all({call("x", "read"), call("y", "read")}, kRepeatedIdRefusal, true));
  EXPECT_TRUE(all_calls_answered());
}

TEST_F(TurnLoop, DeadLoopLeavesAnAnswerableHistory) {
  // The ids differ but name and input do not. Signatures leave ids out, so all three replies give
  // `read:{"p":1}` and count as repeats.
  for (int i = 0; i < 3; ++i) script.push_back(calls_reply({call("c" + std::to_string(i), "read", {{"p", 1}})}));
  const auto end = run_passes(ports);
  EXPECT_EQ(end.detail, (json{{"subreason", "dead_loop"}}));
  EXPECT_EQ(end.result, kDeadLoopNotice);
  EXPECT_EQ(ran.size(), 2u);  // the third reply is not run
  EXPECT_TRUE(all_calls_answered());
  // The reply that trips the check is already in the history, so its call gets an error result in
  // place of a run.
  EXPECT_EQ(history.back(), results_for_all({call("c2", "read")}, kNotRunCall, true));

  // The next turn starts from that history and ends normally.
  history.push_back(model::Message{"user", std::string("again")});
  script = {text_reply("fine")};
  EXPECT_EQ(run_passes(ports).result, "fine");
}

TEST_F(TurnLoop, ThirdEmptyReplyEndsTheTurn) {
  // No content at all; the stop reason is set so that it can be followed into the ending's detail
  // and text.
  Response empty;
  empty.stop_reason = "max_tokens";
  script = {empty, empty, empty};
  const auto end = run_passes(ports);
  // The first empty reply plus kEmptyReplyRepeats (2) more.
  EXPECT_EQ(requests, 3);
  EXPECT_EQ(end.detail, (json{{"subreason", "empty_turn"}, {"stop_reason", "max_tokens"}}));
  EXPECT_EQ(end.result, empty_turn_text(std::string("max_tokens")));
  // Empty replies leave no entry, neither their own nor a result.
  EXPECT_TRUE(history.empty());
}

TEST_F(TurnLoop, CancelInTheMiddleOfABatch) {
  script = {calls_reply({call("1", "cancel_after"), call("2", "read"), call("3", "read")})};
  const auto end = run_passes(ports);
  EXPECT_EQ(end.reason, "cancelled");
  EXPECT_EQ(end.detail, (json{{"subreason", "user_stop"}}));
  EXPECT_EQ(end.result, kStoppedByUser);
  EXPECT_EQ(ran, (std::vector<std::string>{"cancel_after"}));
  // The call that was running keeps its real result; the two behind it get the cancelled text as
  // errors, so the batch is still answered in full and in call order.
  EXPECT_EQ(history.back(), results_message({tool_result("1", "ok:cancel_after", false),
                                             tool_result("2", std::string(kCancelledCall), true),
                                             tool_result("3", std::string(kCancelledCall), true)}));
  // The cancel ends the turn before another request, which would have found the script empty.
  EXPECT_EQ(requests, 1);
}

TEST_F(TurnLoop, AppToolEndsTheTurnWithItsPayload) {
  script = {calls_reply({call("1", "mac_login_items_list")})};
  const auto end = run_passes(ports);
  EXPECT_EQ(end.detail, (json{{"subreason", "app"}, {"tool", "mac_login_items_list"}}));
  EXPECT_EQ(end.result, R"({"kind":"app"})");
  EXPECT_EQ(events.back(), "app_rendered");
  EXPECT_TRUE(all_calls_answered());
}

TEST_F(TurnLoop, ContextLimitCompressesOnceAndRetries) {
  std::vector<bool> compressions;
  // False marks the ordinary compression before a pass, true the forced one after a context-limit
  // failure.
  ports.compress = [&](bool forced) { compressions.push_back(forced); };
  int calls = 0;
  // This replaces the fixture's fake, so `requests` stays at zero and the local counter decides
  // which request fails. is_context_limit is left unset, so the failure has to be recognised
  // without that port.
  ports.call_model = [&](bool first) -> Response {
    firsts.push_back(first);
    if (++calls == 1) throw Error("Context limit exceeded: too long");
    return text_reply("short now");
  };
  const auto end = run_passes(ports);
  EXPECT_EQ(end.result, "short now");
  // One pass, two compressions: the retry follows the forced one directly, without starting a new
  // pass.
  EXPECT_EQ(compressions, (std::vector<bool>{false, true}));
  EXPECT_EQ(firsts, (std::vector<bool>{true, true}));  // the retry still carries the UI event
  EXPECT_EQ(events.front(), "context_compression_retry");

  // A second context-limit failure in the same pass ends the turn.
  ports.call_model = [&](bool) -> Response { throw Error("Context limit exceeded: still"); };
  const auto again = run_passes(ports);
  EXPECT_TRUE(again.failed);
  EXPECT_EQ(again.result, "Context limit exceeded: still");
}

TEST_F(TurnLoop, IdentityRefusalRollsTheUserMessageBack) {
  // Counts how often the user message is dropped. The "[identity_required]" error must raise it to
  // one, and the plain server error below must leave it there, so an ordinary failure keeps the
  // user's message.
  int rollbacks = 0;
  ports.rollback_user_message = [&] { ++rollbacks; };
  ports.call_model = [](bool) -> Response { throw Error("[identity_required] We need an email address."); };
  EXPECT_TRUE(run_passes(ports).failed);
  EXPECT_EQ(rollbacks, 1);
  ports.call_model = [](bool) -> Response { throw Error("500 \u00b7 down"); };
  EXPECT_TRUE(run_passes(ports).failed);
  EXPECT_EQ(rollbacks, 1);
}

TEST_F(TurnLoop, OnlyTheFirstRequestIsFirst) {
  script = {calls_reply({call("1", "read")}), text_reply("done")};
  EXPECT_EQ(run_passes(ports).result, "done");
  // The flag belongs to the turn, not the pass: a second pass after a batch no longer counts as
  // first.
  EXPECT_EQ(firsts, (std::vector<bool>{true, false}));
}

TEST_F(TurnLoop, ToolSearchIsAnsweredWithoutRunningAndTracesComeFirst) {
  // Both ports write to one list, so their relative order can be checked, not only that each was
  // called.
  std::vector<std::string> order;
  ports.record_trace = [&](const Response&) { order.push_back("trace"); };
  ports.answer_calls = [&](const std::vector<ToolCall>& calls) {
    order.push_back("answers");
    // One slot per call, matched by position; a slot left as nullopt means the loop runs that call
    // itself.
    std::vector<std::optional<CallAnswer>> out(calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].name == "find_tools") out[i] = CallAnswer{R"({"loaded":["x"]})", false, {"x"}};
    }
    return out;
  };
  // An answered call and an ordinary one share a reply, so the test also shows that their results
  // keep the call order.
  script = {calls_reply({call("1", "find_tools", {{"query", "disk"}}), call("2", "read")}), text_reply("ok")};
  EXPECT_EQ(run_passes(ports).result, "ok");
  EXPECT_EQ(ran, (std::vector<std::string>{"read"}));
  EXPECT_EQ(history[1], results_message({tool_result("1", R"({"loaded":["x"]})", false), tool_result("2", "ok:read", false)}));
  // The pair appears twice because the final text reply goes through both ports too, with an empty
  // list of calls.
  EXPECT_EQ(order, (std::vector<std::string>{"trace", "answers", "trace", "answers"}));
  // The answered search is announced as a call like the one that ran, and in addition has its own
  // "find_tools" step.
  EXPECT_EQ(std::count(events.begin(), events.end(), "tool_call"), 2);
  EXPECT_EQ(std::count(events.begin(), events.end(), "find_tools"), 1);
}

TEST_F(TurnLoop, PlaybookHooks) {
  std::vector<std::string> seen;
  ports.activate_playbook = [&](const ToolCall& c, const ToolRun&) { seen.push_back("activate:" + c.id); };
  ports.record_tool = [&](std::string_view name) { seen.push_back("record:" + std::string(name)); };
  ports.preload_note = [&](const ToolCall&, const ToolRun&) { return std::string(" +note"); };
  ports.card_progress = [&](std::string payload) {
    seen.push_back("progress");
    // The added mark proves that the ending carries the payload this port returned, not the one it
    // was given.
    return payload + "!";
  };
  // A copy taken before the port is replaced; a wrapper calling ports.run_tool would call itself
  // without end.
  const auto base_run = ports.run_tool;
  ports.run_tool = [&](const ToolCall& c) {
    auto run = base_run(c);
    // Set for every call, but true only for id "2". `is_error` stays unset, so this alone makes
    // the second result an error.
    run.refused = c.id == "2";  // the second activation names a playbook that does not exist
    return run;
  };
  script = {calls_reply({call("1", "activate_playbook", {{"name", "wifi"}}),
                         call("2", "activate_playbook", {{"name", "missing"}}), call("3", "read")}),
            calls_reply({call("4", "ui_info", {{"summary_md", "Step"}})})};
  const auto end = run_passes(ports);
  // The activation port sees the refused call as well, while "record" is missing for it. For the
  // accepted one, activation comes before the record.
  EXPECT_EQ(seen, (std::vector<std::string>{"activate:1", "record:activate_playbook", "activate:2", "record:read",
                                            "progress"}));
  EXPECT_EQ(end.result, R"({"kind":"info","summary":"Step"})"
                        "!");
  // Only the accepted activation gains the note; the refused one and the plain tool keep their
  // text.
  EXPECT_EQ(history[1], results_message({tool_result("1", "ok:activate_playbook +note", false),
                                         tool_result("2", "ok:activate_playbook", true),
                                         tool_result("3", "ok:read", false)}));
}

TEST_F(TurnLoop, FailedRequestIsAnError) {
  // The script is empty, so the very first request throws. The subreason comes from this port, the
  // error text from the exception.
  ports.error_subreason = [](std::string_view) { return std::string("network"); };
  const auto end = run_passes(ports);
  EXPECT_TRUE(end.failed);
  EXPECT_EQ(end.reason, "error");
  EXPECT_EQ(end.detail, (json{{"subreason", "network"}, {"error", "script ran out"}}));
}

}  // namespace
}  // namespace tolk::agent
