#pragma once
// What the scanners found, the progress of long scans and the health-score history.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "journal/db.hpp"

namespace tolk::journal {

// One finding as a scanner hands it over; `path` identifies it within its scan type.
struct ScanRow {
  std::string path;
  std::optional<std::string> category;
  std::optional<std::string> key;
  std::optional<double> value_num;
  std::optional<std::string> value_text;
  std::optional<std::string> metadata;
  // A disk row's folder has not been opened for 90 days (column `stale`). It says nothing of
  // how old the row is: that is `scanned_at`.
  bool long_unopened = false;
  std::int64_t generation = 0;
};

struct ScanResult {
  std::int64_t id = 0;
  std::string scan_type;
  std::optional<std::string> category;
  std::optional<std::string> path;
  std::optional<std::string> key;
  std::optional<double> value_num;
  std::optional<std::string> value_text;
  std::optional<std::string> metadata;
  bool long_unopened = false;  // column `stale`, as in ScanRow
  std::string scanned_at;
  std::int64_t generation = 0;
};

struct ScanJobRecord {
  std::string id;
  std::string scan_type;
  std::string status;
  std::int32_t progress_pct = 0;
  std::optional<std::string> progress_detail;
  std::optional<std::int32_t> budget_secs;
  std::optional<std::string> started_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> config;
};

struct HealthScoreRecord {
  std::string id;
  std::int32_t score = 0;
  std::string grade;
  std::string categories;  // the stored JSON text, unparsed
  std::string computed_at;
  std::optional<std::string> device_id;
};

// Every key, in field order; absent values are null.
void to_json(ojson& j, const ScanJobRecord& r);
void to_json(ojson& j, const HealthScoreRecord& r);

// Replaces, row by row, the stored finding of the same scan type and path. All rows of
// one call share one scanned_at.
void upsert_scan_results(Db& db, std::string_view scan_type, const std::vector<ScanRow>& rows);

// Findings of a scan type, highest value first, optionally narrowed by category, a
// minimum value and a path prefix (matched literally, ASCII letters in either case).
// The LIKE pattern that matches every text beginning with `prefix` and nothing else: "%",
// "_" and "\" in the prefix are escaped with "\", so the statement needs ESCAPE '\'.
std::string like_prefix(std::string_view prefix);

std::vector<ScanResult> query_scan_results(Db& db, std::string_view scan_type,
                                           const std::optional<std::string>& category,
                                           std::optional<double> min_value,
                                           const std::optional<std::string>& path_prefix,
                                           std::uint64_t limit);

std::optional<ScanJobRecord> get_latest_scan_job(Db& db, std::string_view scan_type);
std::vector<ScanJobRecord> list_scan_jobs(Db& db);
// Newest first; a negative limit gives every row.
std::vector<HealthScoreRecord> list_health_scores(Db& db, std::int64_t limit);

}  // namespace tolk::journal
