#include "commands/consumer.hpp"

#include <gtest/gtest.h>

#include "commands/command_fixture.hpp"
#include "consumer/backend_test_fixture.hpp"
#include "backend/credentials.hpp"
#include "consumer/sign_in.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "tests/support/errors.hpp"

namespace tolk::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::tolk::consumer::AuthMode;
using tolk::consumer::testing::app_headers;
using tolk::consumer::testing::Headers;
using tolk::consumer::testing::reply;
using tolk::consumer::testing::url_env;

using tolk::testing::error_of;

class AccountCommands : public tolk::consumer::testing::BackendTest {
 protected:
  AccountCommands() {
    env.data_dir = data_dir();
    env.emit = [this](std::string_view event, const json& payload) {
      emitted.push_back(std::string(event) + " " + payload.dump());
    };
    env.set_model_auth = [this](AuthMode m) { model = std::move(m); };
    env.model_auth = [this] { return model; };
  }

  std::vector<std::string> log_lines(const std::function<void()>& f) {
    std::vector<std::string> lines;
    ScopedLogSink sink([&](const std::string& l) { lines.push_back(l); });
    f();
    return lines;
  }

  account::Env env;
  std::vector<std::string> emitted;
  AuthMode model = AuthMode::device("old", "dev-0", std::nullopt);
  const std::string ua = ::tolk::backend::user_agent();
};

// ---- link request ----

TEST_F(AccountCommands, LinkRequestSendsTheTrimmedAddressWithoutIdentity) {
  ::tolk::backend::machine_headers::init(data_dir());
  ::tolk::backend::set_session_token(data_dir(), "old-session");
  srv.on("POST", "/auth/request", reply(200, R"({"ok":true})"));
  account::consumer_request_magic_link(env, "  someone@example.com \n");
  auto req = srv.requests_to("/auth/request").at(0);
  EXPECT_EQ(req.body, R"({"email":"someone@example.com"})");
  EXPECT_EQ(app_headers(req), (Headers{{"User-Agent", ua}, {"Content-Type", "application/json"}}));
  // A link was sent: it is now awaited, and nobody is signed in by the request itself.
  EXPECT_TRUE(::tolk::consumer::sign_in_request_pending(data_dir()));
  EXPECT_EQ(read(backend::kSessionFile), "old-session");
  EXPECT_TRUE(emitted.empty());
}

TEST_F(AccountCommands, LinkRequestReplies) {
  struct Case {
    int status;
    std::string body;
    std::string error;      // empty: success
    bool pending;           // a sign-in link is awaited afterwards
    std::string session;    // stored session afterwards
  };
  const std::string huge(::tolk::backend::kBodyCeiling + 1, 'x');
  for (const auto& c : std::vector<Case>{
           {429, "slow down", "auth/request failed: 429 Too Many Requests \u2014 slow down", false, ""},
           {500, huge, "auth/request failed: 500 Internal Server Error \u2014 ", false, ""},
           {200, R"({"ok": false})", "", false, ""},
           {200, R"({"ok": true, "session_token": null, "extra": 1})", "", true, ""},
           {200, R"({})", "missing field `ok`", false, ""},
           {200, R"({"ok": true, "ok": true})", "*", false, ""},
           {200, R"({"ok": "yes"})", "invalid type for `ok`: expected a boolean", false, ""},
           {200, huge, "response declares 262145 bytes, over the 262144-byte ceiling", false, ""},
           {200, R"({"ok": true, "session_token": "  s-1 \n"})", "", false, "s-1"},
           {200, R"({"ok": true, "session_token": "s-1\u0000x"})",
            "session token refused: it holds a control character (U+0000)", false, ""},
       }) {
    SCOPED_TRACE(c.body.substr(0, 60));
    fs::remove(data_dir() / backend::kSessionFile);
    ::tolk::consumer::forget_sign_in_request(data_dir());
    emitted.clear();
    model = AuthMode::none();
    tolk::testing::TestHttpServer one;
    one.on("POST", "/auth/request", reply(c.status, c.body));
    ScopedEnv url(url_env(one.base_url()));
    std::string got = error_of([&] { account::consumer_request_magic_link(env, "a@b.c"); });
    if (c.error.empty()) {
      EXPECT_EQ(got, "<no error>");
    } else if (c.error != "*") {
      EXPECT_EQ(got, c.error);
    } else {
      EXPECT_NE(got, "<no error>");
    }
    EXPECT_EQ(::tolk::consumer::sign_in_request_pending(data_dir()), c.pending);
    EXPECT_EQ(read(backend::kSessionFile), c.session);
    if (c.session.empty()) {
      EXPECT_EQ(model, AuthMode::none());
      EXPECT_TRUE(emitted.empty());
    } else {
      // Signed in at once: the same trimmed token everywhere.
      EXPECT_EQ(model, AuthMode::session(one.base_url(), c.session));
      EXPECT_EQ(emitted, std::vector<std::string>{"knowledge-restore-sign-in null"});
    }
  }
}

TEST_F(AccountCommands, LinkRequestTransportFailureIsTheClientsMessage) {
  ScopedEnv url(url_env("http://127.0.0.1:1"));
  EXPECT_EQ(error_of([&] { account::consumer_request_magic_link(env, "a@b.c"); })
                .rfind("error sending request for http://127.0.0.1:1/auth/request: ", 0),
            0u);
}

// ---- completing a sign-in ----

TEST_F(AccountCommands, SignInNeedsALinkThisAppAskedFor) {
  const std::string refused =
      "sign-in refused: this app has not asked for a sign-in link in the last 24 hours; "
      "ask for a new link from the app and open it on this computer";
  EXPECT_EQ(error_of([&] { account::consumer_complete_sign_in(env, "forged"); }), refused);
  EXPECT_FALSE(exists(backend::kSessionFile));
  EXPECT_TRUE(emitted.empty());
  EXPECT_EQ(model, AuthMode::device("old", "dev-0", std::nullopt));

  ::tolk::consumer::remember_sign_in_request(data_dir());
  EXPECT_EQ(error_of([&] { account::consumer_complete_sign_in(env, " \n"); }),
            "sign-in refused: the sign-in link carries no token");
  EXPECT_EQ(error_of([&] { account::consumer_complete_sign_in(env, "tok-1\r\nX-Other: 1"); }),
            "session token refused: it holds a control character (U+000D)");
  EXPECT_FALSE(exists(backend::kSessionFile));
  account::consumer_complete_sign_in(env, "  tok-1\n");
  EXPECT_EQ(read(backend::kSessionFile), "tok-1");
  EXPECT_EQ(model, AuthMode::session(srv.base_url(), "tok-1"));
  EXPECT_EQ(emitted, std::vector<std::string>{"knowledge-restore-sign-in null"});
  // One link, one sign-in.
  EXPECT_EQ(error_of([&] { account::consumer_complete_sign_in(env, "tok-2"); }), refused);
  EXPECT_EQ(read(backend::kSessionFile), "tok-1");
}

TEST_F(AccountCommands, AskedForLinkLapsesAfterADay) {
  ManualClock clock;
  ScopedClock scoped(clock);
  ::tolk::consumer::remember_sign_in_request(data_dir());
  clock.advance(24h - 1s);
  EXPECT_TRUE(::tolk::consumer::sign_in_request_pending(data_dir()));
  clock.advance(1s);
  EXPECT_FALSE(::tolk::consumer::sign_in_request_pending(data_dir()));
  EXPECT_NE(error_of([&] { account::consumer_complete_sign_in(env, "late"); }), "<no error>");
  // A record stamped in the future (the clock was set back) is not trusted either.
  ::tolk::consumer::remember_sign_in_request(data_dir());
  clock.advance(-1h);
  EXPECT_FALSE(::tolk::consumer::sign_in_request_pending(data_dir()));
  // Nor is a damaged one.
  tolk::testing::write_file(data_dir() / ::tolk::consumer::kSignInRequestFile, "{not json");
  EXPECT_FALSE(::tolk::consumer::sign_in_request_pending(data_dir()));
  // Nor one that names its time twice.
  const std::string now = std::to_string(now_ms());
  tolk::testing::write_file(data_dir() / ::tolk::consumer::kSignInRequestFile,
                            R"({"requested_at_ms":)" + now + R"(,"requested_at_ms":)" + now + "}");
  EXPECT_FALSE(::tolk::consumer::sign_in_request_pending(data_dir()));
}

TEST_F(AccountCommands, SignInWriteFailureEndsTheCommandBeforeTheSwitch) {
  ::tolk::consumer::remember_sign_in_request(data_dir());
  fs::create_directories(data_dir() / backend::kSessionFile);
  EXPECT_EQ(error_of([&] { account::consumer_complete_sign_in(env, "tok"); }), "write session: Is a directory");
  EXPECT_TRUE(emitted.empty());
  EXPECT_EQ(model, AuthMode::device("old", "dev-0", std::nullopt));
  EXPECT_TRUE(::tolk::consumer::sign_in_request_pending(data_dir()));
}

// ---- sign-out ----

TEST_F(AccountCommands, SignOutRevokesAndFallsBackToTheDevice) {
  ::tolk::backend::set_session_token(data_dir(), "sess");
  ::tolk::backend::set_device_token(data_dir(), "dtok");
  srv.on("POST", "/auth/sign-out", reply(200));
  EXPECT_TRUE(log_lines([&] { account::consumer_sign_out(env); }).empty());
  EXPECT_FALSE(exists(backend::kSessionFile));
  auto req = srv.requests_to("/auth/sign-out").at(0);
  EXPECT_EQ(req.body, "");
  EXPECT_EQ(app_headers(req), (Headers{{"User-Agent", ua},
                                       {"Authorization", "Bearer sess"},
                                       {"X-Tolk-Intent-Contract", "2"},
                                       {"X-Tolk-Test", "1"}}));
  EXPECT_EQ(model, AuthMode::device(srv.base_url(), *::tolk::backend::get_device_id(data_dir()), "dtok"));
}

TEST_F(AccountCommands, SignOutWithoutTokenSendsNothing) {
  account::consumer_sign_out(env);
  EXPECT_TRUE(srv.requests().empty());
  EXPECT_EQ(model, AuthMode::device(srv.base_url(), *::tolk::backend::get_device_id(data_dir()), std::nullopt));
}

TEST_F(AccountCommands, SignOutOnlyPrintsAFailedRevoke) {
  ::tolk::backend::set_session_token(data_dir(), "sess");
  srv.on("POST", "/auth/sign-out", reply(500));
  EXPECT_EQ(log_lines([&] { account::consumer_sign_out(env); }),
            std::vector<std::string>{"[consumer] sign-out: server revoke failed (auth/sign-out failed: 500 Internal "
                                     "Server Error); the local token is already deleted"});
  EXPECT_FALSE(exists(backend::kSessionFile));

  // A backend that does not answer holds the command only for the revoke's own limit.
  ::tolk::backend::set_session_token(data_dir(), "sess");
  auto stalled = reply(200);
  stalled.delay = 600ms;
  tolk::testing::TestHttpServer slow;
  slow.on("POST", "/auth/sign-out", stalled);
  ScopedEnv url(url_env(slow.base_url()));
  auto started = std::chrono::steady_clock::now();
  auto lines = log_lines([&] { account::consumer_sign_out(env); });  // the revoke's limit is 150 ms here
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[consumer] sign-out: server revoke failed (", 0), 0u);
  EXPECT_EQ(model.kind, AuthMode::Kind::Device);
}

TEST_F(AccountCommands, SignOutStopsWhenTheLocalTokenCannotBeDeleted) {
  fs::create_directories(data_dir() / backend::kSessionFile / "inner");
  EXPECT_EQ(error_of([&] { account::consumer_sign_out(env); }).rfind("delete session: ", 0), 0u);
  EXPECT_TRUE(srv.requests().empty());
  EXPECT_EQ(model, AuthMode::device("old", "dev-0", std::nullopt));
}

// ---- small questions ----

TEST_F(AccountCommands, HasSessionAndDeviceId) {
  EXPECT_FALSE(account::consumer_has_session(data_dir()));
  tolk::testing::write_file(data_dir() / backend::kSessionFile, "");
  EXPECT_FALSE(account::consumer_has_session(data_dir()));
  tolk::testing::write_file(data_dir() / backend::kSessionFile, "s");
  EXPECT_TRUE(account::consumer_has_session(data_dir()));

  auto id = account::consumer_ensure_device_id(data_dir());
  EXPECT_EQ(account::consumer_ensure_device_id(data_dir()), id);
  EXPECT_EQ(error_of([&] { account::consumer_ensure_device_id(data_dir() / "missing"); }),
            "write device_id: No such file or directory");
}

TEST_F(AccountCommands, AppOpenNoticeUsesTheCurrentCredentialAndNeverFails) {
  srv.on("POST", "/events/app-open", reply(500));
  account::consumer_notify_app_open(data_dir());
  auto id = *::tolk::backend::get_device_id(data_dir());
  ::tolk::backend::set_session_token(data_dir(), "sess");
  account::consumer_notify_app_open(data_dir());
  auto reqs = srv.requests_to("/events/app-open");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(app_headers(reqs[0]),
            (Headers{{"User-Agent", ua}, {"X-Device-Id", id}, {"X-Tolk-Intent-Contract", "2"}, {"X-Tolk-Test", "1"}}));
  EXPECT_EQ(app_headers(reqs[1]), (Headers{{"User-Agent", ua},
                                           {"Authorization", "Bearer sess"},
                                           {"X-Tolk-Intent-Contract", "2"},
                                           {"X-Tolk-Test", "1"}}));
  EXPECT_EQ(reqs[0].body, "");
  // Neither credential: no request.
  srv.clear();
  account::consumer_notify_app_open(data_dir() / "missing");
  EXPECT_TRUE(srv.requests().empty());
}

TEST_F(AccountCommands, BackendReachability) {
  srv.on("GET", "/health", reply(204));
  srv.on("GET", "/health", reply(503));
  account::check_backend_reachable();
  EXPECT_EQ(error_of([&] { account::check_backend_reachable(); }), "health check failed: 503 Service Unavailable");
  EXPECT_EQ(app_headers(srv.requests_to("/health").at(0)), (Headers{{"User-Agent", ua}}));
  ScopedEnv url(url_env("http://127.0.0.1:1"));
  EXPECT_EQ(error_of([&] { account::check_backend_reachable(); }).rfind("error sending request for", 0), 0u);
}

// ---- model connection check and credential reset ----

TEST_F(AccountCommands, ProxyCheckOnlyProbesSessionCredentials) {
  for (AuthMode m : {AuthMode::none(), AuthMode::device(srv.base_url(), "d", "t")}) {
    model = m;
    EXPECT_EQ(account::check_proxy_status(env), R"({"status":"not_proxy"})");
  }
  account::Env no_client;  // no model client at all
  EXPECT_EQ(account::check_proxy_status(no_client), R"({"status":"not_proxy"})");
  EXPECT_TRUE(srv.requests().empty());
}

TEST_F(AccountCommands, ProxyCheckRequestAndAnswers) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  std::atomic<std::size_t> next{0};
  const std::vector<Case> cases{
      {200, "{}", R"({"status":"active"})"},
      {500, "", R"({"status":"active"})"},
      {403, "", R"({"status":"active"})"},
      {401, R"({"reason":"token_expired"})", R"({"reason":"token_expired","status":"expired"})"},
      {401, R"({"reason":"a\"b"})", R"({"reason":"a\"b","status":"expired"})"},
      {401, "not json", R"({"reason":"unknown","status":"expired"})"},
      {401, R"({"reason":5})", R"({"reason":"unknown","status":"expired"})"},
      {401, R"({"reason":"a","reason":"b"})", R"({"reason":"unknown","status":"expired"})"},
      {401, "", R"({"reason":"unknown","status":"expired"})"},
      {401, std::string(::tolk::backend::kBodyCeiling + 1, ' '), R"({"reason":"unknown","status":"expired"})"},
  };
  srv.on("POST", "/v1/messages", [&](const tolk::testing::RecordedRequest&) {
    const Case& c = cases[next];
    return reply(c.status, c.body);
  });
  model = AuthMode::session(srv.base_url() + "//", "sess");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    next = i;
    EXPECT_EQ(account::check_proxy_status(env), cases[i].want) << i;
  }
  auto req = srv.requests().at(0);
  EXPECT_EQ(req.target, "/v1/messages");
  EXPECT_EQ(req.body, R"({"model":"tolk-ping","max_tokens":1,"messages":[{"role":"user","content":"ping"}]})");
  EXPECT_EQ(req.body.size(), 82u);
  EXPECT_EQ(app_headers(req), (Headers{{"Authorization", "Bearer sess"},
                                       {"Content-Type", "application/json"},
                                       {"anthropic-version", "2023-06-01"}}));
}

TEST_F(AccountCommands, ProxyCheckFailsWhenNoAnswerArrives) {
  model = AuthMode::session("http://127.0.0.1:1", "sess");
  EXPECT_EQ(error_of([&] { account::check_proxy_status(env); }).rfind("Failed to reach proxy: error sending request for ", 0),
            0u);
  // A stalled endpoint is cut off by the check's own total limit.
  auto stalled = reply(200);
  stalled.delay = 400ms;
  srv.on("POST", "/v1/messages", stalled);
  model = AuthMode::session(srv.base_url(), "sess");
  auto l = tolk::consumer::testing::short_limits();
  l.proxy_check = 50ms;
  ::tolk::backend::ScopedConsumerLimits scoped(l);
  EXPECT_EQ(error_of([&] { account::check_proxy_status(env); }).rfind("Failed to reach proxy: ", 0), 0u);
}

TEST_F(AccountCommands, ClearAuthForgetsFilesAndModelCredentials) {
  account::clear_auth(env);  // nothing there: fine
  EXPECT_EQ(model, AuthMode::none());
  for (const char* f : {"session.txt", "api_key.txt", "proxy.json"}) tolk::testing::write_file(data_dir() / f, "x");
  ::tolk::backend::set_device_token(data_dir(), "dtok");
  model = AuthMode::session("u", "sess");
  account::clear_auth(env);
  EXPECT_EQ(model, AuthMode::none());
  for (const char* f : {"session.txt", "api_key.txt", "proxy.json"}) EXPECT_FALSE(exists(f)) << f;
  EXPECT_TRUE(exists(::tolk::backend::kDeviceTokenFile));
}

// ---- the rows of the command table ----

class AccountRows : public testing::CommandTest {
 protected:
  tolk::testing::TestHttpServer srv;
  ScopedEnv url{tolk::consumer::testing::url_env(srv.base_url())};
};

TEST_F(AccountRows, AnswerThroughTheDispatcher) {
  EXPECT_EQ(ok("consumer_has_session"), false);
  auto id = ok("consumer_ensure_device_id");
  EXPECT_TRUE(is_uuid(id.get<std::string>()));
  EXPECT_EQ(ok("consumer_ensure_device_id"), id);

  EXPECT_EQ(err("consumer_complete_sign_in", {{"token", "forged"}}).rfind("sign-in refused: ", 0), 0u);
  srv.on("POST", "/auth/request", reply(200, R"({"ok":true})"));
  EXPECT_EQ(ok("consumer_request_magic_link", {{"email", "a@b.c"}}), nullptr);
  EXPECT_EQ(ok("consumer_complete_sign_in", {{"token", "tok"}}), nullptr);
  EXPECT_EQ(ok("consumer_has_session"), true);
  ASSERT_EQ(app_->emitted().size(), 1u);
  EXPECT_EQ(app_->emitted()[0].event, "knowledge-restore-sign-in");
  EXPECT_TRUE(app_->emitted()[0].payload.is_null());

  srv.on("POST", "/auth/sign-out", reply(200));
  EXPECT_EQ(ok("consumer_sign_out"), nullptr);
  EXPECT_EQ(ok("consumer_has_session"), false);
  EXPECT_EQ(srv.requests_to("/auth/sign-out").size(), 1u);

  srv.on("GET", "/health", reply(503));
  EXPECT_EQ(err("check_backend_reachable"), "health check failed: 503 Service Unavailable");
  EXPECT_EQ(ok("consumer_notify_app_open"), nullptr);
  EXPECT_EQ(ok("check_proxy_status"), R"({"status":"not_proxy"})");
  EXPECT_EQ(ok("clear_auth"), nullptr);
}

TEST_F(AccountRows, TheModelClientFollowsSignInAndOut) {
  using agent::model::LlmClient;
  state_->orchestrator = std::make_shared<agent::SharedOrchestrator>(
      LlmClient::with_auth(AuthMode::none()), std::make_shared<harness::ToolRouter>(), agent::startup_facts::shared(),
      std::make_shared<harness::PendingApprovals>(), state_->db, data_dir() / "knowledge");
  auto model_auth = [&] { return state_->orchestrator->lock()->llm().auth(); };

  srv.on("POST", "/auth/request", reply(200, R"({"ok":true,"session_token":" sess-1 "})"));
  EXPECT_EQ(ok("consumer_request_magic_link", {{"email", "a@b.c"}}), nullptr);
  EXPECT_EQ(model_auth(), AuthMode::session(srv.base_url(), "sess-1"));

  // The connection check probes the client's session at the model endpoint.
  srv.on("POST", "/v1/messages", reply(401, R"({"reason":"revoked"})"));
  EXPECT_EQ(ok("check_proxy_status"), R"({"reason":"revoked","status":"expired"})");
  EXPECT_EQ(srv.requests_to("/v1/messages").at(0).header("Authorization"), "Bearer sess-1");

  srv.on("POST", "/auth/sign-out", reply(200));
  EXPECT_EQ(ok("consumer_sign_out"), nullptr);
  const std::string id = ok("consumer_ensure_device_id").get<std::string>();
  EXPECT_EQ(model_auth(), AuthMode::device(srv.base_url(), id, std::nullopt));
  EXPECT_EQ(ok("check_proxy_status"), R"({"status":"not_proxy"})");

  EXPECT_EQ(ok("clear_auth"), nullptr);
  EXPECT_EQ(model_auth(), AuthMode::none());
}

}  // namespace
}  // namespace tolk::commands
