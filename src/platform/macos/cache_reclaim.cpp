/*
 * Deletes caches and aged installers in fixed groups and reports what went. `execute` settles the
 * requested keys, the home folder and the journal before anything is removed, then passes each
 * chosen group, in table order, to one `Reclaimer`. Path groups go through candidates, protection,
 * measurement, removal and a fresh lstat; the package-manager group measures its folders, clears
 * entries and measures again. Each group fills an `Outcome`, which becomes text, JSON and change
 * records. A `Reclaimer` serves a single call, since the paths it has tried and its answer about
 * Xcode are shared between groups.
 */
#include "platform/macos/cache_reclaim.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <span>
#include <variant>

#include "core/env.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/sys_paths.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "journal/changes.hpp"
#include "journal/db.hpp"
#include "platform/macos/package_caches.hpp"
#include "platform/macos/process_tools.hpp"
#include "platform/macos/program_run.hpp"
#include "tolk-tools/deletion_gate.hpp"

namespace tolk::platform::macos {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Contents takes each entry of a folder as a candidate and keeps the folder, Whole takes the
// folder itself, and AgedEntries takes only entries that match a prefix, a suffix and a minimum
// age.
enum class TargetKind { Contents, Whole, AgedEntries };

// `days`, `prefix` and `suffix` are read for AgedEntries only; the two helpers below leave them at
// zero and empty.
struct ReclaimTarget {
  TargetKind kind;
  std::string_view path;  // the folder for Contents and AgedEntries; "" means the applications folder
  int days;
  std::string_view prefix;
  std::string_view suffix;
};

constexpr ReclaimTarget contents(std::string_view path) { return {TargetKind::Contents, path, 0, {}, {}}; }
constexpr ReclaimTarget whole(std::string_view path) { return {TargetKind::Whole, path, 0, {}, {}}; }

// One package manager's share of the package-manager group: Tolk clears the entries its own
// clean command would remove, in the folders its settings name, without running it.
struct ScriptLine {
  std::string_view manager;  // as package_caches names it
  std::string_view command;  // what of the reclaim deletes, as a person would name it
};

// A group works either through `script` or through `targets`: when `script` is not empty, `run`
// doesn't look at `targets`. `recoverable` decides both whether the group belongs to the default
// set and whether it runs without approval.
struct ReclaimGroup {
  std::string_view key;
  std::string_view label;
  std::span<const ScriptLine> script;  // a Script group when not empty
  std::span<const ReclaimTarget> targets;
  bool recoverable;
};

// Homebrew: its download cache only, never a clean-up that removes installed versions or
// "unneeded" formulae.
constexpr ScriptLine kPackageManagerLines[] = {
    {"npm", "the clearing of npm's cache"},
    {"pnpm", "the pruning of pnpm's store"},
    {"yarn", "the clearing of yarn's cache"},
    {"uv", "the clearing of uv's cache"},
    {"pip3", "the clearing of pip's cache"},
    {"cargo", "the removal of cargo's registry cache, sources and git checkouts"},
    {"go", "the clearing of go's build and module caches"},
    {"brew", "the removal of Homebrew's downloads"},
};

constexpr ReclaimTarget kAppCacheTargets[] = {
    contents("~/Library/Application Support/Slack/Cache"),
    contents("~/Library/Application Support/Slack/Code Cache"),
    contents("~/Library/Application Support/Slack/GPUCache"),
    contents("~/Library/Application Support/discord/Cache"),
    contents("~/Library/Application Support/discord/Code Cache"),
    contents("~/Library/Application Support/discord/GPUCache"),
    contents("~/Library/Application Support/Microsoft/Teams/Cache"),
    contents("~/Library/Application Support/Microsoft/Teams/Code Cache"),
    contents("~/Library/Application Support/Microsoft/Teams/GPUCache"),
    contents("~/Library/Application Support/Code/Cache"),
    contents("~/Library/Application Support/Code/Code Cache"),
    contents("~/Library/Application Support/Code/GPUCache"),
    contents("~/Library/Application Support/Code/CachedData"),
    contents("~/Library/Application Support/Cursor/Cache"),
    contents("~/Library/Application Support/Cursor/Code Cache"),
    contents("~/Library/Application Support/Cursor/GPUCache"),
    contents("~/Library/Application Support/Cursor/CachedData"),
    contents("~/Library/Application Support/Zed/Cache"),
    contents("~/Library/Application Support/Zed/Code Cache"),
    contents("~/Library/Application Support/Zed/GPUCache"),
    contents("~/Library/Caches/com.spotify.client"),
};

// Named apart from the table because `protection` needs the same path: the user_caches group meets
// this folder again as an entry of ~/Library/Caches.
constexpr std::string_view kXcodeCache = "~/Library/Caches/com.apple.dt.Xcode";

constexpr ReclaimTarget kXcodeTargets[] = {
    whole("~/Library/Developer/Xcode/DerivedData"),
    contents("~/Library/Developer/Xcode/iOS DeviceSupport"),
    whole(kXcodeCache),
    contents("~/Library/Developer/CoreSimulator/Caches"),
};

constexpr ReclaimTarget kUserCacheTargets[] = {contents("~/Library/Caches")};

// The empty path stands for the applications folder, which `candidates` looks up at run time. Only
// names that start with "Install macOS" and end in ".app" are considered.
constexpr ReclaimTarget kInstallerTargets[] = {{TargetKind::AgedEntries, "", 14, "Install macOS", ".app"}};

// The order matters, since groups run in table order whatever order the caller gave. The narrower
// groups come before user_caches, so Spotify's cache entries, for example, are counted under
// app_caches, and user_caches later finds only what is left of that folder.
const ReclaimGroup kGroups[] = {
    {"package_managers",
     "Package-manager caches (npm, yarn, cargo, go, brew, pip, uv)",
     kPackageManagerLines,
     {},
     true},
    {"app_caches",
     "Electron-app caches (Slack, Discord, Teams, Code, Cursor, Zed, Spotify)",
     {},
     kAppCacheTargets,
     true},
    {"xcode",
     "Xcode DerivedData / DeviceSupport / simulator caches (rebuilds on next compile)",
     {},
     kXcodeTargets,
     true},
    {"user_caches", "User app caches (~/Library/Caches)", {}, kUserCacheTargets, true},
    {"old_installers",
     "Remove macOS installers older than 14 days (/Applications/Install macOS*.app)",
     {},
     kInstallerTargets,
     false},
};

constexpr std::string_view kBackupPrefix = ".tolk_backup_";
constexpr std::string_view kLinkNotFolder =
    "left alone \u2014 a symbolic link where a folder was expected; Tolk doesn't follow it";

struct Entry {
  std::string path;
  std::string reason;
};

struct Removed {
  std::string path;
  std::optional<std::uint64_t> shrank;  // a script's folders: by how much it shrank
};

// `skipped` holds what was left alone on purpose, while `failed` and `unmeasured` hold trouble and
// alter how the size is worded. `estimated` marks a size taken from before-and-after measurements,
// `partial` one that missed something, and `size_unknown` one that couldn't be taken at all.
struct Outcome {
  std::vector<Removed> deleted;  // what was removed and verified gone (a script: the folders it shrank)
  std::vector<Entry> failed;
  std::vector<Entry> unmeasured;
  std::vector<Entry> skipped;
  std::uint64_t deleted_bytes = 0;
  bool estimated = false;
  bool size_unknown = false;
  bool partial = false;
};

// Compares against the room left before adding, so a sum that would wrap round stays at the
// largest value instead of turning small.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Uses the same words as `ec_reason` for a missing item and for missing permission, so a report
// reads alike whether the error came from a system call or from std::filesystem.
std::string errno_reason(int err) {
  if (err == ENOENT) return "not found";
  if (err == EACCES || err == EPERM) return "no permission";
  return std::strerror(err);
}

std::string ec_reason(const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory) return "not found";
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) return "no permission";
  return ec.message();
}

// Looks at the item itself, not at what a link points to. `err` is written only on failure, so
// callers may read it only after a false result.
bool lstat_path(const std::string& path, struct stat& st, int& err) {
  if (::lstat(path.c_str(), &st) == 0) return true;
  err = errno;
  return false;
}

// For display and for matching names only. Decoding can change bytes that aren't valid text, so
// system calls keep using the undecoded path.
std::string file_name(const std::string& path) { return decode_lossy(fs::path(path).filename().string()); }

// The entries of a folder, as full paths in listing order; false with errno on failure.
bool list_dir(const std::string& dir, std::vector<std::string>& out, int& err) {
  // Entries are appended to `out`, which is not cleared first. A trailing slash on `dir` is not
  // doubled, so "/" gives "/x" and "/a" gives "/a/x".
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    err = errno;
    return false;
  }
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    out.push_back(dir + (dir.ends_with('/') ? "" : "/") + std::string(n));
  }
  ::closedir(d);
  return true;
}

// A folder tree made removable by its owner: Go keeps its module cache read-only. Links are
// never followed; only folders inside the tree about to go are changed.
void make_tree_removable(const std::string& top) {
  // An explicit stack holds the folders still to visit, so a deep tree doesn't use up the call
  // stack.
  std::vector<std::string> stack{top};
  while (!stack.empty()) {
    const std::string dir = std::move(stack.back());
    stack.pop_back();
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Removing an entry needs write permission on the folder that holds it, and listing needs read
    // permission, so the mode is changed before the children are read. Mode 0555, for instance,
    // becomes 0755. A failed chmod is ignored here because the caller checks afterwards whether
    // the item is gone.
    if ((st.st_mode & S_IRWXU) != S_IRWXU) (void)::chmod(dir.c_str(), (st.st_mode & 07777) | S_IRWXU);
    std::vector<std::string> children;
    int err = 0;
    if (list_dir(dir, children, err)) stack.insert(stack.end(), children.begin(), children.end());
  }
}

// The result points into the static table, so it stays valid; an unknown key gives null.
const ReclaimGroup* find_group(std::string_view key) {
  for (const auto& g : kGroups)
    if (g.key == key) return &g;
  return nullptr;
}

std::string valid_keys() {
  std::string out;
  for (std::string_view k : kReclaimKeys) out += (out.empty() ? "" : ", ") + std::string(k);
  return out;
}

// Builds the set used when the caller names no categories. Groups that are not recoverable are
// left out, so they run only when asked for by name.
std::vector<std::string> default_keys() {
  std::vector<std::string> out;
  for (const auto& g : kGroups)
    if (g.recoverable) out.emplace_back(g.key);
  return out;
}

// Figures from `df -k` come in KiB and are turned into bytes first; a figure too large to multiply
// by 1024 is held at the maximum.
std::string free_size_text(std::uint64_t kb) { return size_text(kb > std::numeric_limits<std::uint64_t>::max() / 1024 ? std::numeric_limits<std::uint64_t>::max() : kb * 1024); }

// Runs one of the short helper programs with the time and output limits of this call. The C locale
// keeps the output the same whatever language the user has set, which the parsing of its columns
// relies on.
ProcessResult run_quick(std::string_view key, std::vector<std::string> args, const ReclaimLimits& limits) {
  ProgramRun run{key, std::move(args)};
  run.timeout = limits.program;
  run.c_locale = true;
  run.max_output = limits.program_output;
  return run_program(run);
}

// Gives 0 when `df` didn't finish or its output had no usable figure.
std::uint64_t root_free_kb(const ReclaimLimits& limits) {
  const ProcessResult r = run_quick("df", {"-k", "/"}, limits);
  if (!r.finished()) return 0;
  return parse_df_avail_kb(decode_lossy(r.out)).value_or(0);
}

std::size_t local_snapshot_count(const ReclaimLimits& limits) {
  const ProcessResult r = run_quick("tmutil", {"listlocalsnapshots", "/"}, limits);
  if (!r.finished()) return 0;
  std::size_t n = 0;
  const std::string text = decode_lossy(r.out);
  // Only lines carrying the Time Machine marker count, so a heading in the output doesn't add to
  // the number.
  for (std::string_view line : lines(text))
    if (contains(line, "com.apple.TimeMachine")) ++n;
  return n;
}

// A place as written and as the file system resolves it. A folder a clean command works in
// is resolved whole (the command follows a link there); an item Tolk placed is resolved
// above its own name (the item may itself be a link, which the move carried as such).
struct Place {
  fs::path written;
  fs::path resolved;
};

Place folder_place(const std::string& path) {
  std::error_code ec;
  // weakly_canonical accepts a path whose last parts don't exist yet, so a cache that was never
  // created still gets a place. If resolving fails, the written form serves for both.
  fs::path resolved = fs::weakly_canonical(path, ec);
  return {normal_path(path), ec ? normal_path(path) : normal_path(resolved.string())};
}

Place item_place(const std::string& path) {
  const fs::path written = normal_path(path);
  std::error_code ec;
  // Only the parent is resolved and the item's own name is put back. An item that is a link thus
  // keeps its own location and doesn't turn into its target.
  const fs::path parent = fs::weakly_canonical(written.parent_path(), ec);
  return {written, ec || !written.has_filename() ? written : normal_path((parent / written.filename()).string())};
}

// Both spellings of each side are compared, because a link may appear in only one of them. On
// macOS /tmp leads to /private/tmp, so an item written as /tmp/a/x lies within /private/tmp/a only
// in its resolved form. The crossed pairs help when one side could not be resolved.
bool place_within(const Place& inner, const Place& outer) {
  return lies_within(inner.written, outer.written) || lies_within(inner.resolved, outer.resolved) ||
         lies_within(inner.written, outer.resolved) || lies_within(inner.resolved, outer.written);
}

class Reclaimer {
 public:
  // `home_place_` is computed from `home_`, which works because members are initialised in the
  // order they are declared. Journal paths that are not absolute are dropped, since they can't be
  // placed.
  Reclaimer(std::string home, const ReclaimLimits& limits, std::vector<std::string> placed)
      : home_(std::move(home)), home_place_(folder_place(home_)), limits_(limits) {
    for (const std::string& p : placed) {
      if (p.starts_with('/')) placed_.push_back(item_place(p));
    }
  }

  Outcome run(const ReclaimGroup& g) {
    Outcome o;
    // A notice covers the group as a whole, so it is filed as unmeasured under the group's label
    // and ends up among the things Tolk couldn't touch.
    if (auto notice = skip_notice(g)) {
      o.unmeasured.push_back({std::string(g.label), *notice});
      return o;
    }
    if (!g.script.empty()) {
      run_script(g, o);
    } else {
      for (const ReclaimTarget& t : g.targets) run_target(g, t, o);
    }
    return o;
  }

 private:
  std::optional<std::string> skip_notice(const ReclaimGroup& g) {
    if (g.key == "xcode") {
      switch (xcode_state()) {
        case RunState::Running: return "skipped \u2014 Xcode is running";
        case RunState::Unknown: return "skipped \u2014 couldn't check whether Xcode is running";
        case RunState::NotRunning: return std::nullopt;
      }
    }
    if (g.key == "old_installers") {
      bool unknown = false;
      // Each pattern is matched against full command lines. A running installer ends the search at
      // once, while a failed check is only remembered, so an unknown first answer followed by a
      // running second one is reported as running.
      for (const char* pattern : {"Install macOS", "InstallAssistant", "osinstallersetupd"}) {
        const RunState s = process_state("-f", pattern, limits_);
        if (s == RunState::Running) return "skipped \u2014 a macOS installer is running";
        unknown = unknown || s == RunState::Unknown;
      }
      if (unknown) return "skipped \u2014 couldn't check for a running macOS installer";
    }
    return std::nullopt;
  }

  RunState xcode_state() {
    // The answer is kept, even when it is Unknown, so the xcode group and the check in
    // `protection` act on the same one and `pgrep` runs only once for it.
    if (!xcode_) xcode_ = process_state("-x", "Xcode", limits_);
    return *xcode_;
  }

  // Why a manager's caches are left alone, when they are: the place of the notice is the
  // folder that holds what Tolk put there.
  std::optional<Entry> held_back(const ScriptLine& line, const PackageCache& cache) const {
    const std::string command(line.command);
    // Both directions count: a placed item inside the cache, and a cache inside a placed folder.
    // The first hit in any folder holds back the whole manager, not just that folder.
    for (const CacheFolder& folder : cache.folders) {
      const Place f = folder_place(folder.path);
      for (const Place& p : placed_) {
        const std::string item = decode_lossy(p.written.string());
        if (place_within(p, f)) {
          return Entry{decode_lossy(folder.path), "left alone \u2014 Tolk moved or copied " + item +
                                                      " into this cache, and " + command + " would delete it"};
        }
        if (place_within(f, p)) {
          return Entry{decode_lossy(folder.path), "left alone \u2014 this cache lies inside " + item +
                                                      ", which Tolk moved or copied there, and " + command +
                                                      " would delete from it"};
        }
      }
    }
    return std::nullopt;
  }

  // `shown` is for reports and `at` is for file operations. `resolved` is for comparisons, where
  // two spellings of one folder must come out equal.
  struct Folder {
    std::string shown;  // as the table or the settings name it
    std::string at;     // where it is measured and cleared: a folder that is a link, at its target
    fs::path resolved;
  };

  // Where a cache folder is measured and cleared, as its manager would reach it (through a
  // link); none when it leads to the root, the home folder or above it, which is no cache.
  std::optional<Folder> cache_folder(const std::string& f, Outcome& o) const {
    const Place p = folder_place(f);
    // Asking whether the home folder lies within the resolved cache path catches home itself and
    // its ancestors. Only the resolved path is tested, since that is where the deletions would
    // land.
    if (p.resolved == p.resolved.root_path() || place_within(home_place_, {p.resolved, p.resolved})) {
      o.partial = true;
      o.unmeasured.push_back({decode_lossy(f), "it leads to " + decode_lossy(p.resolved.string()) +
                                                   ", which Tolk doesn't treat as a cache; nothing there is cleared "
                                                   "or counted"});
      return std::nullopt;
    }
    struct stat st {};
    int err = 0;
    // `measure` doesn't follow links, so a cache folder that is a link would be sized as the small
    // link alone. Its target is used instead, for measuring and clearing alike.
    const bool link = lstat_path(f, st, err) && S_ISLNK(st.st_mode);
    return Folder{f, link ? p.resolved.string() : f, p.resolved};
  }

  // Every folder of every manager once: a folder inside another measured one is counted there.
  std::vector<Folder> measured_folders(const std::vector<const PackageCache*>& caches, Outcome& o) const {
    std::vector<Folder> all;
    for (const PackageCache* c : caches) {
      for (const CacheFolder& f : c->folders) {
        if (auto folder = cache_folder(f.path, o)) all.push_back(*folder);
      }
    }
    std::vector<Folder> out;
    for (std::size_t i = 0; i < all.size(); ++i) {
      bool inside = false;
      for (std::size_t j = 0; j < all.size() && !inside; ++j) {
        if (i == j) continue;
        // Of two equal folders the earlier one stays, and a nested one gives way to the folder
        // around it. With /c, /c/x and /c again, only the first entry remains, so no bytes are
        // counted twice.
        inside = all[i].resolved == all[j].resolved ? j < i : lies_within(all[i].resolved, all[j].resolved);
      }
      if (!inside) out.push_back(all[i]);
    }
    return out;
  }

  // Removes from one cache folder the entries its manager's own clean command would remove.
  void clear_cache_folder(const CacheFolder& cache, Outcome& o) {
    Outcome said;  // the folder's own notice was given when it was measured
    const std::optional<Folder> folder = cache_folder(cache.path, said);
    if (!folder) return;
    std::vector<std::string> entries;
    int err = 0;
    if (!list_dir(folder->at, entries, err)) return;  // missing or unreadable: the measurement says so
    for (const std::string& entry : entries) {
      struct stat st {};
      if (!lstat_path(entry, st, err)) continue;
      // The decision rests on the cache's shape, the entry's name and whether it is a folder, so
      // anything else in there stays.
      if (!cleaned_by_manager(cache.shape, file_name(entry), S_ISDIR(st.st_mode))) continue;
      std::error_code removal;
      // The kind comes from lstat, so a link to a folder takes the second branch and only the link
      // is removed. Folders are made writable first, as a read-only tree could not be emptied.
      if (S_ISDIR(st.st_mode)) {
        make_tree_removable(entry);
        fs::remove_all(entry, removal);
      } else {
        fs::remove(entry, removal);
      }
      // Success means that the entry is gone, not that the removal reported no error. The second
      // test reads `err` only when lstat failed, so its value is fresh.
      if (lstat_path(entry, st, err) || err != ENOENT)
        o.failed.push_back({decode_lossy(entry), removal ? ec_reason(removal) : "still present after delete"});
    }
  }

  void run_script(const ReclaimGroup& g, Outcome& o) {
    // The size here is the difference between two measurements, not a sum over removed items, so
    // it is shown with "~" and the group is not marked as verified.
    o.estimated = true;
    const std::vector<PackageCache> caches = package_caches(home_);
    // These pointers refer to elements of `caches`, so that vector must stay alive and unchanged
    // until the end of the method.
    std::vector<const PackageCache*> clearing;
    for (const ScriptLine& line : g.script) {
      const auto cache =
          std::find_if(caches.begin(), caches.end(), [&](const PackageCache& c) { return c.manager == line.manager; });
      assert(cache != caches.end() && "every line's manager has its caches");
      // A manager that is not on the search path has nothing cleared, without a word.
      if (cache == caches.end() || cache->answer == CacheAnswer::NotOnPath) continue;
      // Checked before anything is measured: a manager that is held back contributes no folders,
      // so it is neither cleared nor counted.
      if (auto why = held_back(line, *cache)) {
        o.skipped.push_back(std::move(*why));
        continue;
      }
      // An unclear setting is reported, but the manager still goes on to `clearing`, so those of
      // its folders that could be placed are handled.
      if (cache->answer == CacheAnswer::Unclear) {
        o.unmeasured.push_back({cache->manager, "its settings name a cache Tolk can't place (" + cache->unclear +
                                                    "), so nothing there is cleared or counted"});
      }
      clearing.push_back(&*cache);
    }

    const std::vector<Folder> folders = measured_folders(clearing, o);
    // Every folder is measured before the first one is cleared. One manager's folder can lie
    // inside another's, and a mixed order would take the starting size after part of the content
    // had gone.
    std::vector<MeasureResult> before;
    for (const Folder& f : folders) before.push_back(measure(f.at));
    for (const PackageCache* c : clearing)
      for (const CacheFolder& f : c->folders) clear_cache_folder(f, o);

    // Folder by folder: a folder that grew meanwhile never offsets one that shrank.
    bool all_unmeasurable = !folders.empty();
    // A folder that went from 500 MB to 200 MB adds 300 MB, and one that grew by 100 MB adds
    // nothing rather than taking 100 MB off. `before` and `folders` share their index, so neither
    // may be reordered.
    for (std::size_t i = 0; i < folders.size(); ++i) {
      const MeasureResult& b = before[i];
      const std::string shown = decode_lossy(folders[i].shown);
      if (b.kind != MeasureResult::Kind::Unmeasurable) all_unmeasurable = false;
      if (b.kind == MeasureResult::Kind::Unmeasurable) {
        o.partial = true;
        o.unmeasured.push_back({shown, "no permission"});
        continue;
      }
      if (b.kind == MeasureResult::Kind::Absent) continue;
      const MeasureResult a = measure(folders[i].at);
      if (a.kind == MeasureResult::Kind::Unmeasurable) {
        o.partial = true;
        o.unmeasured.push_back({shown, "couldn't measure it after the clean-up, so what went from it is not counted"});
        continue;
      }
      o.partial = o.partial || b.partial || a.partial;
      // A folder that has disappeared counts as 0 bytes afterwards, so its whole earlier size is
      // credited.
      const std::uint64_t after = a.kind == MeasureResult::Kind::Absent ? 0 : a.bytes;
      if (b.bytes > after) {
        o.deleted_bytes = add_sat(o.deleted_bytes, b.bytes - after);
        o.deleted.push_back({shown, b.bytes - after});
      }
    }
    // With no folders at all the flag starts out false, so having nothing to clear isn't presented
    // as a size that couldn't be measured.
    if (all_unmeasurable) {
      o.size_unknown = true;
      o.deleted_bytes = 0;
    }
  }

  // Candidates of one target; a folder expected but found to be a link yields none.
  std::vector<std::string> candidates(const ReclaimGroup& g, const ReclaimTarget& t, Outcome& o) {
    const std::string base =
        t.kind == TargetKind::AgedEntries && t.path.empty() ? sys_paths::get("dir:applications") : expand_home(t.path, home_);
    struct stat st {};
    int err = 0;
    // A missing folder is silent, since the application may simply not be installed; any other
    // failure is reported.
    if (!lstat_path(base, st, err)) {
      if (err != ENOENT) o.unmeasured.push_back({decode_lossy(base), errno_reason(err)});
      return {};
    }
    // Listing through a link would offer entries from some other place for deletion, so the link
    // itself is reported and the target yields nothing.
    if (S_ISLNK(st.st_mode)) {
      o.skipped.push_back({decode_lossy(base), std::string(kLinkNotFolder)});
      return {};
    }
    if (t.kind == TargetKind::Whole) return {base};
    std::vector<std::string> listed;
    if (!list_dir(base, listed, err)) {
      if (err != ENOENT) o.unmeasured.push_back({decode_lossy(base), errno_reason(err)});
      return {};
    }
    if (t.kind == TargetKind::Contents) return listed;
    std::vector<std::string> aged;
    const std::int64_t now = unix_secs(clock().now());
    for (const std::string& p : listed) {
      const std::string n = file_name(p);
      if (!n.starts_with(t.prefix) || !n.ends_with(t.suffix)) continue;
      struct stat est {};
      if (!lstat_path(p, est, err)) continue;
      const std::int64_t mtime = est.st_mtime;
      if (mtime > now) continue;
      // The age must exceed the limit: 14 days are 1,209,600 seconds, so an installer of exactly
      // that age stays and one a second older is taken. Times in the future were passed over just
      // above.
      if (now - mtime > static_cast<std::int64_t>(t.days) * 86'400) aged.push_back(p);
    }
    (void)g;
    return aged;
  }

  // Why a candidate is left alone, when it is.
  std::optional<std::string> protection(const ReclaimGroup& g, const std::string& candidate) {
    // This check comes first, so unsaved documents are given as the reason even when a later rule
    // would apply too.
    if (const auto* tree = tools::safety::recovery_tree_hit(decode_lossy(candidate), home_)) {
      return "left alone \u2014 holds " + std::string(tree->app) +
             "'s auto-recovery data for UNSAVED documents. Clearing it destroys work that exists nowhere else. To "
             "recover it: " + std::string(tree->action) + ".";
    }
    const Place c = item_place(candidate);
    for (const Place& p : placed_) {
      // A candidate is spared if it lies inside a placed item or holds one at any depth. If Tolk
      // moved a file to ~/Library/Caches/foo/report, the whole of foo stays, because deleting foo
      // would take the file with it.
      if (place_within(c, p) || place_within(p, c)) {
        return "left alone \u2014 Tolk moved or copied " + decode_lossy(p.written.string()) +
               " here itself, so it is the user's data, not a cache (the change journal records it)";
      }
    }
    if (file_name(candidate).starts_with(kBackupPrefix)) {
      return "left alone \u2014 this is Tolk's own backup of a cache it cleared earlier, and the undo for that. It is "
             "freed automatically after 14 days.";
    }
    // Without this, user_caches would delete the folder that the xcode group had just skipped
    // because of the running program. Plain text comparison is enough, as both paths are built
    // from the same `home_`.
    if (g.key == "user_caches" && candidate == expand_home(kXcodeCache, home_)) {
      switch (xcode_state()) {
        case RunState::Running: return "left alone \u2014 Xcode is running and uses it";
        case RunState::Unknown: return "left alone \u2014 couldn't check whether Xcode is running";
        case RunState::NotRunning: break;
      }
    }
    return std::nullopt;
  }

  void run_target(const ReclaimGroup& g, const ReclaimTarget& t, Outcome& o) {
    for (const std::string& c : candidates(g, t, o)) {
      if (auto why = protection(g, c)) {
        o.skipped.push_back({decode_lossy(c), *why});
        continue;
      }
      // A path is tried once per run, even if it failed, so two groups don't both report it.
      // Protected paths return earlier and are not recorded here.
      if (!seen_.insert(c).second) continue;
      // The size has to be taken before the removal. An item that can't be measured is left in
      // place, because its deletion could not be reported with a size.
      const MeasureResult m = measure(c);
      if (m.kind == MeasureResult::Kind::Absent) continue;
      if (m.kind == MeasureResult::Kind::Unmeasurable) {
        o.unmeasured.push_back({decode_lossy(c), "no permission"});
        continue;
      }
      o.partial = o.partial || m.partial;

      std::error_code removal;
      struct stat st {};
      int err = 0;
      if (lstat_path(c, st, err) && S_ISDIR(st.st_mode)) {
        fs::remove_all(c, removal);
      } else {
        fs::remove(c, removal);
      }
      // Bytes are credited only when lstat says the path no longer exists. If a tree was removed
      // in part, it goes to `failed` and nothing is added for the part that went, so the total can
      // be too low but doesn't claim too much.
      if (!lstat_path(c, st, err) && err == ENOENT) {
        o.deleted_bytes = add_sat(o.deleted_bytes, m.bytes);
        o.deleted.push_back({decode_lossy(c), std::nullopt});
      } else {
        o.failed.push_back({decode_lossy(c), removal ? ec_reason(removal) : "still present after delete"});
      }
    }
  }

  // `home_` must stay declared before `home_place_`, which is built from it.
  std::string home_;
  Place home_place_;
  ReclaimLimits limits_;
  std::vector<Place> placed_;
  // Holds undecoded paths from all groups of this run.
  std::set<std::string> seen_;
  std::optional<RunState> xcode_;
};

// The order of the tests sets which wording wins. With 3 MB deleted and one failure, a
// package-manager group reads "~3.0 MB" and a path group "≥3.0 MB". Items skipped on purpose don't
// count as trouble, so a group with nothing else to report shows a plain size.
std::string group_size_text(const Outcome& o) {
  const bool trouble = !o.failed.empty() || !o.unmeasured.empty();
  if (o.size_unknown) return "couldn't measure it \u2014 Tolk has no permission";
  if (o.deleted_bytes == 0 && trouble) return "nothing removed \u2014 see \"couldn't touch\" below";
  if (o.estimated) return "~" + size_text(o.deleted_bytes);
  if (trouble || o.partial) return "\u2265" + size_text(o.deleted_bytes);
  return size_text(o.deleted_bytes);
}

json entries_json(const std::vector<Entry>& list) {
  json out = json::array();
  for (const auto& e : list) out.push_back(json{{"path", e.path}, {"reason", e.reason}});
  return out;
}

// HOME as an absolute folder other than the root; absent when there is no such HOME.
std::optional<std::string> usable_home() {
  auto home = env_get_text("HOME");
  if (!home || home->empty() || home->front() != '/') return std::nullopt;
  // Trailing slashes are dropped so that paths built from home have one spelling: "/Users/a//"
  // becomes "/Users/a", and "///" shrinks to "/", which is then refused.
  std::string h = *home;
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  if (h == "/") return std::nullopt;
  return h;
}

// The places the journal says Tolk moved or copied items to (none without a journal file), or
// the reason the journal could not tell.
std::variant<std::vector<std::string>, std::string> placed_by_tolk(const std::optional<fs::path>& journal,
                                                                   const std::string& home) {
  if (!journal) return std::vector<std::string>{};
  struct stat st {};
  // Only a file that doesn't exist means that nothing was placed. With any other error the open
  // below is still tried, so a journal that is there but can't be read becomes a reason to stop.
  if (::lstat(journal->c_str(), &st) != 0 && errno == ENOENT) return std::vector<std::string>{};
  try {
    journal::Db db = journal::Db::open_read_only(journal->string());
    return journal::placed_by_moves(db, home);
  } catch (const Error& e) {
    log_line("warn", "mac_clear_caches could not read the journal: " + e.message());
    return e.message();
  }
}

// The deleted paths as a record names them: every one up to a bound, then how many more.
std::string named_paths(const std::vector<Removed>& paths) {
  constexpr std::size_t kNamed = 20;
  std::string out;
  // With 23 paths, twenty are named and "and 3 more" follows. Folders cleared for a package
  // manager also show by how much each shrank.
  for (std::size_t i = 0; i < paths.size() && i < kNamed; ++i) {
    out += (i ? ", " : "") + paths[i].path;
    if (paths[i].shrank) out += " (" + size_text(*paths[i].shrank) + ")";
  }
  if (paths.size() > kNamed) out += " and " + std::to_string(paths.size() - kNamed) + " more";
  return out;
}

// Carries no changes and no categories; `execute` returns it before the first group runs.
tools::ToolResult refusal(const std::string& error, const std::string& detail) {
  tools::ToolResult r;
  r.output = "Couldn't run reclaim: " + detail;
  r.data = json{{"detail", detail}, {"error", error}};
  return r;
}

}  // namespace

// Both the safety tier and `execute` take their keys from here, so what is judged is what runs. A
// missing, null or empty list means the default groups, while a wrong type or a single unknown key
// rejects the whole request and clears nothing.
RequestedKeys requested_keys(const json& input) {
  if (!input.is_object()) return {default_keys(), ""};
  auto it = input.find("categories");
  if (it == input.end() || it->is_null()) return {default_keys(), ""};
  if (!it->is_array()) return {{}, "`categories` must be an array of category keys"};
  std::vector<std::string> keys;
  for (const json& k : *it) {
    if (!k.is_string()) return {{}, "`categories` entries must be strings"};
    keys.push_back(k.get<std::string>());
  }
  if (keys.empty()) return {default_keys(), ""};
  for (const std::string& k : keys)
    if (!find_group(k)) return {{}, "unknown category `" + k + "` \u2014 valid: " + valid_keys()};
  return {keys, ""};
}

// Only "~" alone and a leading "~/" are expanded; "~name" and absolute paths come back unchanged.
std::string expand_home(std::string_view path, std::string_view home) {
  if (path == "~") return std::string(home);
  if (path.starts_with("~/")) return std::string(home) + "/" + std::string(path.substr(2));
  return std::string(path);
}

MeasureResult measure(const std::string& path) {
  struct stat st {};
  int err = 0;
  if (!lstat_path(path, st, err)) return {err == ENOENT ? MeasureResult::Kind::Absent : MeasureResult::Kind::Unmeasurable};
  if (S_ISDIR(st.st_mode)) {
    // Opening the top folder first separates "can't be read at all" from "read in part". Without
    // the probe, a closed folder would be returned as measured, with only its own blocks.
    DIR* probe = ::opendir(path.c_str());
    if (!probe) return {errno == ENOENT ? MeasureResult::Kind::Absent : MeasureResult::Kind::Unmeasurable};
    ::closedir(probe);
  }
  MeasureResult r{MeasureResult::Kind::Measured, 0, false};
  std::set<std::pair<dev_t, ino_t>> linked;
  // Each path travels with its lstat result. A link to a folder is therefore seen as a link,
  // counted for its own blocks and not entered.
  std::vector<std::pair<std::string, struct stat>> stack{{path, st}};
  while (!stack.empty()) {
    auto [p, s] = std::move(stack.back());
    stack.pop_back();
    // A file with several hard links is counted at the first of its names found in this tree,
    // identified by device and inode: two names for one 4 KB file add 4 KB, not 8. Folders are
    // exempt, as their link count is above one for other reasons.
    if (s.st_nlink > 1 && !S_ISDIR(s.st_mode) && !linked.insert({s.st_dev, s.st_ino}).second) continue;
    // st_blocks counts 512-byte units that are allocated, so the result is the space taken on disk
    // and not the file length; a sparse file counts for less than its length.
    const auto blocks = static_cast<std::uint64_t>(s.st_blocks);
    r.bytes = add_sat(r.bytes, blocks > std::numeric_limits<std::uint64_t>::max() / 512
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : blocks * 512);
    if (!S_ISDIR(s.st_mode)) continue;
    std::vector<std::string> children;
    if (!list_dir(p, children, err)) {
      // An unreadable subfolder doesn't end the walk; the sum goes on and is marked as a lower
      // bound.
      r.partial = true;
      continue;
    }
    for (std::string& c : children) {
      struct stat cs {};
      if (!lstat_path(c, cs, err)) {
        r.partial = true;
        continue;
      }
      stack.emplace_back(std::move(c), cs);
    }
  }
  return r;
}

// `pgrep` exits with 0 for a match and 1 for none. Any other code, or a run that didn't end by
// exiting, gives Unknown, which callers treat as a reason to leave things alone.
RunState process_state(const std::string& flag, const std::string& pattern, const ReclaimLimits& limits) {
  const ProcessResult r = run_quick("pgrep", {flag, pattern}, limits);
  if (r.outcome != ProcessOutcome::Exited) return RunState::Unknown;
  if (r.exit_code == 0) return RunState::Running;
  if (r.exit_code == 1) return RunState::NotRunning;
  return RunState::Unknown;
}

std::optional<std::uint64_t> parse_df_avail_kb(std::string_view df_output) {
  const auto all = lines(df_output);
  if (all.size() < 2) return std::nullopt;
  // Columns are padded with runs of spaces, which split into empty fields that are dropped below.
  // From a second line such as "disk 1000 400 600 40% /" the fourth word, 600, is the available
  // space.
  const auto fields = split(all[1], ' ');
  std::vector<std::string_view> words;
  for (std::string_view f : fields) {
    const std::string_view w = trim(f);
    if (!w.empty()) words.push_back(w);
  }
  if (words.size() < 4) return std::nullopt;
  return parse_decimal_u64(words[3]);
}

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024;
  if (bytes < kKiB) return std::to_string(bytes) + " bytes";
  const double b = static_cast<double>(bytes);
  if (bytes < kKiB * kKiB) return format_fixed(b / 1024.0, 1) + " KB";
  if (bytes < kKiB * kKiB * kKiB) return format_fixed(b / (1024.0 * 1024.0), 1) + " MB";
  return format_fixed(b / (1024.0 * 1024.0 * 1024.0), 1) + " GB";
}

std::string_view MacClearCaches::description() const {
  return "Reclaim disk space by clearing regenerable or throwaway data. Pass `categories` to choose what to clear; with "
         "none it clears all RECOVERABLE caches (user_caches, package_managers, app_caches, xcode) \u2014 data the "
         "app/tool simply rebuilds, so it runs without asking. The NON-RECOVERABLE category (old_installers) deletes "
         "data for good and requires user approval. Reports the bytes deleted and VERIFIED gone, per category, and "
         "names anything it could not read or remove; it never reports an unmeasured or undeleted category as `0 MB`. "
         "Free space is reported separately: it moves for unrelated reasons (other processes, APFS snapshots holding "
         "freed blocks) and is no measure of what was reclaimed. This only ever touches a fixed safe set \u2014 it "
         "cannot delete documents, app profiles, or other user content; for the real space hog (large files in "
         "Downloads or Movies) inspect it and move it instead. It cannot empty the Trash: Tolk can move files into "
         "~/.Trash, but emptying is the user's step in Finder.";
}

// The category names are written out by hand here and must agree with the keys in `kGroups`, since
// `requested_keys` accepts only those.
json MacClearCaches::input_schema() const {
  return json{
      {"type", "object"},
      {"properties",
       {{"categories",
         {{"type", "array"},
          {"items", {{"type", "string"}, {"enum", {"user_caches", "package_managers", "app_caches", "xcode", "old_installers"}}}},
          {"description",
           "Which reclaim groups to clear. Omit for all recoverable caches. Recoverable (auto): user_caches, "
           "package_managers, app_caches, xcode. Non-recoverable (needs approval): old_installers. There is no "
           "`trash` group \u2014 Tolk cannot empty the Trash; move files into ~/.Trash and hand the emptying to the "
           "user in Finder."}}}}},
      {"required", json::array()}};
}

// One group that is not recoverable puts the whole request under approval, even beside recoverable
// ones. Invalid input also asks for approval, though `execute` would refuse it.
tools::SafetyTier MacClearCaches::safety_tier_for_input(const json& input) const {
  const RequestedKeys req = requested_keys(input);
  if (!req.error.empty()) return tools::SafetyTier::NeedsApproval;
  for (const std::string& k : req.keys) {
    const ReclaimGroup* g = find_group(k);
    if (!g || !g->recoverable) return tools::SafetyTier::NeedsApproval;
  }
  return tools::SafetyTier::SafeAction;
}

tools::ToolResult MacClearCaches::execute(const json& input) const {
  const RequestedKeys req = requested_keys(input);
  if (!req.error.empty()) return refusal("invalid_categories", req.error);
  const std::optional<std::string> home = usable_home();
  if (!home) {
    return refusal("no_home",
                   "HOME is not set to a user's folder, so Tolk can't tell which caches are this user's. Nothing was "
                   "measured or touched.");
  }

  // Without the journal's word on what Tolk put into cache folders, nothing is deleted.
  auto placed = placed_by_tolk(journal_, *home);
  if (const auto* why = std::get_if<std::string>(&placed)) {
    return refusal("journal_unreadable",
                   "Tolk could not read its change journal, so it cannot tell which items in "
                   "the cache folders it moved there itself (" +
                       *why + "). Nothing was measured or touched.");
  }
  // Taken after the last refusal and before the first deletion, so it forms a pair with the
  // reading after the loop.
  const std::uint64_t free_before = root_free_kb(limits_);
  Reclaimer reclaimer(*home, limits_, std::move(std::get<0>(placed)));
  std::uint64_t total = 0;
  std::string lines_text;
  std::vector<std::string> left_alone;
  std::vector<std::string> couldnt_touch;
  json categories = json::array();
  tools::ToolResult r;
  // Walking the table instead of the request fixes the order and runs a group once even if its key
  // was given twice.
  for (const ReclaimGroup& g : kGroups) {
    if (std::find(req.keys.begin(), req.keys.end(), g.key) == req.keys.end()) continue;
    const Outcome o = reclaimer.run(g);
    const std::string size = group_size_text(o);
    lines_text += "- " + std::string(g.label) + ": " + size + "\n";
    json deleted_paths = json::array();
    json shrank = json::array();
    for (const Removed& d : o.deleted) {
      deleted_paths.push_back(d.path);
      if (!d.shrank) continue;
      // What a script deleted is known only as the folders it shrank, so each is named.
      lines_text += "  - " + d.path + ": " + size_text(*d.shrank) + "\n";
      shrank.push_back(json{{"bytes", *d.shrank}, {"path", d.path}, {"size", size_text(*d.shrank)}});
    }
    json group{{"category", g.key},
               {"deleted", size},
               {"deleted_paths", deleted_paths},
               {"deleted_bytes", o.deleted_bytes},
               {"failed", entries_json(o.failed)},
               {"label", g.label},
               {"recoverable", g.recoverable},
               {"skipped", entries_json(o.skipped)},
               {"unmeasured", entries_json(o.unmeasured)},
               {"verified", !o.estimated && !o.size_unknown}};
    if (!g.script.empty()) group["shrank"] = std::move(shrank);
    categories.push_back(std::move(group));
    for (const auto* list : {&o.failed, &o.unmeasured})
      for (const Entry& e : *list) couldnt_touch.push_back(e.path + " \u2014 " + e.reason);
    for (const Entry& e : o.skipped) left_alone.push_back(e.path + " \u2014 " + e.reason);
    // A group that freed 0 bytes leaves no change record, even if it removed items that took up no
    // space.
    if (o.deleted_bytes > 0) {
      r.changes.push_back(
          {"Deleted " + size_text(o.deleted_bytes) + " from " + std::string(g.label) + ": " + named_paths(o.deleted),
           "", nullptr});
    }
    total = add_sat(total, o.deleted_bytes);
  }
  const std::uint64_t free_after = root_free_kb(limits_);
  // Free space can fall while caches are being cleared, so the difference is signed; its absolute
  // value is formatted separately because the size text takes unsigned numbers.
  const std::int64_t delta = static_cast<std::int64_t>(free_after) - static_cast<std::int64_t>(free_before);
  const std::uint64_t abs_delta = delta < 0 ? static_cast<std::uint64_t>(-delta) : static_cast<std::uint64_t>(delta);

  // Zero bytes with no trouble reads "Deleted 0 bytes (verified gone)", whereas zero bytes with
  // something Tolk couldn't touch reads "Deleted nothing".
  std::string text = total > 0 || couldnt_touch.empty() ? "Deleted " + size_text(total) + " (verified gone).\n"
                                                         : std::string("Deleted nothing.\n");
  text += lines_text;
  text += "\nFree space: " + free_size_text(free_before) + " \u2192 " + free_size_text(free_after) + " (" +
          (delta >= 0 ? "+" : "-") + free_size_text(abs_delta) + ").\n";
  // The explanation appears when free space rose by less than half of what was deleted: after 10
  // GB deleted, a rise of 4 GB brings it up and a rise of 6 GB doesn't. The 128-bit type keeps the
  // product of `delta` and 1024 from overflowing, and a negative `delta` passes the test as well.
  if (total > 0 && static_cast<__int128>(delta) * 1024 < static_cast<__int128>(total / 2)) {
    const std::size_t snapshots = local_snapshot_count(limits_);
    if (snapshots > 0) {
      text += "Deleted bytes aren't free space yet: " + std::to_string(snapshots) +
              " Time Machine local snapshot(s) still hold them. macOS releases them automatically when the disk gets "
              "tight \u2014 this is not a failed cleanup, and re-running won't help.\n";
    } else {
      text += "Deleted bytes aren't showing as free space \u2014 something else on the Mac is writing, or the blocks "
              "are still held. Not a failed cleanup; don't re-run.\n";
    }
  }
  if (!left_alone.empty()) {
    text += "\nLeft alone on purpose:\n";
    for (const auto& l : left_alone) text += "- " + l + "\n";
  }
  if (!couldnt_touch.empty()) {
    text += "\nCouldn't touch:\n";
    for (const auto& l : couldnt_touch) text += "- " + l + "\n";
  }

  r.output = std::move(text);
  r.data = json{{"categories", categories},
                {"deleted", size_text(total)},
                {"deleted_bytes", total},
                {"free_after", free_size_text(free_after)},
                {"free_before", free_size_text(free_before)},
                {"free_delta_kb", delta},
                {"left_alone", left_alone}};
  return r;
}

}  // namespace tolk::platform::macos
