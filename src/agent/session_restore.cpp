// Session restore after an application restart: the session's rows stay in journal.db, but
// its in-memory state is gone. The first turn for such a session rebuilds it from the
// stored display history (tool calls and results were never stored), tells the model so in
// a notice, and never brings back what lived only in memory (locale, playbook, secrets …).
//
// A stored history can be damaged (a role the model does not know, text that is not UTF-8,
// empty rows). Such rows are repaired or dropped with one log line; they never fail the
// restore and never reach the model in a form it rejects.
#include <string>
#include <vector>

#include "agent/history.hpp"
#include "agent/history_rewrite.hpp"
#include "agent/orchestrator.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "journal/sessions.hpp"

namespace tolk::agent {

namespace {

constexpr std::string_view kRestoredNotice =
    " This conversation was restored after the app restarted. The transcript above is the display history only: "
    "tool calls and their results from before the restart are NOT in your context. You have no record here of what "
    "was measured, run, or completed before the restart. Do not assume a step was done, and do not assume it was "
    "not: re-check the machine's current state before repeating work or reporting it complete.";

bool known_role(std::string_view role) { return role == "user" || role == "assistant" || role == "machine"; }

bool is_restored_notice(const model::Message& m) {
  const auto* text = std::get_if<std::string>(&m.content);
  return text && text->starts_with(kRestoredNoticeTag);
}

// The stored rows as history messages, with damaged rows repaired or dropped.
// Rows written before a secret was stored (or by an earlier version) may still hold it: it is
// hidden here, before the model is sent the history again.
std::vector<model::Message> history_from_rows(std::string_view session_id,
                                              const std::vector<journal::MessageRecord>& rows,
                                              const SecretScrubber& scrub) {
  std::vector<model::Message> messages;
  messages.reserve(rows.size() + 1);
  std::size_t unknown_roles = 0;
  std::size_t not_utf8 = 0;
  for (const auto& row : rows) {
    if (!known_role(row.role)) {
      ++unknown_roles;
      continue;
    }
    std::string content = row.content;
    if (!is_valid_utf8(content)) {
      ++not_utf8;
      content = decode_lossy(content);
    }
    content = strip_cta_from_stored_payload(row.role, content);
    content = scrub.text(strip_app_data_from_stored_payload(row.role, content));
    messages.push_back(model::Message{row.role, std::move(content)});
  }
  HistoryRepair repair = repair_for_api(messages);
  if (unknown_roles || not_utf8 || repair.changed()) {
    log_line("warn", "Restored session " + std::string(session_id) + " had a damaged history: " +
                         std::to_string(unknown_roles) + " rows with an unknown role dropped, " +
                         std::to_string(not_utf8) + " rows not UTF-8 repaired, " + repair.describe());
  }
  return messages;
}

}  // namespace

void Orchestrator::restore_session_if_needed(std::string_view session_id) {
  if (find_session(session_id)) return;

  std::optional<journal::SessionRecord> row;
  std::string mode(kDefaultMode);
  std::vector<journal::MessageRecord> rows;
  {
    auto conn = db_->lock();
    row = with_context("Failed to load session metadata from database",
                       [&] { return journal::get_session(*conn, session_id); });
    if (!row) throw Error("Session not found: " + std::string(session_id));
    try {
      if (auto stored = journal::get_session_mode(*conn, session_id)) mode = *stored;
    } catch (const std::exception&) {
      // An unreadable mode is the default mode.
    }
    if (row->compressed_summary && !trim(*row->compressed_summary).empty()) {
      rows = with_context("Failed to load recent session messages from database", [&] {
        return journal::get_recent_messages(*conn, session_id, static_cast<std::int64_t>(kRestoredRecentMessages));
      });
    } else {
      rows = with_context("Failed to load session messages from database",
                          [&] { return journal::get_messages(*conn, session_id); });
    }
  }

  Session s;
  s.id = std::string(session_id);
  const auto scrub = secret_scrubber();
  s.messages = history_from_rows(session_id, rows, *scrub);
  if (!s.messages.empty() && !is_restored_notice(s.messages.back()))
    s.messages.push_back(model::Message{"machine", std::string(kRestoredNoticeTag) + std::string(kRestoredNotice)});
  s.mode = std::move(mode);
  if (row->compressed_summary) s.compressed_summary = scrub->text(*row->compressed_summary);
  s.created_at = parse_rfc3339(row->created_at).value_or(clock().now());
  sessions_.emplace(s.id, std::move(s));
}

}  // namespace tolk::agent
