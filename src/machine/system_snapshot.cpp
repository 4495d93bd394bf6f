/*
 * Runs macOS tools and turns their output into short texts about backup, security, disk space,
 * startup items and uptime, cached together as one JSON file. The gather functions run the tools
 * and hand the raw text to parsers, which get the current time as an argument where they need it.
 * A tool without a usable answer costs its own fact and not the whole gather. A damaged cache file
 * counts as a missing one, and both cached entry points share one lock around gathering and
 * saving. The boot time sits in a process-wide value with its own lock and feeds uptime and boot
 * id.
 */
#include "machine/system_snapshot.hpp"

#include <exception>
#include <mutex>

#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/sys_paths.hpp"
#include "core/text.hpp"
#include "machine/cache_record.hpp"
#include "machine/tool_run.hpp"

namespace tolk::machine {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDataVolume = "/System/Volumes/Data";
constexpr const char* kRootVolume = "/";

// Serialises gathering and saving of the snapshot file; separate from the machine context's
// lock. Held while the tools run, each of which has a deadline.
std::mutex& gather_lock() {
  // The mutex is not recursive: load_or_gather and refresh_if_stale both hold it, so neither may
  // call the other.
  static std::mutex m;
  return m;
}

// Names go in unescaped and in their given order; no names give an empty text.
std::string quote_join(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + names[i] + "\"";
  }
  return out;
}

// An unsigned 32-bit decimal with an optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  // One plus sign at most is dropped: "+6" reads as 6, while "++6" fails at the second sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so v stays far below the 64-bit limit however long the input is.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// A signed 64-bit decimal with an optional sign.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulated negatively so INT64_MIN fits.
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Tests v * 10 - d >= INT64_MIN without computing it. The division truncates toward zero,
    // which rounds a negative bound up: with v at -922337203685477580 a digit 8 still fits and
    // gives INT64_MIN, a digit 9 is refused.
    if (v < (INT64_MIN + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    // INT64_MIN has no positive counterpart, so negating it would overflow: 9223372036854775808 is
    // refused, the same digits with a minus sign are accepted.
    if (v == INT64_MIN) return std::nullopt;
    v = -v;
  }
  return v;
}

// Reads n digits starting at pos. There is no bounds check, so the caller must know that s holds
// at least pos + n characters. On failure out keeps the digits read so far.
bool fixed_digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "%Y-%m-%d-%H%M%S" read as UTC.
std::optional<SystemTime> parse_backup_stamp(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The length test has to come first because fixed_digits indexes without looking at the size. In
  // "2024-05-01-094000" the year starts at 0, the month at 5, the day at 8, and hour, minute and
  // second at 11, 13 and 15.
  if (s.size() != 17 || !fixed_digits(s, 0, 4, y) || s[4] != '-' || !fixed_digits(s, 5, 2, mo) ||
      s[7] != '-' || !fixed_digits(s, 8, 2, d) || s[10] != '-' || !fixed_digits(s, 11, 2, h) ||
      !fixed_digits(s, 13, 2, mi) || !fixed_digits(s, 15, 2, se))
    return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() rejects dates such as 30 February but knows nothing of the time of day, hence the extra
  // limits. A second of 60 is accepted and the sum below carries it into the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  return SystemTime{sys_days{ymd}} + hours{h} + minutes{mi} + seconds{se};
}

// Asks for the destinations first; latestbackup runs only when that listing was read and does not
// say that none are configured.
std::string gather_backup_status() {
  auto info = run_cmd_bounded("destinationinfo");
  if (!info) return "";
  if (info->find("No destinations configured") != std::string::npos)
    return "Time Machine: not configured";
  auto latest = run_cmd_bounded("latestbackup");
  // Read after both tools have finished, so the time spent waiting for them counts toward the
  // backup's age.
  SystemTime now = clock().now();
  return backup_status_text(backup_destination_names(*info), latest, now);
}

// The three arguments have the same type, so swapping two would still compile; their order must
// match security_posture_from.
std::string gather_security_posture() {
  return security_posture_from(run_quick("fdesetup", {"status"}, ""),
                               run_quick("socketfilterfw", {"--getglobalstate"}, ""),
                               run_quick("csrutil", {"status"}, ""));
}

std::string gather_disk_free() {
  std::string out = run_quick("df", {"-Ph", kDataVolume}, "");
  // Fewer than two lines means there is no volume row under the header, so the root volume is
  // asked instead. The second listing replaces the first.
  if (lines(out).size() < 2) out = run_quick("df", {"-Ph", kRootVolume}, "");
  return disk_free_from_df(out);
}

std::string gather_startup_items() {
  // An unset HOME leaves the relative path, counted from the working directory.
  fs::path home = home_dir();
  fs::path library = sys_paths::get("dir:library");
  // Agents are the sum of the user's own folder and the library folder; daemons are counted in the
  // library folder alone.
  std::size_t agents = count_plist_files(home / "Library/LaunchAgents") +
                       count_plist_files(library / "LaunchAgents");
  std::size_t daemons = count_plist_files(library / "LaunchDaemons");
  return startup_items_text(agents, daemons);
}

// One template serves both JSON types, so they carry the same keys. Starting from an empty object
// makes a record without facts an object with no keys, and an absent fact gets no key at all
// rather than a null.
template <class J>
void facts_to_json(J& j, const SnapshotFacts& f) {
  j = J::object();
  auto put = [&](const char* key, const std::optional<std::string>& v) {
    if (v) j[key] = *v;
  };
  put("backup_status", f.backup_status);
  put("security_posture", f.security_posture);
  put("disk_free", f.disk_free);
  put("startup_items", f.startup_items);
  put("uptime", f.uptime);
}

std::optional<std::string> non_empty(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional(s);
}

}  // namespace

// ---- Backup ----

std::optional<std::string> run_cmd_bounded(std::string_view tmutil_subcommand) {
  auto r = run_bounded("tmutil", {std::string(tmutil_subcommand)}, kTmutilTimeout);
  // Output of a failed run is dropped even if it looks usable, so a path printed along with an
  // error exit is not taken for a backup.
  if (!r || !r->success) return std::nullopt;
  std::string_view t = trim(r->out);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Takes the last path component and reads its first 17 bytes, so a suffix such as ".backup" is
// ignored. A path that ends in a slash has an empty last component and gives no result.
std::optional<std::int64_t> latest_backup_hours_ago(std::string_view latestbackup, SystemTime now) {
  std::size_t slash = latestbackup.rfind('/');
  std::string_view part = slash == std::string_view::npos ? latestbackup : latestbackup.substr(slash + 1);
  // The second test refuses a name where a multi-byte character straddles byte 17, so the cut
  // never splits a character.
  if (part.size() < 17 || !is_char_boundary(part, 17)) return std::nullopt;
  auto stamp = parse_backup_stamp(part.substr(0, 17));
  if (!stamp) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *stamp).count() / 3600;
}

std::vector<std::string> backup_destination_names(std::string_view destinationinfo) {
  std::vector<std::string> names;
  for (std::string_view line : lines(destinationinfo)) {
    if (!line.starts_with("Name")) continue;
    // For "Name : Backup Disk" the steps give ": Backup Disk", then " Backup Disk", then "Backup
    // Disk". Colons inside the name are kept, since only leading ones are removed.
    std::string_view rest = trim(line.substr(4));
    while (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
    rest = trim(rest);
    if (!rest.empty()) names.emplace_back(rest);
  }
  return names;
}

std::string backup_status_text(const std::vector<std::string>& names,
                               const std::optional<std::string>& latestbackup, SystemTime now) {
  if (names.empty()) return "";
  std::optional<std::int64_t> hours;
  // A missing path and a path without a readable stamp both leave hours empty and lead to the same
  // "unverified" text.
  if (latestbackup) hours = latest_backup_hours_ago(*latestbackup, now);
  if (!hours) return "Time Machine: configured to " + quote_join(names) + " (last backup unverified)";
  // Zero and negative ages share the first text. 23 gives "23h ago", 24 gives "1d ago", and 47
  // still gives "1d ago" because the division drops the rest.
  std::string age = *hours <= 0   ? std::string("less than 1h ago")
                    : *hours < 24 ? std::to_string(*hours) + "h ago"
                                  : std::to_string(*hours / 24) + "d ago";
  // Only the first destination is named here, so the order of names matters; the unverified text
  // above lists them all.
  return "Time Machine: last backup " + age + " to \"" + names.front() + "\"";
}

// ---- Security, disk, startup items ----

std::string security_posture_from(std::string_view fdesetup_status,
                                  std::string_view firewall_state, std::string_view csrutil_status) {
  std::vector<std::string> parts;
  // Case-sensitive substring search in which the first marker wins. Text with neither marker adds
  // no part, so an unknown state is left out instead of being reported as off.
  auto test = [&](std::string_view out, std::string_view first, const char* first_part,
                  std::string_view second, const char* second_part) {
    if (out.find(first) != std::string_view::npos) parts.emplace_back(first_part);
    else if (out.find(second) != std::string_view::npos) parts.emplace_back(second_part);
  };
  test(fdesetup_status, "On", "FileVault on", "Off", "FileVault off");
  test(firewall_state, "enabled", "Firewall on", "disabled", "Firewall off");
  test(csrutil_status, "enabled", "SIP enabled", "disabled", "SIP disabled");
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out;
}

std::string disk_free_from_df(std::string_view df_listing) {
  auto all = lines(df_listing);
  // The mounts form the outer loop, so a readable data volume row wins over the root row wherever
  // the two stand in the listing.
  for (std::string_view mount : {std::string_view(kDataVolume), std::string_view(kRootVolume)}) {
    for (std::string_view line : all) {
      auto fields = split_whitespace(line);
      if (fields.size() < 6) continue;
      std::string mounted;
      // A mount point may contain spaces, so everything from the sixth field on belongs to it.
      // Without the join, "/ System" would pass for "/". The header row yields "Mounted on" and
      // matches neither mount.
      for (std::size_t f = 5; f < fields.size(); ++f) {
        if (f > 5) mounted += ' ';
        mounted += fields[f];
      }
      if (mounted != mount) continue;
      std::string_view capacity = fields[4];
      while (!capacity.empty() && capacity.back() == '%') capacity.remove_suffix(1);
      auto used = parse_u32(capacity);
      if (!used) continue;
      // Capacity can exceed 100, and the unsigned subtraction would then wrap around to a huge
      // number. 45 gives 55, 101 gives 0.
      std::uint32_t free = *used > 100 ? 0 : 100 - *used;
      return "Macintosh HD " + std::to_string(free) + "% free (" + std::string(fields[3]) + " avail)";
    }
  }
  return "";
}

std::string startup_items_text(std::size_t agents, std::size_t daemons) {
  std::string out;
  if (agents > 0) out = std::to_string(agents) + " launch agents";
  // The comma appears only when agents were written before it. Two zero counts give an empty text,
  // which readers of the snapshot take as no fact.
  if (daemons > 0) out += (out.empty() ? "" : ", ") + std::to_string(daemons) + " launch daemons";
  return out;
}

std::size_t count_plist_files(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::size_t n = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error in the middle of the walk ends it and keeps the count reached so far.
    if (ec) break;
    if (it->path().extension() == ".plist") ++n;
  }
  return n;
}

// ---- Gathering and the cache ----

SystemSnapshot SystemSnapshot::gather() {
  SystemSnapshot s;
  s.backup_status = gather_backup_status();
  s.security_posture = gather_security_posture();
  s.disk_free = gather_disk_free();
  s.startup_items = gather_startup_items();
  s.uptime = gather_uptime();
  // Stamped after the tools have run, so the cache's age counts from the end of the gather.
  s.gathered_at = rfc3339(clock().now());
  return s;
}

std::string system_snapshot_file_text(const SystemSnapshot& snap) {
  ojson j = ojson::object();
  j["backup_status"] = snap.backup_status;
  j["security_posture"] = snap.security_posture;
  j["disk_free"] = snap.disk_free;
  j["startup_items"] = snap.startup_items;
  j["uptime"] = snap.uptime;
  j["gathered_at"] = snap.gathered_at;
  return tolk::to_pretty(j);
}

std::optional<SystemSnapshot> parse_system_snapshot(std::string_view text) {
  auto r = CacheRecord::parse(text);
  if (!r) return std::nullopt;
  // Only the presence and type of gathered_at matter here; whether it reads as a time is decided
  // in is_fresh.
  auto at = get_string(r->object(), "gathered_at");
  if (!at) return std::nullopt;
  SystemSnapshot s;
  s.backup_status = r->text_or_empty("backup_status");
  s.security_posture = r->text_or_empty("security_posture");
  s.disk_free = r->text_or_empty("disk_free");
  s.startup_items = r->text_or_empty("startup_items");
  s.uptime = r->text_or_empty("uptime");
  s.gathered_at = *at;
  // Asked after the reads above, because a text key that is present with the wrong type, such as a
  // null, makes the whole file unusable.
  if (!r->ok()) return std::nullopt;
  return s;
}

bool is_fresh(const SystemSnapshot& snap) {
  auto at = parse_rfc3339(snap.gathered_at);
  if (!at) return false;
  // The age is cut to whole seconds, so 21,599.9 s still counts as fresh, and a future stamp gives
  // a negative age that passes too.
  auto age = std::chrono::duration_cast<std::chrono::seconds>(clock().now() - *at).count();
  return age <= kSnapshotMaxFreshAgeSecs;
}

std::optional<SystemSnapshot> SystemSnapshot::load(const fs::path& data_dir) {
  auto bytes = read_file(data_dir / kSystemSnapshotFile);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return parse_system_snapshot(*bytes);
}

void SystemSnapshot::save(const SystemSnapshot& snap, const fs::path& data_dir) {
  std::string text;
  try {
    text = system_snapshot_file_text(snap);
  } catch (const std::exception& e) {
    log_line("warn", std::string("Failed to serialize system snapshot: ") + e.what());
    return;
  }
  if (auto ec = write_atomic(data_dir / kSystemSnapshotFile, text))
    log_line("warn", "Failed to save system snapshot: " + ec.message());
}

SystemSnapshot SystemSnapshot::load_or_gather(const fs::path& data_dir) {
  // Tried without the lock first, so callers that find a cache do not wait for a gather in
  // progress.
  if (auto cached = load(data_dir)) return *cached;
  std::lock_guard l(gather_lock());
  // Another thread may have gathered and saved while this one waited for the lock; looking again
  // avoids running the tools twice.
  if (auto cached = load(data_dir)) return *cached;
  SystemSnapshot fresh = gather();
  save(fresh, data_dir);
  // Returned even if the save failed; the next call then finds no cache and gathers again.
  return fresh;
}

void SystemSnapshot::refresh_if_stale(const fs::path& data_dir) {
  std::lock_guard l(gather_lock());
  // Read under the lock, so a caller that waited for another refresh sees its result and returns
  // without gathering.
  auto cached = load(data_dir);
  if (cached && is_fresh(*cached)) return;
  save(gather(), data_dir);
}

// ---- Views ----

void to_json(json& j, const SnapshotFacts& f) { facts_to_json(j, f); }
void to_json(ojson& j, const SnapshotFacts& f) { facts_to_json(j, f); }

SnapshotFacts SystemSnapshot::wire_facts() const {
  SnapshotFacts f;
  f.backup_status = non_empty(backup_status);
  f.security_posture = non_empty(security_posture);
  f.disk_free = non_empty(disk_free);
  f.startup_items = non_empty(startup_items);
  f.uptime = non_empty(gather_uptime());
  return f;
}

std::string SystemSnapshot::to_prompt_string() const {
  // The uptime is not among the pairs, so a snapshot holding nothing else gives an empty text.
  const std::pair<const char*, const std::string*> pairs[] = {
      {"Backup", &backup_status},
      {"Security", &security_posture},
      {"Disk", &disk_free},
      {"Startup Items", &startup_items},
  };
  std::string out;
  for (const auto& [label, value] : pairs) {
    if (value->empty()) continue;
    if (!out.empty()) out += "\n";
    out += std::string(label) + ": " + *value;
  }
  return out;
}

// ---- Boot time and uptime ----

std::optional<std::string> boot_time_from_sysctl(std::string_view sysctl_output) {
  static constexpr std::string_view kSec = "sec = ";
  // "usec = " contains the same characters, so this relies on the seconds coming first in the
  // output.
  std::size_t p = sysctl_output.find(kSec);
  if (p == std::string_view::npos) return std::nullopt;
  std::string_view rest = sysctl_output.substr(p + kSec.size());
  // Without a comma, find gives npos and the rest of the text is kept. "1714550400 }" then fails
  // as a number later, and the uptime stays empty.
  rest = rest.substr(0, rest.find(','));
  return std::string(trim(rest));
}

std::optional<std::string> boot_time_from_proc_stat(std::string_view proc_stat) {
  for (std::string_view line : lines(proc_stat)) {
    if (!line.starts_with("btime ")) continue;
    std::string_view v = trim(line.substr(6));
    // The first btime line decides: if it has no value, the search ends there.
    if (v.empty()) return std::nullopt;
    return std::string(v);
  }
  return std::nullopt;
}

std::optional<std::string> boot_time_via_sysctl() {
  return boot_time_from_sysctl(run_quick("sysctl", {"-n", "kern.boottime"}, ""));
}

namespace {

std::optional<std::string> read_platform_boot_time() {
#if defined(__APPLE__)
  return boot_time_via_sysctl();
#else
  // Linux has no kern.boottime. The kernel's own boot time, the "btime" line of /proc/stat
  // (seconds since the epoch), is the same fact and stands in for it. The sysctl stand-in
  // is not used here: the boot id must change exactly when this machine restarts.
  static constexpr const char* kLinuxProcStat = "/proc/stat";
  auto stat = read_file(kLinuxProcStat);
  return stat ? boot_time_from_proc_stat(*stat) : std::nullopt;
#endif
}

}  // namespace

std::optional<std::string> platform_boot_time() {
  // Every turn asks (for its uptime, twice), and the answer cannot change while this process
  // lives: it is read once, and again only while reading it fails.
  static std::mutex mutex;
  static std::optional<std::string> known;
  // Held during the read, so threads asking at the same time wait for one read. A gather arrives
  // here already holding gather_lock, so code under this mutex must not take that one.
  std::lock_guard lock(mutex);
  if (!known) known = read_platform_boot_time();
  return known;
}

std::string uptime_from_boot_time(const std::optional<std::string>& boot_time, SystemTime now) {
  if (!boot_time) return "";
  auto boot = parse_i64(*boot_time);
  if (!boot) return "";
  std::int64_t s = unix_secs(now) - *boot;
  std::int64_t days = s / 86'400;
  std::int64_t hours = (s % 86'400) / 3'600;
  // From 86,400 s on the text includes days: 93,600 s is one day plus 7,200 s, "1 days 2 hours",
  // while 86,399 s is "23 hours".
  if (s > 86'399) return std::to_string(days) + " days " + std::to_string(hours) + " hours";
  return std::to_string(hours) + " hours";
}

std::string gather_uptime() { return uptime_from_boot_time(platform_boot_time(), clock().now()); }

std::optional<std::string> boot_id() {
  auto t = platform_boot_time();
  if (!t) return std::nullopt;
  std::string_view v = trim(*t);
  // An empty text becomes absent, so a boot id that exists is never empty.
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

}  // namespace tolk::machine
