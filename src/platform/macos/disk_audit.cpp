#include "platform/macos/disk_audit.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "core/env.hpp"
#include "core/sys_paths.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "journal/db.hpp"
#include "journal/scans.hpp"
#include "platform/macos/program_run.hpp"
#include "tolk-tools/privacy_locations.hpp"

namespace tolk::platform::macos {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCachedRowLimit = 50;
constexpr std::string_view kPartialNote = " (partial: some folders inside could not be read)";

// The well-known space consumers of the live summary, in listing order. A path beginning
// with "/" lies under the platform's library folder (sys_paths "dir:library").
struct KnownLocation {
  std::string_view path;
  std::string_view label;
};
constexpr KnownLocation kKnownLocations[] = {
    {"~/Library/Caches", "System & App Caches"},
    {"~/Downloads", "Downloads"},
    {"~/.Trash", "Trash"},
    {"~/Library/Developer/Xcode/DerivedData", "Xcode DerivedData"},
    {"~/Library/Application Support/MobileSync/Backup", "iOS Device Backups"},
    {"~/Library/Containers/com.docker.docker", "Docker Data"},
    {"~/Library/Caches/Homebrew", "Homebrew Cache"},
    {"~/.npm", "npm Cache"},
    {"~/.yarn/cache", "Yarn Cache"},
    {"~/Library/Caches/pip", "pip Cache"},
    {"~/Library/Application Support/Code/CachedData", "VS Code Cache"},
    {"/Updates", "macOS Update Downloads"},
    {"~/Library/Developer/Xcode/iOS DeviceSupport", "Xcode iOS Device Support"},
    {"~/Library/Developer/Xcode/Archives", "Xcode Archives"},
    {"~/Library/Developer/CoreSimulator/Devices", "iOS Simulator Runtimes"},
    {"~/.cargo/registry", "Cargo/Rust Cache"},
    {"~/.gradle/caches", "Gradle Cache"},
};

constexpr std::string_view kMediaSuffixes[] = {".photoslibrary", ".photolibrary", ".tvlibrary", ".musiclibrary"};

// The protected folders that sit deeper than the home folder's own children, by their place
// under the home folder. A measurement never walks into them: a folder that holds one is
// measured entry by entry around it, so a folder of the same name anywhere else is measured
// as usual. Each place falls in a row of the protected-location table.
constexpr std::string_view kDeepProtectedPlaces[] = {
    "Library/CloudStorage", "Library/Mail", "Library/Messages", "Library/Containers/com.apple.mail",
    "Library/Group Containers/group.com.apple.mail", "Library/Containers/com.apple.MobileSMS",
    "Library/Containers/com.apple.Safari", "Library/Calendars", "Library/Contacts", "Library/Safari",
    "Library/HomeKit", "Library/Suggestions", ".Trash",
};
// The home folder's own protected children by their names on disk.
constexpr std::string_view kHomeProtectedNames[] = {"Downloads", "Documents", "Desktop", "Music",
                                                    "Movies", "Pictures", "Photos"};
// The media libraries `du` is told to skip wherever they are, by the masks of their names.
constexpr std::string_view kMediaMasks[] = {"*.photoslibrary", "*.photolibrary", "*.tvlibrary", "*.musiclibrary"};

// Bytes of arguments one drill-down `du` run may take, counted as the kernel counts them
// (each text, its end and its pointer): well under the 1 MiB that macOS allows for the
// arguments and the environment together, so a folder of any size is measured in batches.
constexpr std::size_t kDuArgumentBudget = 256 * 1024;

// The live summary's probes that run at the same time, at most (fewer on fewer processors).
constexpr std::size_t kMaxProbesSideBySide = 4;

std::string home_dir() { return env_get("HOME").value_or(""); }

std::string expand_tilde(const std::string& path) {
  const auto h = env_get("HOME");
  if (!h) return path;
  if (path == "~") return *h;
  if (path.rfind("~/", 0) == 0) return *h + "/" + path.substr(2);
  return path;
}

bool in_media_library(std::string_view path) {
  const std::string lower = to_lower(path);
  for (std::string_view part : split(lower, '/')) {
    for (std::string_view suffix : kMediaSuffixes) {
      if (part.size() >= suffix.size() && part.substr(part.size() - suffix.size()) == suffix) return true;
    }
  }
  return false;
}

// `inner` lies strictly below `outer` (both without trailing "/").
bool strictly_inside(std::string_view inner, std::string_view outer) {
  return inner.size() > outer.size() + 1 && inner.substr(0, outer.size()) == outer && inner[outer.size()] == '/';
}

// The path with symbolic links resolved when it exists; otherwise unchanged.
std::string resolved(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::canonical(path, ec);
  return ec ? path : p.string();
}

// The privacy reason of a path, looking also at where a symbolic link leads.
std::optional<std::pair<PrivacySkip, std::string>> privacy_of(const std::string& path, const std::string& real) {
  if (auto own = privacy_skip_for(path)) return own;
  if (real != path) return privacy_skip_for(real);
  return std::nullopt;
}

void add_skip(std::vector<SkipEntry>& skips, const std::string& label, PrivacySkip reason) {
  for (const auto& s : skips) {
    if (s.label == label) return;
  }
  skips.push_back({label, reason});
}

// The protected home folders that lie inside `target` (or all of them for the home folder
// and its ancestors) and exist.
std::vector<SkipEntry> known_skips_under(const std::string& target) {
  const std::string home = home_dir();
  const std::string lower_target = to_lower(target);
  const std::string lower_home = to_lower(home);
  std::vector<SkipEntry> out;
  for (const auto& row : tools::tcc::tcc_locations()) {
    if (row.match_kind != tools::tcc::MatchKind::HomeFolder) continue;
    const std::string candidate = home + "/" + std::string(row.pattern);
    if (!(to_lower(candidate).rfind(lower_target, 0) == 0 || lower_target == lower_home)) continue;
    std::error_code ec;
    if (!fs::exists(candidate, ec)) continue;
    out.push_back({std::string(row.label),
                   row.consent_prompt ? PrivacySkip::NeedsPermission : PrivacySkip::PersonalContent});
  }
  return out;
}

// The deep protected folders (mail, messages ...) that lie strictly inside `real_target`
// and exist: they are skipped by the measurement and named in the not-measured block.
void add_deep_skips(const std::string& real_target, std::vector<SkipEntry>& skips) {
  const std::string home = home_dir();
  if (home.empty()) return;
  for (std::string_view place : kDeepProtectedPlaces) {
    const std::string candidate = resolved(home + "/" + std::string(place));
    if (!strictly_inside(candidate, real_target)) continue;
    std::error_code ec;
    if (!fs::exists(candidate, ec)) continue;
    if (auto why = privacy_skip_for(home + "/" + std::string(place))) add_skip(skips, why->second, why->first);
  }
}

std::uint64_t kb_from_double(double v) {
  if (!(v > 0)) return 0;  // negative and not-a-number
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::string last_component(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The paths `du` complained about on standard error ("du: PATH: Permission denied").
std::vector<std::string> du_complaints(std::string_view err) {
  std::vector<std::string> out;
  for (std::string_view line : lines(err)) {
    if (line.rfind("du: ", 0) != 0) continue;
    line.remove_prefix(4);
    auto colon = line.rfind(": ");
    if (colon != std::string_view::npos) out.emplace_back(line.substr(0, colon));
  }
  return out;
}

bool touched_by(const std::vector<std::string>& complaints, const std::string& path) {
  for (const auto& c : complaints) {
    if (c == path || strictly_inside(c, path)) return true;
  }
  return false;
}

tools::ToolResult no_listing(std::string text, std::string_view reason, const std::string& label) {
  tools::ToolResult r;
  r.output = std::move(text);
  r.data = {{"reason", reason}, {"skipped", nlohmann::json::array({{{"label", label}, {"reason", reason}}})}};
  return r;
}

std::optional<Anchor> volume_anchor(const DiskAuditLimits& limits) {
  for (const char* volume : {"/System/Volumes/Data", "/"}) {
    ProcessResult r = run_program({"df", {"-k", volume}, limits.df, true, false});
    if (!r.finished()) continue;
    auto pair = parse_df_total_avail_kb(decode_lossy(r.out));
    if (!pair || !std::isfinite(pair->first) || !std::isfinite(pair->second) || pair->second < 0) continue;
    return VolumeAnchor{kb_from_double(pair->first - pair->second), kb_from_double(pair->first),
                        kb_from_double(pair->second)};
  }
  return std::nullopt;
}

struct CachedAnswer {
  std::vector<DiskEntry> entries;
  std::vector<SkipEntry> skips;
  std::string scan_time;
};

// Fresh means scanned at most `max_age` ago and not in the future.
bool fresh(std::string_view scanned_at, std::chrono::seconds max_age) {
  auto t = parse_rfc3339(scanned_at);
  if (!t) return false;
  const auto now = clock().now();
  return *t <= now && now - *t <= max_age;
}

std::optional<CachedAnswer> try_cached_results(const fs::path& database, const std::optional<std::string>& target,
                                               const std::optional<double>& min_size_mb,
                                               std::optional<PrivacySkip> target_reason,
                                               const DiskAuditLimits& limits) {
  try {
    // Freshness is judged row by row below, by each row's own scan time: a newest row from
    // the future, or one fresh row among old ones, must not make the old ones current. That
    // also keeps out the rows of folders gone since, which stay until a scan measures them
    // again. The `stale` column says a folder was not opened for 90 days, which is no reason
    // to leave it out: such folders are often the very space worth freeing.
    journal::Db db = journal::Db::open_read_only(database.string());
    const double min_kb = min_size_mb ? *min_size_mb * 1024.0 : 0.0;
    std::string sql =
        "SELECT path, key, value_num, scanned_at FROM system_scan_results WHERE scan_type = 'disk' "
        "AND value_num >= ?1";
    if (target) sql += " AND path LIKE ?2 ESCAPE '\\'";
    sql += " ORDER BY value_num DESC";
    journal::Stmt st = db.prepare(sql);
    st.bind(1, min_kb);
    if (target) st.bind(2, journal::like_prefix(*target + "/"));

    CachedAnswer answer;
    std::optional<SystemTime> newest_used;
    while (answer.entries.size() < kCachedRowLimit && st.step()) {
      // A row whose columns do not read as path text, label text, number and time is skipped.
      std::string path, scanned_at;
      std::optional<std::string> key;
      double value = 0;
      try {
        path = st.text(0);
        key = st.opt_text(1);
        value = st.real(2);
        scanned_at = st.text(3);
      } catch (const std::exception&) {
        continue;
      }
      if (!fresh(scanned_at, limits.cache_max_age)) continue;
      const std::uint64_t kb = kb_from_double(value);
      if (kb == 0) continue;
      if (in_media_library(path)) {
        add_skip(answer.skips, "Media library", PrivacySkip::PersonalContent);
        continue;
      }
      if (auto why = privacy_skip_for(path); why && target_reason != PrivacySkip::NeedsPermission) {
        add_skip(answer.skips, why->second, why->first);
        continue;
      }
      answer.entries.push_back({key ? *key : last_component(path), path, kb});
      auto t = parse_rfc3339(scanned_at);
      if (!newest_used || *t > *newest_used) {
        newest_used = *t;
        answer.scan_time = scanned_at;
      }
    }
    if (answer.entries.empty()) return std::nullopt;
    return answer;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::pair<double, double>> parse_df_total_avail_kb(std::string_view df_output) {
  std::vector<std::string_view> ls = lines(df_output);
  if (ls.size() < 2) return std::nullopt;
  std::vector<std::string> fields;
  std::string cur;
  for (char c : ls[1]) {
    if (c == ' ' || c == '\t' || c == '\r') {
      if (!cur.empty()) fields.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) fields.push_back(cur);
  if (fields.size() < 4) return std::nullopt;
  auto number = [](const std::string& s) -> std::optional<double> {
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (s.empty() || end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
  };
  auto total = number(fields[1]);
  auto avail = number(fields[3]);
  if (!total || !avail || !(*total > 0) || *avail > *total) return std::nullopt;
  return std::make_pair(*total, *avail);
}

std::optional<std::pair<PrivacySkip, std::string>> privacy_skip_for(std::string_view path) {
  const tools::tcc::TccLocation* row = tools::tcc::classify_path(path, home_dir());
  if (!row) return std::nullopt;
  PrivacySkip why = row->consent_prompt       ? PrivacySkip::NeedsPermission
                    : row->label == "Trash" ? PrivacySkip::NeedsFullDiskAccess
                                            : PrivacySkip::PersonalContent;
  return std::make_pair(why, std::string(row->label));
}

void remove_nested(std::vector<DiskEntry>& entries) {
  std::vector<DiskEntry> original = entries;
  for (auto& outer : entries) {
    std::vector<std::string> inside;
    for (const auto& inner : original) {
      if (!strictly_inside(inner.path, outer.path)) continue;
      // Only the nearest listed parent gives up the space, so a folder two levels down is
      // not taken out twice.
      bool nearer = false;
      for (const auto& mid : original) {
        if (strictly_inside(inner.path, mid.path) && strictly_inside(mid.path, outer.path)) nearer = true;
      }
      if (nearer) continue;
      outer.size_kb = outer.size_kb > inner.size_kb ? outer.size_kb - inner.size_kb : 0;
      inside.push_back(inner.label);
    }
    if (!inside.empty()) {
      std::string list;
      for (const auto& l : inside) list += (list.empty() ? "" : ", ") + l;
      outer.label += " (excluding " + list + ")";
    }
  }
}

std::string_view DiskAudit::description() const {
  return "Scan space-hogging directories and return a categorized breakdown sorted by size. If a "
         "background scan has run recently, returns comprehensive cached results instantly. Optional: "
         "pass 'target' to drill into a specific directory, or 'min_size_mb' to filter by minimum size.";
}

nlohmann::json DiskAudit::input_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"target",
             {{"type", "string"},
              {"description",
               "Optional directory to drill into (e.g. '~/Library'). Shows children of this directory sorted by size."}}},
            {"min_size_mb",
             {{"type", "number"},
              {"description", "Optional minimum size in MB to include in results. Default: 0 (show all)."}}}}},
          {"required", nlohmann::json::array()}};
}

namespace {

// The protected places that lie strictly inside `real` and exist, resolved and lower-cased:
// the deep ones, and the home folder's own protected children when `real` holds the home
// folder.
std::vector<std::string> protected_places_inside(const std::string& real) {
  const std::string home = home_dir();
  if (home.empty()) return {};
  const std::string lower_real = to_lower(real);
  std::vector<std::string> out;
  const auto consider = [&](std::string_view place) {
    std::error_code ec;
    const std::string candidate = home + "/" + std::string(place);
    if (!fs::exists(fs::symlink_status(candidate, ec))) return;
    std::string lower = to_lower(resolved(candidate));
    if (strictly_inside(lower, lower_real)) out.push_back(std::move(lower));
  };
  for (std::string_view place : kDeepProtectedPlaces) consider(place);
  for (std::string_view name : kHomeProtectedNames) consider(name);
  return out;
}

// The paths that measure `path` whole except the protected places inside it: the path
// itself when none lies inside, else each of its entries in turn, the protected places left
// out. Links are entries like any other: `du` measures a link, never where it leads.
void measured_parts(const std::string& path, const std::vector<std::string>& places, std::vector<std::string>& out) {
  const std::string lower = to_lower(path);
  const bool holds = std::any_of(places.begin(), places.end(),
                                 [&](const std::string& place) { return strictly_inside(place, lower); });
  std::error_code ec;
  fs::directory_iterator it;
  if (holds) it = fs::directory_iterator(path, ec);
  // A folder that cannot be listed cannot be walked into by `du` either.
  if (!holds || ec) {
    out.push_back(path);
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string entry = it->path().string();
    if (std::find(places.begin(), places.end(), to_lower(entry)) != places.end()) continue;
    measured_parts(entry, places, out);
  }
}

// The argument lists of the `nice du -sk` runs that measure `paths`, in order, each within
// kDuArgumentBudget.
std::vector<std::vector<std::string>> du_batches(const std::vector<std::string>& paths) {
  std::vector<std::string> head = {"-n", "19", sys_paths::get("du"), "-sk"};
  for (std::string_view mask : kMediaMasks) head.insert(head.end(), {"-I", std::string(mask)});
  head.emplace_back("--");
  const auto cost = [](const std::string& arg) { return arg.size() + 1 + sizeof(char*); };
  std::size_t head_cost = cost(sys_paths::get("nice"));
  for (const auto& a : head) head_cost += cost(a);
  std::vector<std::vector<std::string>> batches;
  std::size_t used = 0;
  for (const std::string& path : paths) {
    if (batches.empty() || used + cost(path) > kDuArgumentBudget) {
      batches.push_back(head);
      used = head_cost;
    }
    batches.back().push_back(path);
    used += cost(path);
  }
  return batches;
}

tools::ToolResult drill_down(const std::string& raw_target, const std::string& expanded,
                             const std::optional<std::pair<PrivacySkip, std::string>>& own,
                             const std::optional<double>& min_size_mb, const DiskAuditLimits& limits) {
  const std::string real = resolved(expanded);
  const std::string own_label = own ? own->second : "other";

  // The children, listed without walking into any of them.
  std::error_code ec;
  fs::directory_iterator it(real, ec);
  if (ec) {
    const bool denied = ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
    if (denied && own && own->first == PrivacySkip::NeedsPermission) {
      return no_listing("Couldn't read '" + raw_target +
                            "': macOS denied Tolk access, so its size is unknown. Tell the user Tolk needs "
                            "Files-and-Folders permission for it (System Settings ▸ Privacy & Security ▸ "
                            "Files and Folders) — do NOT report it as empty or guess its size.",
                        "denied", own_label);
    }
    return no_listing("Couldn't read '" + raw_target + "': " + ec.message() +
                          ", so its size is unknown. Do NOT report it as empty — check the path and try again.",
                      "unreadable", own_label);
  }
  std::vector<std::string> children;
  std::vector<SkipEntry> skips;
  const bool inside_grant = own && own->first == PrivacySkip::NeedsPermission;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string child = it->path().string();
    if (in_media_library(child)) {
      add_skip(skips, "Media library", PrivacySkip::PersonalContent);
      continue;
    }
    if (auto why = privacy_skip_for(child); why && !inside_grant) {
      if (!(own && why->second == own->second)) add_skip(skips, why->second, why->first);
      continue;
    }
    children.push_back(child);
  }
  std::sort(children.begin(), children.end());

  // Every child is measured, around the protected places that lie inside it, in as many
  // `du` runs as the argument budget needs; each run's figures are summed back to the child
  // they belong to.
  const std::vector<std::string> places = protected_places_inside(real);
  std::vector<std::string> parts;
  std::vector<std::size_t> owner;  // for each part, the index of its child
  for (std::size_t i = 0; i < children.size(); ++i) {
    measured_parts(children[i], places, parts);
    owner.resize(parts.size(), i);
  }
  std::map<std::string, std::size_t> owner_of;
  for (std::size_t i = 0; i < parts.size(); ++i) owner_of.emplace(parts[i], owner[i]);

  std::vector<std::uint64_t> child_kb(children.size(), 0);
  std::vector<bool> child_listed(children.size(), false);
  std::uint64_t total = 0;
  std::string err;
  const auto unknown_size = [&](const std::string& why, std::string_view reason) {
    return no_listing("Scanning '" + raw_target + "' " + why, reason, own_label);
  };
  const auto started = std::chrono::steady_clock::now();
  for (const std::vector<std::string>& args : du_batches(parts)) {
    const auto left = limits.drill_down - (std::chrono::steady_clock::now() - started);
    ProcessResult r;
    if (left > std::chrono::nanoseconds::zero()) r = run_program({"nice", args, left, true, true});
    else r.outcome = ProcessOutcome::TimedOut;
    if (r.outcome == ProcessOutcome::SpawnFailed) {
      return unknown_size("could not start (" + r.error +
                              "), so its size is unknown. Do NOT report it as empty — this is a failure of the scan, "
                              "not of the folder; try again, or narrow to a subfolder.",
                          "not_started");
    }
    if (!r.finished()) {
      return unknown_size(
          "did not finish within " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits.drill_down).count()) +
              "s, so its size is unknown. This usually means a very large tree or a network volume "
              "that is not responding. Do NOT report it as empty — narrow to a subfolder and try "
              "again, or ask the user which folder to look in.",
          "timed_out");
    }
    err += decode_lossy(r.err);
    const std::string out = decode_lossy(r.out);
    for (std::string_view line : lines(out)) {
      auto tab = line.find('\t');
      if (tab == std::string_view::npos) continue;
      auto size = parse_decimal_u64(trim(line.substr(0, tab)));
      if (!size) continue;
      auto it = owner_of.find(std::string(trim(line.substr(tab + 1))));
      if (it == owner_of.end()) continue;
      child_kb[it->second] = add_capped(child_kb[it->second], *size);
      child_listed[it->second] = true;
    }
  }
  std::vector<DiskEntry> entries;
  const auto complaints = du_complaints(err);
  const std::uint64_t min_kb = min_size_mb ? kb_from_double(*min_size_mb * 1024.0) : 0;
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (!child_listed[i]) continue;
    total = add_capped(total, child_kb[i]);
    if (child_kb[i] <= min_kb) continue;
    std::string label = last_component(children[i]);
    if (touched_by(complaints, children[i])) label += kPartialNote;
    entries.push_back({label, children[i], child_kb[i]});
  }

  if (inside_grant && entries.empty()) {
    const std::string lower = to_lower(err);
    if (contains(lower, "not permitted") || contains(lower, "permission denied")) {
      return no_listing("Couldn't read '" + raw_target +
                            "': macOS denied Tolk access, so its size is unknown. Tell the user Tolk needs "
                            "Files-and-Folders permission for it (System Settings ▸ Privacy & Security ▸ "
                            "Files and Folders) — do NOT report it as empty or guess its size.",
                        "denied", own_label);
    }
  }
  for (const auto& s : known_skips_under(expanded)) {
    if (own && s.label == own->second) continue;
    add_skip(skips, s.label, s.reason);
  }
  add_deep_skips(real, skips);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const DiskEntry& a, const DiskEntry& b) { return a.size_kb > b.size_kb; });
  // The total is what the children add up to, all of them, also those under the threshold;
  // protected children are not part of it and are named in the not-measured block.
  std::optional<Anchor> anchor;
  if (!children.empty()) anchor = FolderAnchor{raw_target, total};
  return build_output(entries, "(live scan of " + raw_target + ")", std::nullopt, skips, anchor);
}

// Runs job(0) … job(count - 1), a few at a time side by side: at most kMaxProbesSideBySide
// and never more than the processor count. Each job keeps its own deadline and output cap;
// a cancel of the calling thread reaches the children of every job. Returns when all are done.
template <class Job>
void run_side_by_side(std::size_t count, const Job& job) {
  const std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t workers = std::min({count, kMaxProbesSideBySide, cpus});
  std::atomic<std::size_t> next{0};
  std::mutex failure_mu;
  std::exception_ptr failure;
  const std::atomic<bool>* cancel = current_process_cancel();
  const auto work = [&] {
    ScopedProcessCancel scope(cancel);
    for (std::size_t i; (i = next.fetch_add(1)) < count;) {
      try {
        job(i);
      } catch (...) {
        std::lock_guard lock(failure_mu);
        if (!failure) failure = std::current_exception();
      }
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t w = 1; w < workers; ++w) helpers.emplace_back(work);
  work();
  for (auto& t : helpers) t.join();
  if (failure) std::rethrow_exception(failure);
}

tools::ToolResult live_summary(const DiskAuditLimits& limits) {
  std::vector<DiskEntry> entries;
  std::vector<SkipEntry> skips;
  std::vector<std::string> unfinished;
  std::set<std::string> measured_paths;
  struct Probe {
    std::string_view label;
    std::string real;
  };
  std::vector<Probe> probes;
  for (const auto& loc : kKnownLocations) {
    const std::string expanded = loc.path.rfind("~", 0) == 0 ? expand_tilde(std::string(loc.path))
                                                              : sys_paths::get("dir:library") + std::string(loc.path);
    const std::string real = resolved(expanded);
    if (auto why = privacy_of(expanded, real)) {
      skips.push_back({std::string(loc.label), why->first});
      continue;
    }
    // Most of the well-known places are absent on any one Mac. du would fail on them and leave
    // them out; a failed lstat says the same without a program. A place that cannot be looked
    // at for another reason goes to du, which says what it can.
    std::error_code ec;
    if (fs::symlink_status(real, ec).type() == fs::file_type::not_found) continue;
    if (!measured_paths.insert(real).second) continue;  // two rows leading to one folder
    probes.push_back({loc.label, real});
  }

  // The measurements, the snapshot listing and the volume's figures do not depend on each
  // other: they run side by side, and are read in the table's order afterwards.
  std::vector<ProcessResult> measured_runs(probes.size());
  ProcessResult tm;
  std::optional<Anchor> anchor;
  run_side_by_side(probes.size() + 2, [&](std::size_t i) {
    if (i < probes.size()) {
      measured_runs[i] = run_program({"du", {"-sk", "--", probes[i].real}, limits.per_location, true, true});
    } else if (i == probes.size()) {
      tm = run_program({"tmutil", {"listlocalsnapshots", "/"}, limits.tmutil, true, false});
    } else {
      anchor = volume_anchor(limits);
    }
  });

  for (std::size_t i = 0; i < probes.size(); ++i) {
    const ProcessResult& r = measured_runs[i];
    if (r.outcome == ProcessOutcome::TimedOut) {
      unfinished.emplace_back(probes[i].label);
      continue;
    }
    if (!r.finished()) continue;
    const std::string out = decode_lossy(r.out);
    std::string_view first = trim(out);
    first = first.substr(0, std::min(first.find_first_of(" \t\n"), first.size()));
    auto kb = parse_decimal_u64(first);
    if (!kb || *kb == 0) continue;  // not there, or empty
    std::string label(probes[i].label);
    // du that could not read a subfolder still printed the rest: keep it, and say so.
    if (!r.success()) label += kPartialNote;
    entries.push_back({label, probes[i].real, *kb});
  }
  remove_nested(entries);
  std::erase_if(entries, [](const DiskEntry& e) { return e.size_kb == 0; });

  int snapshots = 0;
  if (tm.finished()) {
    const std::string listing = decode_lossy(tm.out);
    for (std::string_view line : lines(listing)) {
      if (contains(line, "com.apple.TimeMachine")) ++snapshots;
    }
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const DiskEntry& a, const DiskEntry& b) { return a.size_kb > b.size_kb; });
  const std::uint64_t measured = measured_kb(entries);

  std::string text = render_attribution(measured, anchor) + "\n";
  if (entries.empty()) {
    text += "\nNo significant space usage found in common locations.";
  } else {
    for (const auto& e : entries) text += "\n" + entry_line(e);
  }
  if (snapshots != 0) {
    text += "\n\nTime Machine local snapshots: " + std::to_string(snapshots) +
            " snapshot(s) found (managed by macOS, auto-purged when space is needed)";
  }
  if (!unfinished.empty()) {
    std::string list;
    for (const auto& l : unfinished) list += (list.empty() ? "" : ", ") + l;
    text += "\n\nNot finished within " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits.per_location).count()) +
            "s, so NOT part of the figure above (size unknown, do NOT report it as empty): " + list;
  }
  text += "\n" + render_skipped(skips);

  tools::ToolResult r;
  r.output = std::move(text);
  r.data = nlohmann::json::object();
  r.data["measured_kb"] = measured;
  r.data["measured_human"] = human_kb(measured);
  r.data["entries"] = entries_json(entries);
  r.data["skipped"] = skipped_json(skips);
  r.data["time_machine_snapshots"] = snapshots;
  if (anchor) attach_anchor(r.data, *anchor, measured);
  return r;
}

}  // namespace

tools::ToolResult DiskAudit::execute(const nlohmann::json& input) const {
  std::optional<std::string> target;
  std::optional<double> min_size_mb;
  if (input.is_object()) {
    if (auto t = input.find("target"); t != input.end() && t->is_string()) target = t->get<std::string>();
    if (auto m = input.find("min_size_mb"); m != input.end() && m->is_number()) min_size_mb = m->get<double>();
  }

  std::optional<std::string> expanded;
  std::optional<std::pair<PrivacySkip, std::string>> own;
  if (target) {
    // The refusals come first, whichever mode answers: the cache holds no more right to a
    // personal folder than a live scan does.
    expanded = expand_tilde(*target);
    own = privacy_of(*expanded, resolved(*expanded));
    if (in_media_library(*expanded) || in_media_library(resolved(*expanded))) {
      return no_listing("Skipped '" + *target +
                            "': personal media library — Tolk doesn't scan it. Say so plainly rather than "
                            "reporting it as empty.",
                        "personal_content", "Media library");
    }
    if (own && own->first == PrivacySkip::PersonalContent) {
      return no_listing("Skipped '" + *target +
                            "': personal folder — Tolk doesn't scan it. Say so plainly rather than reporting "
                            "it as empty.",
                        "personal_content", own->second);
    }
  }

  if (database_) {
    std::optional<PrivacySkip> own_reason;
    if (own) own_reason = own->first;
    if (auto cached = try_cached_results(*database_, expanded, min_size_mb, own_reason, limits_)) {
      std::vector<SkipEntry> skips = cached->skips;
      const std::string root = expanded ? *expanded : home_dir();
      for (const auto& s : known_skips_under(root)) {
        if (own && s.label == own->second) continue;
        add_skip(skips, s.label, s.reason);
      }
      remove_nested(cached->entries);
      std::erase_if(cached->entries, [](const DiskEntry& e) { return e.size_kb == 0; });
      std::stable_sort(cached->entries.begin(), cached->entries.end(),
                       [](const DiskEntry& a, const DiskEntry& b) { return a.size_kb > b.size_kb; });
      std::optional<Anchor> anchor;
      if (!target) anchor = volume_anchor(limits_);
      return build_output(cached->entries, std::string("(from background scan)"), cached->scan_time, skips, anchor);
    }
  }
  if (target) return drill_down(*target, *expanded, own, min_size_mb, limits_);
  return live_summary(limits_);
}

}  // namespace tolk::platform::macos
