#pragma once
// A small HTTP client over libcurl.
//
// - Request headers go out exactly in the order they were added, after the transport's own
//   Host, User-Agent and Accept lines.
// - `send` comes back as soon as the status line and the headers are in; the body is then
//   pulled piece by piece with `read_chunk`, so a reader with a ceiling can decide from the
//   status line and the declared length what to read, and stop at the first piece over it
//   without taking the rest. A response dropped unread closes its connection.
// - Only http and https are spoken, and redirects are never followed: a 3xx comes back as
//   the answer.
// - Failures are HttpError with a class: time-out, connect, connect time-out, or other. A
//   limit that passes before any connection was made is a connect time-out, told apart
//   from a slow answer on a connection that was made.
// - A client may keep finished connections for its later requests (and those of its
//   copies); otherwise every request opens a connection of its own.
// - A transfer can be cancelled from outside (a quit): the client asks a predicate while it
//   waits.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace tolk {

enum class HttpFailure {
  Timeout,         // a time limit passed on a connection that was made (a slow answer)
  Connect,         // no connection: refused, unreachable, name not resolved
  ConnectTimeout,  // a time limit passed before a connection (TLS included) was made
  Other,           // anything else: TLS, protocol, a rejected URL or header, a cut-off body
};

class HttpError : public Error {
 public:
  HttpError(HttpFailure kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  HttpFailure kind() const { return kind_; }
  // A connect time-out is both.
  bool is_timeout() const { return kind_ == HttpFailure::Timeout || kind_ == HttpFailure::ConnectTimeout; }
  bool is_connect() const { return kind_ == HttpFailure::Connect || kind_ == HttpFailure::ConnectTimeout; }

 private:
  HttpFailure kind_;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;              // sent in this order
  std::optional<std::string> body;  // none: no body (a POST then sends Content-Length: 0)
  // Replaces the client's total time limit for this request only.
  std::optional<std::chrono::milliseconds> timeout;

  static HttpRequest get(std::string url);
  static HttpRequest post(std::string url);
  HttpRequest& header(std::string name, std::string value);
  // The body as JSON text, with "Content-Type: application/json" added at this point.
  HttpRequest& json(std::string text);
};

struct HttpClientConfig {
  // Total limit: connection, request and the whole response body. None: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // Limit for establishing the connection. None: the library's default. A zero limit is
  // kept as the smallest limit the library can express (1 ms), never as "no limit".
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::string user_agent;  // empty: the transport sends none
  // Keep a finished connection open for the next request of this client and its copies.
  // Off: each request opens its own connection and closes it after.
  bool keep_idle_connections = false;
  // Speak HTTP/1.1 only (no HTTP/2 over TLS).
  bool http1_only = false;
  // Asked while a transfer waits (at least every 200 ms); true ends it at once with an
  // HttpError of class Other, "request cancelled: <url>". Empty: never cancelled.
  std::function<bool()> cancelled;
  // Asked with the numeric address ("203.0.113.5", "::1") of every connection before it is
  // opened, after name resolution; false refuses it and the attempt fails as a connection
  // failure, without a byte sent. Empty: every address allowed.
  std::function<bool(const std::string& address)> allow_address;
};

class HttpResponse {
 public:
  struct Impl;
  explicit HttpResponse(std::unique_ptr<Impl> impl);
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  int status() const;
  bool is_success() const { return status() >= 200 && status() <= 299; }
  // "503 Service Unavailable": the code with its standard reason phrase.
  std::string status_text() const;
  // As received, in order.
  const HttpHeaders& headers() const;
  // The first header of that name (compared case-insensitively).
  std::optional<std::string> header(std::string_view name) const;
  // The length the response declares: its Content-Length, unless the body is chunked.
  std::optional<std::uint64_t> content_length() const;
  // Where a redirect answer points, resolved against the request's URL; none without one.
  std::optional<std::string> redirect_url() const;

  // The next piece of the body as it arrives; none at the end. Throws HttpError when the
  // transport fails (a time-out, a connection cut before the declared end).
  std::optional<std::string> read_chunk();

 private:
  std::unique_ptr<Impl> impl_;
};

// Copies share the idle connections of the client they were copied from.
class HttpClient {
 public:
  struct IdleConnections;

  explicit HttpClient(HttpClientConfig config = {});
  const HttpClientConfig& config() const { return config_; }

  // Sends the request and waits for the status line and headers. Throws HttpError when no
  // answer arrives (or the URL, its scheme or a header is refused before sending).
  HttpResponse send(const HttpRequest& request) const;
  // The same, taking the request's body over instead of copying it.
  HttpResponse send(HttpRequest&& request) const;

 private:
  HttpResponse start(const HttpRequest& request, std::string body) const;

  HttpClientConfig config_;
  std::shared_ptr<IdleConnections> idle_;  // only with keep_idle_connections
};

}  // namespace tolk
