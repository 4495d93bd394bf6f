#pragma once
// How this computer talks to its fleet dashboard: a fresh client per exchange, the address
// rules, the bearer header, and the body reads every fleet call shares.
//
// - The connect limit is the backend's (`TOLK_CONNECT_TIMEOUT`); on top of it every exchange
//   has an overall limit, so a dashboard that accepts a connection and never answers cannot
//   hold a command or the check-in for ever.
// - Dashboard calls speak http or https only; an enrollment link must be https unless it
//   names this machine (localhost, 127.0.0.0/8, ::1).
// - Action ids go into request paths only when they are made of letters, digits, "-" and
//   "_" (at most 128), so an id can never step out of its path segment.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/http_client.hpp"
#include "fleet/dashboard_config.hpp"

namespace tolk::fleet {

struct FleetLimits {
  std::chrono::milliseconds exchange{30'000};      // a whole exchange, body included
  std::uint64_t answer_ceiling = 8 * 1024 * 1024;  // a check-in answer carries playbooks
  std::uint64_t error_text_ceiling = 64 * 1024;    // the body of a refusal, for its message
};
FleetLimits limits();
class ScopedFleetLimits {
 public:
  explicit ScopedFleetLimits(FleetLimits l);
  ~ScopedFleetLimits();
  ScopedFleetLimits(const ScopedFleetLimits&) = delete;
  ScopedFleetLimits& operator=(const ScopedFleetLimits&) = delete;

 private:
  FleetLimits prev_;
};

// A client for one exchange: the backend's connect limit and the overall fleet limit.
HttpClient dashboard_client();

// The scheme of a URL in lower case ("https"), or empty when it has none.
std::string url_scheme(std::string_view url);
// True when the URL's host is localhost, an address of 127.0.0.0/8, or [::1].
bool is_loopback_url(std::string_view url);

// `url` with every trailing "/" removed.
std::string dashboard_base(std::string_view url);

// Sends a request to the dashboard of `link`: the bearer header with its token is added
// here. Throws tolk::Error when the address is not http or https, HttpError when no answer
// arrives.
HttpResponse send_to_dashboard(const DashboardConfig& link, HttpRequest request);

// The answer's body within the fleet ceiling; throws when it cannot be read whole.
std::string read_answer(HttpResponse& response);
// The answer's body as text for an error message; the empty text when it cannot be read.
std::string read_error_text(HttpResponse& response);

// Letters, digits, "-" and "_", 1 to 128 of them.
bool valid_action_id(std::string_view id);

}  // namespace tolk::fleet
