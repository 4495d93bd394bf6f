#pragma once
// The change journal: one row per change a tool made, with how its run went.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "journal/db.hpp"
#include "tolk-tools/types.hpp"

namespace tolk::journal {

// How the run that made the changes went; written beside each of its changes.
struct ActionOutcome {
  std::optional<std::int64_t> exit_code;
  std::optional<bool> succeeded;
  std::vector<std::string> paths_touched;
  std::optional<std::int64_t> bytes_freed;
  std::optional<std::string> undo_note;
};

struct JournalEntry {
  std::string id;
  std::string session_id;
  std::string timestamp;
  std::string tool_name;
  std::string description;
  std::string undo_tool;
  ojson undo_input;  // null when the stored text does not parse
  bool undone = false;
  std::optional<std::int64_t> exit_code;
  std::optional<bool> succeeded;
  std::vector<std::string> paths_touched;  // empty when absent or not an array of strings
  std::optional<std::int64_t> bytes_freed;
  bool undoable = false;  // not undone and an undo tool is named
  std::optional<std::string> undo_note;
  std::optional<std::string> undone_at;
};

// Every key, in field order; absent values are null.
void to_json(ojson& j, const JournalEntry& e);

// Inserts one row and gives its new id.
std::string record_change_with_outcome(Db& db, std::string_view session_id,
                                       std::string_view tool_name,
                                       const tools::ChangeRecord& change,
                                       const ActionOutcome& outcome);

// The session's rows, oldest first.
std::vector<JournalEntry> get_changes(Db& db, std::string_view session_id);

// Body of the frontend command `get_changes` (argument "sessionId"): the entries as a JSON
// array, or an Error whose text is "Failed to get changes: " and the outermost message.
ojson get_changes_command(Db& db, std::string_view session_id);

}  // namespace tolk::journal
