#pragma once
// What a run that ended in the middle of a change left behind, found at start before any tool
// can run, told to the user with where each item is now, and cleaned up where that is safe:
// - a journal row still "planned": its change was interrupted. It is marked "interrupted"
//   with where its items were found. A move or copy names its source and target; a batch that
//   was moving items to the Trash or setting them aside names each item: still at its place,
//   in the Trash at <path> (found by the Trash's notes), set aside at <path>, or neither;
// - an uninstall's undo record still "in_progress": each planned item is looked for at its
//   place, at the destination the record names, in the Trash and in staging. The record is
//   marked "interrupted" (never "complete", so its staging folder is kept);
// - a stray Trash note: an info/<name>.trashinfo whose item never reached files/ (the move
//   died between the two steps). It is reported, and removed once it is old enough that no
//   Trash move, of this program or another, can still be writing it. A note that is empty or
//   names no item is also removed by the next start that finds it unchanged: it outlived a
//   whole run;
// - the hidden ".tolk-move-*" copy of an interrupted move or copy, beside its target. Removed
//   when the original is still at its place; kept (and named) when it is not.
// Told once: what a start reported and left in place (a note, a kept copy) is noted in the data
// folder's start_notices_seen.json with what identifies it (its path; for a note also its
// inode, size and modification time). A later start that finds the same thing logs one line
// instead of telling it again, and cleans it up once that is safe. Journal rows and undo
// records never come back: reporting them marks them.
// Nothing here moves a user's item back or deletes one: the only removals are a note that
// points at nothing (its item never reached the Trash) and a copy whose original is still
// there.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "journal/db.hpp"

namespace tolk::app::start_recovery {

struct Notice {
  std::string kind;  // "unfinished_change", "unfinished_uninstall", "stray_trash_note", "interrupted_copy"
  std::string text;  // what happened, as the user reads it
  std::vector<std::string> where;  // where each item is now, one line each
  bool cleaned = false;            // something was cleaned up (named in `where`)
  bool operator==(const Notice&) const = default;
};

struct Setting {
  std::string home;
  // Trash folders (each holding files/ and info/) to look for stray notes in.
  std::vector<std::string> trash_dirs;
  // A note younger than this may belong to a Trash move that another program is making right
  // now: it is reported and left alone (one that names no item goes at the next start that
  // finds it unchanged).
  std::chrono::seconds note_min_age{60};
  // The data folder, where the record of what earlier starts told is kept. Empty: no record,
  // so every start tells everything it finds.
  std::string data_dir;
};

// The record's file name in the data folder.
inline constexpr std::string_view kSeenFileName = "start_notices_seen.json";

// Finds, reports and cleans up. Never throws: a step that fails is logged and the next goes on.
[[nodiscard]] std::vector<Notice> recover(journal::Db& db, const Setting& setting);

// One log line per notice, and the notices as the frontend reads them.
void log_notices(const std::vector<Notice>& notices);
json to_json(const std::vector<Notice>& notices);

}  // namespace tolk::app::start_recovery
