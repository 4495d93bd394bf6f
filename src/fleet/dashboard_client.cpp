/*
 * Sends requests to the dashboard and reads the answers under shared limits. send_to_dashboard
 * checks the scheme, adds the token and creates a new client, which takes the exchange limit in
 * force at that moment; the caller then reads the body through read_answer or read_error_text. The
 * limits are one process-wide value behind a mutex, which ScopedFleetLimits swaps for its
 * lifetime.
 */
#include "fleet/dashboard_client.hpp"

#include <arpa/inet.h>

#include <mutex>

#include "backend/client.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

namespace tolk::fleet {

namespace {

std::mutex g_limits_mu;
FleetLimits g_limits;

// The host part of "scheme://[userinfo@]host[:port][/...]", brackets of an IPv6 literal
// removed; empty when there is none.
std::string url_host(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view rest = url.substr(sep + 3);
  // Cut before the search for "@", so that one in the path or query cannot be taken for the end of
  // the user part.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // An IPv6 literal contains colons, so it must be taken out before the port is cut: "[::1]:80"
  // gives "::1".
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return {};
    return std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

}  // namespace

FleetLimits limits() {
  std::lock_guard l(g_limits_mu);
  return g_limits;
}

// limits() takes and releases the mutex before the body locks it again; the mutex is not
// recursive, so the two must not overlap. Nested scopes have to end in reverse order to restore
// the right values.
ScopedFleetLimits::ScopedFleetLimits(FleetLimits l) : prev_(limits()) {
  std::lock_guard g(g_limits_mu);
  g_limits = l;
}

ScopedFleetLimits::~ScopedFleetLimits() {
  std::lock_guard g(g_limits_mu);
  g_limits = prev_;
}

HttpClient dashboard_client() {
  HttpClientConfig config;
  config.connect_timeout = backend::connect_timeout();
  config.timeout = limits().exchange;
  return HttpClient(std::move(config));
}

std::string url_scheme(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  return ascii_lower(url.substr(0, sep));
}

bool is_loopback_url(std::string_view url) {
  std::string host = ascii_lower(url_host(url));
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return false;
}

std::string dashboard_base(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

HttpResponse send_to_dashboard(const DashboardConfig& link, HttpRequest request) {
  std::string scheme = url_scheme(request.url);
  // Refused before the token is attached and before a client exists.
  if (scheme != "http" && scheme != "https") throw Error("the fleet dashboard address is not http or https");
  request.header("Authorization", "Bearer " + link.device_token);
  return dashboard_client().send(request);
}

std::string read_answer(HttpResponse& response) {
  return backend::read_body_capped(response, limits().answer_ceiling);
}

std::string read_error_text(HttpResponse& response) {
  return backend::read_body_capped_text(response, limits().error_text_ceiling);
}

bool valid_action_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace tolk::fleet
