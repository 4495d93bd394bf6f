/*
 * Builds telemetry events stamped at the moment of their making, so a later delivery does not
 * shift their time; the factory called decides the endpoint.
 */
#include "consumer/logged_event.hpp"

#include "core/time.hpp"

namespace tolk::consumer {

std::optional<std::int64_t> epoch_ms_now() {
  std::int64_t ms = now_ms();
  // Zero, the epoch itself, is still a valid time; only a negative reading gives none.
  if (ms < 0) return std::nullopt;
  return ms;
}

LoggedEvent LoggedEvent::now(std::string event_type, std::optional<std::string> conversation_id, json data) {
  return LoggedEvent{std::move(event_type), std::move(conversation_id), std::move(data), Endpoint::Log,
                     epoch_ms_now()};
}

LoggedEvent LoggedEvent::now_track(std::string event_type, std::optional<std::string> conversation_id,
                                   std::optional<std::string> detail) {
  return LoggedEvent{std::move(event_type), std::move(conversation_id), detail ? json(*detail) : json(nullptr),
                     Endpoint::Track, epoch_ms_now()};
}

}  // namespace tolk::consumer
