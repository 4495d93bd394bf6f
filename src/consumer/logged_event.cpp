#include "consumer/logged_event.hpp"

#include "core/time.hpp"

namespace tolk::consumer {

LoggedEvent LoggedEvent::now(std::string event_type, std::optional<std::string> conversation_id, json data) {
  return LoggedEvent{std::move(event_type), std::move(conversation_id), std::move(data), EventEndpoint::Log,
                     now_ms()};
}

}  // namespace tolk::consumer
