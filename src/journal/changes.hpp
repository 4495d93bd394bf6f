#pragma once
// The change journal: one row per change a tool made, with how its run went.
//
// Written ahead: a change runs only after its row is in the file. The row is first written
// "planned" (what the call means to do, with its input as shown to the user), and completed
// after the run with its records and outcome. A row still planned at the next start belongs to
// a change that was interrupted; start-up reports it and marks it "interrupted". Rows written
// before this existed have no state and read as completed.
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

// The planned row of one call, written before the call runs. Throws "Failed to record the
// planned change" with the database's own message beneath it; the caller then does not run
// the change.
std::string record_planned_change(Db& db, std::string_view session_id, std::string_view tool_name,
                                  std::string_view description, const json& planned_input);

// How a planned call ended.
enum class PlannedEnd {
  Ran,     // the run finished: its records (possibly none) and outcome complete the row
  Failed,  // the tool failed (an error, no records): the row is closed without a change
};

// Completes the planned row: the first change fills it, every further change gets a row of
// its own; a run without changes (or a failed one) closes it as "no_change" with `note`. All
// in one transaction. Throws "Failed to complete the planned change".
void complete_planned_change(Db& db, std::string_view planned_id, std::string_view session_id,
                             std::string_view tool_name, const std::vector<tools::ChangeRecord>& changes,
                             const ActionOutcome& outcome, PlannedEnd end = PlannedEnd::Ran,
                             std::string_view note = {});

// A planned row that was never completed.
struct PlannedRow {
  std::string id;
  std::string session_id;
  std::string timestamp;
  std::string tool_name;
  std::string description;
  json input;  // the call's input as planned; null when the stored text does not parse
};
std::vector<PlannedRow> planned_rows(Db& db);
// Marks a planned row interrupted, with a note that says where things were found.
void mark_interrupted(Db& db, std::string_view id, std::string_view note);

// Every place the journal knows Tolk moved or copied an item to, of every session: the
// landing path of each completed move or copy, and for a move that was planned but never
// completed its destination (also joined with the source's name, as the move may have put
// it inside). A leading "~" is expanded against `home`. Throws "Failed to read the journal's
// moves" when the table cannot be read; a row whose texts do not parse adds nothing.
std::vector<std::string> placed_by_moves(Db& db, std::string_view home);

// A completed change as the journal keeps it, for the tools that act later on what a change
// left (an undo, a set-aside item): the tool that made it, and its undo as recorded.
struct UndoRow {
  std::string tool_name;
  std::string undo_tool;
  json undo_input;  // null when the stored text does not parse
};
// The completed rows of every session whose undo tool is one of `undo_tools`, not undone, in
// the order they were written. Throws "Failed to read the journal's records".
std::vector<UndoRow> rows_undone_by(Db& db, const std::vector<std::string>& undo_tools);

// The session's rows, oldest first. Planned rows and closed rows without a change are left
// out; interrupted ones are listed.
std::vector<JournalEntry> get_changes(Db& db, std::string_view session_id);

// Body of the frontend command `get_changes` (argument "sessionId"): the entries as a JSON
// array, or an Error whose text is "Failed to get changes: " and the outermost message.
ojson get_changes_command(Db& db, std::string_view session_id);

}  // namespace tolk::journal
