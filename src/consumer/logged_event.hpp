#pragma once
// One telemetry event as producers build it, the outbox queues it and the flusher delivers
// it: a type, the conversation it belongs to, a JSON payload, the backend endpoint that
// receives it and the moment it was built.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace tolk::consumer {

// Which backend endpoint receives an event: "/events/log" or "/events/track".
enum class Endpoint { Log, Track };

struct LoggedEvent {
  std::string event_type;
  std::optional<std::string> conversation_id;
  json data;  // a track event: the detail text as a JSON string, or null
  Endpoint endpoint = Endpoint::Log;
  // Milliseconds since the Unix epoch; none when the clock read earlier than the epoch.
  std::optional<std::int64_t> occurred_at_ms;

  bool operator==(const LoggedEvent&) const = default;

  // A "log" event stamped with the current time.
  static LoggedEvent now(std::string event_type, std::optional<std::string> conversation_id, json data);
  // A "track" event stamped with the current time; its data is the detail text, or null.
  static LoggedEvent now_track(std::string event_type, std::optional<std::string> conversation_id,
                               std::optional<std::string> detail);
};

// The current time in milliseconds since the epoch; none before the epoch.
std::optional<std::int64_t> epoch_ms_now();

}  // namespace tolk::consumer
