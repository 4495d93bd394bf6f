/*
 * Drives a real server over HTTP on a free loopback port and checks both its answers and the state
 * behind them. Each test gets its own fixture with a temporary database directory; the constructor
 * starts the server, and call() sends one request through a new client. Sign-in tokens appear only
 * on the console, so its lines are captured in console_, which the server's threads fill and the
 * test thread reads under mu_. Tests then look into server_->store() to confirm what a request
 * changed or left alone.
 */
#include "devserver/server.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "core/http_client.hpp"
#include "journal/db.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::devserver {
namespace {

using namespace std::chrono_literals;

// The body is JSON null when the answer was empty and the string "<not json>" when it did not
// parse, so a comparison fails with a readable value.
struct Answer {
  int status;
  json body;
};

class DevServerTest : public ::testing::Test {
 protected:
  // Member initialisers have run by now, so server_ exists. A port that cannot be bound makes
  // start() throw, failing the test before its body.
  DevServerTest() { server_->start(); }

  // Builds a server without starting it. The database path is the same at every call, so a second
  // server finds the first one's state; the port stays 0, so its address may differ.
  std::unique_ptr<DevServer> make_server() {
    DevServerOptions o;
    o.db_path = tmp_.path() / "devserver.db";
    // Runs on the server's threads, hence the lock; it captures the fixture, which must outlive
    // the server.
    o.console = [this](const std::string& line) {
      std::lock_guard l(mu_);
      console_.push_back(line);
    };
    return std::make_unique<DevServer>(o);
  }

  Answer call(const std::string& method, const std::string& path, std::optional<std::string> body = {},
              const HttpHeaders& headers = {}) {
    HttpRequest r;
    r.method = method;
    r.url = server_->base_url() + path;
    r.headers = headers;
    if (body) r.json(*body);
    auto resp = HttpClient(cfg()).send(r);
    std::string text;
    while (auto piece = resp.read_chunk()) text += *piece;
    return {resp.status(), text.empty() ? json(nullptr) : parse_lenient(text).value_or(json("<not json>"))};
  }

  static HttpClientConfig cfg() {
    HttpClientConfig c;
    c.timeout = 5s;
    return c;
  }

  // The token of the last sign-in link printed on the console.
  std::string last_link_token() {
    std::lock_guard l(mu_);
    static const std::regex link("sign-in link for (.*): tolk://auth\\?token=([0-9a-f]+)$");
    // Walks backwards so that the newest link wins and request log lines around it are skipped.
    for (auto it = console_.rbegin(); it != console_.rend(); ++it) {
      std::smatch m;
      if (std::regex_search(*it, m, link)) return m[2];
    }
    return {};
  }

  tolk::testing::TempDir tmp_;
  std::mutex mu_;
  std::vector<std::string> console_;
  // Declared last on purpose: make_server() needs tmp_ already built, and destruction in reverse
  // order joins the server's thread while console_ and mu_ still exist.
  std::unique_ptr<DevServer> server_ = make_server();
};

TEST_F(DevServerTest, ListensOnLoopbackAndAnswersHealth) {
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(server_->base_url().rfind("http://127.0.0.1:", 0), 0u);
  auto a = call("GET", "/health");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, json({{"ok", true}}));
  EXPECT_EQ(call("GET", "/nothing-here").status, 404);
}

TEST_F(DevServerTest, UpdateFeedNamesTheRunningVersionOnBothChannels) {
  for (const char* path : {"/desktop/latest.json", "/canary/latest.json"}) {
    auto a = call("GET", path);
    EXPECT_EQ(a.status, 200) << path;
    // The version is a literal, so it has to change together with kAppVersion.
    EXPECT_EQ(a.body, (json{{"version", "1.55.0"}, {"platforms", json::object()}})) << path;
  }
}

TEST_F(DevServerTest, SignInLinkIsPrintedAndItsTokenIsASession) {
  auto a = call("POST", "/auth/request", R"({"email":"a@example.com"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, json({{"ok", true}}));
  std::string token = last_link_token();
  // Stops here when no link was printed, since last_link_token() then gives an empty string.
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(server_->store().session_email(token), "a@example.com");

  // These parse as JSON but carry no acceptable address, hence 422; text that is not JSON gets
  // 400. The \n sits in a raw string, so it reaches the server as a JSON escape and becomes a real
  // line break only after parsing.
  for (const char* bad : {R"({"email":""})", R"({"email":"no-at-sign"})", R"({"email":"a@b\nX"})",
                          R"({"email":"a b@c"})", R"({"email":5})", R"({})"})
    EXPECT_EQ(call("POST", "/auth/request", bad).status, 422) << bad;
  EXPECT_EQ(call("POST", "/auth/request", "not json").status, 400);

  HttpHeaders bearer{{"Authorization", "Bearer " + token}};
  EXPECT_EQ(call("POST", "/auth/sign-out", std::nullopt, bearer).status, 200);
  EXPECT_EQ(server_->store().session_email(token), std::nullopt);
  // The first sign-out ended the session, so the same token now counts as no identity.
  EXPECT_EQ(call("POST", "/auth/sign-out", std::nullopt, bearer).status, 401);
  EXPECT_EQ(call("POST", "/auth/sign-out").status, 401);
}

TEST_F(DevServerTest, DeviceEnrolmentAndAttestation) {
  const std::string hw = R"({"hardware_id":"HW-1","machine_id_source":"hardware"})";
  EXPECT_EQ(call("POST", "/device/enroll", hw).status, 400);  // no device id
  HttpHeaders dev{{"X-Device-Id", "dev-1"}};
  EXPECT_EQ(call("POST", "/device/enroll", R"({"hardware_id":5})", dev).status, 422);

  auto enrolled = call("POST", "/device/enroll", R"({"hardware_id":null,"machine_id_source":"fallback"})", dev);
  ASSERT_EQ(enrolled.status, 200);
  EXPECT_EQ(enrolled.body["hash_verified"], false);
  std::string token = enrolled.body["token"];
  EXPECT_FALSE(server_->store().device("dev-1")->hash_verified);

  EXPECT_EQ(call("POST", "/device/attest", hw, dev).status, 401);
  EXPECT_EQ(call("POST", "/device/attest", hw, {{"X-Device-Token", "wrong"}, {"X-Device-Id", "dev-1"}}).body,
            json({{"error", "device_not_bound"}}));
  // The token from enrolment plus a hardware id turns hash_verified from false to true without a
  // new enrolment.
  auto attested = call("POST", "/device/attest", hw, {{"X-Device-Token", token}, {"X-Device-Id", "dev-1"}});
  EXPECT_EQ(attested.status, 200);
  EXPECT_EQ(attested.body, json({{"hash_verified", true}}));
  EXPECT_TRUE(server_->store().device("dev-1")->hash_verified);

  // Enrolling again replaces the token.
  auto again = call("POST", "/device/enroll", hw, dev);
  EXPECT_EQ(again.body["hash_verified"], true);
  EXPECT_EQ(call("POST", "/device/attest", hw, {{"X-Device-Token", token}, {"X-Device-Id", "dev-1"}}).status, 401);
}

// A known device may enrol again with the same hardware id and source, or with its current token;
// otherwise the answer is 409 and the binding stays.
TEST_F(DevServerTest, ReEnrollingAKnownDeviceNeedsItsCurrentProof) {
  const std::string hw = R"({"hardware_id":"HW-2","machine_id_source":"hardware"})";
  const std::string no_hw = R"({"hardware_id":null,"machine_id_source":"fallback"})";
  auto enrol = [&](const std::string& id, const std::string& proof, std::optional<std::string> token = {}) {
    HttpHeaders h{{"X-Device-Id", id}};
    if (token) h.emplace_back("X-Device-Token", *token);
    return call("POST", "/device/enroll", proof, h);
  };
  auto first = enrol("dev-2", hw);
  ASSERT_EQ(first.status, 200);
  std::string token = first.body["token"];

  struct Case {
    const char* name;
    std::string proof;
    std::optional<std::string> token;
    int status;
  };
  // Each row breaks one proof. The third shows that a matching id is not enough when its source
  // differs; the last sends no hardware id, so only the wrong token could have carried it.
  const std::vector<Case> refused = {
      {"another machine", R"({"hardware_id":"HW-X","machine_id_source":"hardware"})", std::nullopt, 409},
      {"no hardware id", no_hw, std::nullopt, 409},
      {"same id, other source", R"({"hardware_id":"HW-2","machine_id_source":"fallback"})", std::nullopt, 409},
      {"a wrong token", no_hw, "not-the-token", 409},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto a = enrol("dev-2", c.proof, c.token);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, json({{"error", "device_already_enrolled"}}));
    // The device keeps its binding.
    EXPECT_TRUE(server_->store().device_token_matches("dev-2", token));
    EXPECT_EQ(server_->store().device("dev-2")->hardware_id, "HW-2");
  }

  // The same machine after losing its token, and the holder of the current token, may.
  auto same_machine = enrol("dev-2", hw);
  ASSERT_EQ(same_machine.status, 200);
  // Enrolling issued a new token, so the old one must be replaced here before the holder's turn
  // below.
  token = same_machine.body["token"];
  auto holder = enrol("dev-2", no_hw, token);
  ASSERT_EQ(holder.status, 200);
  // The token that authorised this enrolment is itself used up by it.
  EXPECT_FALSE(server_->store().device_token_matches("dev-2", token));

  // A device recorded without a hardware id can only be enrolled again with its token.
  auto fallback = enrol("dev-3", no_hw);
  ASSERT_EQ(fallback.status, 200);
  // Two missing hardware ids do not count as a match.
  EXPECT_EQ(enrol("dev-3", no_hw).status, 409);
  EXPECT_EQ(enrol("dev-3", no_hw, fallback.body["token"].get<std::string>()).status, 200);
}

TEST_F(DevServerTest, AFailureInsideARouteAnswersAGenericText) {
  // Another connection takes a table away under the running server.
  auto other = journal::Db::open((tmp_.path() / "devserver.db").string());
  // The next enrolment then fails with a database error that names the table, which the server's
  // exception handler catches.
  other.exec("DROP TABLE devices");
  auto a = call("POST", "/device/enroll", R"({"hardware_id":null,"machine_id_source":null})",
                {{"X-Device-Id", "dev-9"}});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, json({{"error", "internal error"}}));
  // What went wrong is on the console, for the person running the server.
  std::lock_guard l(mu_);
  bool logged = false;
  // The handler's line has "failed: " after the path, which tells it apart from the ordinary
  // request line ending in the status. It is written before the answer goes out, so it is present
  // once call() returns.
  for (const auto& line : console_) logged |= line.rfind("POST /device/enroll failed: ", 0) == 0 &&
                                              line.find("devices") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(DevServerTest, EventsNeedAnIdentityAndTheirShape) {
  const std::string log = R"({"age_ms":5,"conversation_id":null,"data":{"k":[1]},"type":"machine_context"})";
  EXPECT_EQ(call("POST", "/events/log", log).status, 401);
  // A bearer token without a live session is refused even though a device id comes with it.
  EXPECT_EQ(call("POST", "/events/log", log, {{"Authorization", "Bearer nope"}, {"X-Device-Id", "d"}}).status, 401);
  HttpHeaders dev{{"X-Device-Id", "dev-1"}, {"X-Tolk-Test", "1"}};
  // Valid JSON that is not an object gets 400; an object with a missing or mistyped field gets
  // 422.
  EXPECT_EQ(call("POST", "/events/log", "[1]", dev).status, 400);
  for (const char* bad : {R"({"data":1})", R"({"type":1})", R"({"type":"t","age_ms":"5"})",
                          R"({"type":"t","conversation_id":3})"})
    EXPECT_EQ(call("POST", "/events/log", bad, dev).status, 422) << bad;

  EXPECT_EQ(call("POST", "/events/log", log, dev).status, 200);
  auto e = server_->store().last_event("log");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, "machine_context");
  // The inner {1} builds the array [1], matching the data sent.
  EXPECT_EQ(e->payload, json({{"k", {1}}}));
  EXPECT_EQ(e->age_ms, 5);
  EXPECT_EQ(e->device_id, "dev-1");
  EXPECT_TRUE(e->test);

  // Here detail must be a string, so an object is refused; the null age_ms is fine, as the next
  // request shows.
  EXPECT_EQ(call("POST", "/events/track", R"({"age_ms":null,"conversation_id":"c","detail":{},"type":"t"})", dev).status,
            422);
  EXPECT_EQ(call("POST", "/events/track", R"({"age_ms":null,"conversation_id":"c","detail":"d","type":"card"})", dev)
                .status,
            200);
  EXPECT_EQ(server_->store().last_event("track")->payload, "d");
  EXPECT_EQ(server_->store().last_event("track")->conversation_id, "c");

  EXPECT_EQ(call("POST", "/events/app-open", std::nullopt, dev).status, 204);
  EXPECT_EQ(call("POST", "/events/app-open").status, 401);
  // Counts one, so the refused request left no event behind.
  EXPECT_EQ(server_->store().event_count("app-open"), 1);
}

TEST_F(DevServerTest, StateOutlivesARestart) {
  call("POST", "/auth/request", R"({"email":"a@example.com"})");
  std::string token = last_link_token();
  // Destroys the old server first; assigning directly would build the new one while the old still
  // had the database open.
  server_.reset();
  server_ = make_server();
  server_->start();
  EXPECT_EQ(server_->store().session_email(token), "a@example.com");
  // Only hashes of tokens are kept, in the database and its journal alike.
  for (const auto& entry : std::filesystem::directory_iterator(tmp_.path())) {
    // The whole file is gathered before searching, so a token lying across two 4096-byte reads is
    // still found.
    std::string file;
    if (FILE* f = std::fopen(entry.path().c_str(), "rb")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) file.append(buf, n);
      std::fclose(f);
    }
    EXPECT_EQ(file.find(token), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace tolk::devserver
