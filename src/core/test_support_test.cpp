// The shared test support is exercised here because every library's tests lean on it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/fake_process.hpp"
#include "tests/support/http_server.hpp"

namespace tolk::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A bare client, so the server sees exactly the bytes a test writes.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "connect";
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConnection() { ::close(fd_); }
  void send(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }
  // Everything until the server closes.
  std::string read_all() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  // One response whose body has `body_len` bytes.
  std::string read_response(std::size_t body_len) {
    std::string out;
    char buf[4096];
    for (;;) {
      auto head = out.find("\r\n\r\n");
      if (head != std::string::npos && out.size() >= head + 4 + body_len) return out;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

TEST(TestHttpServerTest, RecordsRequestsRawWithHeadersInOrder) {
  TestHttpServer server;
  EXPECT_EQ(server.base_url(), "http://127.0.0.1:" + std::to_string(server.port()));
  RawConnection c(server.port());
  c.send("POST /v1/messages?beta=1 HTTP/1.1\r\nHost: x\r\nX-Device-Id: d1\r\nauthorization: Bearer t\r\n"
         "Content-Length: 7\r\n\r\n{\"a\":1}");
  c.read_response(9);  // "not found"
  c.send("PUT /chunked HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  c.read_response(9);
  ASSERT_TRUE(server.wait_for_requests(2));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/messages?beta=1");
  EXPECT_EQ(reqs[0].path, "/v1/messages");
  EXPECT_EQ(reqs[0].headers, (std::vector<std::pair<std::string, std::string>>{
                                 {"Host", "x"}, {"X-Device-Id", "d1"}, {"authorization", "Bearer t"},
                                 {"Content-Length", "7"}}));
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer t");
  EXPECT_FALSE(reqs[0].has_header("Cookie"));
  EXPECT_EQ(reqs[0].body, "{\"a\":1}");
  EXPECT_EQ(reqs[1].body, "abcde");
  EXPECT_EQ(server.requests_to("/chunked").size(), 1u);
  server.clear();
  EXPECT_TRUE(server.requests().empty());
}

TEST(TestHttpServerTest, ScriptedAnswersInOrderThenTheLastOneRepeats) {
  TestHttpServer server;
  ScriptedResponse busy;
  busy.status = 503;
  busy.headers = {{"Retry-After", "2"}, {"X-Z", "last"}};
  busy.body = "busy";
  ScriptedResponse ok;
  ok.body = "ok";
  server.on("GET", "/health", busy);
  server.on("GET", "/health", ok);
  std::vector<std::string> answers;
  for (int i = 0; i < 3; ++i) {
    RawConnection c(server.port());
    c.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    answers.push_back(c.read_response(i == 0 ? 4 : 2));
  }
  EXPECT_EQ(answers[0], "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 2\r\nX-Z: last\r\nContent-Length: 4\r\n\r\nbusy");
  EXPECT_EQ(answers[1], "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(answers[2], answers[1]);
}

TEST(TestHttpServerTest, DelayDropAndShortBody) {
  TestHttpServer server;
  ScriptedResponse slow;
  slow.delay = 60ms;
  slow.body = "late";
  server.on("GET", "/slow", slow);
  ScriptedResponse dropped;
  dropped.drop = true;
  server.on("GET", "/drop", dropped);
  ScriptedResponse cut;
  cut.body = "0123456789";
  cut.truncate_after = 4;
  server.on("GET", "/cut", cut);

  {
    RawConnection c(server.port());
    const auto start = Clock::now();
    c.send("GET /slow HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(c.read_response(4).ends_with("late"));
    EXPECT_GE(Clock::now() - start, 60ms);
  }
  {
    RawConnection c(server.port());
    c.send("GET /drop HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.read_all(), "");  // closed without a byte
  }
  {
    RawConnection c(server.port());
    c.send("GET /cut HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.read_all(), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123");
  }
  ASSERT_TRUE(server.wait_for_requests(3));
}

TEST(TestHttpServerTest, HandlersFallbackAndAQuickStopWithAnIdleConnection) {
  const auto start = Clock::now();
  auto server = std::make_unique<TestHttpServer>();
  server->on("GET", "/echo", [](const RecordedRequest& r) {
    ScriptedResponse resp;
    resp.body = r.target;
    return resp;
  });
  server->fallback([](const RecordedRequest&) {
    ScriptedResponse resp;
    resp.status = 599;
    return resp;
  });
  RawConnection c(server->port());
  c.send("GET /echo?q=1 HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(c.read_response(7).ends_with("\r\n\r\n/echo?q=1"));
  c.send("GET /other HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(c.read_response(0).starts_with("HTTP/1.1 599 Status\r\n"));
  server.reset();  // the connection is still open on our side
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(FakeProcessRunnerTest, MatchesByArgvAndRecordsCalls) {
  FakeProcessRunner fake;
  FakeAnswer any, exact, later_exact, cannot_start;
  any.out = "any";
  exact.out = "exact";
  later_exact.out = "later";
  cannot_start.spawn_error = true;
  fake.on_any("sysctl", any);
  fake.on("sysctl", {"-n", "hw.model"}, exact);
  fake.on("/usr/sbin/sysctl", {"-n", "hw.model"}, later_exact);
  fake.on("tmutil", {"status"}, cannot_start);

  auto run = [&](const std::string& program, std::vector<std::string> args) {
    ProcessSpec spec;
    spec.program = program;
    spec.args = std::move(args);
    return fake.run(spec);
  };
  EXPECT_EQ(run("sysctl", {"-n", "hw.model"}).out, "exact");              // exact beats any
  EXPECT_EQ(run("/usr/sbin/sysctl", {"-n", "hw.model"}).out, "later");    // later rule wins
  EXPECT_EQ(run("/usr/sbin/sysctl", {"-n", "hw.memsize"}).out, "any");    // by basename
  EXPECT_EQ(run("tmutil", {"status"}).outcome, ProcessOutcome::SpawnFailed);
  EXPECT_EQ(run("ioreg", {}).outcome, ProcessOutcome::SpawnFailed);       // no rule at all
  EXPECT_EQ(fake.call_lines(),
            (std::vector<std::string>{"sysctl -n hw.model", "/usr/sbin/sysctl -n hw.model",
                                      "/usr/sbin/sysctl -n hw.memsize", "tmutil status", "ioreg"}));
  EXPECT_THROW(FakeProcessRunner::fixture("no/such/fixture.txt"), std::runtime_error);
}

TEST(FakeProcessRunnerTest, ScriptsOutcomesAndHonoursCaptureFlags) {
  FakeProcessRunner fake;
  FakeAnswer a;
  a.out = "o";
  a.err = "e";
  a.exit_code = 3;
  fake.on("tool", {}, a);
  FakeAnswer killed;
  killed.signal = 15;
  fake.on("killed", {}, killed);
  FakeAnswer hang;
  hang.hang = true;
  fake.on("hang", {}, hang);

  ProcessSpec spec;
  spec.program = "tool";
  ProcessResult r = fake.run(spec);
  EXPECT_EQ(r.outcome, ProcessOutcome::Exited);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "o");
  EXPECT_EQ(r.err, "e");
  spec.capture_stderr = false;
  spec.capture_stdout = false;
  r = fake.run(spec);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  spec.program = "killed";
  r = fake.run(spec);
  EXPECT_EQ(r.outcome, ProcessOutcome::Signaled);
  EXPECT_EQ(r.signal, 15);

  spec.program = "hang";
  spec.timeout = 1s;
  EXPECT_EQ(fake.run(spec).outcome, ProcessOutcome::TimedOut);
  EXPECT_EQ(fake.calls().back().timeout, std::chrono::nanoseconds(1s));
}

}  // namespace
}  // namespace tolk::testing
