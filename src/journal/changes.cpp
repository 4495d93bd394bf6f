#include "journal/changes.hpp"

#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "tolk-tools/deletion_gate.hpp"

namespace tolk::journal {

namespace {

template <class T>
ojson or_null(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

// Kept as one constant so the select list and the row mapping cannot drift apart.
constexpr std::string_view kJournalColumns =
    "id, session_id, timestamp, tool_name, description, undo_tool, undo_input, undone,\n"
    "     exit_code, succeeded, paths_touched, bytes_freed, undo_note, undone_at";

std::vector<std::string> parse_paths(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  auto v = try_parse_strict(*text);
  if (!v || !v->is_array()) return out;
  for (const auto& item : *v) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

JournalEntry map_journal_row(const Stmt& st) {
  JournalEntry e;
  e.id = st.text(0);
  e.session_id = st.text(1);
  e.timestamp = st.text(2);
  e.tool_name = st.text(3);
  e.description = st.text(4);
  e.undo_tool = st.text(5);
  // Parsed in stored order; a damaged text reads back as null rather than failing.
  e.undo_input = try_parse_strict_ordered(st.text(6)).value_or(nullptr);
  e.undone = st.int32(7) != 0;
  e.exit_code = st.opt_int64(8);
  if (auto s = st.opt_int32(9)) e.succeeded = *s != 0;
  e.paths_touched = parse_paths(st.opt_text(10));
  e.bytes_freed = st.opt_int64(11);
  e.undo_note = st.opt_text(12);
  e.undone_at = st.opt_text(13);
  e.undoable = !e.undone && !e.undo_tool.empty();
  return e;
}

}  // namespace

void to_json(ojson& j, const JournalEntry& e) {
  j = ojson::object();
  j["id"] = e.id;
  j["session_id"] = e.session_id;
  j["timestamp"] = e.timestamp;
  j["tool_name"] = e.tool_name;
  j["description"] = e.description;
  j["undo_tool"] = e.undo_tool;
  j["undo_input"] = e.undo_input;
  j["undone"] = e.undone;
  j["exit_code"] = or_null(e.exit_code);
  j["succeeded"] = or_null(e.succeeded);
  j["paths_touched"] = e.paths_touched;
  j["bytes_freed"] = or_null(e.bytes_freed);
  j["undoable"] = e.undoable;
  j["undo_note"] = or_null(e.undo_note);
  j["undone_at"] = or_null(e.undone_at);
}

std::string record_change_with_outcome(Db& db, std::string_view session_id,
                                       std::string_view tool_name,
                                       const tools::ChangeRecord& change,
                                       const ActionOutcome& outcome) {
  std::string id = uuid_v4();
  std::string now = rfc3339(clock().now());
  // Strict serialisation: text that is not UTF-8 is refused rather than silently altered.
  std::string undo_input =
      with_context("Failed to serialise undo_input", [&] { return change.undo_input.dump(); });
  std::optional<std::string> paths;
  if (!outcome.paths_touched.empty()) paths = to_compact(json(outcome.paths_touched));
  std::optional<std::int64_t> succeeded;
  if (outcome.succeeded) succeeded = *outcome.succeeded ? 1 : 0;

  with_context("Failed to insert journal entry", [&] {
    db.prepare(
          "INSERT INTO journal (id, session_id, timestamp, tool_name, description, undo_tool, "
          "undo_input, undone, exit_code, succeeded, paths_touched, bytes_freed, undo_note)\n"
          "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8, ?9, ?10, ?11, ?12)")
        .bind(1, id)
        .bind(2, session_id)
        .bind(3, now)
        .bind(4, tool_name)
        .bind(5, change.description)
        .bind(6, change.undo_tool)
        .bind(7, undo_input)
        .bind(8, outcome.exit_code)
        .bind(9, succeeded)
        .bind(10, paths)
        .bind(11, outcome.bytes_freed)
        .bind(12, outcome.undo_note)
        .run();
  });
  return id;
}

ActionOutcome outcome_of_run(std::string_view tool_name, const json& input, const json& data,
                             std::string_view home) {
  ActionOutcome outcome;
  outcome.exit_code = get_int(data, "exit_code");
  outcome.bytes_freed = get_int(data, "bytes_freed");
  outcome.succeeded = !outcome.exit_code || *outcome.exit_code == 0;
  if (tool_name == "shell_run") {
    outcome.paths_touched = tools::safety::canonical_delete_targets(get_string(input, "command").value_or(""), home);
  } else if (tool_name == "mac_move_file") {
    for (const char* key : {"source", "destination"}) {
      if (auto path = get_string(input, key)) outcome.paths_touched.push_back(*path);
    }
  }
  return outcome;
}

std::size_t record_run_changes(Db& db, std::string_view session_id, std::string_view tool_name,
                               const std::vector<tools::ChangeRecord>& changes, const ActionOutcome& outcome) {
  std::size_t written = 0;
  for (const auto& change : changes) {
    try {
      (void)record_change_with_outcome(db, session_id, tool_name, change, outcome);
      ++written;
    } catch (const Error& e) {
      log_line("warn", "Failed to record change in journal: " + e.chain().front());
    }
  }
  return written;
}

std::string record_planned_change(Db& db, std::string_view session_id, std::string_view tool_name,
                                  std::string_view description, const json& planned_input) {
  std::string id = uuid_v4();
  std::string now = rfc3339(clock().now());
  std::string input = with_context("Failed to record the planned change", [&] { return planned_input.dump(); });
  with_context("Failed to record the planned change", [&] {
    db.prepare(
          "INSERT INTO journal (id, session_id, timestamp, tool_name, description, undo_tool, undo_input, undone, "
          "state, planned) VALUES (?1, ?2, ?3, ?4, ?5, '', 'null', 0, 'planned', ?6)")
        .bind(1, id)
        .bind(2, session_id)
        .bind(3, now)
        .bind(4, tool_name)
        .bind(5, description)
        .bind(6, input)
        .run();
  });
  return id;
}

void complete_planned_change(Db& db, std::string_view planned_id, std::string_view session_id,
                             std::string_view tool_name, const std::vector<tools::ChangeRecord>& changes,
                             const ActionOutcome& outcome, PlannedEnd end, std::string_view note) {
  with_context("Failed to complete the planned change", [&] {
    db.transaction([&] {
      if (end == PlannedEnd::Failed || changes.empty()) {
        db.prepare("UPDATE journal SET state = 'no_change', undo_note = ?2 WHERE id = ?1 AND state = 'planned'")
            .bind(1, planned_id)
            .bind(2, note.empty() ? std::optional<std::string>() : std::optional<std::string>(note))
            .run();
        if (db.changes() != 1) throw Error("the planned row is gone");
        return;
      }
      const tools::ChangeRecord& first = changes.front();
      const std::string undo_input =
          with_context("Failed to serialise undo_input", [&] { return first.undo_input.dump(); });
      std::optional<std::string> paths;
      if (!outcome.paths_touched.empty()) paths = to_compact(json(outcome.paths_touched));
      std::optional<std::int64_t> succeeded;
      if (outcome.succeeded) succeeded = *outcome.succeeded ? 1 : 0;
      db.prepare(
            "UPDATE journal SET description = ?2, undo_tool = ?3, undo_input = ?4, exit_code = ?5, succeeded = ?6, "
            "paths_touched = ?7, bytes_freed = ?8, undo_note = ?9, state = NULL WHERE id = ?1 AND state = 'planned'")
          .bind(1, planned_id)
          .bind(2, first.description)
          .bind(3, first.undo_tool)
          .bind(4, undo_input)
          .bind(5, outcome.exit_code)
          .bind(6, succeeded)
          .bind(7, paths)
          .bind(8, outcome.bytes_freed)
          .bind(9, outcome.undo_note)
          .run();
      if (db.changes() != 1) throw Error("the planned row is gone");
      for (std::size_t i = 1; i < changes.size(); ++i)
        (void)record_change_with_outcome(db, session_id, tool_name, changes[i], outcome);
    });
  });
}

std::vector<PlannedRow> planned_rows(Db& db) {
  std::vector<PlannedRow> out;
  Stmt st = db.prepare(
      "SELECT id, session_id, timestamp, tool_name, description, planned FROM journal WHERE state = 'planned' "
      "ORDER BY timestamp ASC");
  while (st.step()) {
    PlannedRow r{st.text(0), st.text(1), st.text(2), st.text(3), st.text(4), nullptr};
    if (auto text = st.opt_text(5)) r.input = try_parse_strict(*text).value_or(nullptr);
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

std::string with_home(std::string path, std::string_view home) {
  if (path == "~") return std::string(home);
  if (path.starts_with("~/")) return std::string(home) + path.substr(1);
  return path;
}

// The landing path that a completed move's or copy's description names: "... to '<path>'".
std::optional<std::string> described_target(std::string_view description) {
  constexpr std::string_view kTo = "' to '";
  const auto at = description.rfind(kTo);
  if (at == std::string_view::npos || !description.ends_with('\'')) return std::nullopt;
  const auto start = at + kTo.size();
  if (description.size() <= start + 1) return std::nullopt;
  return std::string(description.substr(start, description.size() - start - 1));
}

}  // namespace

std::vector<std::string> placed_by_moves(Db& db, std::string_view home) {
  std::vector<std::string> out;
  auto add = [&](const std::optional<std::string>& p) {
    if (p && !p->empty()) out.push_back(with_home(*p, home));
  };
  with_context("Failed to read the journal's moves", [&] {
    Stmt st = db.prepare(
        "SELECT description, undo_input, paths_touched, planned, state FROM journal WHERE tool_name = 'mac_move_file'");
    while (st.step()) {
      const auto state = st.opt_text(4);
      if (!state) {
        add(described_target(st.text(0)));
        if (auto undo = try_parse_strict(st.text(1))) add(get_string(*undo, "source"));
        continue;
      }
      if (*state != "planned" && *state != "interrupted") continue;
      const auto planned = st.opt_text(3) ? try_parse_strict(*st.opt_text(3)) : std::nullopt;
      if (!planned) continue;
      const auto destination = get_string(*planned, "destination");
      const auto source = get_string(*planned, "source");
      add(destination);
      if (destination && source) {
        std::string name = *source;
        while (name.size() > 1 && name.ends_with('/')) name.pop_back();
        name = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
        if (!name.empty()) add(*destination + (destination->ends_with('/') ? "" : "/") + name);
      }
    }
  });
  return out;
}

std::vector<UndoRow> rows_undone_by(Db& db, const std::vector<std::string>& undo_tools) {
  std::vector<UndoRow> out;
  if (undo_tools.empty()) return out;
  with_context("Failed to read the journal's records", [&] {
    std::string in;
    for (std::size_t i = 1; i <= undo_tools.size(); ++i) in += (i > 1 ? ", ?" : "?") + std::to_string(i);
    Stmt st = db.prepare(
        "SELECT tool_name, undo_tool, undo_input FROM journal WHERE state IS NULL AND undone = 0 AND undo_tool IN (" +
        in + ") ORDER BY rowid ASC");
    for (std::size_t i = 0; i < undo_tools.size(); ++i) st.bind(static_cast<int>(i + 1), undo_tools[i]);
    while (st.step()) out.push_back({st.text(0), st.text(1), try_parse_strict(st.text(2)).value_or(nullptr)});
  });
  return out;
}

void mark_interrupted(Db& db, std::string_view id, std::string_view note) {
  db.prepare("UPDATE journal SET state = 'interrupted', undo_note = ?2 WHERE id = ?1 AND state = 'planned'")
      .bind(1, id)
      .bind(2, note)
      .run();
}

std::vector<JournalEntry> get_changes(Db& db, std::string_view session_id) {
  std::string sql = "SELECT ";
  sql += kJournalColumns;
  sql += " FROM journal WHERE session_id = ?1 AND (state IS NULL OR state = 'interrupted') ORDER BY timestamp ASC";
  Stmt st = with_context("Failed to prepare get_changes query", [&] { return db.prepare(sql); });
  with_context("Failed to execute get_changes query", [&] { st.bind(1, session_id); });
  return with_context("Failed to collect journal entries", [&] {
    std::vector<JournalEntry> out;
    while (st.step()) out.push_back(map_journal_row(st));
    return out;
  });
}

ojson get_changes_command(Db& db, std::string_view session_id) {
  try {
    ojson out = ojson::array();
    for (const auto& e : get_changes(db, session_id)) out.push_back(e);
    return out;
  } catch (const Error& e) {
    throw Error("Failed to get changes: " + e.chain().front());
  }
}

}  // namespace tolk::journal
