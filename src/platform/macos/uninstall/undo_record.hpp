#pragma once
// The uninstall undo record: one JSON file per removal run at
// ~/Library/Application Support/Tolk/uninstall-runs/<run id>.json (mode 0600) that says where
// every removed item went and how to bring it back.
//
// A record is created (as a new file) before the run's first change with "state":
// "in_progress" and the items the run means to move ("planned": id, path, class, and the
// staging place once it is known); it is rewritten whole (atomically) as the run goes and last
// with "state": "complete". A record still "in_progress" belongs to a run that died: the next
// start reports it, and no administrator batch reaps that run's staging folder.
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace tolk::uninstall::undo {

std::string records_folder(const std::string& home);
std::string record_path(const std::string& home, const std::string& run_id);

// Creates the record file new (it must not exist) with `record`; none on success, else
// "{path}: {system error}".
[[nodiscard]] std::optional<std::string> create(const std::string& path, const json& record);
// Replaces the record whole; none on success, else "{path}: {system error}".
[[nodiscard]] std::optional<std::string> replace(const std::string& path, const json& record);

// The pretty form every record is written in: two-space indentation, no final line feed.
std::string record_text(const json& record);

struct IncompleteRun {
  std::string run_id;
  std::string path;
};
// Records under `home` whose state is not "complete" (unreadable ones count as incomplete).
std::vector<IncompleteRun> incomplete_runs(const std::string& home);
// Records under `home` whose state is still "in_progress": runs that died and have not been
// reported yet. Each with its record as read.
struct OpenRun {
  std::string path;
  json record;
};
std::vector<OpenRun> in_progress_runs(const std::string& home);
// Marks a reported record "interrupted" (still not complete, so its staging is kept); none on
// success, else "{path}: {system error}".
[[nodiscard]] std::optional<std::string> mark_interrupted(const OpenRun& run);

// At start-up: one log line per incomplete record under $HOME. Returns how many there are.
std::size_t report_incomplete_runs_at_start();

}  // namespace tolk::uninstall::undo
