#pragma once
// Access to the maker's backend: where it is, the client profile every call uses, the
// identity headers, and body reads with a byte ceiling.
//
// A caller builds a request in this order: `client()`, the URL from `base_url()` plus the
// endpoint path, method, body and its own headers, then `apply_auth` (or
// `apply_current_identity`), then send; after a successful status it reads the body with a
// ceiling. Nothing here keeps state: the environment and the credential files are read
// afresh at every call, and every call gets a client of its own.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/app_info.hpp"
#include "core/http_client.hpp"

namespace tolk::backend {

using ::tolk::kAppVersion;
// The built-in production origin (HTTPS, no path, no trailing slash).
inline constexpr const char* kProductionOrigin = "https://api.tolkhq.app";
// Where `TOLK_API_URL` points the backend: the development server on this machine.
inline constexpr const char* kDevelopmentOrigin = "http://localhost:8788";
// The ordinary ceiling of a backend reply body (256 KiB).
inline constexpr std::uint64_t kBodyCeiling = 262'144;
inline constexpr std::chrono::seconds kDefaultConnectTimeout{10};

// Time limits and retry budgets of this folder, in one place so tests can shorten them.
struct ConsumerLimits {
  std::chrono::milliseconds total{15'000};        // every backend client, body included
  std::chrono::milliseconds sign_out{3'000};      // the token revoke at sign-out
  std::chrono::milliseconds proxy_check{15'000};  // the model endpoint probe
  int mint_attempts = 500;                        // device id creation: lost races tolerated
  std::chrono::milliseconds mint_pause{2};        // ... and the pause after each
  std::chrono::hours sign_in_link_lifetime{24};   // how long an asked-for link is accepted
};
ConsumerLimits limits();
class ScopedConsumerLimits {
 public:
  explicit ScopedConsumerLimits(ConsumerLimits l);
  ~ScopedConsumerLimits();
  ScopedConsumerLimits(const ScopedConsumerLimits&) = delete;
  ScopedConsumerLimits& operator=(const ScopedConsumerLimits&) = delete;

 private:
  ConsumerLimits prev_;
};

// The credential one backend call carries.
struct ConsumerAuth {
  enum class Kind { Session, Device };
  Kind kind;
  std::string value;  // the session token, or the device id

  static ConsumerAuth session(std::string token) { return {Kind::Session, std::move(token)}; }
  static ConsumerAuth device(std::string device_id) { return {Kind::Device, std::move(device_id)}; }
  bool operator==(const ConsumerAuth&) const = default;
};

// `TOLK_CONSUMER_URL` unchanged when set (even empty); else the development origin when
// `TOLK_API_URL` is set and not empty; else the production origin.
std::string base_url();
// `TOLK_CONNECT_TIMEOUT` in whole seconds ("+7" and "0" included); 10 s otherwise.
std::chrono::seconds connect_timeout();
// `TOLK_API_URL` not empty, or `TOLK_TEST` exactly "1" or "true".
bool is_test_build();
// "Tolk-Desktop/1.55.0 (Macintosh; Intel Mac OS X) macos x86_64"
std::string user_agent();

// A new HTTP client with the backend profile: the total limit, the connect limit and the
// user agent.
HttpClient client();

// Adds the identity headers, in order: for a session "Authorization: Bearer ..." and the
// machine headers; for a device "X-Device-Id" only; then "X-Tolk-Intent-Contract: 2"; and
// in test builds "X-Tolk-Test: 1".
HttpRequest& apply_auth(HttpRequest& request, const ConsumerAuth& auth);
// For calls without a credential at hand: the identity found on disk under the registered
// data directory (session first, else the device), without the contract and test headers.
HttpRequest& apply_current_identity(HttpRequest& request);

// The whole body, or an error when the declared length or the bytes read pass `ceiling`
// (a body of exactly `ceiling` bytes is fine) or the transport fails while reading.
std::string read_body_capped(HttpResponse& response, std::uint64_t ceiling);
// The same as text (invalid UTF-8 replaced); the empty text on any failure.
std::string read_body_capped_text(HttpResponse& response, std::uint64_t ceiling);

}  // namespace tolk::backend
