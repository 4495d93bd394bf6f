#include "devserver/model_endpoint.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "core/ids.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "devserver/http_util.hpp"
#include "devserver/model_builtin.hpp"
#include "devserver/server.hpp"

namespace tolk::devserver {

namespace {

std::uint16_t port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return 0;
}

// Closes the connection that carried `req` without a byte of answer. The HTTP library has
// no way to do that, so the socket is found among this process's descriptors by its two
// ports and shut down; the library's later write then fails and it closes the socket.
void drop_connection(const httplib::Request& req) {
  // A write to the shut socket must not end the server.
  static const bool sigpipe_ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (port_of(local) == req.local_port && port_of(peer) == req.remote_port) {
      ::shutdown(static_cast<int>(fd), SHUT_RDWR);
      break;
    }
  }
  ::closedir(dir);
}

// What a declared length may make the handler set aside before the body arrives; a larger
// body still arrives whole, only in steps.
constexpr std::uint64_t kBodyReserveCap = 16ull << 20;

// True when the integrity headers that came with the body match it. A request without them
// (the connection check) has nothing to check.
bool body_intact(const httplib::Request& req, std::string_view body, const std::string& body_sha256) {
  const bool has_len = req.has_header("x-tolk-body-len");
  const bool has_hash = req.has_header("x-tolk-body-sha256");
  if (!has_len && !has_hash) return true;
  if (!has_len || !has_hash) return false;
  auto len = parse_decimal_u64(req.get_header_value("x-tolk-body-len"));
  return len && *len == body.size() && req.get_header_value("x-tolk-body-sha256") == body_sha256;
}

// Passes the upstream's body on as it arrives, with the length it declared (else in chunks).
// A piece that cannot be read or written, or a body that ends short of its declared length,
// cuts the answer off, as a backend's broken relay would.
void relay_body(httplib::Response& res, std::shared_ptr<HttpResponse> body, const std::string& content_type) {
  auto pass_piece = [body](httplib::DataSink& sink, bool sized) {
    std::optional<std::string> piece;
    try {
      piece = body->read_chunk();
    } catch (const std::exception&) {
      return false;
    }
    if (!piece) {
      if (sized) return false;
      sink.done();
      return true;
    }
    return piece->empty() || sink.write(piece->data(), piece->size());
  };
  if (auto length = body->content_length()) {
    res.set_content_provider(
        static_cast<std::size_t>(*length), content_type,
        [pass_piece](std::size_t, std::size_t, httplib::DataSink& sink) { return pass_piece(sink, true); });
  } else {
    res.set_chunked_content_provider(
        content_type, [pass_piece](std::size_t, httplib::DataSink& sink) { return pass_piece(sink, false); });
  }
}

}  // namespace

std::string ModelRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (ascii_lower(k) == ascii_lower(name)) return v;
  return {};
}

ModelEndpoint::ModelEndpoint(std::optional<UpstreamConfig> upstream) : upstream_(std::move(upstream)) {}

void ModelEndpoint::script(ScriptedAnswer answer) {
  std::lock_guard l(mu_);
  script_.push_back(std::move(answer));
}

void ModelEndpoint::clear_script() {
  std::lock_guard l(mu_);
  script_.clear();
}

std::vector<ModelRequest> ModelEndpoint::requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

void ModelEndpoint::clear_requests() {
  std::lock_guard l(mu_);
  requests_.clear();
}

std::optional<ScriptedAnswer> ModelEndpoint::next_scripted() {
  std::lock_guard l(mu_);
  if (script_.empty()) return std::nullopt;
  ScriptedAnswer a = std::move(script_.front());
  script_.pop_front();
  return a;
}

void ModelEndpoint::handle(const httplib::Request& req, std::string body, const std::string& body_sha256,
                           httplib::Response& res, Store& store) {
  {
    ModelRequest recorded;
    for (const auto& [k, v] : req.headers) recorded.headers.emplace_back(k, v);
    recorded.body = body;
    std::lock_guard l(mu_);
    requests_.push_back(std::move(recorded));
  }
  if (!known_caller(req, res, store)) return;
  if (!body_intact(req, body, body_sha256)) {
    reply_error(res, 400, "body_integrity_mismatch");
    return;
  }
  if (auto a = next_scripted()) {
    if (a->delay.count() > 0) std::this_thread::sleep_for(a->delay);
    if (a->drop) {
      drop_connection(req);
      return;
    }
    res.status = a->status;
    res.set_content(a->body, "application/json");
    return;
  }
  auto request = try_parse_strict(body);
  if (!request || !request->is_object()) {
    reply_error(res, 400, "malformed_request_body");
    return;
  }
  if (upstream_) {
    RelayedReply r = forward(*upstream_, *request);
    res.status = r.status;
    if (r.upstream_body) relay_body(res, std::move(r.upstream_body), r.content_type);
    else res.set_content(r.body, r.content_type);
    return;
  }
  reply_json(res, 200, builtin_reply(*request, req.get_header_value("x-tolk-call-kind")));
}

void register_model_routes(Routes& routes) {
  Store& store = routes.store;
  ModelEndpoint& model = routes.model;
  // The body is hashed piece by piece as it comes off the connection, as the client hashes
  // it while writing: nothing reads it a second time for the integrity check.
  routes.http.Post("/v1/messages", [&store, &model](const httplib::Request& req, httplib::Response& res,
                                                    const httplib::ContentReader& read) {
    std::string body;
    if (auto len = parse_decimal_u64(req.get_header_value("Content-Length")))
      body.reserve(static_cast<std::size_t>(std::min(*len, kBodyReserveCap)));
    Sha256 hasher;
    read([&](const char* data, std::size_t size) {
      body.append(data, size);
      hasher.update(std::string_view(data, size));
      return true;
    });
    const std::string digest = hasher.finish_hex();
    model.handle(req, std::move(body), digest, res, store);
  });
}

}  // namespace tolk::devserver
