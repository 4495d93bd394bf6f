/*
 * Supplies the pieces of a backend call from the environment, the credential files and one
 * process-wide set of limits. client() combines the current total limit, the connect limit and the
 * user agent into a fresh HttpClient; the two apply functions then add identity headers to a
 * request in place and return the same reference. Replies are read piece by piece against a byte
 * ceiling. The limits sit behind a mutex and are swapped by ScopedConsumerLimits, whose objects
 * must end in reverse order of creation, or an older value comes back.
 */
#include "backend/client.hpp"

#include <algorithm>
#include <mutex>

#include "backend/credentials.hpp"
#include "core/env.hpp"
#include "core/text.hpp"

namespace tolk::backend {

namespace {

std::mutex g_limits_mu;
// Callers must hold g_limits_mu for as long as they use the returned reference.
ConsumerLimits& limits_slot() {
  static ConsumerLimits l;
  return l;
}

}  // namespace

ConsumerLimits limits() {
  std::lock_guard l(g_limits_mu);
  return limits_slot();
}

ScopedConsumerLimits::ScopedConsumerLimits(ConsumerLimits l) {
  std::lock_guard g(g_limits_mu);
  prev_ = limits_slot();
  limits_slot() = l;
}

ScopedConsumerLimits::~ScopedConsumerLimits() {
  std::lock_guard g(g_limits_mu);
  limits_slot() = prev_;
}

std::string base_url() {
  if (auto v = env_get_text("TOLK_CONSUMER_URL")) return *v;
  if (auto v = env_get_text("TOLK_API_URL"); v && !v->empty()) return kDevelopmentOrigin;
  return kProductionOrigin;
}

std::chrono::seconds connect_timeout() {
  auto v = env_get_text("TOLK_CONNECT_TIMEOUT");
  if (!v) return kDefaultConnectTimeout;
  auto n = parse_decimal_u64(*v);
  if (!n) return kDefaultConnectTimeout;
  // Far beyond any useful limit, but kept from wrapping the duration's signed count.
  constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(INT64_MAX) / 1000;
  // client() turns these seconds into milliseconds: the largest result, 9223372036854775 s,
  // becomes 9223372036854775000 ms, still below INT64_MAX.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(*n, kMaxSecs)));
}

bool is_test_build() {
  if (auto v = env_get_text("TOLK_API_URL"); v && !v->empty()) return true;
  auto t = env_get_text("TOLK_TEST");
  return t && (*t == "1" || *t == "true");
}

std::string user_agent() {
  std::string ua = "Tolk-Desktop/";
  ua += kAppVersion;
  ua += " (Macintosh; Intel Mac OS X) macos x86_64";
  return ua;
}

HttpClient client() {
  HttpClientConfig cfg;
  cfg.timeout = limits().total;
  cfg.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(connect_timeout());
  cfg.user_agent = user_agent();
  return HttpClient(std::move(cfg));
}

HttpRequest& apply_auth(HttpRequest& request, const ConsumerAuth& auth) {
  if (auth.kind == ConsumerAuth::Kind::Session) {
    request.header("Authorization", "Bearer " + auth.value);
    machine_headers::apply(request);
  } else {
    // Only the id: calls that must prove the device token add it themselves.
    request.header("X-Device-Id", auth.value);
  }
  request.header("X-Tolk-Intent-Contract", "2");
  if (is_test_build()) request.header("X-Tolk-Test", "1");
  return request;
}

// A credential read that throws counts as a missing credential, so an unreadable session falls
// through to the device id, and the request goes out with whatever was found.
HttpRequest& apply_current_identity(HttpRequest& request) {
  auto dir = machine_headers::app_dir();
  if (!dir) return request;
  std::optional<std::string> token;
  try {
    token = get_session_token(*dir);
  } catch (const std::exception&) {
  }
  if (token) {
    request.header("Authorization", "Bearer " + *token);
    return machine_headers::apply(request);
  }
  std::optional<std::string> id;
  try {
    id = get_device_id(*dir);
  } catch (const std::exception&) {
  }
  if (!id) return request;
  request.header("X-Device-Id", *id);
  try {
    if (auto t = get_device_token(*dir)) request.header("X-Device-Token", *t);
  } catch (const std::exception&) {
  }
  return request;
}

std::string read_body_capped(HttpResponse& response, std::uint64_t ceiling) {
  if (auto declared = response.content_length(); declared && *declared > ceiling)
    throw Error("response declares " + std::to_string(*declared) + " bytes, over the " +
                std::to_string(ceiling) + "-byte ceiling");
  std::string body;
  while (auto piece = response.read_chunk()) {
    if (piece->empty()) continue;
    // Checked before appending, so body never grows past the ceiling: with 258048 bytes held and a
    // ceiling of 262144, a 4096-byte piece fits and a 4097-byte one throws.
    if (body.size() + piece->size() > ceiling)
      throw Error("response exceeded the " + std::to_string(ceiling) + "-byte ceiling");
    body += *piece;
  }
  return body;
}

std::string read_body_capped_text(HttpResponse& response, std::uint64_t ceiling) {
  try {
    return decode_lossy(read_body_capped(response, ceiling));
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace tolk::backend
