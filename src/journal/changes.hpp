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

// How one completed run went, from the call's input and the tool's result data: the
// integer "exit_code" and "bytes_freed" (absent unless they fit a signed 64-bit number),
// succeeded when there is no exit code or it is 0, and the paths the call acted on (a shell
// command's canonical delete targets against `home`; a file move's source and destination
// when they are texts; nothing for other tools). Never fails.
ActionOutcome outcome_of_run(std::string_view tool_name, const json& input, const json& data,
                             std::string_view home);

// Inserts one row and gives its new id.
std::string record_change_with_outcome(Db& db, std::string_view session_id,
                                       std::string_view tool_name,
                                       const tools::ChangeRecord& change,
                                       const ActionOutcome& outcome);

// Writes one row per change of a run, in order, with the run's one outcome. A row that
// cannot be written is reported on stderr ("[warn] Failed to record change in journal: ")
// and the next one is still written. Gives how many rows were written.
std::size_t record_run_changes(Db& db, std::string_view session_id, std::string_view tool_name,
                               const std::vector<tools::ChangeRecord>& changes, const ActionOutcome& outcome);

// The session's rows, oldest first.
std::vector<JournalEntry> get_changes(Db& db, std::string_view session_id);

// Body of the frontend command `get_changes` (argument "sessionId"): the entries as a JSON
// array, or an Error whose text is "Failed to get changes: " and the outermost message.
ojson get_changes_command(Db& db, std::string_view session_id);

}  // namespace tolk::journal
