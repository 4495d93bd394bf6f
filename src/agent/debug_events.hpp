#pragma once
// The "debug-log" events through which a developer view follows a turn: model requests and
// replies, tool calls and results, gate decisions, approvals, errors. Fire and forget:
// nothing waits for them, nothing fails when they cannot be delivered, nothing stores them.
#include <string>
#include <string_view>

#include "agent/event_outlet.hpp"
#include "core/json.hpp"
#include "harness/call_context.hpp"

namespace tolk::agent {

inline constexpr std::string_view kDebugLogEvent = "debug-log";

// The event payload: "timestamp" (UTC, RFC 3339, exactly three fraction digits, "Z"),
// "event_type", "summary" and "detail" (any JSON value, null included). All four are always
// present.
json debug_event(std::string_view event_type, std::string_view summary, json detail);

// Emits one event to every listener of the application; a failed emission is dropped.
void emit_debug(EventOutlet& app, std::string_view event_type, std::string_view summary, json detail);

// The application's event outlet as the tool harness's event sink.
class AppEventSink final : public harness::EventSink {
 public:
  explicit AppEventSink(EventOutlet& app) : app_(app) {}
  bool emit(std::string_view event, const json& payload) override { return app_.emit(event, payload); }
  void emit_debug(std::string_view event_type, std::string_view summary, json detail) override {
    agent::emit_debug(app_, event_type, summary, std::move(detail));
  }

 private:
  EventOutlet& app_;
};

}  // namespace tolk::agent
