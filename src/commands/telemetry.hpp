#pragma once
// The frontend's tracking command: one track event queued in the event outbox and
// delivered before the answer.
#include "commands/dispatcher.hpp"

namespace tolk::commands::telemetry {

// "consumer_track": `eventType` (any text, the empty one included), `conversationId` and
// `detail` (text or absent). Queues the event, waits for the flush (or returns at once when
// another flush runs, which then delivers it) and answers null. Only argument errors fail.
CommandAnswer consumer_track(const Context& ctx, const Args& args);

}  // namespace tolk::commands::telemetry
