#pragma once
// What the tool harness keeps per conversation beside the orchestrator's sessions: the
// approvals waiting for the user, the paths read-only commands inspected, the launch jobs a
// turn's commands removed, and how the current turn started. The orchestrator owns these
// objects; the harness reaches them through it and takes each map's own lock for short
// sections, always after the orchestrator lock and never two of them together.
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tolk::harness {

// Approval id -> the one-shot sender of the user's yes (true) or no (false). Shared by the
// application state (approve and deny take only this lock) and the orchestrator.
struct PendingApprovals {
  std::mutex mu;
  std::unordered_map<std::string, std::promise<bool>> senders;
};
using SharedPendingApprovals = std::shared_ptr<PendingApprovals>;

// A launch-agent or launch-daemon file a command of the current turn was about to remove,
// with its bytes read just before the run (none when they could not be read).
struct LaunchJobRemoval {
  std::string path;
  std::optional<std::string> contents;
  bool operator==(const LaunchJobRemoval&) const = default;
};

// A map keyed by session id behind its own mutex.
template <class V>
struct PerSession {
  std::mutex mu;
  std::unordered_map<std::string, V> by_session;

  // Drops the session's entry when the lock is free at this moment; never waits. False when
  // the lock was busy (the stale entry then stays).
  bool try_forget(std::string_view session_id) {
    std::unique_lock lock(mu, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    by_session.erase(std::string(session_id));
    return true;
  }
};

// Paths that successful read-only shell commands of the session inspected.
using InspectedPaths = PerSession<std::set<std::string>>;
// Launch jobs the current turn's commands removed; emptied when the next turn starts.
using LaunchJobRemovals = PerSession<std::vector<LaunchJobRemoval>>;

// Forgets the launch jobs the previous turn recorded, when the lock is free; never waits.
void clear_launch_job_removals(LaunchJobRemovals& removals, std::string_view session_id);

// How the current turn started. The values 0 to 6 come from the turn's interface event;
// only a call from an app view is `App`.
enum class RunOrigin : std::uint8_t {
  Click = 0,
  Skipped = 1,
  ConfirmedOwnStep = 2,
  Pick = 3,
  Instruction = 4,
  TypedPastPendingCard = 5,
  NoUserTurn = 6,
  App = 7,
};

// "click", "skipped", "confirmed_own_step", "pick", "instruction", "typed_past_pending_card",
// "no_user_turn", "app": the label used in records and debug events.
std::string_view label(RunOrigin origin);

// The checklist references the user ticked for a change, in the event's order, each once.
struct ChangePick {
  std::vector<std::string> refs;
  bool operator==(const ChangePick&) const = default;
};

}  // namespace tolk::harness
