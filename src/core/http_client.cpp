#include "core/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "core/log.hpp"
#include "core/text.hpp"

namespace tolk {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl, and the TLS library under it, are set up while the program still has one thread, as
// libcurl asks: set up first by a worker's request, the TLS library's set-up could run while
// the ending process was already tearing it down, and the process crashed on its way out.
[[maybe_unused]] const bool g_curl_ready = (global_init(), true);

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(),
                                      [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// A value may not break the header block: no line ends and no NUL, so a value taken from a
// file or from the frontend can never add a header of its own.
bool valid_header_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool has_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (ascii_lower(k) == ascii_lower(name)) return true;
  return false;
}

// `connected`: a connection (with its TLS handshake) was made or reused for the transfer.
HttpFailure classify(CURLcode rc, bool connected) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return connected ? HttpFailure::Timeout : HttpFailure::ConnectTimeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpFailure::Connect;
    default:
      return HttpFailure::Other;
  }
}

long clamp_ms(std::chrono::milliseconds d) {
  // The library reads 0 as "no limit"; a zero limit stays a limit.
  return static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, d.count()));
}

// Finished connections stay in the transfer handle that made them; a client keeps a few of
// those handles between requests. Each handle is used by one request at a time.
constexpr std::size_t kMaxIdleHandles = 8;

}  // namespace

// A transfer handle is kept with its connection, so the next request of the client sets up
// neither.
struct HttpClient::IdleConnections {
  struct Idle {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;  // reset to the library's defaults
  };
  std::mutex mu;
  std::vector<Idle> handles;

  ~IdleConnections() {
    for (const Idle& h : handles) {
      if (h.easy) curl_easy_cleanup(h.easy);
      curl_multi_cleanup(h.multi);
    }
  }
  Idle take() {
    std::lock_guard l(mu);
    if (handles.empty()) return {};
    Idle h = handles.back();
    handles.pop_back();
    return h;
  }
  void give_back(CURLM* m, CURL* e) {
    {
      std::lock_guard l(mu);
      if (handles.size() < kMaxIdleHandles) {
        handles.push_back({m, e});
        return;
      }
    }
    if (e) curl_easy_cleanup(e);
    curl_multi_cleanup(m);
  }
};

// ---------------------------------------------------------------------------------------

HttpRequest HttpRequest::get(std::string url) {
  HttpRequest r;
  r.method = "GET";
  r.url = std::move(url);
  return r;
}

HttpRequest HttpRequest::post(std::string url) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  return r;
}

HttpRequest& HttpRequest::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

HttpRequest& HttpRequest::json(std::string text) {
  header("Content-Type", "application/json");
  body = std::move(text);
  return *this;
}

// ---------------------------------------------------------------------------------------

struct HttpResponse::Impl {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::shared_ptr<HttpClient::IdleConnections> idle;  // where `multi` goes back, if anywhere
  curl_slist* header_list = nullptr;
  std::string url;
  std::string body;  // the request body; the library reads it in place
  char errbuf[CURL_ERROR_SIZE] = {};

  int status = 0;
  HttpHeaders headers;
  bool headers_done = false;

  // One piece of the body handed over at a time; the transfer is paused while nobody asks.
  bool want_data = false;
  bool have_chunk = false;
  bool paused = false;
  std::string chunk;

  bool done = false;
  CURLcode result = CURLE_OK;
  bool connected = false;
  std::function<bool()> cancelled;
  std::function<bool(const std::string&)> allow_address;

  ~Impl() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    // Only a transfer that ended cleanly leaves a connection fit for the next request.
    if (multi && idle && done && result == CURLE_OK) {
      // Reset first: nothing of this response (its buffers, its callbacks) stays set on it.
      if (easy) curl_easy_reset(easy);
      idle->give_back(multi, easy);
    } else {
      if (easy) curl_easy_cleanup(easy);
      if (multi) curl_multi_cleanup(multi);
    }
    if (header_list) curl_slist_free_all(header_list);
  }

  static int on_connected(void* user, char*, char*, int, int) {
    static_cast<Impl*>(user)->connected = true;
    return CURL_PREREQFUNC_OK;
  }

  static curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* a) {
    auto* s = static_cast<Impl*>(user);
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (a->family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(&a->addr)->sin_addr;
    if (a->family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(&a->addr)->sin6_addr;
    if (!raw || !::inet_ntop(a->family, raw, text, sizeof text) || !s->allow_address(text)) return CURL_SOCKET_BAD;
    return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  }

  static size_t on_header(char* p, size_t size, size_t n, void* user) {
    auto* s = static_cast<Impl*>(user);
    const size_t len = size * n;
    std::string_view line(p, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
      // A new status line: an interim 1xx answer or the final one.
      s->headers.clear();
      s->headers_done = false;
      s->status = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        int code = 0;
        for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
          code = code * 10 + (line[i] - '0');
        s->status = code;
      }
    } else if (line.empty()) {
      if (s->status >= 200) s->headers_done = true;
    } else if (auto c = line.find(':'); c != std::string_view::npos) {
      s->headers.emplace_back(std::string(line.substr(0, c)), std::string(trim(line.substr(c + 1))));
    }
    return len;
  }

  static size_t on_body(char* p, size_t size, size_t n, void* user) {
    auto* s = static_cast<Impl*>(user);
    const size_t len = size * n;
    if (!s->want_data || s->have_chunk) {
      s->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    s->chunk.assign(p, len);
    s->have_chunk = true;
    s->want_data = false;
    return len;
  }

  HttpError error(CURLcode rc, std::string_view doing) const {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return HttpError(classify(rc, connected), std::string(doing) + " " + url + ": " + detail);
  }

  // Drives the transfer until `until` holds or it ends.
  void pump(const std::function<bool()>& until) {
    while (!done && !until()) {
      if (cancelled && cancelled()) throw HttpError(HttpFailure::Other, "request cancelled: " + url);
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) throw HttpError(HttpFailure::Other, curl_multi_strerror(mc));
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE) {
          done = true;
          result = m->data.result;
        }
      }
      if (done || until()) break;
      mc = curl_multi_poll(multi, nullptr, 0, 200, nullptr);
      if (mc != CURLM_OK) throw HttpError(HttpFailure::Other, curl_multi_strerror(mc));
    }
  }
};

HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

int HttpResponse::status() const { return impl_->status; }
std::string HttpResponse::status_text() const { return http_status_text(impl_->status); }
const HttpHeaders& HttpResponse::headers() const { return impl_->headers; }

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : impl_->headers)
    if (ascii_lower(k) == ascii_lower(name)) return v;
  return std::nullopt;
}

std::optional<std::uint64_t> HttpResponse::content_length() const {
  // A chunked body's length is only known at its end, whatever else the headers say.
  if (header("transfer-encoding")) return std::nullopt;
  auto cl = header("content-length");
  if (!cl || cl->empty() || cl->size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *cl) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::optional<std::string> HttpResponse::redirect_url() const {
  char* url = nullptr;
  if (curl_easy_getinfo(impl_->easy, CURLINFO_REDIRECT_URL, &url) != CURLE_OK || !url) return std::nullopt;
  return std::string(url);
}

std::optional<std::string> HttpResponse::read_chunk() {
  Impl& s = *impl_;
  if (!s.done) {
    s.want_data = true;
    if (s.paused) {
      s.paused = false;
      CURLcode rc = curl_easy_pause(s.easy, CURLPAUSE_CONT);
      if (rc != CURLE_OK && !s.have_chunk) {
        s.want_data = false;
        throw s.error(rc, "error reading response body from");
      }
    }
    s.pump([&] { return s.have_chunk; });
    s.want_data = false;
  }
  if (s.have_chunk) {
    s.have_chunk = false;
    return std::move(s.chunk);
  }
  if (s.result != CURLE_OK) throw s.error(s.result, "error reading response body from");
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------

HttpClient::HttpClient(HttpClientConfig config) : config_(std::move(config)) {
  if (config_.keep_idle_connections) idle_ = std::make_shared<IdleConnections>();
}

HttpResponse HttpClient::send(const HttpRequest& req) const { return start(req, req.body.value_or("")); }

HttpResponse HttpClient::send(HttpRequest&& req) const {
  std::string body = req.body ? std::move(*req.body) : std::string();
  return start(req, std::move(body));
}

HttpResponse HttpClient::start(const HttpRequest& req, std::string body) const {
  global_init();
  auto impl = std::make_unique<HttpResponse::Impl>();
  auto& s = *impl;
  s.url = req.url;
  s.cancelled = config_.cancelled;
  s.allow_address = config_.allow_address;

  std::string lower_url = ascii_lower(req.url.substr(0, 8));
  if (lower_url.rfind("http://", 0) != 0 && lower_url.rfind("https://", 0) != 0)
    throw HttpError(HttpFailure::Other, "unsupported URL (only http and https): " + req.url);
  for (const auto& [k, v] : req.headers) {
    if (!valid_header_name(k)) throw HttpError(HttpFailure::Other, "invalid header name \"" + k + "\"");
    // The value is not repeated: it is often a credential.
    if (!valid_header_value(v)) throw HttpError(HttpFailure::Other, "invalid value for header \"" + k + "\"");
  }

  if (idle_) {
    s.idle = idle_;
    auto kept = idle_->take();
    s.multi = kept.multi;
    s.easy = kept.easy;
  }
  if (!s.easy) s.easy = curl_easy_init();
  if (!s.multi) s.multi = curl_multi_init();
  if (!s.easy || !s.multi) throw HttpError(HttpFailure::Other, "could not set up the HTTP transport");
  CURL* e = s.easy;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // The loopback host is never reached through a proxy from the environment.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpResponse::Impl::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpResponse::Impl::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &HttpResponse::Impl::on_connected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &s);
  if (s.allow_address) {
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &HttpResponse::Impl::on_open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &s);
  }
  if (config_.http1_only) curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));

  auto total = req.timeout ? req.timeout : config_.timeout;
  if (total) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, clamp_ms(*total));
  if (config_.connect_timeout) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(*config_.connect_timeout));
  if (!config_.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, config_.user_agent.c_str());

  const bool bodyless = req.method == "GET" || req.method == "HEAD";
  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    s.body = std::move(body);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, s.body.data());
  }

  for (const auto& [k, v] : req.headers) {
    // "Name;" is how the library is told to send a header with an empty value.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    s.header_list = curl_slist_append(s.header_list, line.c_str());
  }
  // The library's own additions that are not ours to send: a form content type on bodies,
  // and the 100-continue handshake on large ones.
  if (!bodyless && !has_header(req.headers, "content-type"))
    s.header_list = curl_slist_append(s.header_list, "Content-Type:");
  if (!has_header(req.headers, "expect")) s.header_list = curl_slist_append(s.header_list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, s.header_list);

  if (curl_multi_add_handle(s.multi, e) != CURLM_OK)
    throw HttpError(HttpFailure::Other, "could not start the HTTP transfer");

  s.pump([&] { return s.headers_done; });
  if (!s.headers_done) {
    if (s.result != CURLE_OK) throw s.error(s.result, "error sending request for");
    throw HttpError(HttpFailure::Other, "error sending request for " + req.url + ": no response");
  }
  return HttpResponse(std::move(impl));
}

}  // namespace tolk
