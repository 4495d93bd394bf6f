/*
 * Runs the client against scripted local servers and checks the requests recorded there, the waits
 * asked for, and the reply or top error message. Scripted answers are used in order and the last
 * one repeats, so a single failing answer can serve a whole ladder of attempts. The fixture's
 * device clients get a sleeper that only notes its argument, and turn() folds a send into one
 * string for comparison. The later tests cover the meta calls, which make one attempt and have
 * their own headers, body layout and fallbacks.
 */
#include "agent/model/llm_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include <string>
#include <vector>

#include "consumer/backend_test_fixture.hpp"
#include "core/ids.hpp"
#include "core/time.hpp"
#include "tests/support/errors.hpp"

namespace tolk::agent::model {
namespace {

using namespace std::chrono_literals;
using consumer::testing::app_headers;
using consumer::testing::Headers;
using consumer::testing::reply;
using tolk::testing::error_of;
using tolk::testing::RecordedRequest;
using tolk::testing::ScriptedResponse;
using tolk::testing::closed_port;
using EnvVars = std::map<std::string, std::optional<std::string>>;

constexpr const char* kReply =
    R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"Hello"}],)"
    R"("stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":1}})";

// Names are matched by exact case. The marker keeps an absent header apart from one sent with an
// empty value.
std::string value_of(const Headers& hs, const std::string& name) {
  for (const auto& [k, v] : hs)
    if (k == name) return v;
  return "<missing>";
}

std::vector<std::string> names(const Headers& hs) {
  std::vector<std::string> out;
  for (const auto& [k, v] : hs) out.push_back(k);
  return out;
}

// The connection is made and then lost without an answer, which is not a connect failure, so the
// ladder expects a single attempt.
ScriptedResponse dropped() {
  ScriptedResponse r;
  r.drop = true;
  return r;
}

// Clients made here record into the fixture through a captured this, so they must not outlive the
// test.
class LlmClientTest : public consumer::testing::BackendTest {
 protected:
  // Both variables are cleared first, or the default model and limits checked below would depend
  // on the shell that runs the tests.
  LlmClientTest() : scoped_env_({{"TOLK_MODEL", std::nullopt}, {"TOLK_TIMEOUT", std::nullopt}}) {}

  LlmClient device_client() { return device_client(srv); }
  LlmClient device_client(const tolk::testing::TestHttpServer& server) {
    // The added slash makes each send pass through the slash removal; without that the path would
    // be "//v1/messages" and the script for "/v1/messages" would not match.
    auto c = LlmClient::with_auth(AuthMode::device(server.base_url() + "/", "dev-1", "tok-1"));
    c.set_sleeper([this](std::chrono::seconds d) { sleeps.push_back(d); });
    return c;
  }

  // The turn's outcome: the reply's first text, or the error's top message.
  std::string turn(const LlmClient& c, std::optional<ServerPromptContext> prompt = std::nullopt) {
    try {
      Response r = c.send_message({SystemBlock{"sys", "text", std::nullopt}},
                                  {Message{"user", std::string("my Mac is slow")}}, {}, "conv-1", std::nullopt,
                                  prompt, std::nullopt);
      // A reply without a block, or with another kind first, throws something other than Error,
      // passes the handler below and fails the test.
      return "reply: " + std::get<TextBlock>(r.content.at(0)).text;
    } catch (const Error& e) {
      return e.chain().front();
    }
  }

  std::vector<RecordedRequest> attempts() { return srv.requests_to("/v1/messages"); }
  static std::vector<RecordedRequest> attempts(const tolk::testing::TestHttpServer& server) {
    return server.requests_to("/v1/messages");
  }

  // The waits asked for, in order. Zero never appears, since the client does not call its sleeper
  // for an immediate attempt.
  std::vector<std::chrono::seconds> sleeps;

 private:
  ScopedEnv scoped_env_;
};

TEST_F(LlmClientTest, EveryAttemptCarriesTheSameBodyAndTurnInHeaderOrder) {
  srv.on("POST", "/v1/messages", reply(503));
  srv.on("POST", "/v1/messages", reply(200, kReply));
  EXPECT_EQ(turn(device_client(), ServerPromptContext{"mac_disk_usage,ui_done", true}), "reply: Hello");

  auto reqs = attempts();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(sleeps, (std::vector<std::chrono::seconds>{1s}));
  const std::string body = reqs[0].body;
  // The body is pinned byte for byte because its length and hash travel in headers. Keys stand in
  // alphabetical order, and the empty tool list and absent optional parts leave no key behind.
  EXPECT_EQ(body,
            R"({"max_tokens":16384,"messages":[{"content":"my Mac is slow","role":"user"}],"model":"tolk-turn",)"
            R"("system":[{"text":"sys","type":"text"}]})");
  const std::string turn_id = value_of(app_headers(reqs[0]), "x-tolk-turn-id");
  EXPECT_TRUE(is_uuid(turn_id)) << turn_id;
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE("attempt " + std::to_string(i + 1));
    const Headers hs = app_headers(reqs[i]);
    // Compared as an ordered list. Between the two attempts only the attempt number changes; the
    // rung stays 0 because a back-off does not climb, and the learn flag adds the mode header.
    EXPECT_EQ(hs, (Headers{
                      {"User-Agent", "tolk-desktop/1.55.0 (macos)"},
                      {"anthropic-version", "2023-06-01"},
                      {"content-type", "application/json"},
                      {"x-tolk-call-kind", "chat"},
                      {"x-tolk-prompt", "server"},
                      {"x-tolk-caps", "mac_disk_usage,ui_done"},
                      {"x-tolk-mode", "learn"},
                      {"x-conversation-id", "conv-1"},
                      {"x-tolk-body-len", std::to_string(body.size())},
                      {"x-tolk-body-sha256", sha256_hex(body)},
                      {"x-tolk-send-rung", "0"},
                      {"x-tolk-turn-id", turn_id},
                      {"x-tolk-attempt", std::to_string(i + 1)},
                      {"X-Device-Id", "dev-1"},
                      {"X-Device-Token", "tok-1"},
                      {"X-Tolk-Test", "1"},
                  }));
    EXPECT_EQ(reqs[i].body, body);
    EXPECT_EQ(reqs[i].method, "POST");
  }
  // The shared client keeps its connection between attempts.
  EXPECT_EQ(reqs[0].connection, reqs[1].connection);
}

TEST_F(LlmClientTest, SessionAndMissingCredentials) {
  tolk::testing::write_file(data_dir() / "device_id.txt", "dev-9");
  backend::machine_headers::init(data_dir());
  srv.on("POST", "/v1/messages", reply(200, kReply));

  auto session = LlmClient::with_auth(AuthMode::session(srv.base_url(), "sess-1"));
  EXPECT_EQ(turn(session), "reply: Hello");
  auto hs = app_headers(attempts().back());
  const auto sent = names(hs);
  ASSERT_GE(sent.size(), 3u);
  // Only the tail is compared: credentials come after the turn's own headers, machine headers
  // follow the token, and the test marker is last.
  EXPECT_EQ(std::vector<std::string>(sent.end() - 3, sent.end()),
            (std::vector<std::string>{"Authorization", "X-Device-Id", "X-Tolk-Test"}));
  EXPECT_EQ(value_of(hs, "Authorization"), "Bearer sess-1");
  EXPECT_EQ(value_of(hs, "X-Device-Id"), "dev-9");
  EXPECT_EQ(value_of(hs, "x-conversation-id"), "conv-1");

  // Without credentials the backend base URL is the endpoint and no identity goes along,
  // not even the test marker.
  auto none = LlmClient::with_auth(AuthMode::none());
  EXPECT_EQ(none.api_url(), srv.base_url() + "/v1/messages");
  EXPECT_EQ(turn(none), "reply: Hello");
  hs = app_headers(attempts().back());
  for (const char* h : {"Authorization", "X-Device-Id", "X-Device-Token", "X-Tolk-Test"}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(value_of(hs, h), "<missing>");
  }

  // Credentials are replaced in place; a copy keeps what it was made with.
  LlmClient copy = session;
  // The credentials are read again on each send, so no new client is needed for the switch.
  session.set_auth(AuthMode::device(srv.base_url(), "dev-2", std::nullopt));
  EXPECT_EQ(copy.auth().kind, AuthMode::Kind::Session);
  EXPECT_EQ(turn(session), "reply: Hello");
  EXPECT_EQ(value_of(app_headers(attempts().back()), "X-Device-Id"), "dev-2");
}

// One row of the ladder table. The number of rungs is also the expected number of attempts, and
// the sleeps leave out escalations, which do not wait.
struct LadderCase {
  const char* name;
  std::vector<ScriptedResponse> answers;
  std::string outcome;
  std::vector<std::string> rungs;  // "x-tolk-send-rung" of each attempt, in order
  std::vector<std::chrono::seconds> sleeps;
};

TEST_F(LlmClientTest, TheAttemptLadder) {
  const std::string integrity = R"({"error":"body_integrity_mismatch"})";
  const std::string intact_text =
      "[invalid_request] 400 \u00b7 That message didn't reach Tolk intact. Please try again.";
  const std::string temporary = "[backend_unreachable] Tolk is having temporary issues. Please try again in a minute.";
  // The mixed row shows both budgets at work. Attempt 1 at rung 0 gets a 400 and climbs without
  // waiting; attempt 2 at rung 1 gets a 503 and waits 1 s; attempt 3 gets the second 400 and
  // climbs to rung 2. Attempts 4 and 5 get 503 and wait 2 s and 4 s, and attempt 6 gets another
  // 503 with no back-off left, so its text is the outcome.
  const std::vector<LadderCase> cases = {
      {"integrity three times: rung 1, then 2, then the text",
       {reply(400, integrity)}, intact_text, {"0", "1", "2"}, {}},
      {"malformed body, then a reply on a fresh connection",
       {reply(400, R"({"error":"malformed_request_body"})"), reply(200, kReply)}, "reply: Hello", {"0", "1"}, {}},
      {"400 of another kind", {reply(400, "bad")},
       "[invalid_request] 400 \u00b7 Tolk couldn't send that request. Please try again.", {"0"}, {}},
      {"400 context limit", {reply(400, R"({"error":"prompt is too long: 201000 tokens > 200000"})")},
       R"(Context limit exceeded: {"error":"prompt is too long: 201000 tokens > 200000"})", {"0"}, {}},
      {"413 context limit", {reply(413, "Maximum Context Length exceeded")},
       "Context limit exceeded: Maximum Context Length exceeded", {"0"}, {}},
      {"401", {reply(401, R"({"error":"unauthorized"})")},
       "401 \u00b7 Your session has expired. Please sign in again.", {"0"}, {}},
      {"403 identity_required", {reply(403, R"({"error":"identity_required"})")},
       "[identity_required] We need an email address before Tolk can keep working.", {"0"}, {}},
      {"426", {reply(426)},
       "Tolk needs an update to keep fixing your Mac. Open Settings to update to the latest version.", {"0"}, {}},
      {"429 throughout", {reply(429)},
       "429 \u00b7 Too many requests \u2014 Tolk is rate-limited. Wait a moment and try again.",
       {"0", "0", "0", "0"}, {1s, 2s, 4s}},
      {"500 throughout", {reply(500)}, temporary, {"0", "0", "0", "0"}, {1s, 2s, 4s}},
      {"502 with the server-key detail", {reply(502, R"({"detail":"anthropic_rejected_server_key"})")},
       "[backend_unreachable] 502 \u00b7 Tolk is having trouble on our end right now (configuration issue on our "
       "side). Try again in a moment.",
       {"0", "0", "0", "0"}, {1s, 2s, 4s}},
      {"502 without it", {reply(502, "")},
       "[backend_unreachable] 502 \u00b7 Tolk had a hiccup on our end. Please try again.", {"0", "0", "0", "0"},
       {1s, 2s, 4s}},
      {"503, then a reply", {reply(503), reply(200, kReply)}, "reply: Hello", {"0", "0"}, {1s}},
      {"529 throughout", {reply(529)},
       "[backend_unreachable] Tolk is currently overloaded. Please try again in a few minutes.",
       {"0", "0", "0", "0"}, {1s, 2s, 4s}},
      {"504 quotes the body", {reply(504, "upstream timed out")},
       "[backend_unreachable] Unexpected API error (504 Gateway Timeout): upstream timed out", {"0"}, {}},
      {"escalations and back-offs share one send: six attempts at most",
       {reply(400, integrity), reply(503), reply(400, integrity), reply(503)}, temporary,
       {"0", "1", "1", "2", "2", "2"}, {1s, 2s, 4s}},
      {"dropped connection", {dropped()},
       "[backend_unreachable] Can't reach Tolk \u2014 check your internet connection.", {"0"}, {}},
      {"a success whose body is no reply", {reply(200, R"({"content":[{"type":"text"}]})")},
       "[response_unreadable] Tolk's reply didn't come through properly. Please try again.", {"0"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row, so leftover answers and recorded requests cannot leak into the
    // next.
    tolk::testing::TestHttpServer server;
    sleeps.clear();
    for (const auto& a : c.answers) server.on("POST", "/v1/messages", a);
    EXPECT_EQ(turn(device_client(server)), c.outcome);
    std::vector<std::string> rungs, numbers, expected_numbers;
    std::set<std::string> turn_ids;
    for (const auto& r : attempts(server)) {
      rungs.push_back(r.header("x-tolk-send-rung"));
      numbers.push_back(r.header("x-tolk-attempt"));
      turn_ids.insert(r.header("x-tolk-turn-id"));
    }
    // Numbers start at 1 and rise by one for back-offs and escalations alike.
    for (std::size_t i = 1; i <= c.rungs.size(); ++i) expected_numbers.push_back(std::to_string(i));
    EXPECT_EQ(rungs, c.rungs);
    EXPECT_EQ(numbers, expected_numbers);
    EXPECT_EQ(turn_ids.size(), 1u);
    EXPECT_EQ(sleeps, c.sleeps);
  }
}

TEST_F(LlmClientTest, EscalatedAttemptsOpenNewConnections) {
  srv.on("POST", "/v1/messages", reply(400, R"({"error":"body_integrity_mismatch"})"));
  (void)turn(device_client());
  auto reqs = attempts();
  ASSERT_EQ(reqs.size(), 3u);
  // Differs from a back-off at rung 0, which reuses the shared client's connection.
  EXPECT_NE(reqs[0].connection, reqs[1].connection);
  EXPECT_NE(reqs[1].connection, reqs[2].connection);
}

TEST_F(LlmClientTest, ConnectionFailures) {
  const std::string cant_reach = "[backend_unreachable] Can't reach Tolk \u2014 check your internet connection.";
  // Nobody listens on this port, so each attempt is refused at once and counts as a quick
  // connection failure.
  auto refused = LlmClient::with_auth(AuthMode::device("http://127.0.0.1:" + std::to_string(closed_port()), "d", {}));
  refused.set_sleeper([this](std::chrono::seconds d) { sleeps.push_back(d); });
  EXPECT_EQ(turn(refused), cant_reach);
  // Four attempts: three back-offs in between.
  EXPECT_EQ(sleeps, (std::vector<std::chrono::seconds>{1s, 2s, 4s}));

  // A connection failure that took longer than 5 s is not tried again.
  struct SlowClock : Clock {
    SystemTime now() const override { return SystemTime{}; }
    // Each reading is 6 s after the one before. The client reads once before sending and once on
    // failure, so the attempt seems to last at least 6 s, over the 5 s limit.
    MonoTime mono() const override { return MonoTime{} + 6s * ++calls; }
    mutable std::atomic<int> calls{0};
  } slow;
  {
    // Limited to this block, so the parts after it measure real time again.
    ScopedClock scoped(slow);
    sleeps.clear();
    EXPECT_EQ(turn(refused), cant_reach);
    EXPECT_TRUE(sleeps.empty());
  }

  // A connect time-out is a connection failure, not a slow answer: tried again.
  {
    tolk::testing::FullBacklog backlog;
    // Set before the client is made, because the connect limit is read while its profile is built.
    ScopedEnv env(EnvVars{{"TOLK_CONNECT_TIMEOUT", "0"}});
    auto unanswered = LlmClient::with_auth(AuthMode::device(backlog.base_url(), "d", {}));
    unanswered.set_sleeper([this](std::chrono::seconds d) { sleeps.push_back(d); });
    sleeps.clear();
    EXPECT_EQ(turn(unanswered), cant_reach);
    // The error is both a time-out and a connect failure; the same waits as for a refused port
    // show that the connect side decides.
    EXPECT_EQ(sleeps, (std::vector<std::chrono::seconds>{1s, 2s, 4s}));
  }

  // An endpoint that is no URL fails at once: no connection failure, no retry.
  {
    // The override goes before the credentials' address, so the client from above can be used
    // again.
    ScopedEnv env(EnvVars{{"TOLK_API_URL", "not a url"}});
    sleeps.clear();
    EXPECT_EQ(turn(refused), cant_reach);
    EXPECT_TRUE(sleeps.empty());
  }
}

TEST_F(LlmClientTest, ASlowAnswerIsNotRetried) {
  // The first turn leaves its connection open, so the limit passes on a slow answer.
  srv.on("POST", "/v1/messages", reply(200, kReply));
  auto slow = reply(200, kReply);
  slow.delay = 500ms;
  srv.on("POST", "/v1/messages", slow);
  auto c = device_client();
  EXPECT_EQ(turn(c), "reply: Hello");
  // Set only now, so the first turn runs under the ordinary limit.
  c.set_attempt_timeout(100ms);
  EXPECT_EQ(turn(c), "[backend_unreachable] Tolk is taking too long to respond. Please try again.");
  // One request for each turn; a third would mean the slow one had been repeated.
  EXPECT_EQ(attempts().size(), 2u);
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(LlmClientTest, RepliesAreReadWithACeiling) {
  // Blank text one byte over the ceiling. It is no reply either, so the root message checked below
  // is what tells the size refusal from a parsing failure.
  srv.on("POST", "/v1/messages", reply(200, std::string(kReplyCeiling + 1, ' ')));
  auto c = device_client();
  try {
    (void)c.send_message({}, {Message{"user", std::string("hi")}}, {}, std::nullopt, std::nullopt, std::nullopt,
                         std::nullopt);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.chain().front(), "[response_unreadable] Tolk's reply didn't come through properly. Please try again.");
    EXPECT_EQ(e.root(), "response declares 16777217 bytes, over the 16777216-byte ceiling");
  }
}

TEST_F(LlmClientTest, EndpointModelAndTimeoutsFromTheEnvironment) {
  auto c = LlmClient::with_auth(AuthMode::device("http://b.example//", "d", {}));
  EXPECT_EQ(c.api_url(), "http://b.example/v1/messages");
  EXPECT_EQ(request_timeout_secs(), 90s);
  EXPECT_EQ(turn_timeout_secs(), 180s);
  EXPECT_EQ(effective_model(), "tolk-turn");
  {
    // An empty model counts as unset, while the address override alone lifts both limits to 300 s.
    ScopedEnv env(EnvVars{{"TOLK_API_URL", "http://127.0.0.1:9//"}, {"TOLK_MODEL", ""}});
    EXPECT_EQ(c.api_url(), "http://127.0.0.1:9/v1/messages");
    EXPECT_EQ(request_timeout_secs(), 300s);
    EXPECT_EQ(turn_timeout_secs(), 300s);
    EXPECT_EQ(effective_model(), "tolk-turn");
  }
  // One TOLK_TIMEOUT value with the limits it gives: equal when it can be read, 90 s and 180 s
  // when it cannot.
  struct Case {
    const char* value;
    std::chrono::seconds request, turn;
  };
  // A leading plus and a plain 0 can be read. A unit, an empty text, a lone plus and a minus
  // cannot, and neither can the 20-digit number, which is above the largest unsigned 64-bit value,
  // 18446744073709551615; it falls back to the defaults instead of being clamped.
  for (const Case& t : {Case{"+45", 45s, 45s}, Case{"45s", 90s, 180s}, Case{"", 90s, 180s}, Case{"+", 90s, 180s},
                        Case{"-5", 90s, 180s}, Case{"0", 0s, 0s}, Case{"99999999999999999999", 90s, 180s}}) {
    SCOPED_TRACE(t.value);
    ScopedEnv env(EnvVars{{"TOLK_TIMEOUT", t.value}});
    EXPECT_EQ(request_timeout_secs(), t.request);
    EXPECT_EQ(turn_timeout_secs(), t.turn);
  }
  ScopedEnv model(EnvVars{{"TOLK_MODEL", "claude-x"}});
  EXPECT_EQ(effective_model(), "claude-x");
  EXPECT_EQ(effective_model_or("tolk-title"), "claude-x");
}

// ---- Meta calls ----

std::string text_reply(const std::string& text) {
  // A tool block stands before the text, so a caller that took the first block, not the first text
  // block, would fail.
  json r = {{"content", json::array({json{{"type", "tool_use"}, {"id", "t"}, {"name", "n"}, {"input", json::object()}},
                                     json{{"type", "text"}, {"text", text}}})}};
  return to_compact(r);
}

TEST_F(LlmClientTest, MetaCallsSendOnceWithTheirOwnHeadersAndBody) {
  srv.on("POST", "/v1/messages", reply(200, text_reply("  Slow Mac performance\n")));
  auto c = device_client();
  EXPECT_EQ(c.generate_title("Mein Mac ist langsam"), "Slow Mac performance");
  auto req = attempts().back();
  // Unlike the turn body, the keys here are not in alphabetical order. The prompt is spliced in as
  // it stands, which matches only while it holds nothing JSON would escape.
  EXPECT_EQ(req.body, std::string(R"({"model":"tolk-title","max_tokens":30,"system":[{"type":"text","text":")") +
                          kTitlePrompt +
                          R"("}],"messages":[{"role":"user","content":"Mein Mac ist langsam"}]})");
  // No turn id, rung, attempt or conversation id: a meta call is not part of the ladder.
  EXPECT_EQ(app_headers(req), (Headers{
                                  {"User-Agent", "tolk-desktop/1.55.0 (macos)"},
                                  {"anthropic-version", "2023-06-01"},
                                  {"content-type", "application/json"},
                                  {"x-tolk-call-kind", "meta"},
                                  {"x-tolk-body-len", std::to_string(req.body.size())},
                                  {"x-tolk-body-sha256", sha256_hex(req.body)},
                                  {"X-Device-Id", "dev-1"},
                                  {"X-Device-Token", "tok-1"},
                                  {"X-Tolk-Test", "1"},
                              }));
}

TEST_F(LlmClientTest, MetaCallResultsAndFallbacks) {
  auto c = device_client();
  // Can be parsed but has no text block, which is what leads to each call's fallback.
  const std::string only_tool = R"({"content":[{"type":"tool_use","id":"t","name":"n","input":{}}]})";
  srv.on("POST", "/v1/messages", reply(200, only_tool));
  // The title falls back to the first 60 characters of the message. With 59 letters and a two-byte
  // accented letter the cut comes after 60 characters but 61 bytes, so counting bytes would split
  // that letter.
  const std::string long_message = std::string(59, 'a') + "\u00e9\u00e9 and more";
  EXPECT_EQ(c.generate_title(long_message), std::string(59, 'a') + "\u00e9");
  EXPECT_EQ(c.generate_title("short"), "short");
  EXPECT_EQ(c.generate_session_summary("transcript"), "Session completed.");
  EXPECT_EQ(c.generate_context_summary("history", std::nullopt), "");

  tolk::testing::TestHttpServer unreadable;
  unreadable.on("POST", "/v1/messages", reply(200, "{}"));
  auto u = device_client(unreadable);
  EXPECT_EQ(error_of([&] { (void)u.generate_title("x"); }), "Failed to parse title response: a reply without \"content\"");
  // A match at position 0 checks the prefix alone and leaves the cause's wording open.
  EXPECT_EQ(error_of([&] { (void)u.generate_session_summary("x"); }).rfind("Failed to parse summary response: ", 0),
            0u);
  tolk::testing::TestHttpServer limited;
  // A turn would wait and try again on 429; the single request and the empty waits below show that
  // a meta call does not.
  limited.on("POST", "/v1/messages", reply(429));
  auto l = device_client(limited);
  EXPECT_EQ(error_of([&] { (void)l.generate_title("x"); }),
            "429 \u00b7 Too many requests \u2014 Tolk is rate-limited. Wait a moment and try again.");
  EXPECT_EQ(attempts(limited).size(), 1u);
  EXPECT_TRUE(sleeps.empty());

  auto refused = LlmClient::with_auth(AuthMode::device("http://127.0.0.1:" + std::to_string(closed_port()), "d", {}));
  EXPECT_EQ(error_of([&] { (void)refused.generate_context_summary("x", std::nullopt); })
                .rfind("Context summary request failed: ", 0),
            0u);
}

TEST_F(LlmClientTest, ContextSummaryPromptAndModel) {
  srv.on("POST", "/v1/messages", reply(200, text_reply("## Current state")));
  // In force for the whole test: title and session summary follow it, the context summary keeps
  // its own model.
  ScopedEnv model(EnvVars{{"TOLK_MODEL", "claude-x"}});
  auto c = device_client();
  (void)c.generate_title("t");
  EXPECT_EQ(get_string(parse_strict(attempts().back().body), "model"), "claude-x");
  (void)c.generate_session_summary("t");
  EXPECT_EQ(get_string(parse_strict(attempts().back().body), "model"), "claude-x");
  // A summary of blanks counts as none, so the prompt sent must equal the one without a summary.
  EXPECT_EQ(c.generate_context_summary("history", "   "), "## Current state");
  json sent = parse_strict(attempts().back().body);
  EXPECT_EQ(sent["model"], "tolk-title");
  EXPECT_EQ(sent["max_tokens"], 500);
  EXPECT_EQ(sent["system"][0]["text"], context_summary_prompt(std::nullopt));
  EXPECT_EQ(context_summary_prompt(std::nullopt).substr(0, 30), "Compress this older IT support");
  EXPECT_EQ(context_summary_prompt(std::nullopt).back(), '\n');
  // Blanks decide only whether there is a summary; its text goes in untrimmed. As the base prompt
  // ends with a line break, the next one leaves an empty line.
  EXPECT_EQ(context_summary_prompt("  keep  "),
            context_summary_prompt(std::nullopt) +
                "\nExisting compressed summary:\n  keep  \n\nMerge the new history into that summary and return a "
                "single updated summary.\n");
}

}  // namespace
}  // namespace tolk::agent::model
