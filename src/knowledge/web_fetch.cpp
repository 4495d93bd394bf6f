/*
 * Fetches one web page and turns it into plain text for the model. The URL is checked first, then
 * each hop is sent through a client that asks is_fetchable_address about the addresses it would
 * connect to. The final response must pass the status, content type and size checks, in that
 * order, before it is decoded, converted if it is HTML, and cut to length. Apart from a missing
 * URL, the failures handled here come back as results with an error code.
 */
#include "knowledge/web_fetch.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "backend/client.hpp"
#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/net_address.hpp"
#include "core/text.hpp"
#include "knowledge/html_text.hpp"

namespace tolk::knowledge {

namespace {

constexpr std::string_view kUserAgent = "Tolk/0.13 (Desktop IT Agent)";
constexpr std::string_view kTruncationNote = "\n\n(content truncated \xE2\x80\x94 original page was longer than 100K characters)";

tools::ToolResult result(std::string output, nlohmann::json data) {
  tools::ToolResult r;
  r.output = std::move(output);
  r.data = std::move(data);
  return r;
}

tools::ToolResult fetch_failed(std::string text) {
  return result(std::move(text), {{"error", "fetch_failed"}});
}

bool v4_refused(std::uint32_t a, bool allow_loopback) {
  auto in = [a](std::uint32_t net, int bits) {
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for zero bits.
    std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == net;
  };
  // The flag affects only this range; the ranges below are refused whatever its value.
  if (in(0x7F000000, 8)) return !allow_loopback;  // 127/8
  return in(0x00000000, 8)                         // "this network"
         || in(0x0A000000, 8)                      // 10/8
         || in(0x64400000, 10)                     // 100.64/10, shared address space
         || in(0xA9FE0000, 16)                     // 169.254/16, link-local
         || in(0xAC100000, 12)                     // 172.16/12
         || in(0xC0A80000, 16)                     // 192.168/16
         || in(0xC0000000, 24)                     // 192.0.0/24, protocol assignments
         || in(0xC6120000, 15)                     // 198.18/15, benchmarking
         || in(0xE0000000, 4)                      // 224/4, multicast
         || in(0xF0000000, 4);                     // 240/4, reserved and broadcast
}

bool v6_refused(const std::array<std::uint8_t, 16>& b, bool allow_loopback) {
  bool zero_head = true;
  for (int i = 0; i < 10; ++i) zero_head = zero_head && b[static_cast<std::size_t>(i)] == 0;
  auto v4_at_end = [&] {
    return (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15];
  };
  // IPv4-mapped (::ffff:a.b.c.d) and IPv4-compatible (::a.b.c.d) forms name an IPv4 host.
  if (zero_head && b[10] == 0xFF && b[11] == 0xFF) return v4_refused(v4_at_end(), allow_loopback);
  bool all_zero_but_last = zero_head && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0;
  if (all_zero_but_last && b[15] == 1) return !allow_loopback;  // ::1
  if (all_zero_but_last && b[15] == 0) return true;              // ::
  if (zero_head && b[10] == 0 && b[11] == 0) return v4_refused(v4_at_end(), allow_loopback);
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B) return v4_refused(v4_at_end(), allow_loopback);
  if ((b[0] & 0xFE) == 0xFC) return true;                   // fc00::/7, unique local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;   // fe80::/10, link-local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return true;   // fec0::/10, old site-local
  if (b[0] == 0xFF) return true;                             // ff00::/8, multicast
  return false;
}

// The optional holds a value on every path, and execute dereferences it without a test. A missing
// header, or one with characters outside printable ASCII and tab, gives an empty string.
std::optional<std::string> content_type_of(const HttpResponse& res) {
  auto ct = res.header("Content-Type");
  if (!ct) return std::string();
  for (unsigned char c : *ct)
    if (c != '\t' && (c < 32 || c > 126)) return std::string();
  return ascii_lower(*ct);
}

// Expects lower case, as content_type_of delivers it. An unknown type is read as text, and the
// substring tests let through names such as application/xhtml+xml.
bool accepted_type(const std::string& t) {
  return t.empty() || t.starts_with("text/") || t.find("json") != std::string::npos ||
         t.find("xml") != std::string::npos || t.find("javascript") != std::string::npos ||
         t.find("text/html") != std::string::npos;
}

// Other 3xx codes, such as 304, end the redirect loop and are then reported as HTTP errors.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The body, or the reason it could not be read whole within the limit.
std::string read_limited(HttpResponse& res, std::size_t limit) {
  // A declared length over the limit is rejected before any of the body is read.
  if (auto declared = res.content_length(); declared && *declared > limit)
    throw Error("Response too large (" + std::to_string(*declared) + " bytes, limit is " + std::to_string(limit) +
                " bytes)");
  std::string body;
  while (auto chunk = res.read_chunk()) {
    body += *chunk;
    // The running total covers responses that declare no length. A body of exactly the limit
    // passes, and the size in the message is what had arrived so far.
    if (body.size() > limit)
      throw Error("Response too large (" + std::to_string(body.size()) + " bytes, limit is " +
                  std::to_string(limit) + " bytes)");
  }
  return body;
}

}  // namespace

bool is_fetchable_address(std::string_view address, bool allow_loopback) {
  std::string a(address);
  // A public address of one of this machine's own interfaces still reaches this machine.
  if (!allow_loopback && net::is_this_machine(a)) return false;
  in_addr v4{};
  // inet_pton stores the address in network byte order, while v4_refused compares host-order
  // numbers.
  if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) return !v4_refused(ntohl(v4.s_addr), allow_loopback);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, a.c_str(), &v6) == 1) {
    std::array<std::uint8_t, 16> b{};
    for (std::size_t i = 0; i < 16; ++i) b[i] = v6.s6_addr[i];
    return !v6_refused(b, allow_loopback);
  }
  // Text that is neither an IPv4 nor an IPv6 address, such as a host name, is refused.
  return false;
}

std::string_view WebFetchTool::description() const {
  return "Fetch the content of a web page given its URL. Returns the page text (HTML is converted to readable "
         "text). Use this when the user provides a URL you need to read.";
}

nlohmann::json WebFetchTool::input_schema() const {
  return nlohmann::json{
      {"type", "object"},
      {"properties", {{"url", {{"type", "string"}, {"description", "The URL to fetch"}}}}},
      {"required", {"url"}},
  };
}

// A missing url, an empty one and a value that is not a string all give the same message.
std::optional<std::string> WebFetchTool::input_error(const nlohmann::json& input) const {
  if (get_string(input, "url").value_or("").empty()) return "Missing required parameter: url";
  return std::nullopt;
}

tools::ToolResult WebFetchTool::execute(const nlohmann::json& input) const {
  // The dereference on the next line relies on this check, so execute does not depend on the
  // caller having run input_error.
  if (auto why = input_error(input)) throw Error(*why);
  const std::string url = *get_string(input, "url");
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    return result("Invalid URL: only http:// and https:// URLs are supported.", {{"error", "invalid_scheme"}});

  // Shared with the client's address check: the last address it refused on this call.
  auto refused = std::make_shared<std::optional<std::string>>();
  HttpClientConfig cfg;
  cfg.user_agent = std::string(kUserAgent);
  cfg.timeout = limits_.timeout;
  cfg.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(backend::connect_timeout());
  // The callback holds its own share of the slot, which therefore stays valid for as long as the
  // client keeps the callback.
  cfg.allow_address = [refused, allow_loopback = limits_.allow_loopback](const std::string& address) {
    if (is_fetchable_address(address, allow_loopback)) return true;
    *refused = address;
    return false;
  };
  HttpClient client(cfg);

  std::string current = url;
  std::optional<HttpResponse> res;
  // The loop ends only by break or return, and res holds a response after every break. hop is the
  // number of redirects already followed.
  for (int hop = 0;; ++hop) {
    try {
      res.emplace(client.send(HttpRequest::get(current)));
    } catch (const HttpError& e) {
      // Tested before the other kinds because a refused address also surfaces as an HttpError and
      // would otherwise read like an ordinary connection problem.
      if (*refused)
        return result("Refused: " + current + " resolves to " + **refused +
                          ", an address on this computer or a private network. Only public web pages can be "
                          "fetched.",
                      {{"error", "blocked_address"}});
      if (e.is_timeout()) return fetch_failed("Request timed out after 30 seconds.");
      if (e.is_connect()) return fetch_failed(std::string("Could not connect to the server: ") + e.what());
      return fetch_failed(std::string("Failed to fetch URL: ") + e.what());
    }
    if (!is_redirect(res->status())) break;
    auto next = res->redirect_url();
    if (!next) break;  // a redirect status without a target is the answer itself
    // With a limit of 5, the redirect received at hop 5 gives 6 > 5 and fails, so at most six
    // requests are sent.
    if (hop + 1 > limits_.max_redirects)
      return fetch_failed("Failed to fetch URL: error following redirect for " + url + ": too many redirects");
    if (!starts_with_ci_ascii(*next, "http://") && !starts_with_ci_ascii(*next, "https://"))
      return fetch_failed("Failed to fetch URL: error following redirect for " + url + ": unsupported scheme");
    current = *next;
    res.reset();
  }

  if (!res->is_success()) {
    std::string reason(http_reason(res->status()));
    return result("Server returned HTTP " + std::to_string(res->status()) + " " + reason + ".",
                  {{"error", "http_error"}, {"status", res->status()}});
  }

  std::string type = *content_type_of(*res);
  const bool html = type.find("text/html") != std::string::npos;
  // Decided from the header alone, before the body is read.
  if (!accepted_type(type))
    return result("Cannot read binary content (type: " + type + "). Only text and HTML pages are supported.",
                  {{"error", "binary_content"}});

  std::string body;
  try {
    body = read_limited(*res, limits_.body_limit);
  } catch (const std::exception& e) {
    return result(std::string("Failed to read response body: ") + e.what(), {{"error", "read_failed"}});
  }

  std::string text = decode_lossy(body);
  if (html) text = html_to_text(text, limits_.wrap_width);
  bool truncated = false;
  // The limit applies to the converted text, so a page with much markup can be longer than this
  // and still come back whole.
  if (text.size() > limits_.text_limit) {
    // The cut falls between characters, so the kept part may be slightly shorter than the limit.
    // The note is added on top of it.
    text = std::string(cut_bytes(text, limits_.text_limit)) + std::string(kTruncationNote);
    truncated = true;
  }
  // Reports the URL that was asked for, not the one the redirects led to.
  return result(std::move(text), {{"url", url}, {"truncated", truncated}});
}

}  // namespace tolk::knowledge
