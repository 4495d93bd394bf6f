/*
 * Reads and writes sessions and their messages in SQLite. Queries that return lists go through one
 * shared prepare, bind and collect routine, while single-row lookups step once themselves; rows
 * become records by column position, so a select list and its mapping function must change
 * together. Saving a message also raises the session's counter inside a savepoint, and deleting a
 * session runs in a transaction of its own. Neither touches the table of latest turns directly:
 * triggers on messages maintain it, and the latest-turn query just reads the result. Database
 * failures get a context text naming the stage that failed.
 */
#include "journal/sessions.hpp"

#include "core/ids.hpp"
#include "core/time.hpp"

#include <algorithm>

namespace tolk::journal {

namespace {

// The test is for presence, not truth, so an optional holding false is written as false and only
// an empty one becomes null.
template <class T>
ojson or_null(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

// Literal pieces joined at compile time: each query stays one plain constant.
#define TOLK_SESSION_SELECT                                                  \
  "SELECT s.id, s.created_at, s.ended_at, s.title, s.message_count, "       \
  "COALESCE(j.change_count, 0), s.compressed_summary, s.resolved "          \
  "FROM sessions s LEFT JOIN (SELECT session_id, COUNT(*) as change_count " \
  "FROM journal WHERE state IS NULL OR state = 'interrupted' "              \
  "GROUP BY session_id) j ON j.session_id = s.id"

// The indexes follow TOLK_SESSION_SELECT. Column 5 counts the journal rows whose state is NULL or
// 'interrupted', and COALESCE makes it 0 for a session without such rows, so it can be read as a
// plain integer. The undone flag plays no part in that count.
SessionRecord map_session(const Stmt& st) {
  SessionRecord r;
  r.id = st.text(0);
  r.created_at = st.text(1);
  r.ended_at = st.opt_text(2);
  r.title = st.opt_text(3);
  r.message_count = st.int32(4);
  r.change_count = st.int32(5);
  r.compressed_summary = st.opt_text(6);
  // NULL leaves the field empty, 0 gives false and any other number gives true, so a stored 7
  // reads as true.
  if (auto v = st.opt_int64(7)) r.resolved = *v != 0;
  return r;
}

#define TOLK_MESSAGE_SELECT \
  "SELECT id, session_id, role, content, timestamp, action_taken, action_confirmation FROM messages"

// The latest-turn query has its own select list with message_id in the first place; it must keep
// the same seven positions because it shares this mapping.
MessageRecord map_message(const Stmt& st) {
  MessageRecord m;
  m.id = st.text(0);
  m.session_id = st.text(1);
  m.role = st.text(2);
  m.content = st.text(3);
  m.timestamp = st.text(4);
  m.action_taken = st.int64(5) != 0;
  m.action_confirmation = st.int64(6) != 0;
  return m;
}

// The three-stage read most list queries share: prepare, bind (reported as executing),
// then stepping and mapping every row (reported as collecting).
template <class Row, class Map, class Bind>
std::vector<Row> collect(Db& db, std::string_view sql, std::string_view what_prepare,
                         std::string_view what_execute, std::string_view what_collect,
                         Bind&& bind, Map&& map) {
  // The statement is handed out of the wrapper so the next stages can use it under their own
  // context texts. A missing table is reported here, before anything is bound.
  Stmt st = with_context(what_prepare, [&] { return db.prepare(sql); });
  with_context(what_execute, [&] { bind(st); });
  // Mapping runs inside this stage, so a value of the wrong type in one row fails the whole call;
  // no partial list is returned.
  return with_context(what_collect, [&] {
    std::vector<Row> rows;
    while (st.step()) rows.push_back(map(st));
    return rows;
  });
}

// A single optional text column of the session row.
std::optional<std::string> session_text(Db& db, std::string_view sql, std::string_view id,
                                        std::string_view ctx) {
  // A missing row and a NULL column both give an empty result, so callers cannot tell an unknown
  // session from an unset value.
  return with_context(ctx, [&]() -> std::optional<std::string> {
    Stmt st = db.prepare(sql);
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return st.opt_text(0);
  });
}

}  // namespace

// The order of the assignments is the order of keys in the output, which tests compare as whole
// strings. Starting from a new object drops whatever j held before.
void to_json(ojson& j, const SessionRecord& r) {
  j = ojson::object();
  j["id"] = r.id;
  j["created_at"] = r.created_at;
  j["ended_at"] = or_null(r.ended_at);
  j["title"] = or_null(r.title);
  j["message_count"] = r.message_count;
  j["change_count"] = r.change_count;
  j["compressed_summary"] = or_null(r.compressed_summary);
  j["resolved"] = or_null(r.resolved);
  j["awaiting_since"] = or_null(r.awaiting_since);
}

void to_json(ojson& j, const MessageRecord& r) {
  j = ojson::object();
  j["id"] = r.id;
  j["session_id"] = r.session_id;
  j["role"] = r.role;
  j["content"] = r.content;
  j["timestamp"] = r.timestamp;
  j["action_taken"] = r.action_taken;
  j["action_confirmation"] = r.action_confirmation;
}

std::optional<SessionRecord> get_session(Db& db, std::string_view session_id) {
  // Adjacent literals are glued together, so the added clause has to start with a space.
  constexpr std::string_view sql = TOLK_SESSION_SELECT " WHERE s.id = ?1";
  Stmt st = with_context("Failed to prepare get_session query", [&] { return db.prepare(sql); });
  return with_context("Failed to get session", [&]() -> std::optional<SessionRecord> {
    st.bind(1, session_id);
    if (!st.step()) return std::nullopt;
    return map_session(st);
  });
}

std::vector<SessionRecord> list_sessions(Db& db) {
  // The filter reads the stored counter, not the messages table, so a session whose counter is
  // still 0 is hidden even if it has messages. Times are compared as text, which matches time
  // order only while they share one format and offset.
  constexpr std::string_view sql =
      TOLK_SESSION_SELECT " WHERE s.message_count > 0 ORDER BY s.created_at DESC";
  return collect<SessionRecord>(
      db, sql, "Failed to prepare list_sessions query", "Failed to execute list_sessions query",
      "Failed to collect session records", [](Stmt&) {}, map_session);
}

std::optional<std::string> get_session_mode(Db& db, std::string_view session_id) {
  return session_text(db, "SELECT mode FROM sessions WHERE id = ?1", session_id,
                      "Failed to read session mode");
}

std::optional<std::string> get_session_boot_id(Db& db, std::string_view session_id) {
  return session_text(db, "SELECT boot_id FROM sessions WHERE id = ?1", session_id,
                      "Failed to read session boot id");
}

bool session_needs_title(Db& db, std::string_view session_id) {
  return with_context("Failed to check session title", [&] {
    Stmt st = db.prepare("SELECT title FROM sessions WHERE id = ?1");
    st.bind(1, session_id);
    // Thrown inside the wrapper, this error gets the same outer context as a database failure.
    if (!st.step()) throw Error("no session with this id");
    // Only NULL counts as untitled; an empty string is a title and gives false.
    if (st.is_null(0)) return true;
    (void)st.text(0);  // a title of another type is as broken as a failed read
    return false;
  });
}

std::optional<MessageRecord> get_message(Db& db, std::string_view session_id,
                                         std::string_view message_id) {
  // Both ids must match, so a real message asked for under another session is reported as not
  // found.
  constexpr std::string_view sql = TOLK_MESSAGE_SELECT " WHERE id = ?1 AND session_id = ?2";
  Stmt st = with_context("Failed to prepare get_message query", [&] { return db.prepare(sql); });
  return with_context("Failed to get message", [&]() -> std::optional<MessageRecord> {
    st.bind(1, message_id).bind(2, session_id);
    if (!st.step()) return std::nullopt;
    return map_message(st);
  });
}

std::vector<MessageRecord> get_messages(Db& db, std::string_view session_id) {
  constexpr std::string_view sql =
      TOLK_MESSAGE_SELECT " WHERE session_id = ?1 ORDER BY timestamp ASC";
  return collect<MessageRecord>(
      db, sql, "Failed to prepare get_messages query", "Failed to execute get_messages query",
      "Failed to collect message records", [&](Stmt& st) { st.bind(1, session_id); },
      map_message);
}

std::vector<MessageRecord> get_recent_messages(Db& db, std::string_view session_id,
                                               std::int64_t limit) {
  // Sorting downwards makes the limit keep the newest rows. With ten messages and a limit of 6 the
  // query yields 10 down to 5. SQLite treats a negative limit as none, and 0 gives an empty list.
  constexpr std::string_view sql =
      TOLK_MESSAGE_SELECT " WHERE session_id = ?1 ORDER BY timestamp DESC LIMIT ?2";
  auto rows = collect<MessageRecord>(
      db, sql, "Failed to prepare get_recent_messages query",
      "Failed to execute get_recent_messages query", "Failed to collect recent message records",
      [&](Stmt& st) { st.bind(1, session_id).bind(2, limit); }, map_message);
  // Turns the newest-first rows back into reading order, here 5 up to 10.
  std::reverse(rows.begin(), rows.end());
  return rows;
}

std::unordered_map<std::string, MessageRecord> latest_turns(Db& db) {
  // Per session, the newest turn; among equal timestamps the row inserted last wins. The
  // triggers of the messages table keep a copy of it, so the list reads one small table and
  // neither searches nor looks up any message.
  constexpr std::string_view sql =
      "SELECT message_id, session_id, role, content, timestamp, action_taken, action_confirmation "
      "FROM session_latest_turn";
  auto rows = collect<MessageRecord>(
      db, sql, "Failed to prepare latest_turns query", "Failed to execute latest_turns query",
      "Failed to collect latest turns", [](Stmt&) {}, map_message);
  std::unordered_map<std::string, MessageRecord> turns;
  turns.reserve(rows.size());
  for (auto& m : rows) {
    // The key is copied out first because the whole record, including its session_id, is moved
    // into the map on the next line.
    std::string key = m.session_id;
    turns.insert_or_assign(std::move(key), std::move(m));
  }
  return turns;
}

std::string save_message_with_flags(Db& db, std::string_view session_id, std::string_view role,
                                    std::string_view content, bool action_taken,
                                    bool action_confirmation) {
  std::string id = uuid_v4();
  // Time comes from the replaceable clock, so tests can give two messages the same instant.
  std::string now = rfc3339(clock().now());
  // The message and the session's count land together: a process that dies right after (a
  // first turn that never finishes) still leaves its session listed, with its message.
  db.exec("SAVEPOINT save_message");
  // A savepoint also works inside a transaction the caller already has open, where BEGIN would
  // fail. In that case the release below does not commit; the outer transaction still decides.
  try {
    with_context("Failed to insert message", [&] {
      db.prepare_kept(
            "INSERT INTO messages (id, session_id, role, content, timestamp, action_taken, "
            "action_confirmation) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
          .bind(1, id)
          .bind(2, session_id)
          .bind(3, role)
          .bind(4, content)
          .bind(5, now)
          .bind(6, action_taken)
          .bind(7, action_confirmation)
          .run();
    });
    with_context("Failed to update session message count", [&] {
      // MAX keeps the counter from falling: 0 with one stored message becomes 1, but 5 with three
      // stored messages stays 5. If the session has no row, the update changes nothing and is not
      // an error.
      db.prepare_kept(
            "UPDATE sessions SET message_count = MAX(message_count, "
            "(SELECT COUNT(*) FROM messages WHERE session_id = ?1)) WHERE id = ?1")
          .bind(1, session_id)
          .run();
    });
    db.exec("RELEASE save_message");
  } catch (...) {
    // ROLLBACK TO undoes the work but leaves the savepoint on the stack, so the release is needed
    // to close it. Without it the connection would stay inside a transaction.
    db.exec("ROLLBACK TO save_message");
    db.exec("RELEASE save_message");
    throw;
  }
  return id;
}

void delete_session(Db& db, std::string_view session_id) {
  // One transaction: a failure part-way leaves the session whole, never half-deleted.
  struct Step {
    std::string_view sql;
    std::string_view ctx;
  };
  // The steps run in this order. Deleting the messages fires their trigger, which also removes the
  // session's latest-turn copy, so that table needs no step. A new table keyed by session would
  // need its own entry here.
  static constexpr Step kSteps[] = {
      {"DELETE FROM messages WHERE session_id = ?1", "Failed to delete messages"},
      {"DELETE FROM journal WHERE session_id = ?1", "Failed to delete journal entries"},
      {"DELETE FROM llm_traces WHERE session_id = ?1", "Failed to delete traces"},
      {"DELETE FROM sessions WHERE id = ?1", "Failed to delete session"},
  };
  // IMMEDIATE takes the write lock before anything is deleted. It stands outside the try block
  // because a failed begin leaves nothing of this call to roll back, and it fails if the
  // connection is already in a transaction.
  with_context("Failed to delete session", [&] { db.exec("BEGIN IMMEDIATE"); });
  try {
    for (const auto& step : kSteps) {
      // A delete that matches no row succeeds, so an unknown session id passes through quietly.
      with_context(step.ctx, [&] { db.prepare(step.sql).bind(1, session_id).run(); });
    }
    // The commit is inside the try block, so its failure is rolled back like that of a step.
    with_context("Failed to delete session", [&] { db.exec("COMMIT"); });
  } catch (...) {
    db.rollback();
    throw;
  }
}

}  // namespace tolk::journal
