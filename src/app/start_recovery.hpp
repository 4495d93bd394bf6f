#pragma once
// What a run that ended in the middle of a change left behind, found at start before any tool
// can run, told to the user with where each item is now, and cleaned up where that is safe:
// - a journal row still "planned": its change was interrupted. It is marked "interrupted"
//   with where its items were found;
// - an uninstall's undo record still "in_progress": each planned item is looked for at its
//   place, at the destination the record names, in the Trash and in staging. The record is
//   marked "interrupted" (never "complete", so its staging folder is kept);
// - a stray Trash note: an info/<name>.trashinfo whose item never reached files/ (the move
//   died between the two steps). It describes nothing and is removed;
// - the hidden ".tolk-move-*" copy of an interrupted move or copy, beside its target. Removed
//   when the original is still at its place; kept (and named) when it is not.
// Nothing here moves a user's item back or deletes one: the only removals are a note that
// points at nothing and a copy whose original is still there.
#include <chrono>
#include <string>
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
  // now: it is reported, never removed.
  std::chrono::seconds note_min_age{60};
};

// Finds, reports and cleans up. Never throws: a step that fails is logged and the next goes on.
[[nodiscard]] std::vector<Notice> recover(journal::Db& db, const Setting& setting);

// One log line per notice, and the notices as the frontend reads them.
void log_notices(const std::vector<Notice>& notices);
json to_json(const std::vector<Notice>& notices);

}  // namespace tolk::app::start_recovery
