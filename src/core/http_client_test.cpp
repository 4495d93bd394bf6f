#include "core/http_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "tests/support/http_server.hpp"

namespace tolk {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedResponse;
using testing::TestHttpServer;
using testing::closed_port;
using testing::FullBacklog;

std::vector<std::string> names(const HttpHeaders& hs) {
  std::vector<std::string> out;
  for (const auto& [k, v] : hs) out.push_back(k);
  return out;
}

std::string read_whole(HttpResponse& r) {
  std::string out;
  while (auto piece = r.read_chunk()) out += *piece;
  return out;
}

HttpClientConfig limits(std::chrono::milliseconds total, std::optional<std::chrono::milliseconds> connect = {},
                        std::string agent = {}) {
  HttpClientConfig c;
  c.timeout = total;
  c.connect_timeout = connect;
  c.user_agent = std::move(agent);
  return c;
}

ScriptedResponse reply(int status, std::string body = {}, HttpHeaders headers = {}) {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// Chunked transfer encoding of `body` in pieces of `piece` bytes.
std::string chunked(const std::string& body, std::size_t piece) {
  std::string out;
  char size[32];
  for (std::size_t off = 0; off < body.size(); off += piece) {
    std::string part = body.substr(off, piece);
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// A client whose connection to `srv` is already made, so that a limit passing during a
// later request is a slow answer, never a slow connection on a loaded machine.
HttpClient connected_client(HttpClientConfig cfg, TestHttpServer& srv) {
  cfg.keep_idle_connections = true;
  HttpClient c(cfg);
  srv.on("GET", "/warm", reply(204));
  auto req = HttpRequest::get(srv.base_url() + "/warm");
  req.timeout = 5s;
  auto resp = c.send(req);
  while (resp.read_chunk()) {
  }
  return c;
}

// An answer the server holds until the test lets it go (at the latest when this goes, which
// must be before the server goes), so that only the client's limit can end the wait, however
// slow a loaded machine is. The server answers one request at a time meanwhile.
class HeldAnswer {
 public:
  HeldAnswer() : released_(release_.get_future().share()) {}
  ~HeldAnswer() { let_go(); }
  HeldAnswer(const HeldAnswer&) = delete;
  HeldAnswer& operator=(const HeldAnswer&) = delete;
  void let_go() {
    if (done_) return;
    done_ = true;
    release_.set_value();
  }
  TestHttpServer::Handler handler() const {
    return [released = released_](const testing::RecordedRequest&) {
      released.wait();
      return reply(200);
    };
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_;
  bool done_ = false;
};

TEST(HttpClient, SendsHeadersInTheOrderAdded) {
  TestHttpServer srv;
  HttpClient client(limits(2s, 1s, "Agent/1"));
  srv.on("POST", "/x", reply(201));
  auto req = HttpRequest::post(srv.base_url() + "/x");
  req.header("X-Zeta", "1").json(R"({"a":1})");
  req.header("Authorization", "Bearer t").header("X-Alpha", "");
  auto resp = client.send(req);
  EXPECT_EQ(resp.status(), 201);

  auto got = srv.requests().at(0);
  EXPECT_EQ(names(got.headers),
            (std::vector<std::string>{"Host", "User-Agent", "Accept", "X-Zeta", "Content-Type",
                                      "Authorization", "X-Alpha", "Content-Length"}));
  EXPECT_EQ(got.header("User-Agent"), "Agent/1");
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  EXPECT_EQ(got.body, R"({"a":1})");
}

TEST(HttpClient, BodylessRequestsCarryNoContentType) {
  TestHttpServer srv;
  HttpClient client(limits(2s));
  client.send(HttpRequest::post(srv.base_url() + "/p"));
  client.send(HttpRequest::get(srv.base_url() + "/g"));
  auto post = srv.requests().at(0);
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.header("Content-Length"), "0");
  EXPECT_FALSE(post.has_header("Content-Type"));
  EXPECT_FALSE(post.has_header("Expect"));
  auto get = srv.requests().at(1);
  EXPECT_EQ(get.method, "GET");
  EXPECT_FALSE(get.has_header("Content-Type"));
  EXPECT_FALSE(get.has_header("User-Agent"));
}

TEST(HttpClient, ReturnsStatusHeadersAndBody) {
  TestHttpServer srv;
  srv.on("GET", "/doc", reply(503, "busy", {{"X-Reply", "yes"}}));
  auto resp = HttpClient(limits(2s)).send(HttpRequest::get(srv.base_url() + "/doc"));
  EXPECT_EQ(resp.status(), 503);
  EXPECT_FALSE(resp.is_success());
  EXPECT_EQ(resp.status_text(), "503 Service Unavailable");
  EXPECT_EQ(resp.header("x-reply"), "yes");
  EXPECT_EQ(resp.content_length(), 4u);
  EXPECT_EQ(read_whole(resp), "busy");
  EXPECT_EQ(resp.read_chunk(), std::nullopt);
}

TEST(HttpClient, ChunkedBodyHasNoDeclaredLengthAndArrivesInPieces) {
  TestHttpServer srv;
  std::string body(100'000, 'z');
  srv.on("GET", "/c", reply(200, chunked(body, 7000), {{"Transfer-Encoding", "chunked"}}));
  auto resp = HttpClient(limits(2s)).send(HttpRequest::get(srv.base_url() + "/c"));
  EXPECT_EQ(resp.content_length(), std::nullopt);
  std::size_t pieces = 0;
  std::string got;
  while (auto p = resp.read_chunk()) {
    ++pieces;
    got += *p;
  }
  EXPECT_EQ(got, body);
  EXPECT_GT(pieces, 1u);
}

TEST(HttpClient, BodyCutShortIsATransportFailureOnRead) {
  TestHttpServer srv;
  auto cut = reply(200, std::string(1000, 'a'));
  cut.truncate_after = 10;
  srv.on("GET", "/cut", cut);
  auto resp = HttpClient(limits(2s)).send(HttpRequest::get(srv.base_url() + "/cut"));
  EXPECT_EQ(resp.status(), 200);
  try {
    read_whole(resp);
    FAIL() << "no error";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpFailure::Other);
  }
}

TEST(HttpClient, DoesNotFollowRedirects) {
  TestHttpServer srv;
  srv.on("GET", "/old", reply(302, "", {{"Location", "/new"}}));
  auto resp = HttpClient(limits(2s)).send(HttpRequest::get(srv.base_url() + "/old"));
  EXPECT_EQ(resp.status(), 302);
  EXPECT_EQ(srv.requests().size(), 1u);
}

TEST(HttpClient, FailureClasses) {
  TestHttpServer srv;
  HeldAnswer held;
  srv.on("GET", "/held", held.handler());
  auto kind_of = [](const HttpClient& c, const HttpRequest& r) {
    try {
      c.send(r);
    } catch (const HttpError& e) {
      return std::optional(e.kind());
    }
    return std::optional<HttpFailure>();
  };
  // Connected beforehand, with a connect limit that never passes: what ends the wait is the
  // answer's lateness alone.
  // Both are connected before any answer is held: the server answers one request at a time.
  HttpClient quick = connected_client(limits(300ms, 30s), srv);
  HttpClient patient = connected_client(limits(30s, 30s), srv);
  EXPECT_EQ(kind_of(quick, HttpRequest::get(srv.base_url() + "/held")), HttpFailure::Timeout);
  // A per-request limit replaces the client's.
  auto r = HttpRequest::get(srv.base_url() + "/held");
  r.timeout = 300ms;
  EXPECT_EQ(kind_of(patient, r), HttpFailure::Timeout);
  held.let_go();

  // A refused connection is refused at once, whatever the limits.
  HttpClient any = HttpClient(limits(30s, 30s));
  EXPECT_EQ(kind_of(any, HttpRequest::get("http://127.0.0.1:" + std::to_string(closed_port()) + "/")),
            HttpFailure::Connect);

  // The held requests are recorded as their answers go out, which may be later still; every
  // other request counts.
  auto sent_besides_held = [&] {
    std::size_t n = 0;
    for (const auto& request : srv.requests()) n += request.path != "/held";
    return n;
  };
  std::size_t before = sent_besides_held();
  for (std::string url : {"ftp://127.0.0.1:" + std::to_string(srv.port()) + "/", std::string("file:///etc/hosts"),
                          std::string("/health"), std::string("127.0.0.1:" + std::to_string(srv.port()))})
    EXPECT_EQ(kind_of(any, HttpRequest::get(url)), HttpFailure::Other) << url;
  // A value with a line break could add headers of its own: refused before sending.
  auto injected = HttpRequest::get(srv.base_url() + "/h");
  injected.header("Authorization", "Bearer a\r\nX-Admin: 1");
  try {
    any.send(injected);
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(std::string(e.what()), "invalid value for header \"Authorization\"");
  }
  EXPECT_EQ(sent_besides_held(), before);
}

TEST(HttpClient, ConnectionRefusedMessageNamesTheUrl) {
  std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/health";
  try {
    HttpClient(limits(1s)).send(HttpRequest::get(url));
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_TRUE(e.is_connect());
    EXPECT_NE(std::string(e.what()).find("error sending request for " + url + ": "), std::string::npos) << e.what();
  }
}

TEST(HttpClient, ConnectTimeoutIsToldApartFromASlowAnswer) {
  FullBacklog backlog;
  auto kind_of = [](const HttpClient& c, const std::string& url) -> std::optional<HttpFailure> {
    try {
      c.send(HttpRequest::get(url));
    } catch (const HttpError& e) {
      return e.kind();
    }
    return std::nullopt;
  };
  // Either limit may be the one that passes first: no connection was made in both cases.
  EXPECT_EQ(kind_of(HttpClient(limits(5s, 100ms)), backlog.base_url()), HttpFailure::ConnectTimeout);
  EXPECT_EQ(kind_of(HttpClient(limits(100ms)), backlog.base_url()), HttpFailure::ConnectTimeout);
  // A zero connect limit is a limit, not "none".
  EXPECT_EQ(kind_of(HttpClient(limits(5s, 0ms)), backlog.base_url()), HttpFailure::ConnectTimeout);

  HttpError both(HttpFailure::ConnectTimeout, "x");
  EXPECT_TRUE(both.is_timeout());
  EXPECT_TRUE(both.is_connect());

  TestHttpServer srv;
  HeldAnswer held;
  srv.on("GET", "/held", held.handler());
  EXPECT_EQ(kind_of(connected_client(limits(300ms, 300ms), srv), srv.base_url() + "/held"), HttpFailure::Timeout);
}

TEST(HttpClient, KeepsIdleConnectionsOnlyWhenAsked) {
  TestHttpServer srv;
  srv.on("GET", "/a", reply(200, "one"));
  auto fetch = [&](const HttpClient& c) {
    auto resp = c.send(HttpRequest::get(srv.base_url() + "/a"));
    return read_whole(resp);
  };
  HttpClientConfig keep = limits(2s);
  keep.keep_idle_connections = true;
  const HttpClient pooled(keep);
  const HttpClient copy = pooled;
  EXPECT_EQ(fetch(pooled), "one");
  EXPECT_EQ(fetch(copy), "one");
  // A response dropped unread does not hand its connection on.
  (void)pooled.send(HttpRequest::get(srv.base_url() + "/a"));
  EXPECT_EQ(fetch(pooled), "one");
  const HttpClient fresh(limits(2s));
  EXPECT_EQ(fetch(fresh), "one");
  EXPECT_EQ(fetch(fresh), "one");

  std::vector<int> connections;
  for (const auto& r : srv.requests()) connections.push_back(r.connection);
  EXPECT_EQ(connections, (std::vector<int>{1, 1, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace tolk
