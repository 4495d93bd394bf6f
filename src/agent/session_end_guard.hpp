#pragma once
// Every agent turn is wrapped in a SessionEndGuard. Making it arms the turn marker file
// ("turn_in_flight.json"); ending it, however the turn ends (an ending, an error thrown out
// of the turn, a task dropped mid-way), queues exactly one "session_end" telemetry event,
// removes the marker and starts a background flush of the event outbox. A marker that
// survives (the process died mid-turn) is reported at the next start-up.
//
// Nothing in the guard fails a turn: marker and queue errors are ignored.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/json.hpp"
#include "core/tasks.hpp"
#include "core/time.hpp"

namespace tolk::agent {

inline constexpr std::string_view kSessionEndEvent = "session_end";
// The reason of a turn that ended without an outcome (its task was dropped, e.g. the window
// closed mid-turn).
inline constexpr std::string_view kWindowClosedReason = "window_closed";

class SessionEndGuard {
 public:
  // Arms the marker, then takes the start time. With a `runtime`, the end starts the outbox
  // flush on it; without one the event waits for the next flush.
  SessionEndGuard(std::filesystem::path data_dir, std::string session_id, std::shared_ptr<TaskPool> runtime = nullptr);
  ~SessionEndGuard();
  SessionEndGuard(const SessionEndGuard&) = delete;
  SessionEndGuard& operator=(const SessionEndGuard&) = delete;

  // "completed", "cancelled" or "error" with its detail object; the last setting wins.
  void set_outcome(std::string reason, json detail);

 private:
  std::filesystem::path data_dir_;
  std::string session_id_;
  std::shared_ptr<TaskPool> runtime_;
  MonoTime start_;
  std::optional<std::pair<std::string, json>> outcome_;
};

}  // namespace tolk::agent
