/*
 * Ties the telemetry of a turn to the lifetime of one object. The constructor arms the marker and
 * starts the clock, set_outcome only stores a value, and the destructor turns the last stored
 * value into the event, queues it, and then removes the marker.
 */
#include "agent/session_end_guard.hpp"

#include <chrono>
#include <system_error>

#include "consumer/event_outbox.hpp"
#include "consumer/logged_event.hpp"
#include "consumer/turn_marker.hpp"
#include "core/app_info.hpp"
#include "core/log.hpp"

namespace tolk::agent {

SessionEndGuard::SessionEndGuard(std::filesystem::path data_dir, std::string session_id,
                                 std::shared_ptr<TaskPool> runtime)
    : data_dir_(std::move(data_dir)), session_id_(std::move(session_id)), runtime_(std::move(runtime)) {
  try {
    consumer::turn_marker::arm(data_dir_, session_id_);
  } catch (...) {
    // An unwritable marker only costs the report of a process that dies mid-turn.
  }
  start_ = clock().mono();
}

void SessionEndGuard::set_outcome(std::string reason, json detail) {
  outcome_ = std::pair{std::move(reason), std::move(detail)};
}

SessionEndGuard::~SessionEndGuard() {
  // Destructors are noexcept by default, so an exception leaving this one would end the process.
  try {
    // Without an outcome the detail is JSON null, not an empty object.
    auto [reason, detail] = outcome_ ? std::move(*outcome_) : std::pair{std::string(kWindowClosedReason), json()};
    outcome_.reset();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock().mono() - start_).count();
    json data = json::object();
    data["reason"] = reason;
    data["detail"] = std::move(detail);
    // Clamped before the cast, since a negative value would wrap to a huge unsigned one.
    data["duration_ms"] = static_cast<std::uint64_t>(elapsed < 0 ? 0 : elapsed);
    data["app_version"] = kAppVersion;
    (void)consumer::event_outbox::enqueue(
        data_dir_, consumer::LoggedEvent::now(std::string(kSessionEndEvent), session_id_, std::move(data)));
    std::error_code ec;
    // Skipped when queueing throws, so the marker then stays.
    std::filesystem::remove(data_dir_ / consumer::turn_marker::kMarkerFile, ec);
    // The path is copied because the guard is gone when the task runs.
    if (runtime_) runtime_->post([dir = data_dir_] { consumer::event_outbox::flush(dir); });
  } catch (const std::exception& e) {
    log_line("warn", std::string("session end not recorded: ") + e.what());
  } catch (...) {
    log_line("warn", "session end not recorded");
  }
}

}  // namespace tolk::agent
