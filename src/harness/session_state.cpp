/*
 * Drops one session's recorded launch-job removals and maps each run origin to its fixed label.
 */
#include "harness/session_state.hpp"

namespace tolk::harness {

// A busy lock leaves the old entry in place, and the caller is not told.
void clear_launch_job_removals(LaunchJobRemovals& removals, std::string_view session_id) {
  (void)removals.try_forget(session_id);
}

std::string_view label(RunOrigin origin) {
  switch (origin) {
    case RunOrigin::Click: return "click";
    case RunOrigin::Skipped: return "skipped";
    case RunOrigin::ConfirmedOwnStep: return "confirmed_own_step";
    case RunOrigin::Pick: return "pick";
    case RunOrigin::Instruction: return "instruction";
    case RunOrigin::TypedPastPendingCard: return "typed_past_pending_card";
    case RunOrigin::NoUserTurn: return "no_user_turn";
    case RunOrigin::App: return "app";
  }
  // Reached only by a value outside the enum, such as a cast 9.
  return "no_user_turn";
}

}  // namespace tolk::harness
