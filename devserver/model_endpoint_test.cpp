// The model endpoint of the stand-in backend, reached by the application's own model client
// and by hand-made requests.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>

#include "agent/model/llm_client.hpp"
#include "core/env.hpp"
#include "core/http_client.hpp"
#include "core/ids.hpp"
#include "devserver/server.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::devserver {
namespace {

using namespace std::chrono_literals;
using agent::model::AuthMode;
using agent::model::LlmClient;
using agent::model::Message;
using agent::model::Response;
using agent::model::TextBlock;
using agent::model::ToolDef;
using agent::model::ToolUseBlock;
using EnvVars = std::map<std::string, std::optional<std::string>>;

// Runs a real backend in the test process on a temporary database and checks what its message
// route answers, records and forwards. A test calls start() first, since client() and post() take
// their address from the running server. Turns then go through the application's client, or raw
// bytes through post(), and the outcome is read from the reply, from the server's recorded
// requests, or from a second local server playing the upstream. The fixture also collects the
// waits a client asks for and the lines the server prints, so retries and console output can be
// asserted on.
class ModelEndpointTest : public tolk::testing::TempEnvTest {
 protected:
  // Without an upstream, a request that finds the script empty is answered by the built-in model.
  void start(std::optional<UpstreamConfig> upstream = std::nullopt) {
    DevServerOptions o;
    o.db_path = root() / "devserver.db";
    o.upstream = std::move(upstream);
    // The callback may run on a server thread while the test reads, hence the lock here and in
    // console().
    o.console = [this](const std::string& line) {
      std::lock_guard l(mu_);
      console_.push_back(line);
    };
    server_ = std::make_unique<DevServer>(o);
    server_->start();
  }

  LlmClient client() {
    auto c = LlmClient::with_auth(AuthMode::device(server_->base_url(), "dev-1", std::nullopt));
    // Waits between attempts are noted instead of slept, so retry tests take no real time and can
    // assert on the exact delays.
    c.set_sleeper([this](std::chrono::seconds d) { sleeps_.push_back(d); });
    return c;
  }

  Response turn(const LlmClient& c, const std::string& words, std::vector<ToolDef> tools = {}) {
    return c.send_message({}, {Message{"user", words}}, tools, std::nullopt, std::nullopt, std::nullopt,
                          std::nullopt);
  }

  // Returns the outermost message of the error chain, or the marker "<no error>", so success and
  // failure compare as plain strings. An exception of another type is not caught and fails the
  // test.
  std::string turn_error(const LlmClient& c) {
    try {
      (void)turn(c, "hi");
      return "<no error>";
    } catch (const Error& e) {
      return e.chain().front();
    }
  }

  // A hand-made POST; the answer's status and body.
  std::pair<int, std::string> post(const std::string& body, const HttpHeaders& headers) {
    HttpRequest r = HttpRequest::post(server_->base_url() + "/v1/messages");
    r.headers = headers;
    r.body = body;
    HttpClientConfig cfg;
    // Bounds a request that gets no answer, so a stuck server fails the test instead of hanging
    // it.
    cfg.timeout = 5s;
    auto resp = HttpClient(cfg).send(r);
    // Only a missing piece ends the loop; an empty one adds nothing and reading goes on.
    std::string text;
    while (auto piece = resp.read_chunk()) text += *piece;
    return {resp.status(), text};
  }

  // Hands out a copy, so the caller can loop over the lines without holding the lock.
  std::vector<std::string> console() {
    std::lock_guard l(mu_);
    return console_;
  }

  // Keeps values set in the developer's shell from reaching the client or the server. Declared
  // before server_, it is still in force while the server stops.
  ScopedEnv env_{EnvVars{{"TOLK_API_URL", std::nullopt}, {"TOLK_MODEL", std::nullopt}}};
  std::vector<std::chrono::seconds> sleeps_;
  std::mutex mu_;
  std::vector<std::string> console_;
  std::unique_ptr<DevServer> server_;  // last: it stops before what its console writes to goes
};

const ToolDef kSummary{"mac_system_summary", "One-shot system summary: OS version, hardware, disk space.",
                       json{{"type", "object"}, {"properties", json::object()}, {"required", json::array()}}};

TEST_F(ModelEndpointTest, TheBuiltInModelAnswersTheClient) {
  start();
  auto c = client();
  Response r = turn(c, "give me a system summary", {kSummary});
  ASSERT_EQ(r.content.size(), 2u);
  EXPECT_EQ(std::get<ToolUseBlock>(r.content[1]).name, "mac_system_summary");
  EXPECT_EQ(r.stop_reason, "tool_use");
  EXPECT_EQ(c.generate_title("My Mac is slow"), "Slow Mac performance");

  auto reqs = server_->model().requests();
  // The chat turn and the title request, in the order they were sent.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("x-tolk-call-kind"), "chat");
  // The header came from the client and the body is what the server received, so equality shows
  // both sides hashed the same bytes.
  EXPECT_EQ(reqs[0].header("x-tolk-body-sha256"), sha256_hex(reqs[0].body));
  EXPECT_EQ(reqs[0].header("X-Device-Id"), "dev-1");
  EXPECT_EQ(reqs[1].header("x-tolk-call-kind"), "meta");
}

// Sends eight POSTs: two with no valid identity, one intact, three damaged, one connection check
// and one that is not JSON. The final count relies on that number, so adding a request here means
// raising it.
TEST_F(ModelEndpointTest, IdentityAndIntegrityAreChecked) {
  start();
  const std::string body = R"({"model":"tolk-turn","max_tokens":1,"messages":[]})";
  EXPECT_EQ(post(body, {}).first, 401);
  // A bearer token that names no session is refused even though a device id comes with it.
  EXPECT_EQ(post(body, {{"Authorization", "Bearer not-a-session"}, {"X-Device-Id", "d"}}).first, 401);

  HttpHeaders good{{"X-Device-Id", "d"},
                   {"x-tolk-body-len", std::to_string(body.size())},
                   {"x-tolk-body-sha256", sha256_hex(body)}};
  EXPECT_EQ(post(body, good).first, 200);
  struct Case {
    const char* name;
    HttpHeaders headers;
  };
  // Each row breaks one condition of body_intact(). The body is 50 bytes, so the first row
  // declares 51 next to a correct hash; the last row shows that one integrity header without the
  // other is a mismatch, not a skipped check.
  const std::vector<Case> damaged = {
      {"length off by one",
       {{"X-Device-Id", "d"}, {"x-tolk-body-len", std::to_string(body.size() + 1)}, {"x-tolk-body-sha256", sha256_hex(body)}}},
      {"hash of other bytes",
       {{"X-Device-Id", "d"}, {"x-tolk-body-len", std::to_string(body.size())}, {"x-tolk-body-sha256", sha256_hex("x")}}},
      {"hash without length", {{"X-Device-Id", "d"}, {"x-tolk-body-sha256", sha256_hex(body)}}},
  };
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(post(body, c.headers), (std::pair<int, std::string>{400, R"({"error":"body_integrity_mismatch"})"}));
  }
  // The connection check sends no integrity headers.
  EXPECT_EQ(post(R"({"model":"tolk-ping","max_tokens":1,"messages":[{"role":"user","content":"ping"}]})",
                 {{"X-Device-Id", "d"}})
                .first,
            200);
  // With no integrity headers the body passes that check, and with the script empty it reaches the
  // JSON parse, which refuses it.
  EXPECT_EQ(post("not json", {{"X-Device-Id", "d"}}),
            (std::pair<int, std::string>{400, R"({"error":"malformed_request_body"})"}));
  // Every request was recorded, refused ones included.
  EXPECT_EQ(server_->model().requests().size(), 8u);
}

TEST_F(ModelEndpointTest, ScriptedAnswersComeFirstAndOnceEach) {
  start();
  auto c = client();
  // The first attempt takes the 503 and the client's retry takes the 200, so a single turn uses up
  // both answers and records one wait of a second.
  server_->model().script({503, R"({"error":"overloaded"})"});
  server_->model().script({200, R"({"content":[{"type":"text","text":"scripted"}]})"});
  Response r = turn(c, "hi");
  EXPECT_EQ(std::get<TextBlock>(r.content.at(0)).text, "scripted");
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::seconds>{1s}));
  auto reqs = server_->model().requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].header("x-tolk-attempt"), "2");

  // On a connection of its own: the transport would quietly send again a request whose kept
  // connection died unanswered.
  ScriptedAnswer drop;
  drop.drop = true;
  server_->model().script(drop);
  // The dropped answer was the only one queued. Had the client sent the request again, the
  // built-in model would have answered and the result would be "<no error>".
  EXPECT_EQ(turn_error(client()), "[backend_unreachable] Can't reach Tolk \u2014 check your internet connection.");

  // On the connection the earlier turns left open: the limit passes on a slow answer.
  ScriptedAnswer slow{200, R"({"content":[]})", 500ms, false};
  server_->model().script(slow);
  // Well below the 500 ms delay, so the client gives up while the handler is still sleeping.
  c.set_attempt_timeout(100ms);
  EXPECT_EQ(turn_error(c), "[backend_unreachable] Tolk is taking too long to respond. Please try again.");
  // Lifts the limit again, so the next turn is not held to 100 ms.
  c.set_attempt_timeout(std::nullopt);

  // With the script used up, the built-in model answers again.
  server_->model().clear_requests();
  // The slow request was recorded before its delay began, so clear_requests() removed it too and
  // the count of one belongs to this turn.
  EXPECT_EQ(turn_error(c), "<no error>");
  EXPECT_EQ(server_->model().requests().size(), 1u);
}

TEST_F(ModelEndpointTest, UpstreamModeMapsAliasesAndRelays) {
  tolk::testing::TestHttpServer upstream;
  // Distinctive enough to be searched for in the console lines at the end.
  const std::string key = "sk-upstream-secret-123";
  UpstreamConfig cfg{upstream.base_url() + "/v1/messages", key, "real-turn-model", "real-meta-model", 300s};
  start(cfg);
  auto c = client();

  // Atomic because the upstream's handler reads it while serving, and the test changes it between
  // turns.
  std::atomic<int> status{200};
  upstream.on("POST", "/v1/messages", [&](const tolk::testing::RecordedRequest&) {
    tolk::testing::ScriptedResponse r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = status == 200 ? R"({"content":[{"type":"text","text":"up"}]})" : R"({"error":"refused"})";
    return r;
  });
  agent::model::MachineContextPayload payload;
  payload.machine.platform = "macos";
  payload.machine.arch = "arm64";
  Response r = c.send_message({agent::model::SystemBlock{"be brief", "text", std::nullopt}},
                              {Message{"user", std::string("hi")}}, {}, std::nullopt,
                              agent::model::UiEvent::action(), std::nullopt, payload);
  EXPECT_EQ(std::get<TextBlock>(r.content.at(0)).text, "up");
  auto sent = upstream.requests_to("/v1/messages").at(0);
  EXPECT_EQ(sent.header("x-api-key"), key);
  EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
  json body = parse_strict(sent.body);
  EXPECT_EQ(body["model"], "real-turn-model");
  // Both fields are the application's own additions. They leave the top level and arrive as text
  // blocks in "system", as checked next.
  EXPECT_FALSE(body.contains("machine_context"));
  EXPECT_FALSE(body.contains("ui_event"));
  // The caller's block stays first, then machine context, then the card event. The JSON inside the
  // text is compared byte for byte: its keys are sorted, so "arch" precedes "platform" though it
  // was set second, and "schema" and "snapshot" appear without being set here.
  EXPECT_EQ(body["system"], json::array({
                                {{"type", "text"}, {"text", "be brief"}},
                                {{"type", "text"}, {"text", R"(Machine context (JSON): {"machine":{"arch":"arm64","platform":"macos"},"schema":1,"snapshot":{}})"}},
                                {{"type", "text"}, {"text", R"(Card interaction (JSON): {"type":"action"})"}},
                            }));

  (void)c.generate_title("printer");
  // A title request uses the meta alias, so it maps to the other configured model.
  EXPECT_EQ(parse_strict(upstream.requests_to("/v1/messages").at(1).body)["model"], "real-meta-model");

  // The upstream's status comes back as it is; its refusal of the key is the backend's fault.
  status = 429;
  EXPECT_EQ(turn_error(c), "429 \u00b7 Too many requests \u2014 Tolk is rate-limited. Wait a moment and try again.");
  status = 401;
  EXPECT_EQ(turn_error(c),
            "[backend_unreachable] 502 \u00b7 Tolk is having trouble on our end right now (configuration issue on our "
            "side). Try again in a moment.");

  // Comes last so that it covers the lines printed during the successful turns and both refusals.
  for (const auto& line : console()) EXPECT_EQ(line.find(key), std::string::npos) << line;
}

// The upstream's body is passed on as it arrives, so the application's own ceiling and
// reading rules decide, once: a reply too large or cut short is unreadable and not retried,
// as it would be straight from a backend.
TEST_F(ModelEndpointTest, AnUpstreamReplyIsRelayedAsItArrives) {
  tolk::testing::TestHttpServer upstream;
  start(UpstreamConfig{upstream.base_url() + "/v1/messages", "k", "turn", "meta", 300s});
  const std::string reply = R"({"content":[{"type":"text","text":"relayed"}]})";
  const std::string unreadable = "[response_unreadable] Tolk's reply didn't come through properly. Please try again.";
  // Encodes text by hand in HTTP chunked form: size in hex, the bytes, then a zero-size chunk to
  // end. The 46-byte reply becomes four chunks marked "a" and one marked "6".
  auto chunked = [](const std::string& text) {
    std::ostringstream out;
    for (std::size_t at = 0; at < text.size(); at += 10) {
      const std::string piece = text.substr(at, 10);
      out << std::hex << piece.size() << "\r\n" << piece << "\r\n";
    }
    out << "0\r\n\r\n";
    return out.str();
  };
  struct Case {
    const char* name;
    tolk::testing::ScriptedResponse upstream_answer;
    std::string error;  // "<no error>" for a reply read whole
  };
  // The first body is one byte over the ceiling. The second stops after 23 of 46 bytes, which
  // makes relay_body() cut its own answer off. The third has no length, so it goes through the
  // chunked provider.
  const std::vector<Case> cases = {
      {"over the client's ceiling",
       {200, {}, std::string(agent::model::kReplyCeiling + 1, ' '), {}, false, std::nullopt},
       unreadable},
      {"cut short of its declared length", {200, {}, reply, {}, false, reply.size() / 2}, unreadable},
      {"without a declared length",
       {200, {{"Transfer-Encoding", "chunked"}}, chunked(reply), {}, false, std::nullopt},
       "<no error>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the previous case's requests, so the count below is for this case alone.
    upstream.clear();
    sleeps_.clear();
    upstream.on("POST", "/v1/messages", [&](const tolk::testing::RecordedRequest&) { return c.upstream_answer; });
    EXPECT_EQ(turn_error(client()), c.error);
    // One upstream request and no recorded wait together show that nobody retried, whether the
    // reply was readable or not.
    EXPECT_EQ(upstream.requests_to("/v1/messages").size(), 1u);
    EXPECT_TRUE(sleeps_.empty());
  }
}

TEST_F(ModelEndpointTest, UpstreamSettingsComeFromTheServersEnvironment) {
  {
    // No URL means no upstream, which is a valid setup and not an error.
    ScopedEnv env(EnvVars{{"TOLK_DEVSERVER_UPSTREAM_URL", std::nullopt}});
    EXPECT_FALSE(upstream_from_env());
  }
  {
    ScopedEnv env(EnvVars{{"TOLK_DEVSERVER_UPSTREAM_URL", "http://127.0.0.1:1/v1/messages"},
                          {"TOLK_DEVSERVER_UPSTREAM_KEY", std::nullopt}});
    // A URL without a key throws instead of quietly falling back to the built-in model.
    EXPECT_THROW(upstream_from_env(), Error);
  }
  ScopedEnv env(EnvVars{{"TOLK_DEVSERVER_UPSTREAM_URL", "http://127.0.0.1:1/v1/messages"},
                        {"TOLK_DEVSERVER_UPSTREAM_KEY", "k"},
                        {"TOLK_DEVSERVER_MODEL_TURN", "t"},
                        {"TOLK_DEVSERVER_MODEL_META", std::nullopt}});
  auto cfg = upstream_from_env();
  ASSERT_TRUE(cfg);
  // With no meta model set, the turn model "t" serves for both.
  EXPECT_EQ(cfg->meta_model, "t");
  EXPECT_EQ(cfg->key, "k");
}

}  // namespace
}  // namespace tolk::devserver
