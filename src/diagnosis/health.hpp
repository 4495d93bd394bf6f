#pragma once
// The health check over the journal: the check scanners run, their stored rows are read
// back as checks, scored (tolk-health) and the score kept as a history row.
//
// The journal lock is never held while the Mac is probed. Each scanner probes with no lock
// and takes the lock only to write its rows; the scanners run side by side, each on a thread
// of its own; the lock is then taken once more, briefly, to read the rows back, score and
// store. So a chat turn, the session list or a diagnosis card never waits on a scan.
//
// Only current rows are scored: a row older than its scan type's age (below), marked stale or
// stamped in the future says nothing of the Mac as it is now. With no current check of an
// enabled category there is no score: nothing is stored and the answer is "null", never a
// zero that would read as a failing Mac.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "journal/db.hpp"
#include "journal/scans.hpp"
#include "journal/shared_db.hpp"
#include "tolk-health/score.hpp"

namespace tolk::diagnosis::health {

using tolk::health::Category;
using tolk::health::CheckResult;
using tolk::health::HealthScore;

// One scan type the health check reads, in the order it ticks them.
struct ScanTypeInfo {
  std::string_view scan_type;
  Category category;
  // How long a stored row of this type still stands for the Mac as it is.
  std::chrono::hours max_age;
  std::string_view failure_line;  // "[health] security scan failed: " (tag included)
};
extern const std::array<ScanTypeInfo, 5> kScanTypes;
// The same five in the order their checks are read back and joined.
extern const std::array<std::string_view, 5> kReadOrder;

// The budget each scanner is given, and how long the check waits for all of them: a scanner
// that has not come back by then is given up on (it still writes its rows when it ends), and
// its category is missing from this check's score.
struct HealthCheckLimits {
  std::chrono::seconds budget{60};
  std::chrono::milliseconds wait{75'000};
};
// Rows read back per scan type.
inline constexpr std::uint64_t kRowsPerScanType = 100;
// The score history keeps this many rows, newest first; older ones are deleted as new ones
// come. A history request asks for at most this many.
inline constexpr std::int64_t kHistoryKeep = 365;
inline constexpr std::uint64_t kHistoryDefault = 30;

// One scanner as the health check runs it. `tick` probes with no lock held and locks `db`
// only to write its rows; it throws tolk::Error when they could not be written.
struct HealthScan {
  std::string scan_type;
  std::function<void(journal::SharedDb& db, std::chrono::seconds budget)> tick;
};

// The dashboard's enabled category names, mapped: unknown names are dropped, and none (every
// category) when no name is left or there was no list.
std::optional<std::vector<Category>> enabled_categories_from_names(
    const std::optional<std::vector<std::string>>& names);
// The same from the dashboard link in the data directory; none when not linked.
std::optional<std::vector<Category>> enabled_categories_from_config(const std::filesystem::path& data_dir);

// The current rows of one scan type as checks, in the journal's order (highest value first).
// A read error gives an empty list.
std::vector<CheckResult> checks_from_scan_results(journal::Db& db, std::string_view scan_type, Category category,
                                                  SystemTime now);
// The score of the current rows of the enabled categories; none without any. The rows of the
// categories `left_out` are not read: those categories are missing from the score.
std::optional<HealthScore> score_stored(journal::Db& db, const std::optional<std::vector<Category>>& enabled,
                                        SystemTime now, const std::vector<Category>& left_out = {});

// Writes the score as a history row and trims the history to kHistoryKeep rows. A score that
// misses a category is not written: the history holds only scores that can be compared. With
// `only_if_changed`, nothing is written when the newest row holds the same score, grade and
// categories. Throws tolk::Error on a database failure.
void store_score(journal::Db& db, const HealthScore& score, bool only_if_changed);
// The categories as stored: their compact JSON text.
std::string categories_text(const HealthScore& score);
// The history as a JSON array text, newest first, at most `limit` (and kHistoryKeep) rows.
std::string history_json(journal::Db& db, std::uint64_t limit);

// Runs the scanners (those of the enabled categories), then scores what is stored and keeps the
// score; none without one. Serialised: a second health check waits for the first. A scanner
// that fails is reported on standard error and the others go on; a score that cannot be
// stored is still given. The category of a scanner still running at the wait's end is scored
// from none of its rows and named missing, as is any enabled category without checks.
std::optional<HealthScore> run_health_check(const std::shared_ptr<journal::SharedDb>& db,
                                            const std::vector<HealthScan>& scans,
                                            const std::optional<std::vector<Category>>& enabled,
                                            const HealthCheckLimits& limits = {});
// The compact JSON text the frontend parses, or "null".
std::string score_json(const std::optional<HealthScore>& score);

// A copy of the score's texts with the home folder written "~", for whatever leaves the
// program (the report, the dashboard check-in).
HealthScore without_home(HealthScore score, const std::string& home);
std::string redact_home(std::string text, const std::string& home);

// The categories a score misses, by name: "updates, backups".
std::string missing_names(const HealthScore& score);

// The report for people; every line ends with a line feed. A score that misses categories
// names them under its overall line.
std::string render_report(const HealthScore& score, const std::string& host_name, SystemTime generated_at);
// The host name, or "Unknown" when it cannot be read or is not UTF-8.
std::string host_name();

}  // namespace tolk::diagnosis::health
