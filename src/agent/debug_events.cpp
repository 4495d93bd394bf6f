/*
 * Builds a timestamped JSON payload for a debug event and hands it to the outlet, discarding the
 * outcome.
 */
#include "agent/debug_events.hpp"

#include "core/time.hpp"

namespace tolk::agent {

json debug_event(std::string_view event_type, std::string_view summary, json detail) {
  json event = json::object();
  event["timestamp"] = rfc3339_fixed(clock().now(), 3, UtcSuffix::Z);
  event["event_type"] = event_type;
  event["summary"] = summary;
  event["detail"] = std::move(detail);
  return event;
}

void emit_debug(EventOutlet& app, std::string_view event_type, std::string_view summary, json detail) {
  // The payload is built inside the try as well, so a failure there is dropped like one from emit.
  try {
    (void)app.emit(kDebugLogEvent, debug_event(event_type, summary, std::move(detail)));
  } catch (...) {
    // Debug events never disturb the turn that emits them.
  }
}

}  // namespace tolk::agent
