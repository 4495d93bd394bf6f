/*
 * Serves scripted HTTP answers over real loopback sockets and records what clients send, with
 * helpers for a refusing port, an unanswering listener and the machine's own addresses. The
 * constructor starts an acceptor thread, which gives each connection a worker; the worker parses a
 * request, records it, looks up the answer and sends it, then goes on to the next. One mutex
 * guards the script, the records, the worker list and the open descriptors. Shutdown ends the
 * acceptor first, then wakes and joins the workers.
 */
#include "tests/support/http_server.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/log.hpp"
#include "core/text.hpp"

namespace tolk::testing {

namespace {

bool send_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    // send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a closed peer into
    // an error return; otherwise SIGPIPE could end the whole test process.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Appends what the peer sends next; false when it closed, failed or stayed silent.
bool read_more(int fd, std::string& buf) {
  pollfd p{fd, POLLIN, 0};
  // The five seconds also apply between requests, so a keep-alive connection that stays idle that
  // long is closed.
  if (::poll(&p, 1, 5000) <= 0) return false;
  char tmp[16384];
  ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf.append(tmp, static_cast<std::size_t>(n));
  return true;
}

// Waits, without a time limit, until the peer closes the connection or it is shut down.
void wait_for_close(int fd) {
  char tmp[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
    // Bytes that still arrive are read and thrown away, since the end of the stream shows only
    // after them.
    if (::recv(fd, tmp, sizeof tmp, 0) <= 0) return;
  }
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (ascii_lower(k) == ascii_lower(name)) return v;
  return {};
}

bool RecordedRequest::has_header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (ascii_lower(k) == ascii_lower(name)) return true;
  return false;
}

TestHttpServer::TestHttpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one it chose.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("bind/listen failed");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, once the socket listens and the port is known.
  acceptor_ = std::thread([this] { accept_loop(); });
}

TestHttpServer::~TestHttpServer() {
  // Set before the shutdown, so that when accept fails the loop sees it as the end and does not
  // try again.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Joined before the workers are collected, so no new worker can be added after the swap. The
  // descriptor is closed only after this, when the loop no longer uses it.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> ws;
  {
    std::lock_guard l(mu_);
    ws.swap(workers_);
    // A client may still hold a keep-alive connection open: wake its worker now.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without holding mu_, because each worker takes it to remove its descriptor before it
  // ends; joining under the lock would deadlock.
  for (auto& t : ws) t.join();
}

std::string TestHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void TestHttpServer::on(const std::string& method, const std::string& path, ScriptedResponse r) {
  std::lock_guard l(mu_);
  queued_[{method, path}].push_back(std::move(r));
}

void TestHttpServer::on(const std::string& method, const std::string& path, Handler h) {
  std::lock_guard l(mu_);
  handlers_[{method, path}] = std::move(h);
}

void TestHttpServer::fallback(Handler h) {
  std::lock_guard l(mu_);
  fallback_ = std::move(h);
}

std::vector<RecordedRequest> TestHttpServer::requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

std::vector<RecordedRequest> TestHttpServer::requests_to(const std::string& path) const {
  std::lock_guard l(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

bool TestHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, limit, [&] { return requests_.size() >= n; });
}

void TestHttpServer::clear() {
  std::lock_guard l(mu_);
  // Only the records go: queued answers, handlers and the connection count stay, and
  // wait_for_requests counts from zero again.
  requests_.clear();
}

void TestHttpServer::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard l(mu_);
    // Inserted before the worker exists, so the worker's erase cannot come first.
    open_fds_.insert(fd);
    const int connection = ++connections_;
    workers_.emplace_back([this, fd, connection] {
      try {
        serve(fd, connection);
      } catch (...) {
      }
      {
        std::lock_guard g(mu_);
        // Removed before the close: once closed, the number can be given to a new connection, and
        // a late erase would drop that one from the set.
        open_fds_.erase(fd);
      }
      ::close(fd);
    });
  }
}

ScriptedResponse TestHttpServer::answer(const RecordedRequest& req) {
  std::lock_guard l(mu_);
  auto key = std::make_pair(req.method, req.path);
  // A queue that was ever filled keeps its last answer, so it hides a handler for the same method
  // and path from then on.
  if (auto it = queued_.find(key); it != queued_.end() && !it->second.empty()) {
    ScriptedResponse r = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return r;
  }
  // Handlers and the fallback run with mu_ held: they must not call the server's locking methods,
  // such as requests(), and other connections wait for them.
  if (auto it = handlers_.find(key); it != handlers_.end()) return it->second(req);
  if (fallback_) return fallback_(req);
  ScriptedResponse r;
  r.status = 404;
  r.body = "not found";
  return r;
}

void TestHttpServer::serve(int fd, int connection) {
  // Lives across requests, so bytes read beyond one request are kept as the start of the next.
  std::string buf;
  for (;;) {  // keep-alive: one request after another until the peer closes
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more(fd, buf)) return;
    }
    RecordedRequest req;
    req.connection = connection;
    std::string head = buf.substr(0, head_end);
    buf.erase(0, head_end + 4);
    auto ls = lines(head);
    if (ls.empty()) return;
    auto parts = split(ls[0], ' ');
    if (parts.size() < 2) return;
    req.method = std::string(parts[0]);
    req.target = std::string(parts[1]);
    // "/a?b=1" gives "/a"; without a '?' find returns npos and the whole target is the path.
    req.path = req.target.substr(0, req.target.find('?'));
    for (std::size_t i = 1; i < ls.size(); ++i) {
      auto c = ls[i].find(':');
      if (c == std::string_view::npos) continue;
      req.headers.emplace_back(std::string(ls[i].substr(0, c)), std::string(trim(ls[i].substr(c + 1))));
    }
    // A client that sent this header may hold its body back until the interim answer arrives, so
    // it must go out before the body is read.
    if (ascii_lower(req.header("expect")) == "100-continue" &&
        !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
      return;
    // Checked before Content-Length, so chunked framing wins when a request carries both.
    if (ascii_lower(req.header("transfer-encoding")) == "chunked") {
      for (;;) {
        std::size_t eol;
        while ((eol = buf.find("\r\n")) == std::string::npos)
          if (!read_more(fd, buf)) return;
        // The size is hexadecimal: "1a" means 26 bytes. A line without a number makes stoul throw,
        // which ends the worker and closes the connection.
        std::size_t size = std::stoul(buf.substr(0, eol), nullptr, 16);
        buf.erase(0, eol + 2);
        // The two extra bytes are the line break after the data. For "5\r\nhello\r\n" this waits
        // for 7 bytes, keeps 5 and drops all 7.
        while (buf.size() < size + 2)
          if (!read_more(fd, buf)) return;
        req.body += buf.substr(0, size);
        buf.erase(0, size + 2);
        if (size == 0) break;
      }
    } else if (auto cl = req.header("content-length"); !cl.empty()) {
      std::size_t want = std::stoul(cl);
      while (buf.size() < want)
        if (!read_more(fd, buf)) return;
      req.body = buf.substr(0, want);
      buf.erase(0, want);
    }
    {
      std::lock_guard l(mu_);
      // Recorded before the answer is chosen, so a test can wait for a request whose answer is
      // delayed, held or dropped.
      requests_.push_back(req);
    }
    cv_.notify_all();
    ScriptedResponse r = answer(req);
    // Sleeps after mu_ has been released, so a slow answer does not hold up other connections. The
    // destructor still waits for it to finish.
    if (r.delay.count() > 0) std::this_thread::sleep_for(r.delay);
    if (r.drop) return;
    if (r.hold) {
      wait_for_close(fd);
      return;
    }
    std::string reason(http_reason(r.status));
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + (reason.empty() ? "Status" : reason) + "\r\n";
    bool has_len = false;
    for (const auto& [k, v] : r.headers) {
      out += k + ": " + v + "\r\n";
      const std::string name = ascii_lower(k);
      if (name == "content-length" || name == "transfer-encoding") has_len = true;
    }
    if (!has_len) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    out += "\r\n";
    if (r.truncate_after) {
      // The added Content-Length still counts the whole body: with 10 bytes cut after 4, the
      // client is promised 10, gets 4 and then sees the connection close.
      send_all(fd, out + r.body.substr(0, *r.truncate_after));
      return;
    }
    if (!send_all(fd, out + r.body)) return;
  }
}

int closed_port() {
  // Bound to port 0 for a free number, then closed without ever listening.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

FullBacklog::FullBacklog() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_, 0);
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Never accepted: these fill the queue, so later attempts wait unanswered.
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so that connect returns at once even when the queue is already full. The
    // descriptors stay open until the destructor, to keep their places in the queue.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers_.push_back(fd);
  }
}

FullBacklog::~FullBacklog() {
  for (int fd : fillers_) ::close(fd);
  ::close(listen_fd_);
}

std::string FullBacklog::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> interface_address_texts() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface may have no address at all, and other families, such as link-layer ones, are
    // not wanted.
    if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6)) continue;
    char text[NI_MAXHOST] = {};
    const socklen_t len = i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (::getnameinfo(i->ifa_addr, len, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace tolk::testing
