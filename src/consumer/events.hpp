#pragma once
// Delivery of one "log" telemetry event to the backend, and how the backend took it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/client.hpp"
#include "core/json.hpp"

namespace tolk::consumer {

enum class EventSendOutcome {
  Delivered,           // 2xx
  PermanentRejection,  // 400, 404, 410, 422: drop the event
  RetryLater,          // any other status, or no answer at all: keep it
};
// "Delivered", "PermanentRejection", "RetryLater"
std::string_view to_string(EventSendOutcome outcome);
// The classification of one status code.
EventSendOutcome outcome_for_status(int status);

// POST "{base}/events/log" with {"age_ms", "conversation_id", "data", "type"} (absent
// values as null). Never fails: every problem is an outcome. The reply body is not read.
EventSendOutcome log_event_outcome(const backend::ConsumerAuth& auth, const std::string& event_type,
                                   const std::optional<std::string>& conversation_id, const json& data,
                                   std::optional<std::int64_t> age_ms);
// The same; throws "log_event failed: {outcome}" unless Delivered.
void log_event(const backend::ConsumerAuth& auth, const std::string& event_type,
               const std::optional<std::string>& conversation_id, const json& data,
               std::optional<std::int64_t> age_ms);

}  // namespace tolk::consumer
