#pragma once
// The orchestrator owns the agent's conversations while the application runs: the model
// client, shared handles to the database, the tool router and the start-up facts, the
// in-memory state of every open conversation (`Session`), and the per-session side maps the
// tool harness fills.
//
// Locking: the application keeps the one Orchestrator behind its mutex (`SharedOrchestrator`).
// A turn holds that mutex from start to end; every operation here is called with it held.
// The database is only ever taken after it (orchestrator, then database). The side maps
// carry their own mutexes; `end_session` only tries them and never waits. The cancel flag
// and the privacy-notice flag are atomics, read and written without any lock.
//
// Sessions live in memory only. A session is created by `create_session` or rebuilt from
// journal.db by `restore_session_if_needed`. Its secrets are kept by name in memory only; the
// values alone are also added to the data directory's stored secrets (a 0600 credential
// file, core/stored_secrets.hpp), so that every later conversation, in this run or a later
// one, hides them from the model, the chat rows and the traces.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/history.hpp"
#include "agent/model/llm_client.hpp"
#include "agent/model/types.hpp"
#include "harness/tool_router.hpp"
#include "agent/startup_facts.hpp"
#include "core/guarded.hpp"
#include "core/secret_scrub.hpp"
#include "core/tasks.hpp"
#include "core/time.hpp"
#include "harness/call_context.hpp"
#include "harness/session_state.hpp"
#include "journal/shared_db.hpp"
#include "knowledge/playbook_run.hpp"
#include "knowledge/playbooks.hpp"

namespace tolk {
class StoredSecrets;
}  // namespace tolk

namespace tolk::agent {

inline constexpr std::string_view kDefaultMode = "default";
inline constexpr std::string_view kLearnMode = "learn";
// The marker file, in the data directory, of an acknowledged privacy notice.
inline constexpr std::string_view kTccMarkerFile = "tcc_headsup_shown";
// A restored session with a stored summary comes back with this many newest messages.
inline constexpr std::size_t kRestoredRecentMessages = 6;
inline constexpr std::string_view kRestoredNoticeTag = "[app-restored]";

// The turn's own time limit, in a struct a test can shorten.
struct TurnLimits {
  // How long a turn waits for this run's machine facts while they are still being gathered.
  std::chrono::milliseconds machine_facts_wait{45'000};
};

// One conversation in memory.
struct Session {
  std::string id;                       // UUID v4, lower-case, hyphenated
  std::vector<model::Message> messages;  // as the model sees it, oldest first
  std::string mode = std::string(kDefaultMode);  // "default" or "learn"
  std::optional<std::string> compressed_summary;
  std::optional<knowledge::PlaybookState> playbook_state;
  std::optional<std::string> locale;
  std::optional<knowledge::TriggerContext> trigger_context;
  std::optional<knowledge::PlaybookRunTracker> playbook_run;
  std::optional<harness::ChangePick> last_change_pick;
  std::map<std::string, std::string> secrets;  // typed into secure-input cards; by name in memory only
  SystemTime created_at;
  std::optional<bool> server_prompt;  // unset until the first turn decides it
  harness::RunOrigin run_origin = harness::RunOrigin::NoUserTurn;
  // What the conversation's history last looked like in a request body, to send again as it is.
  std::shared_ptr<model::MessageTexts> message_texts = std::make_shared<model::MessageTexts>();

  // Whether the compressed summary goes before the history the model is sent.
  bool sends_summary() const;
};

class Orchestrator {
 public:
  // Runs once at start-up. `runtime` is the pool on which the turn's background work (the
  // outbox flush at a turn's end, the machine-facts gather) runs; none in tests that need
  // no background work. The privacy-notice flag starts set when the marker file exists in
  // the parent folder of `knowledge_dir` (the data directory).
  Orchestrator(model::LlmClient llm, std::shared_ptr<const harness::ToolRouter> router, SharedStartupFacts startup_facts,
               harness::SharedPendingApprovals pending_approvals, std::shared_ptr<journal::SharedDb> db,
               std::filesystem::path knowledge_dir, std::shared_ptr<TaskPool> runtime = nullptr);

  // ---- Sessions ----

  // A new empty session in memory ("default" mode, created now); writes nothing to the
  // database (the calling command inserts the row).
  std::string create_session();
  // Drops the session's side-map entries when their locks are free at this moment, then
  // the session itself. True when a session was in memory. Never waits.
  bool end_session(std::string_view session_id);
  // The next three are silent no-ops for a session that is not in memory.
  void set_mode(std::string_view session_id, std::string mode);
  void set_locale(std::string_view session_id, std::string locale);
  void set_trigger_context(std::string_view session_id, knowledge::TriggerContext context);
  // Kept whether or not the session is in memory; the session's next turn takes it.
  void set_seed_context(std::string_view session_id, std::string context);
  std::optional<std::string> take_seed_context(std::string_view session_id);

  Session* find_session(std::string_view session_id);
  const Session* find_session(std::string_view session_id) const;

  // The history as the model is sent it: the summary message first when there is a
  // non-blank summary, then a copy of every message, cleaned of what a Messages-API backend
  // rejects (calls without results, results without calls, empty parts; logged). The
  // session itself is not changed. An id not in memory gives an empty list.
  std::vector<model::Message> messages_for_llm(std::string_view session_id) const;

  // Rebuilds the session from journal.db when it is not in memory (see orchestrator.cpp).
  // Throws "Session not found: {}" or a database failure; nothing is inserted then.
  void restore_session_if_needed(std::string_view session_id);

  // Folds the older history into the running summary when the estimate has reached the
  // threshold (the lower one when `forced`), at a whole exchange. A failed summary call
  // falls back to a local summary; only the database update can throw ("Failed to update
  // session compressed summary"), and the in-memory change then stays.
  void compress_session_context_if_needed(std::string_view session_id, bool forced);
  void set_compression_limits(const CompressionLimits& limits) { compression_limits_ = limits; }
  void set_turn_limits(const TurnLimits& limits) { turn_limits_ = limits; }

  // ---- The turn ----

  // One whole turn of the session for the user's text: restores the session when needed,
  // then prompt, model calls, tool calls through the harness, approvals and events, until
  // the turn ends. Answers the assistant's final text. Throws an `Error` whose message is
  // shown to the user (the model client's tagged texts, "Session not found: {}", …). The
  // caller holds the orchestrator lock for the whole call; `events` reaches the frontend.
  [[nodiscard]] std::string send_message(std::string_view session_id, std::string_view user_text,
                                         harness::EventSink& events, std::optional<model::UiEvent> ui_event);

  // ---- What the tool harness keeps with the sessions ----

  // Inserts or replaces, and adds the value to the stored secrets that every conversation
  // hides; nothing when the session is not in memory.
  void store_secret(std::string_view session_id, std::string name, std::string value);
  // Hides every secret stored with this data directory, by any session of any run.
  [[nodiscard]] std::shared_ptr<const SecretScrubber> secret_scrubber() const;
  std::optional<std::string> get_secret(std::string_view session_id, std::string_view name) const;

  const harness::SharedPendingApprovals& pending_approvals() const { return pending_approvals_; }
  harness::InspectedPaths& session_inspected_paths() const { return *session_inspected_paths_; }
  harness::LaunchJobRemovals& launch_job_removals() const { return *launch_job_removals_; }
  std::atomic<bool>& tcc_headsup_flag() const { return *tcc_headsup_flag_; }

  // What the harness needs for one tool call of the session: its secrets, last change pick
  // and run origin (none when the session is not in memory), the side maps, the shared
  // handles and the cancel flag. The context refers into this orchestrator and `events`:
  // use it only while the orchestrator lock is held, for one call.
  harness::ToolCallContext tool_call_context(std::string_view session_id, harness::EventSink& events);

  // ---- Shared handles ----

  // A copy with the same credentials and the same HTTP client, for calls made after the
  // orchestrator lock is released.
  model::LlmClient llm_clone() const { return llm_; }
  // The client itself: the account commands replace its credentials in place.
  model::LlmClient& llm() { return llm_; }
  const std::shared_ptr<const harness::ToolRouter>& router() const { return router_; }
  const SharedStartupFacts& startup_facts() const { return startup_facts_; }
  const std::shared_ptr<journal::SharedDb>& db() const { return db_; }
  const std::shared_ptr<std::atomic<bool>>& cancel_flag() const { return cancel_flag_; }
  const std::shared_ptr<TaskPool>& runtime() const { return runtime_; }
  const std::filesystem::path& knowledge_dir() const { return knowledge_dir_; }
  // The parent of the knowledge folder; the folder itself when it has none.
  std::filesystem::path data_dir() const;

 private:
  model::LlmClient llm_;
  std::shared_ptr<const harness::ToolRouter> router_;
  std::unordered_map<std::string, Session> sessions_;
  harness::SharedPendingApprovals pending_approvals_;
  SharedStartupFacts startup_facts_;
  std::shared_ptr<journal::SharedDb> db_;
  std::shared_ptr<std::atomic<bool>> cancel_flag_;
  std::shared_ptr<harness::InspectedPaths> session_inspected_paths_;
  std::shared_ptr<harness::LaunchJobRemovals> launch_job_removals_;
  std::shared_ptr<std::atomic<bool>> tcc_headsup_flag_;
  std::unordered_map<std::string, std::string> seed_contexts_;
  std::filesystem::path knowledge_dir_;
  std::shared_ptr<TaskPool> runtime_;
  // Writes each reply's trace row while the turn goes on; a turn waits for its own rows
  // before it reads or rewrites one, and before it ends.
  std::shared_ptr<TaskPool> trace_writer_ = std::make_shared<TaskPool>(1, "tolk-traces");
  // The data folder's stored secrets, found once: finding them spells the folder out in full,
  // which takes a look at every part of its path.
  std::shared_ptr<StoredSecrets> stored_secrets_;
  CompressionLimits compression_limits_;
  TurnLimits turn_limits_;
};

// The orchestrator behind its lock, as the application state holds it.
using SharedOrchestrator = Guarded<Orchestrator>;

}  // namespace tolk::agent
