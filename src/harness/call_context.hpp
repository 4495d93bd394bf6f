#pragma once
// Everything one harnessed tool call may read or change, handed in by the orchestrator that
// owns it: the router, the frontend event sink, the journal, the data directory, the
// session's secrets, last change pick and run origin (none when the session is not in
// memory), the side maps the harness keeps per session, the privacy-notice flag, and the
// platform services the pipeline asks (Trash folders, the scan store, the outboxes). The
// harness never reaches the agent loop; the loop reaches the harness through this.
//
// Every reference must outlive the call. The caller holds the orchestrator lock for the
// whole call; inside it the pipeline takes at most one of the side maps' locks, the
// pending-approvals lock or the database lock at a time, each for a short section.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "consumer/logged_event.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "harness/scan_store.hpp"
#include "harness/session_state.hpp"
#include "harness/tool_router.hpp"
#include "journal/shared_db.hpp"
#include "tolk-tools/types.hpp"

namespace tolk::harness {

// Frontend events, as the application handle delivers them.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivers the event to every window; false when it could not be delivered.
  [[nodiscard]] virtual bool emit(std::string_view event, const json& payload) = 0;
  // One "debug-log" event; fire and forget, never fails.
  virtual void emit_debug(std::string_view event_type, std::string_view summary, json detail) = 0;
};

struct HarnessLimits {
  std::chrono::milliseconds approval_timeout{300'000};
  std::chrono::milliseconds slow_run{5000};  // a read-only run this long gets a timing record
  std::size_t launch_job_memory = 8;         // launch-job removals kept per session
  std::size_t record_text_chars = 2000;      // command and message texts in action records
};

// Services of other parts of the application. Each has a working default
// (`default_hooks`); tests replace them.
struct HarnessHooks {
  // The Trash folders of the mounted volumes.
  std::function<std::vector<std::string>()> trash_roots;
  // Whether the volume that holds the path has a Trash folder.
  std::function<bool(const std::string&)> volume_has_trash;
  // Runs the tool with the session id visible to the knowledge tools.
  std::function<tools::ToolResult(std::string_view session_id, const std::function<tools::ToolResult()>& run)>
      in_session_scope;
  // Whether an activated playbook's text asks for the privacy notice.
  std::function<bool(std::string_view playbook_text)> content_wants_tcc_notice;
  // Queues the notes a completed "write_knowledge" run wrote and starts their delivery.
  std::function<void(const std::filesystem::path& data_dir, const json& run_input, const json& data)>
      knowledge_outbox;
  // Appends one telemetry event to the event outbox; its result is not examined.
  std::function<void(const std::filesystem::path& data_dir, const consumer::LoggedEvent& event)> queue_event;
  // Starts one delivery of the event outbox in the background.
  std::function<void(const std::filesystem::path& data_dir)> start_event_flush;
  // Runs "launchctl load <path>"; true when it exited 0.
  std::function<bool(const std::string& path)> launchctl_load;
  // The folders this machine's package managers keep their caches in, which a cache reclaim
  // empties (for the home folder given), read from their settings: no manager runs.
  std::function<std::vector<std::string>(const std::string& home)> reclaimed_caches;
  // Why a command the model chose could not run unasked now: the box such a run goes into is
  // missing on this machine or cannot be built for this home (a private file with a second
  // name, a home too large to search). None: it can. Unset: the tool finds out when it runs.
  std::function<std::optional<std::string>(const std::string& home, const std::filesystem::path& data_dir,
                                           const std::set<std::string>& private_files)>
      box_unavailable;
  // What the item at a path is private as by what the box hides (DecisionContext::private_item),
  // for this home, data folder and files a secret went into. Unset: nothing beyond the lists.
  std::function<std::optional<std::string>(const std::string& home, const std::filesystem::path& data_dir,
                                           const std::set<std::string>& private_files, const std::string& path)>
      private_item;
};

[[nodiscard]] HarnessHooks default_hooks();

// The files `write_secret` has written, in any session, as its change rows name them. A
// journal that cannot be read gives what could be read (logged once per failure).
[[nodiscard]] std::set<std::string> secret_written_files(journal::Db& db);

// The session's state the pipeline reads.
struct SessionView {
  const std::map<std::string, std::string>* secrets = nullptr;
  std::optional<ChangePick> last_change_pick;
  RunOrigin run_origin = RunOrigin::NoUserTurn;
};

struct ToolCallContext {
  const ToolRouter& router;
  EventSink& events;
  journal::SharedDb& db;
  std::filesystem::path data_dir;  // the folder that holds journal.db
  std::string session_id;
  std::optional<SessionView> session;  // none: the session is not in memory
  PendingApprovals& pending_approvals;
  InspectedPaths& inspected_paths;
  LaunchJobRemovals& launch_job_removals;
  std::atomic<bool>& tcc_headsup_flag;
  const ScanStore* scan_store = nullptr;
  const std::atomic<bool>* cancel = nullptr;  // a set flag ends an approval wait as unanswered
  const Clock* clock = nullptr;               // none: the program's clock
  HarnessLimits limits;
  HarnessHooks hooks = default_hooks();
};

}  // namespace tolk::harness
