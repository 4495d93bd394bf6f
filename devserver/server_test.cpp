#include "devserver/server.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "core/http_client.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::devserver {
namespace {

using namespace std::chrono_literals;

struct Answer {
  int status;
  json body;
};

class DevServerTest : public ::testing::Test {
 protected:
  DevServerTest() { server_->start(); }

  std::unique_ptr<DevServer> make_server() {
    DevServerOptions o;
    o.db_path = tmp_.path() / "devserver.db";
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
    for (auto it = console_.rbegin(); it != console_.rend(); ++it) {
      std::smatch m;
      if (std::regex_search(*it, m, link)) return m[2];
    }
    return {};
  }

  tolk::testing::TempDir tmp_;
  std::mutex mu_;
  std::vector<std::string> console_;
  std::unique_ptr<DevServer> server_ = make_server();
};

TEST_F(DevServerTest, ListensOnLoopbackAndAnswersHealth) {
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
    EXPECT_EQ(a.body, (json{{"version", "1.55.0"}, {"platforms", json::object()}})) << path;
  }
}

TEST_F(DevServerTest, SignInLinkIsPrintedAndItsTokenIsASession) {
  auto a = call("POST", "/auth/request", R"({"email":"a@example.com"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, json({{"ok", true}}));
  std::string token = last_link_token();
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(server_->store().session_email(token), "a@example.com");

  for (const char* bad : {R"({"email":""})", R"({"email":"no-at-sign"})", R"({"email":"a@b\nX"})",
                          R"({"email":"a b@c"})", R"({"email":5})", R"({})"})
    EXPECT_EQ(call("POST", "/auth/request", bad).status, 422) << bad;
  EXPECT_EQ(call("POST", "/auth/request", "not json").status, 400);

  HttpHeaders bearer{{"Authorization", "Bearer " + token}};
  EXPECT_EQ(call("POST", "/auth/sign-out", std::nullopt, bearer).status, 200);
  EXPECT_EQ(server_->store().session_email(token), std::nullopt);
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
  auto attested = call("POST", "/device/attest", hw, {{"X-Device-Token", token}, {"X-Device-Id", "dev-1"}});
  EXPECT_EQ(attested.status, 200);
  EXPECT_EQ(attested.body, json({{"hash_verified", true}}));
  EXPECT_TRUE(server_->store().device("dev-1")->hash_verified);

  // Enrolling again replaces the token.
  auto again = call("POST", "/device/enroll", hw, dev);
  EXPECT_EQ(again.body["hash_verified"], true);
  EXPECT_EQ(call("POST", "/device/attest", hw, {{"X-Device-Token", token}, {"X-Device-Id", "dev-1"}}).status, 401);
}

TEST_F(DevServerTest, EventsNeedAnIdentityAndTheirShape) {
  const std::string log = R"({"age_ms":5,"conversation_id":null,"data":{"k":[1]},"type":"machine_context"})";
  EXPECT_EQ(call("POST", "/events/log", log).status, 401);
  EXPECT_EQ(call("POST", "/events/log", log, {{"Authorization", "Bearer nope"}, {"X-Device-Id", "d"}}).status, 401);
  HttpHeaders dev{{"X-Device-Id", "dev-1"}, {"X-Tolk-Test", "1"}};
  EXPECT_EQ(call("POST", "/events/log", "[1]", dev).status, 400);
  for (const char* bad : {R"({"data":1})", R"({"type":1})", R"({"type":"t","age_ms":"5"})",
                          R"({"type":"t","conversation_id":3})"})
    EXPECT_EQ(call("POST", "/events/log", bad, dev).status, 422) << bad;

  EXPECT_EQ(call("POST", "/events/log", log, dev).status, 200);
  auto e = server_->store().last_event("log");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, "machine_context");
  EXPECT_EQ(e->payload, json({{"k", {1}}}));
  EXPECT_EQ(e->age_ms, 5);
  EXPECT_EQ(e->device_id, "dev-1");
  EXPECT_TRUE(e->test);

  EXPECT_EQ(call("POST", "/events/track", R"({"age_ms":null,"conversation_id":"c","detail":{},"type":"t"})", dev).status,
            422);
  EXPECT_EQ(call("POST", "/events/track", R"({"age_ms":null,"conversation_id":"c","detail":"d","type":"card"})", dev)
                .status,
            200);
  EXPECT_EQ(server_->store().last_event("track")->payload, "d");
  EXPECT_EQ(server_->store().last_event("track")->conversation_id, "c");

  EXPECT_EQ(call("POST", "/events/app-open", std::nullopt, dev).status, 204);
  EXPECT_EQ(call("POST", "/events/app-open").status, 401);
  EXPECT_EQ(server_->store().event_count("app-open"), 1);
}

TEST_F(DevServerTest, StateOutlivesARestart) {
  call("POST", "/auth/request", R"({"email":"a@example.com"})");
  std::string token = last_link_token();
  server_.reset();
  server_ = make_server();
  server_->start();
  EXPECT_EQ(server_->store().session_email(token), "a@example.com");
  // Only hashes of tokens are kept, in the database and its journal alike.
  for (const auto& entry : std::filesystem::directory_iterator(tmp_.path())) {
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
