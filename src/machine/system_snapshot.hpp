#pragma once
// The short-lived facts about the Mac: backup state, security posture, free disk space,
// startup items and uptime, cached in "system_snapshot.json" and gathered again once it is
// six hours old. Also the boot id and uptime that every turn asks for.
//
// Every operation that gathers blocks; callers on the command pool run it as a blocking task.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"

namespace tolk::machine {

inline constexpr const char* kSystemSnapshotFile = "system_snapshot.json";
// A cached snapshot at most this old (in whole seconds) is fresh.
inline constexpr std::int64_t kSnapshotMaxFreshAgeSecs = 21'599;

// The snapshot as it travels with a model request; empty facts are left out.
struct SnapshotFacts {
  std::optional<std::string> backup_status;
  std::optional<std::string> security_posture;
  std::optional<std::string> disk_free;
  std::optional<std::string> startup_items;
  std::optional<std::string> uptime;
  bool operator==(const SnapshotFacts&) const = default;
};

// Empty text means the fact could not be read.
struct SystemSnapshot {
  std::string backup_status;
  std::string security_posture;
  std::string disk_free;
  std::string startup_items;
  std::string uptime;
  std::string gathered_at;

  bool operator==(const SystemSnapshot&) const = default;

  // Runs the tools; never fails.
  static SystemSnapshot gather();
  // Absent when the file is missing, unreadable or not a snapshot.
  static std::optional<SystemSnapshot> load(const std::filesystem::path& data_dir);
  // Writes the cache whole; failures are printed as warnings only.
  static void save(const SystemSnapshot& snap, const std::filesystem::path& data_dir);
  // The cached snapshot, however old, or a freshly gathered and saved one.
  static SystemSnapshot load_or_gather(const std::filesystem::path& data_dir);
  // Gathers and saves again when the cache is missing or six hours old.
  static void refresh_if_stale(const std::filesystem::path& data_dir);

  // The uptime is read again at this moment, so it is current even for an old snapshot.
  SnapshotFacts wire_facts() const;
  // "Backup: …", "Security: …", "Disk: …", "Startup Items: …" lines; may be empty.
  std::string to_prompt_string() const;
};

void to_json(json& j, const SnapshotFacts& f);
void to_json(ojson& j, const SnapshotFacts& f);

// The file's bytes: two-space pretty JSON with the six keys in order.
std::string system_snapshot_file_text(const SystemSnapshot& snap);
// Missing text keys read as empty; gathered_at is required; other keys are ignored.
std::optional<SystemSnapshot> parse_system_snapshot(std::string_view text);
// True when gathered_at parses and is at most 21,599 s old (or in the future).
bool is_fresh(const SystemSnapshot& snap);

// ---- Boot time and uptime ----

// The uptime text ("1 days 2 hours", "0 hours"); empty when the boot time cannot be read.
std::string gather_uptime();
// The boot time as text (seconds since the epoch); it changes only when the machine
// restarts. Absent when it cannot be read.
std::optional<std::string> boot_id();
// The boot time as the platform reports it (see the definition for the Linux source).
std::optional<std::string> platform_boot_time();
// The boot time from `sysctl -n kern.boottime`, the macOS source.
std::optional<std::string> boot_time_via_sysctl();
// "{ sec = 1714557600, usec = 0 } Wed May  1 10:00:00 2024" -> "1714557600".
std::optional<std::string> boot_time_from_sysctl(std::string_view sysctl_output);
// The "btime" line of /proc/stat -> its number as text.
std::optional<std::string> boot_time_from_proc_stat(std::string_view proc_stat);
// The uptime text for a boot time text at `now`; empty when it is not a number.
std::string uptime_from_boot_time(const std::optional<std::string>& boot_time, SystemTime now);

// ---- Backup ----

// "tmutil <subcommand>" under its 3 s deadline: the trimmed output when it exits with
// success and printed something, else absent.
std::optional<std::string> run_cmd_bounded(std::string_view tmutil_subcommand);
// Whole hours since the stamp at the end of a latestbackup path, truncated toward zero
// (negative for a stamp in the future); absent when there is no stamp.
std::optional<std::int64_t> latest_backup_hours_ago(std::string_view latestbackup, SystemTime now);
// The destination names of a destinationinfo listing.
std::vector<std::string> backup_destination_names(std::string_view destinationinfo);
// The backup text for configured destinations; empty without names.
std::string backup_status_text(const std::vector<std::string>& names,
                               const std::optional<std::string>& latestbackup, SystemTime now);

// ---- Security, disk, startup items ----

std::string security_posture_from(std::string_view fdesetup_status,
                                  std::string_view firewall_state, std::string_view csrutil_status);
// "Macintosh HD 55% free (251Gi avail)" from `df -Ph`; empty when no line fits.
std::string disk_free_from_df(std::string_view df_listing);
std::string startup_items_text(std::size_t agents, std::size_t daemons);
// Entries of a folder (not recursive) whose extension is exactly "plist"; 0 when the
// folder cannot be listed.
std::size_t count_plist_files(const std::filesystem::path& dir);

}  // namespace tolk::machine
