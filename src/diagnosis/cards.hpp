#pragma once
// The quick diagnosis cards: one JSON object per common complaint, built in a few seconds
// from live probes and the journal's cached scan rows. A card is never an error: what a
// probe could not learn shows as "unknown". Every object's keys come out sorted.
//
// The builders named `*_inner` take the probe answers and run nothing, so every state of a
// card can be built from plain values; the others run their probes first.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "diagnosis/probe.hpp"
#include "journal/db.hpp"
#include "journal/scans.hpp"

namespace tolk::diagnosis {

using nlohmann::json;

// A cached "disk" row the slow and storage cards can use. A folder's size includes its
// subfolders', and the disk scanner stores rows for both.
struct DiskEntry {
  std::string category;
  std::string label;
  double size_kb = 0;
  std::string path{};  // as the scanner measured it; empty when the row had none
};

// The space categories the slow card counts as reclaimable, since they rebuild on their own:
// caches, build files, package downloads and developer tool data. The storage card's total
// counts every category it shows.
bool is_reclaimable(std::string_view category);

// Kilobytes per category with each byte counted once: a folder counts only what its measured
// subfolders do not hold, and they count the rest under their own categories.
std::map<std::string, double> kb_by_category(const std::vector<DiskEntry>& entries);

// The update scanner's newest answer for the operating system: status word and detail.
struct UpdateAnswer {
  std::string status;
  std::string detail;
};

// The detail the update scanner stores, as a warning, when its check could not run or could
// not tell. The security card shows such an answer as unknown, never as updates available.
inline constexpr std::string_view kUpdateCheckFailedDetail = "Could not check for updates";

// How old a cached row may be and still stand for the machine as it is now. Outdated rows
// (older than this, or stamped in the future) are left out, so a card says "unknown" rather
// than repeat what was true months ago. A folder not opened for months is a different thing:
// its row is as current as any, and the storage card shows it.
inline constexpr std::chrono::hours kDiskRowMaxAge{24 * 7};
inline constexpr std::chrono::hours kUpdateRowMaxAge{24 * 7};

// Whether a row scanned at `scanned_at` (RFC 3339) still counts at `now`: not outdated.
bool row_is_current(const journal::ScanResult& row, std::chrono::system_clock::time_point now,
                    std::chrono::hours max_age);

// Reads under the caller's database lock; a failed query gives an empty list or nothing.
std::vector<DiskEntry> read_disk_entries(journal::Db& db, std::chrono::system_clock::time_point now);
std::optional<UpdateAnswer> read_updates_cache(journal::Db& db, std::chrono::system_clock::time_point now);

json headline(const std::string& lead, const std::string& accent, const std::string& tail);
json build_other();

// Slow Mac.
struct SlowVitals {
  std::optional<double> memory_used_gb;
  std::optional<double> memory_total_gb;
  std::optional<double> swap_used_gb;
  std::optional<double> swap_total_gb;
  std::optional<std::int64_t> cores;
  // Job files in the user's launch agents and the system's launch agents and daemons.
  std::optional<std::uint64_t> startup_count;
  std::optional<probe::TopProcess> top_memory_app;
  std::optional<probe::TopProcess> top_cpu_process;
};
json build_slow_inner(const SlowVitals& vitals, const std::vector<DiskEntry>& entries);
json build_slow(const std::vector<DiskEntry>& entries);
json build_slow_partial(const std::vector<DiskEntry>& entries);

// Storage. How full the system disk may get before the card calls it a problem, in one
// table; the onboarding finding reads the same levels. The card's state is "issue" from the
// first level on, and only from there does the disk row carry a "tone" that says how bad it is.
// The levels are read against the whole percentage the card shows.
struct DiskFill {
  double at_least_pct;
  const char* tone;
};
inline constexpr DiskFill kDiskFillLevels[] = {{95.0, "bad"}, {85.0, "warn"}, {0.0, "ok"}};
const char* disk_fill_tone(double used_pct);
// `df -k` output is read by the disk audit's reader (`platform::macos::parse_df_total_avail_kb`).
json build_storage_inner(const std::vector<DiskEntry>& entries,
                         std::optional<std::pair<double, double>> system_disk_kb);
json build_storage(const std::vector<DiskEntry>& entries);

// Wi-Fi.
struct WifiAnswers {
  std::optional<std::int32_t> signal_dbm;
  std::optional<std::string> gateway;
  probe::Tri ping = probe::Tri::Unknown;
  probe::Tri dns = probe::Tri::Unknown;
  std::optional<std::uint64_t> neighbors;
};
json build_wifi_inner(const WifiAnswers& answers);
json build_wifi();

// Security.
json build_security_inner(probe::Tri filevault, std::optional<std::uint64_t> login_items, probe::Tri firewall,
                          const std::optional<UpdateAnswer>& updates);
json build_security(const std::optional<UpdateAnswer>& updates);

// Startup.
json build_startup_inner();

// Backup.
json build_backup_inner(const std::optional<probe::LastBackup>& last, probe::Tri destination, probe::Tri icloud);
json build_backup();

// The card for a problem word, compared byte for byte; any other word gets the placeholder.
json build_card(const std::string& problem, const std::vector<DiskEntry>& entries,
                const std::optional<UpdateAnswer>& updates);

}  // namespace tolk::diagnosis
