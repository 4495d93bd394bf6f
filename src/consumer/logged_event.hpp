#pragma once
// One telemetry event as the queue and the binding pass it around.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace tolk::consumer {

enum class EventEndpoint { Track, Log };

struct LoggedEvent {
  std::string event_type;
  std::optional<std::string> conversation_id;
  json data;
  EventEndpoint endpoint = EventEndpoint::Log;
  std::int64_t occurred_at_ms = 0;

  // A "log" event stamped with the current time.
  static LoggedEvent now(std::string event_type, std::optional<std::string> conversation_id, json data);
};

}  // namespace tolk::consumer
