#include "agent/orchestrator.hpp"

#include <system_error>

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/stored_secrets.hpp"
#include "core/text.hpp"
#include "journal/db.hpp"
#include "knowledge/knowledge_seen.hpp"
#include "platform/macos/apps/trash_mover.hpp"
#include "platform/macos/package_caches.hpp"
#include "platform/macos/shell_box.hpp"
#include "platform/macos/uninstall/scan_store.hpp"

namespace fs = std::filesystem;

namespace tolk::agent {

namespace {

constexpr std::string_view kSummaryHead = "[Compressed session context]\n";
constexpr std::string_view kSummaryTail =
    "\n\nKeep this summary in mind, but rely on the most recent verbatim turns when they conflict.";

bool marker_exists(const fs::path& knowledge_dir) {
  fs::path parent = knowledge_dir.parent_path();
  if (parent.empty()) return false;
  std::error_code ec;
  return fs::exists(parent / kTccMarkerFile, ec) && !ec;
}

}  // namespace

Orchestrator::Orchestrator(model::LlmClient llm, std::shared_ptr<const harness::ToolRouter> router,
                           SharedStartupFacts startup_facts, harness::SharedPendingApprovals pending_approvals,
                           std::shared_ptr<journal::SharedDb> db, fs::path knowledge_dir,
                           std::shared_ptr<TaskPool> runtime)
    : llm_(std::move(llm)),
      router_(std::move(router)),
      pending_approvals_(std::move(pending_approvals)),
      startup_facts_(std::move(startup_facts)),
      db_(std::move(db)),
      cancel_flag_(std::make_shared<std::atomic<bool>>(false)),
      session_inspected_paths_(std::make_shared<harness::InspectedPaths>()),
      launch_job_removals_(std::make_shared<harness::LaunchJobRemovals>()),
      tcc_headsup_flag_(std::make_shared<std::atomic<bool>>(marker_exists(knowledge_dir))),
      knowledge_dir_(std::move(knowledge_dir)),
      runtime_(std::move(runtime)),
      stored_secrets_(StoredSecrets::of(data_dir())) {}

bool Session::sends_summary() const { return compressed_summary && !trim(*compressed_summary).empty(); }

harness::ToolCallContext Orchestrator::tool_call_context(std::string_view session_id, harness::EventSink& events) {
  std::optional<harness::SessionView> view;
  if (const Session* s = find_session(session_id)) {
    view = harness::SessionView{&s->secrets, s->last_change_pick, s->run_origin};
  }
  harness::HarnessHooks hooks = harness::default_hooks();
  // The knowledge tools read which conversation they serve from the running thread.
  hooks.in_session_scope = [](std::string_view id, const std::function<tools::ToolResult()>& run) {
    return knowledge::with_session(std::string(id), run);
  };
  // A playbook that reads privacy-protected places says so in its front matter.
  hooks.content_wants_tcc_notice = [](std::string_view text) { return knowledge::content_wants_tcc_notice(text); };
  // The Trash folders and the volume test are the Trash mover's own.
  hooks.trash_roots = [] { return platform::macos::apps::trash_roots(); };
  hooks.volume_has_trash = [](const std::string& path) { return platform::macos::apps::volume_has_trash(path); };
  // Where the package managers keep the caches a reclaim empties, read from their settings.
  hooks.reclaimed_caches = [](const std::string& home) { return platform::macos::reclaimed_folders(home); };
  // Whether the shell tool's box can be had for this home: without it nothing runs unasked.
  hooks.box_unavailable = [](const std::string& home, const std::filesystem::path& data_dir,
                             const std::set<std::string>& private_files) {
    return platform::macos::box_unavailable(
        home, {data_dir.string(), std::vector<std::string>(private_files.begin(), private_files.end())});
  };
  // What the box hides, by identity: a move or copy of another name of a private file asks.
  hooks.private_item = [](const std::string& home, const std::filesystem::path& data_dir,
                          const std::set<std::string>& private_files, const std::string& path) {
    return platform::macos::private_identities(
               home, {data_dir.string(), std::vector<std::string>(private_files.begin(), private_files.end())})
        .of_path(path);
  };
  return harness::ToolCallContext{*router_,
                                  events,
                                  *db_,
                                  data_dir(),
                                  std::string(session_id),
                                  std::move(view),
                                  *pending_approvals_,
                                  *session_inspected_paths_,
                                  *launch_job_removals_,
                                  *tcc_headsup_flag_,
                                  &uninstall::store::harness_view(),
                                  cancel_flag_.get(),
                                  nullptr,
                                  harness::HarnessLimits{},
                                  std::move(hooks)};
}

fs::path Orchestrator::data_dir() const {
  fs::path parent = knowledge_dir_.parent_path();
  return parent.empty() ? knowledge_dir_ : parent;
}

std::string Orchestrator::create_session() {
  Session s;
  s.id = uuid_v4();
  s.created_at = clock().now();
  std::string id = s.id;
  sessions_.emplace(id, std::move(s));
  return id;
}

bool Orchestrator::end_session(std::string_view session_id) {
  (void)session_inspected_paths_->try_forget(session_id);
  (void)launch_job_removals_->try_forget(session_id);
  return sessions_.erase(std::string(session_id)) > 0;
}

Session* Orchestrator::find_session(std::string_view session_id) {
  auto it = sessions_.find(std::string(session_id));
  return it == sessions_.end() ? nullptr : &it->second;
}

const Session* Orchestrator::find_session(std::string_view session_id) const {
  auto it = sessions_.find(std::string(session_id));
  return it == sessions_.end() ? nullptr : &it->second;
}

void Orchestrator::set_mode(std::string_view session_id, std::string mode) {
  if (Session* s = find_session(session_id)) s->mode = std::move(mode);
}

void Orchestrator::set_locale(std::string_view session_id, std::string locale) {
  if (Session* s = find_session(session_id)) s->locale = std::move(locale);
}

void Orchestrator::set_trigger_context(std::string_view session_id, knowledge::TriggerContext context) {
  if (Session* s = find_session(session_id)) s->trigger_context = std::move(context);
}

void Orchestrator::set_seed_context(std::string_view session_id, std::string context) {
  seed_contexts_.insert_or_assign(std::string(session_id), std::move(context));
}

std::optional<std::string> Orchestrator::take_seed_context(std::string_view session_id) {
  auto it = seed_contexts_.find(std::string(session_id));
  if (it == seed_contexts_.end()) return std::nullopt;
  std::string context = std::move(it->second);
  seed_contexts_.erase(it);
  return context;
}

void Orchestrator::store_secret(std::string_view session_id, std::string name, std::string value) {
  Session* s = find_session(session_id);
  if (!s) return;
  stored_secrets_->add(value);
  s->secrets.insert_or_assign(std::move(name), std::move(value));
}

std::shared_ptr<const SecretScrubber> Orchestrator::secret_scrubber() const { return stored_secrets_->scrubber(); }

std::optional<std::string> Orchestrator::get_secret(std::string_view session_id, std::string_view name) const {
  const Session* s = find_session(session_id);
  if (!s) return std::nullopt;
  auto it = s->secrets.find(std::string(name));
  if (it == s->secrets.end()) return std::nullopt;
  return it->second;
}

std::vector<model::Message> Orchestrator::messages_for_llm(std::string_view session_id) const {
  const Session* s = find_session(session_id);
  if (!s) return {};
  std::vector<model::Message> out;
  out.reserve(s->messages.size() + 1);
  if (s->sends_summary()) {
    out.push_back(model::Message{
        "assistant", std::string(kSummaryHead) + *s->compressed_summary + std::string(kSummaryTail)});
  }
  out.insert(out.end(), s->messages.begin(), s->messages.end());
  HistoryRepair repair = repair_for_api(out);
  if (repair.changed())
    log_line("warn", "History of session " + std::string(session_id) + " repaired before sending: " + repair.describe());
  return out;
}

void Orchestrator::compress_session_context_if_needed(std::string_view session_id, bool forced) {
  Session* s = find_session(session_id);
  if (!s) return;
  const CompressionLimits& limits = compression_limits_;
  std::size_t k = fold_count(s->messages, s->compressed_summary, forced, limits);
  if (k == 0) return;

  std::vector<model::Message> folded(s->messages.begin(), s->messages.begin() + static_cast<std::ptrdiff_t>(k));
  std::optional<std::string> current = s->compressed_summary;
  std::string transcript = summarized_transcript(folded, limits.transcript_budget, limits.piece_chars);
  if (trim(transcript).empty()) return;

  std::string summary;
  try {
    summary = llm_.generate_context_summary(transcript, current);
  } catch (const std::exception& e) {
    log_line("warn", std::string("Context summary generation failed: ") + e.what());
    summary = fallback_context_summary(current, transcript, limits.fallback_excerpt_chars);
  }

  // The lock has been held since the fold was planned, so the session is unchanged here.
  s->compressed_summary = summary;
  s->messages.erase(s->messages.begin(), s->messages.begin() + static_cast<std::ptrdiff_t>(k));

  with_context("Failed to update session compressed summary", [&] {
    auto conn = db_->lock();
    conn->prepare("UPDATE sessions SET compressed_summary = ?1 WHERE id = ?2")
        .bind(1, summary)
        .bind(2, session_id)
        .run();
  });
}

}  // namespace tolk::agent
