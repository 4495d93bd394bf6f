#pragma once
// An HTTP/1.1 server on 127.0.0.1 with a random port for tests. It reads requests raw, so
// tests see headers exactly in the order and spelling the client sent them, and it can
// delay an answer or drop the connection.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tolk::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path with query, as sent
  std::string path;    // without query
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;
  int connection = 0;  // which accepted connection carried it: 1 for the first, and so on
  // First header with this name, compared case-insensitively; empty when missing.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

struct ScriptedResponse {
  int status = 200;
  // Sent as given; "Content-Length" is added unless given, or unless "Transfer-Encoding" is
  // (the body is then sent as written, already in chunks).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before anything is sent
  bool drop = false;                   // close the connection without answering
  // Send this many body bytes, then close: a body cut short of its Content-Length.
  std::optional<std::size_t> truncate_after;
  // Answer nothing and keep the connection open until the client closes it or the server
  // goes: a backend that took the request and never replies.
  bool hold = false;
};

class TestHttpServer {
 public:
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

  TestHttpServer();
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  // Answers for METHOD PATH: queued answers are used once each, in order; the last one
  // keeps answering once the queue is down to one.
  void on(const std::string& method, const std::string& path, ScriptedResponse r);
  void on(const std::string& method, const std::string& path, Handler h);
  // Unmatched requests get 404 unless a fallback is set.
  void fallback(Handler h);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  // Waits (bounded) until at least n requests arrived.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));
  void clear();

 private:
  void accept_loop();
  void serve(int fd, int connection);
  ScriptedResponse answer(const RecordedRequest& req);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<std::string, std::string>, std::deque<ScriptedResponse>> queued_;
  std::map<std::pair<std::string, std::string>, Handler> handlers_;
  Handler fallback_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> workers_;
  std::set<int> open_fds_;  // live connections, shut down when the server goes
  int connections_ = 0;     // accepted so far
};

// A loopback port with nothing listening on it: a connection there is refused.
int closed_port();

// A loopback listener whose accept queue is full: a connection attempt there gets no
// answer at all, as with an unreachable host, without traffic leaving this machine.
class FullBacklog {
 public:
  FullBacklog();
  ~FullBacklog();
  FullBacklog(const FullBacklog&) = delete;
  FullBacklog& operator=(const FullBacklog&) = delete;
  std::string base_url() const;  // "http://127.0.0.1:<port>"

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// The numeric addresses (IPv4 and IPv6) of this machine's interfaces, read here apart from
// the code under test; empty when they cannot be listed.
std::vector<std::string> interface_address_texts();

}  // namespace tolk::testing
