/*
 * Builds the list of files, folders, launchd jobs, receipts and extensions tied to one macOS app,
 * each with its evidence and a confidence tier. Discovery::run drives the passes in order: the
 * helper pass grows family_, the ids later passes match names against, and finds go through push,
 * which keeps one entry per path. The launchd and receipt passes confirm entries by clearing the
 * name stored beside them, which exempts them from the late pass that drops or weakens finds
 * possibly owned by another app. The passes share one deadline, and passing it leaves a partial
 * result with a reason, while a worker thread's failure is thrown. locate_target works without a
 * Discovery and turns a name or bundle id into an app path.
 */
#include "platform/macos/uninstall/discovery.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "core/text.hpp"
#include "platform/macos/apps/removal_rules.hpp"

namespace tolk::uninstall::discovery {

namespace {

using platform::macos::apps::is_plausible_bundle_id;

// One folder that library_table searches by id. Home rows spell out "Library/" because they are
// joined to the home folder, while the others are joined to roots_.library.
struct TableRow {
  bool under_library;  // else under home
  std::string_view folder;
  std::string_view kind;
  Class klass;
};

// Only the direct entries of a folder are matched, which is why Preferences/ByHost has a row
// besides Preferences. The size is written by hand: a row too many fails to compile, but a size
// larger than the rows adds blank ones that would point at the home folder itself.
constexpr std::array<TableRow, 18> kLibraryTable = {{
    {false, "Library/Application Support", "support", Class::UserData},
    {false, "Library/Caches", "cache", Class::CacheLog},
    {false, "Library/Logs", "log", Class::CacheLog},
    {false, "Library/HTTPStorages", "http_storage", Class::CacheLog},
    {false, "Library/WebKit", "webkit", Class::CacheLog},
    {false, "Library/Preferences", "prefs", Class::Settings},
    {false, "Library/Preferences/ByHost", "byhost_prefs", Class::Settings},
    {false, "Library/Saved Application State", "saved_state", Class::Settings},
    {false, "Library/Cookies", "cookies", Class::UserData},
    {false, "Library/Application Scripts", "app_scripts", Class::UserData},
    {false, "Library/LaunchAgents", "launch_agent", Class::Background},
    {true, "LaunchAgents", "launch_agent", Class::Background},
    {true, "LaunchDaemons", "launch_daemon", Class::Background},
    {true, "PrivilegedHelperTools", "helper", Class::Background},
    {true, "Application Support", "support", Class::UserData},
    {true, "Caches", "cache", Class::CacheLog},
    {true, "Logs", "log", Class::CacheLog},
    {true, "Preferences", "prefs", Class::Settings},
}};

// A folder whose plists launchd() opens to see which program they run. The table above covers the
// same folders by file name, so a job can be met twice and push keeps one entry.
struct LaunchdFolder {
  bool under_library;
  std::string_view folder;
  std::string_view kind;
};
constexpr std::array<LaunchdFolder, 3> kLaunchdFolders = {{
    {false, "Library/LaunchAgents", "launch_agent"},
    {true, "LaunchAgents", "launch_agent"},
    {true, "LaunchDaemons", "launch_daemon"},
}};

struct NameFolder {
  bool under_library;
  std::string_view folder;
  std::string_view kind;
  Class klass;
};
// The support, cache and log folders, where name_folders looks for the app's plain name or its
// vendor's. Preferences and launchd folders are absent, so those are found by id, program or
// receipt instead.
constexpr std::array<NameFolder, 6> kNameFolders = {{
    {false, "Library/Application Support", "support", Class::UserData},
    {false, "Library/Caches", "cache", Class::CacheLog},
    {false, "Library/Logs", "log", Class::CacheLog},
    {true, "Application Support", "support", Class::UserData},
    {true, "Caches", "cache", Class::CacheLog},
    {true, "Logs", "log", Class::CacheLog},
}};

// Words too common to tie a folder to one app: without this list an app called "Player" would
// claim any folder of that name. Entries must be lowercase, since callers lowercase their word
// before asking.
constexpr std::array<std::string_view, 76> kGenericWords = {
    "agent",     "apple",      "apps",      "audio",     "backup",   "books",     "browser",  "cache",
    "caches",    "calendar",   "camera",    "client",    "cloud",    "common",    "company",  "console",
    "contacts",  "daemon",     "data",      "desktop",   "developer", "documents", "downloads", "driver",
    "editor",    "extension",  "files",     "finder",    "games",    "helper",    "image",    "images",
    "launcher",  "library",    "local",     "logs",      "macos",    "mail",      "manager",  "media",
    "messages",  "monitor",    "music",     "notes",     "photos",   "player",    "plugin",   "plugins",
    "podcasts",  "preferences", "preview",  "reader",    "reminders", "safari",   "server",   "service",
    "services",  "settings",   "shared",    "software",  "stocks",   "store",     "studio",   "support",
    "system",    "terminal",   "tools",     "update",    "updater",  "utilities", "utility",  "video",
    "viewer",    "weather",    "widget",    "worker"};

// The parts of a file name after an app's id that still name the app's own file, not another
// app's ("com.vendor.app.plist", "com.vendor.app.savedState", ByHost's host ids).
constexpr std::array<std::string_view, 11> kOwnFileParts = {
    "plist", "savedState", "binarycookies", "log", "txt", "db", "sqlite", "json", "lockfile", "cache", "lock"};

// Only a whole word counts, so "media" is generic but "mediabox" is not.
bool is_generic(std::string_view word) {
  return std::find(kGenericWords.begin(), kGenericWords.end(), word) != kGenericWords.end();
}

// The decoded text may not convert back to the same path, which is why Entry keeps the original
// path beside its decoded name.
std::string text_of(const fs::path& p) { return decode_lossy(p.native()); }

// Folds ASCII letters only and compares other bytes as they are, so it can run over raw plist
// bytes, binary ones included. Callers use it to rule a file out before parsing it. An empty
// needle matches everything.
bool contains_ci(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > hay.size()) return false;
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
    auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return low(a) == low(b);
  });
  return it != hay.end();
}

bool equals_ci(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_lower(a) == ascii_lower(b); }

// The dot is what stops a shared prefix from matching: "com.vendor.app" covers "com.vendor.app"
// and "com.vendor.app.plist" but not "com.vendor.apple". An empty id covers nothing, and the
// length test keeps the index in range.
bool id_covers(std::string_view id, std::string_view name) {
  return !id.empty() && (name == id || (name.size() > id.size() && name.starts_with(id) && name[id.size()] == '.'));
}

bool id_covers_ci(std::string_view id, std::string_view name) {
  return id_covers(ascii_lower(id), ascii_lower(name));
}

// On failure bytes is empty and error holds an errno value. An empty file is a success with an
// empty string, so callers test the optional, not the length.
struct ReadResult {
  std::optional<std::string> bytes;
  int error = 0;
};

ReadResult read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A stream need not set errno when it fails to open, so EIO stands in and a failure never
  // carries error 0.
  if (!in) return {std::nullopt, errno ? errno : EIO};
  std::error_code ec;
  // Opening a directory for reading can succeed on POSIX systems, so it is ruled out here instead
  // of passing for an empty file.
  if (fs::is_directory(p, ec)) return {std::nullopt, EISDIR};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {std::nullopt, EIO};
  return {std::move(bytes), 0};
}

// Does not follow links, so a symlink whose target is gone still counts as present and can be
// listed.
bool lstat_ok(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// A symlink to a folder is not a real folder here. The walks rely on this to stay inside their
// tree and not loop.
bool is_real_folder(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Compares whole path components, so a file called "a..b" passes while "a/../b" is caught.
bool has_dotdot(const fs::path& p) {
  for (const fs::path& part : p)
    if (part == "..") return true;
  return false;
}

// A part of a file name that names a host or generated id, as ByHost preferences carry.
bool looks_generated(std::string_view part) {
  // The minimum keeps short words made of hex letters, such as "cafe", from passing as ids. A UUID
  // passes with its dashes.
  if (part.size() < 8) return false;
  return std::all_of(part.begin(), part.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  });
}

}  // namespace

std::vector<std::size_t> team_chunks(std::size_t candidates) {
  std::vector<std::size_t> out;
  if (candidates == 0) return out;
  // Rounds up so that there are never more chunks than workers allowed. Were the limit 4, 10
  // candidates would give a size of (10 + 3) / 4 = 3 and chunks of 3, 3, 3 and 1.
  const std::size_t size = std::max<std::size_t>(1, (candidates + kMostTeamWorkers - 1) / kMostTeamWorkers);
  for (std::size_t done = 0; done < candidates; done += size) out.push_back(std::min(size, candidates - done));
  return out;
}

Discovery::Discovery(const Roots& roots, const PkgUtil& pkgutil, const BundleProbe& probe, fs::path app_path,
                     const AppInfo& app, MonoTime deadline)
    : roots_(roots), pkgutil_(pkgutil), probe_(probe), app_path_(std::move(app_path)), app_(app), deadline_(deadline) {
  // The app's own id must stay first: family_of reads the front as the app itself and everything
  // after it as embedded helpers.
  family_.push_back(app_.bundle_id);
}

void Discovery::add_reason(std::string reason) { out_.partial_reasons.push_back(std::move(reason)); }

bool Discovery::out_of_time(std::string_view what) {
  // The reason is added once, naming whichever step first noticed the deadline, and later calls
  // only return true. It writes members without a lock, so it must not be called from the worker
  // threads.
  if (clock().mono() < deadline_) return false;
  if (deadline_noted_) return true;
  deadline_noted_ = true;
  add_reason("the scan deadline passed while reading " + std::string(what));
  return true;
}

std::optional<std::string> Discovery::plist(const fs::path& file, const std::string& key) const {
  return plist_string(file.string(), key, deadline_);
}

// Returns the direct entries in sorted order. With report false, failures give a short or empty
// list and leave no partial reason.
std::vector<Discovery::Entry> Discovery::list(const fs::path& folder, bool report) {
  std::vector<Entry> out;
  auto fail = [&](const std::error_code& ec) {
    if (report) add_reason("could not read " + text_of(folder) + ": " + ec.message());
  };
  std::error_code ec;
  fs::file_status st = fs::status(folder, ec);
  if (ec) {
    // An app need not have used each folder, so a missing one is a normal empty result and not a
    // partial scan.
    if (ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) fail(ec);
    return out;
  }
  if (!fs::is_directory(st)) return out;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    fail(ec);
    return out;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back({decode_lossy(it->path().filename().native()), it->path()});
  }
  // A failed increment turns the iterator into the end iterator, so the loop may finish without
  // reaching its break. Testing ec here catches both ways out, and the entries read so far are
  // kept.
  if (ec) fail(ec);
  // Directory order is unspecified, so sorting keeps results repeatable. The path breaks ties
  // because two raw names can decode to the same text.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    return a.name != b.name ? a.name < b.name : a.path < b.path;
  });
  return out;
}

void Discovery::push(Found found, std::string name) {
  // One entry per path: a lower tier number replaces the old entry and its name, while an equal or
  // higher one is ignored. A folder found by id at T1 therefore keeps that evidence when
  // name_folders later offers it at T2.
  for (auto& [existing, existing_name] : found_) {
    if (existing.path != found.path) continue;
    if (static_cast<int>(found.tier) < static_cast<int>(existing.tier)) {
      existing = std::move(found);
      existing_name = std::move(name);
    }
    return;
  }
  found_.emplace_back(std::move(found), std::move(name));
}

void Discovery::confirm(const fs::path& path) {
  // An empty name tells disown_other_apps_data to leave the entry alone. Callers use this once
  // they have proof stronger than the name, and a path that was not found changes nothing.
  for (auto& [f, name] : found_)
    if (f.path == path) name.clear();
}

std::optional<std::string_view> Discovery::family_of(std::string_view name) const {
  // The own id is tried first, so "com.vendor.app.helper" counts as "bundle_id" even if a helper
  // uses that very id. Matching is case-sensitive. The returned views point at literals and stay
  // valid.
  if (id_covers(family_.front(), name)) return "bundle_id";
  for (std::size_t i = 1; i < family_.size(); ++i)
    if (id_covers(family_[i], name)) return "embedded_id";
  return std::nullopt;
}

Findings Discovery::run() && {
  // 0. The app itself.
  push({app_path_, std::nullopt, "bundle", "selected", std::nullopt, false, false, Tier::T1, Class::App});
  // Must come before the other searches, which match against the family_ it fills.
  helpers();
  app_groups_ = probe_.app_groups(text_of(app_path_));
  library_table();
  containers();
  group_containers();
  launchd();
  pkg_receipts();
  name_folders();
  system_extensions();
  kernel_extensions();
  vendor_uninstaller();
  std::vector<fs::path> candidates = other_apps();
  // Needs the ids other_apps has just gathered, and must follow the searches so that it sees their
  // finds.
  disown_other_apps_data();
  // Read only after the disown step, which can both remove shared entries and mark new ones.
  // Without a shared find or a team id there is nothing for the signature check to answer.
  const bool any_shared =
      std::any_of(found_.begin(), found_.end(), [](const auto& f) { return f.first.maybe_shared; });
  if (any_shared && app_.team_id) out_.same_team_apps = same_team(candidates);
  for (auto& [f, name] : found_) out_.found.push_back(std::move(f));
  return std::move(out_);
}

// 1. Helper bundles inside the app.
void Discovery::helpers() {
  // A depth-first walk with its own stack, starting at depth 0 in Contents. The entry and bundle
  // counts run across the whole walk, and reaching either limit ends it with the ids found so far.
  std::vector<std::pair<fs::path, int>> stack = {{app_path_ / "Contents", 0}};
  std::size_t entries = 0;
  std::size_t bundles = 0;
  while (!stack.empty()) {
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    if (out_of_time("the app's embedded helpers")) return;
    const bool login_items = folder.filename() == "LoginItems" && folder.parent_path().filename() == "Library";
    // Privileged helpers the app installs itself lie here under their job's name.
    const bool launch_services = folder.filename() == "LaunchServices" && folder.parent_path().filename() == "Library";
    for (const Entry& e : list(folder, false)) {
      // The file name is taken as the id without opening the file. It goes into embedded_ids_ but
      // not family_, so it does not widen the search; it only stops disown_other_apps_data from
      // weakening names under that id.
      if (launch_services && std::find(embedded_ids_.begin(), embedded_ids_.end(), e.name) == embedded_ids_.end())
        embedded_ids_.push_back(e.name);
      if (++entries > kMostHelperEntries) return;
      // Frameworks link Versions/Current to the real version folder, so following links would
      // visit the same helpers twice.
      if (!is_real_folder(e.path)) continue;
      const std::string lower = ascii_lower(e.name);
      const bool login_helper = login_items && lower.ends_with(".app");
      const bool bundle = lower.ends_with(".xpc") || lower.ends_with(".appex") || lower.ends_with(".systemextension") ||
                          login_helper;
      if (bundle) {
        if (++bundles > kMostHelperBundles) return;
        std::optional<std::string> id = plist(e.path / "Contents" / "Info.plist", "CFBundleIdentifier");
        // Sparkle's services ship inside many unrelated apps, and Apple's ids belong to the
        // system. Taking either into the family would claim data that other apps use.
        if (id && is_plausible_bundle_id(*id) && *id != app_.bundle_id && !starts_with_ci_ascii(*id, "org.sparkle-project.") &&
            !starts_with_ci_ascii(*id, "com.apple.")) {
          if (login_helper && std::find(out_.login_item_helpers.begin(), out_.login_item_helpers.end(), *id) ==
                                  out_.login_item_helpers.end())
            out_.login_item_helpers.push_back(*id);
          const bool known = std::find(family_.begin(), family_.end(), *id) != family_.end() ||
                             std::find(embedded_ids_.begin(), embedded_ids_.end(), *id) != embedded_ids_.end();
          // A helper signed by someone else is not the app's, whatever folder it sits in.
          if (!known && probe_.team_id(text_of(e.path)) == app_.team_id) {
            embedded_ids_.push_back(*id);
            // An id the app's own id already covers would add nothing: "com.vendor.app.widget" is
            // matched through "com.vendor.app", whereas "com.vendor.widget" needs its own family
            // entry.
            if (!id_covers(app_.bundle_id, *id)) family_.push_back(*id);
          }
        }
      }
      static constexpr std::array<std::string_view, 5> kSkipped = {"MacOS", "Headers", "Modules", "Resources",
                                                                   "_CodeSignature"};
      // Skipped folders are not walked, whatever their depth. Other folders are, including helper
      // bundles themselves, so a helper nested in a helper is still reached within the depth
      // limit.
      if (depth < kHelperDepth && std::find(kSkipped.begin(), kSkipped.end(), e.name) == kSkipped.end())
        stack.emplace_back(e.path, depth + 1);
    }
  }
}

// 3. The Library table.
void Discovery::library_table() {
  for (const TableRow& row : kLibraryTable) {
    if (out_of_time(row.folder)) return;
    const fs::path folder = (row.under_library ? roots_.library : roots_.home) / row.folder;
    for (const Entry& e : list(folder, true)) {
      std::optional<std::string_view> via = family_of(e.name);
      if (!via) continue;
      std::optional<std::string> label;
      // launchd knows a job by its Label, which can differ from the plist's file name.
      if (row.kind == "launch_agent" || row.kind == "launch_daemon") label = plist(e.path, "Label");
      // A match through an embedded helper's id is marked maybe shared, because another app may
      // carry the same helper. The name is stored so that disown_other_apps_data can judge it once
      // the other apps are known.
      push({e.path, label, std::string(row.kind), std::string(*via), std::nullopt, *via == "embedded_id",
            row.under_library, Tier::T1, row.klass},
           e.name);
    }
  }
}

// 4. Containers.
void Discovery::containers() {
  for (const Entry& e : list(roots_.home / "Library/Containers", true)) {
    if (out_of_time("Containers")) return;
    if (std::optional<std::string_view> via = family_of(e.name)) {
      push({e.path, std::nullopt, "container", std::string(*via), std::nullopt, *via == "embedded_id", false,
            Tier::T1, Class::UserData},
           e.name);
      continue;
    }
    if (is_plausible_bundle_id(e.name)) continue;  // another app's container
    // Here the folder name is not a bundle id, so the owner has to be read from the container's
    // metadata.
    const fs::path meta = e.path / ".com.apple.containermanagerd.metadata.plist";
    ReadResult r = read_whole(meta);
    if (!r.bytes) {
      // Having no metadata file is ordinary and passes quietly; other errors could hide a
      // container of this app, so they are reported.
      if (r.error != ENOENT && r.error != ENOTDIR)
        add_reason("could not read " + text_of(meta) + ": " + std::generic_category().message(r.error));
      continue;
    }
    // A byte search only rules containers out before the plist is parsed. A mention proves
    // nothing, so the identifier read below decides.
    const bool mentions = std::any_of(family_.begin(), family_.end(),
                                      [&](const std::string& id) { return contains_ci(*r.bytes, id); });
    if (!mentions) continue;
    const std::string id = plist(meta, "MCMMetadataIdentifier").value_or("");
    if (std::optional<std::string_view> via = family_of(id)) {
      push({e.path, std::nullopt, "container", "container_metadata", std::nullopt, *via == "embedded_id", false,
            Tier::T1, Class::UserData},
           id);
    }
  }
}

// 5. Group containers.
void Discovery::group_containers() {
  const std::optional<std::string> prefix = app_.team_id ? std::optional(*app_.team_id + ".") : std::nullopt;
  for (const Entry& e : list(roots_.home / "Library/Group Containers", true)) {
    std::string evidence;
    std::string name;
    // A group named in the app's entitlements needs no further proof, so its name stays empty and
    // the disown step skips it.
    if (std::find(app_groups_.begin(), app_groups_.end(), e.name) != app_groups_.end()) {
      evidence = "entitlement_group";
    } else if (prefix && e.name.starts_with(*prefix) && family_of(e.name.substr(prefix->size()))) {
      evidence = "team_group";
      name = e.name.substr(prefix->size());
    } else {
      continue;
    }
    // Group containers exist to be shared between apps of a team, so they are marked maybe shared
    // whatever the evidence.
    push({e.path, std::nullopt, "group_container", evidence, std::nullopt, true, false, Tier::T1, Class::UserData},
         name);
  }
}

// 6. Launchd jobs.
void Discovery::launchd() {
  // The closing slash keeps "/Applications/App.app" from matching "/Applications/App.app2/". The
  // resolved path is added because a job may name the app's real location when the app was reached
  // through a link.
  std::vector<std::string> prefixes = {text_of(app_path_) + "/"};
  std::error_code ec;
  fs::path canonical = fs::canonical(app_path_, ec);
  if (!ec) prefixes.push_back(text_of(canonical) + "/");
  const std::string app_file = decode_lossy(app_path_.filename().native());
  const fs::path helper_tools = roots_.library / "PrivilegedHelperTools";
  for (const LaunchdFolder& lf : kLaunchdFolders) {
    const fs::path folder = lf.under_library ? roots_.library / lf.folder : roots_.home / lf.folder;
    for (const Entry& e : list(folder, true)) {
      if (out_of_time("launchd plists")) return;
      if (!e.name.ends_with(".plist")) continue;
      // Notes whether an earlier pass found this plist by name, and whether it was then marked
      // maybe shared, so its helper tool can inherit that mark.
      bool earlier = false;
      bool earlier_shared = false;
      for (const auto& f : found_) {
        if (f.first.path != e.path) continue;
        earlier = true;
        earlier_shared = f.first.maybe_shared;
      }
      ReadResult r = read_whole(e.path);
      if (!r.bytes) continue;
      // A text plist that never mentions the app's file name is skipped without parsing. Binary
      // plists are exempt because they store non-ASCII text as UTF-16, which a byte search would
      // miss.
      if (!earlier && !r.bytes->starts_with("bplist") && !app_file.empty() && !contains_ci(*r.bytes, app_file)) continue;
      std::optional<std::string> program = plist(e.path, "Program");
      // Without a Program key, launchd runs the first of the ProgramArguments.
      if (!program) program = plist(e.path, "ProgramArguments.0");
      if (!program) continue;
      const std::vector<std::string_view> parts = split(*program, '/');
      // The test below compares text only, so "/Applications/App.app/../Other" would look as if it
      // were inside the app.
      if (std::find(parts.begin(), parts.end(), std::string_view("..")) != parts.end()) continue;
      const bool inside = std::any_of(prefixes.begin(), prefixes.end(),
                                      [&](const std::string& p) { return program->starts_with(p); });
      if (inside && !earlier)
        push({e.path, plist(e.path, "Label"), std::string(lf.kind), "launchd_program", std::nullopt, false,
              lf.under_library, Tier::T1, Class::Background});
      // Running a program inside the app is stronger proof than a file name, so even a plist
      // called "com.vendor.app.beta.plist" is kept at its tier.
      if (inside) confirm(e.path);
      if (inside || earlier) {
        const fs::path prog(*program);
        // Only a tool lying directly in PrivilegedHelperTools and still on disk is added. A
        // program elsewhere may be a shared system binary such as a shell.
        if (prog.parent_path() == helper_tools && lstat_ok(prog)) {
          push({prog, std::nullopt, "helper", "launchd_program", std::nullopt, earlier_shared, true, Tier::T1,
                Class::Background});
          if (inside) confirm(prog);
        }
      }
    }
  }
}

// 7. Package receipts.
void Discovery::pkg_receipts() {
  if (out_of_time("pkg receipts")) return;
  std::set<std::string> ids;
  // Receipts come from two sources: those that own the app's path, and those whose id falls in the
  // family. The set merges them, and if one query fails the other still counts.
  if (auto owners = pkgutil_.owners_of(text_of(app_path_))) {
    out_.owning_receipts = *owners;
    ids.insert(owners->begin(), owners->end());
  } else {
    add_reason("pkgutil could not say which receipt installed the app");
  }
  if (auto all = pkgutil_.pkgs()) {
    for (const std::string& id : *all)
      if (family_of(id)) ids.insert(id);
  } else {
    add_reason("pkgutil could not list installed receipts");
  }
  // Apple's own receipts describe system software, so their files must not be put down to this
  // app.
  std::erase_if(ids, [](const std::string& id) { return ascii_lower(id).starts_with("com.apple."); });

  struct ReceiptFolder {
    fs::path folder;
    std::string_view kind;
    bool system;
  };
  // Payload files outside these four folders are ignored, and so are files deeper than a direct
  // child.
  const std::array<ReceiptFolder, 4> folders = {{{roots_.home / "Library/LaunchAgents", "launch_agent", false},
                                                 {roots_.library / "LaunchAgents", "launch_agent", true},
                                                 {roots_.library / "LaunchDaemons", "launch_daemon", true},
                                                 {roots_.library / "PrivilegedHelperTools", "helper", true}}};
  for (const std::string& id : ids) {
    if (out_of_time("pkg receipts")) break;
    std::optional<std::vector<std::string>> paths = pkgutil_.payload(id);
    if (!paths) {
      add_reason("pkgutil could not list the files of receipt " + id);
      continue;
    }
    // A receipt that installed the app itself vouches for its files. One matched only through an
    // embedded helper's id may serve another product, so its files are marked maybe shared.
    const bool owning =
        std::find(out_.owning_receipts.begin(), out_.owning_receipts.end(), id) != out_.owning_receipts.end();
    const bool shared = !owning && family_of(id) == std::optional<std::string_view>("embedded_id");
    for (const std::string& text : *paths) {
      const fs::path p(text);
      if (has_dotdot(p)) continue;
      // A path already found keeps its first evidence. Only an owning receipt confirms it, since
      // one matched by id is no stronger than the name match.
      if (std::any_of(found_.begin(), found_.end(), [&](const auto& f) { return f.first.path == p; })) {
        if (owning) confirm(p);
        continue;
      }
      for (const ReceiptFolder& rf : folders) {
        if (p.parent_path() != rf.folder) continue;
        // A receipt lists what was installed, not what is still there.
        if (lstat_ok(p)) {
          std::optional<std::string> label;
          if (rf.kind != "helper") label = plist(p, "Label");
          push({p, label, std::string(rf.kind), "pkg_receipt", std::nullopt, shared, rf.system, Tier::T1,
                Class::Background});
        }
        break;
      }
    }
  }
  // All matched ids are returned, including those whose payload could not be read or was not
  // reached before the deadline.
  out_.receipts.assign(ids.begin(), ids.end());
}

// 8. Folders named after the app.
void Discovery::name_folders() {
  const std::string name(trim(app_.name));
  std::set<std::string> forms_set;
  const std::string lower = to_lower(name);
  std::string no_spaces;
  std::string dashed;
  for (char c : name) {
    if (c != ' ') no_spaces += c;
    dashed += c == ' ' ? '-' : c;
  }
  // "My Cool App" gives "my cool app", "mycoolapp" and "my-cool-app". For a one-word name the
  // three are equal and the set keeps one.
  forms_set = {lower, to_lower(no_spaces), to_lower(dashed)};
  // Short, hidden, Apple-prefixed and generic forms are dropped, because a name match has no id to
  // back it up.
  auto keep_form = [](const std::string& f) {
    return char_count(f) >= 5 && !f.starts_with(".") && !f.starts_with("com.apple") && !is_generic(f);
  };
  std::vector<std::string> forms;
  for (const std::string& f : forms_set)
    if (keep_form(f)) forms.push_back(f);

  std::optional<std::string> vendor;
  std::optional<std::string> product;
  const std::vector<std::string_view> parts = split(app_.bundle_id, '.');
  // "com.vendor.writer" gives vendor "vendor" and product "writer". An id of two parts gives
  // neither, as its second-to-last part would be the "com".
  if (parts.size() > 2) {
    std::string v = to_lower(parts[parts.size() - 2]);
    if (char_count(v) >= 3 && !is_generic(v)) vendor = v;
    std::string p = to_lower(parts.back());
    if (keep_form(p)) product = p;
  }
  if (forms.empty() && !vendor) return;
  auto is_form = [&](const std::string& n) { return std::find(forms.begin(), forms.end(), n) != forms.end(); };

  for (const NameFolder& nf : kNameFolders) {
    if (out_of_time("name matches")) return;
    const fs::path folder = (nf.under_library ? roots_.library : roots_.home) / nf.folder;
    for (const Entry& e : list(folder, true)) {
      const std::string n = to_lower(e.name);
      if (is_form(n)) {
        // A matching name is weaker proof than an id, so these finds start at T2 and never replace
        // a T1 entry for the same path.
        push({e.path, std::nullopt, std::string(nf.kind), "name", std::nullopt, false, false, Tier::T2, nf.klass});
      } else if (vendor && n == *vendor && is_real_folder(e.path)) {
        // The vendor's folder may hold data of its other products, so only children matching this
        // app are added and never the folder itself.
        for (const Entry& child : list(e.path, true)) {
          const std::string c = to_lower(child.name);
          if (is_form(c) || (product && c == *product))
            push({child.path, std::nullopt, std::string(nf.kind), "vendor_nested", std::nullopt, false, false,
                  Tier::T2, nf.klass});
        }
      }
    }
  }
}

// 9. System extensions.
void Discovery::system_extensions() {
  constexpr std::string_view kEnding = ".systemextension";
  for (const Entry& team : list(roots_.system_extensions, false)) {
    for (const Entry& child : list(team.path, false)) {
      if (!child.name.ends_with(kEnding)) continue;
      // "com.vendor.app.filter.systemextension" is tested as "com.vendor.app.filter". The bundles
      // are looked for exactly one folder below the root.
      const std::string id = child.name.substr(0, child.name.size() - kEnding.size());
      if (std::optional<std::string_view> via = family_of(id))
        push({child.path, std::nullopt, "system_extension", std::string(*via), std::string(kSystemExtensionSentence),
              false, false, Tier::T3, Class::SystemExtension});
    }
  }
}

// 10. Kernel extensions.
void Discovery::kernel_extensions() {
  for (const Entry& e : list(roots_.library / "Extensions", false)) {
    if (!ascii_lower(e.name).ends_with(".kext")) continue;
    const fs::path info = e.path / "Contents" / "Info.plist";
    ReadResult r = read_whole(info);
    if (!r.bytes) continue;
    // As with containers, the byte search only saves parsing; the identifier decides. It is read
    // from Info.plist because a kext's file name need not be its id.
    if (!std::any_of(family_.begin(), family_.end(), [&](const std::string& id) { return contains_ci(*r.bytes, id); }))
      continue;
    const std::string id = plist(info, "CFBundleIdentifier").value_or("");
    if (std::optional<std::string_view> via = family_of(id))
      push({e.path, std::nullopt, "kext", std::string(*via), std::string(kKextSentence), false, false, Tier::T3,
            Class::Kext});
  }
}

// 11. The vendor's uninstaller: one named after the app anywhere beside it, and any uninstaller
// where only this app's vendor puts one (a folder of its own in an applications folder that
// holds this one app, or the app's own Resources), whatever product name it carries.
void Discovery::vendor_uninstaller() {
  // The root folder is its own parent, so this stops an app path with nothing beside it.
  if (!app_path_.has_parent_path() || app_path_.parent_path() == app_path_) return;
  const fs::path parent = app_path_.parent_path();
  const std::vector<Entry> beside = list(parent, false);
  std::size_t apps = 0;
  for (const Entry& e : beside) {
    const std::string n = to_lower(e.name);
    // Uninstallers are not counted, so a folder holding one app and its uninstaller still counts
    // as holding one app.
    if (n.ends_with(".app") && !n.starts_with("uninstall")) ++apps;
  }
  const std::string grand = to_lower(text_of(parent.parent_path()));
  const bool in_apps_root = std::any_of(roots_.apps.begin(), roots_.apps.end(),
                                        [&](const fs::path& a) { return to_lower(text_of(a)) == grand; });
  // For "/Applications/Vendor/App.app" the grandparent is an applications folder, so "Vendor" can
  // be dedicated. An app directly in "/Applications" does not qualify that way. Utilities is ruled
  // out because unrelated apps share it.
  const bool dedicated = in_apps_root && !equals_ci(text_of(parent.filename()), "Utilities") && apps == 1;
  const std::string app_name = to_lower(app_.name);

  auto consider = [&](const std::vector<Entry>& entries, bool accept_generic) {
    for (const Entry& e : entries) {
      const std::string n = to_lower(e.name);
      if (n.size() < 13 || !n.starts_with("uninstall") || !n.ends_with(".app")) continue;
      // "uninstall" has 9 characters and ".app" has 4, hence the minimum of 13. "Uninstall My
      // App.app" leaves " my app", trimmed to "my app"; "Uninstaller.app" leaves "er", which
      // passes only where generic names are accepted.
      std::string_view middle = std::string_view(n).substr(9, n.size() - 13);
      while (!middle.empty() && (middle.front() == ' ' || middle.front() == '-' || middle.front() == '_'))
        middle.remove_prefix(1);
      while (!middle.empty() && (middle.back() == ' ' || middle.back() == '-' || middle.back() == '_'))
        middle.remove_suffix(1);
      const bool ours = middle == app_name || accept_generic;
      // The selected app may itself be an uninstaller, and it already has its own entry.
      if (!ours || e.path == app_path_) continue;
      push({e.path, std::nullopt, "vendor_uninstaller", "uninstaller_beside_app", std::nullopt, false, false,
            Tier::T1, Class::VendorUninstaller});
    }
  };
  consider(beside, dedicated);
  consider(list(app_path_ / "Contents" / "Resources", false), true);
}

void Discovery::collect_apps(const fs::path& folder, int depth, std::vector<fs::path>& into) {
  if (depth == kAppFolderDepth) return;
  if (out_of_time("Applications folders")) return;
  for (const Entry& e : list(folder, true)) {
    struct stat st {};
    if (::lstat(e.path.c_str(), &st) != 0) continue;
    // An .app is recorded and not entered, so apps nested inside it are not listed. A linked .app
    // is accepted too, as other_apps sorts out duplicates, while linked and hidden folders are not
    // walked.
    if (ascii_lower(e.name).ends_with(".app")) into.push_back(e.path);
    else if (S_ISDIR(st.st_mode) && !e.name.starts_with(".")) collect_apps(e.path, depth + 1, into);
  }
}

// 12. Other installed apps: copies of this app, candidates for the same-team check, and the
// apps whose ids extend this app's id.
std::vector<fs::path> Discovery::other_apps() {
  std::vector<fs::path> all;
  for (const fs::path& folder : roots_.apps) collect_apps(folder, 0, all);
  std::set<std::pair<dev_t, ino_t>> seen;
  struct stat own {};
  // Apps are told apart by device and inode with links followed. Entering the selected app first
  // leaves it out even when it is met through another path.
  if (::stat(app_path_.c_str(), &own) == 0) seen.insert({own.st_dev, own.st_ino});
  std::vector<fs::path> candidates;
  for (const fs::path& app : all) {
    if (out_of_time("other installed apps")) break;
    struct stat st {};
    if (::stat(app.c_str(), &st) != 0 || !seen.insert({st.st_dev, st.st_ino}).second) continue;
    // An id comes back only if the app's Info.plist mentions this app's id, which is enough to
    // spot both copies and apps whose ids extend it.
    Mention m = bundle_id_if_mentions(app, app_.bundle_id, deadline_);
    if (m.error) add_reason("could not read " + text_of(app) + ": " + *m.error);
    if (m.id && equals_ci(*m.id, app_.bundle_id)) out_.siblings.push_back(app);
    else if (m.id && id_covers_ci(app_.bundle_id, *m.id)) other_app_ids_.push_back(*m.id);
    // Left out so that a vendor's uninstaller does not count as another app of the same team.
    if (!ascii_lower(text_of(app.filename())).starts_with("uninstall")) candidates.push_back(app);
  }
  return candidates;
}

// A name that extends the app's id past its own files (com.vendor.app.beta) may be another
// app's: it is that app's when that app is installed, and a weak, maybe-shared find otherwise.
void Discovery::disown_other_apps_data() {
  const std::string& own = app_.bundle_id;
  // With "com.vendor.app.beta" installed, "com.vendor.app.beta.plist" is dropped here. Entries
  // with an empty name were confirmed or found by other means and stay.
  std::erase_if(found_, [&](const auto& f) {
    const std::string& name = f.second;
    return !name.empty() && std::any_of(other_app_ids_.begin(), other_app_ids_.end(),
                                        [&](const std::string& other) { return id_covers_ci(other, name); });
  });
  for (auto& [f, name] : found_) {
    if (name.empty() || !id_covers(own, name) || name == own) continue;
    // A name under an embedded helper's id is explained by that helper, so it is not weakened.
    if (std::any_of(embedded_ids_.begin(), embedded_ids_.end(), [&](const std::string& id) { return id_covers(id, name); }))
      continue;
    // The checks above ensure a dot follows the own id, so the cut is in range.
    // "com.vendor.app.plist" leaves only "plist" and is kept as it is; "com.vendor.app.beta.plist"
    // leaves "beta" and "plist", and "beta" makes it a maybe-shared find.
    const std::vector<std::string_view> rest = split(std::string_view(name).substr(own.size() + 1), '.');
    const bool own_file = std::all_of(rest.begin(), rest.end(), [](std::string_view part) {
      return std::find(kOwnFileParts.begin(), kOwnFileParts.end(), part) != kOwnFileParts.end() || looks_generated(part);
    });
    if (own_file) continue;
    f.maybe_shared = true;
    // Only T1 is lowered, so a find already at a weaker tier is not raised to T2.
    if (f.tier == Tier::T1) f.tier = Tier::T2;
  }
}

// 13. Apps of the same team, on worker threads.
std::vector<fs::path> Discovery::same_team(const std::vector<fs::path>& candidates) {
  std::mutex mu;
  std::vector<fs::path> matches;
  std::optional<std::string> failure;
  std::atomic<bool> timed_out{false};
  // The workers use these locals instead of the object's members. They capture them by reference,
  // which holds because the threads are joined before this function returns.
  const std::string team = *app_.team_id;
  const MonoTime deadline = deadline_;
  const BundleProbe& probe = probe_;
  auto work = [&](std::size_t begin, std::size_t count) {
    // An exception that leaves a thread's function ends the process, so the first one is stored
    // here and rethrown as WorkerFailure after the join.
    try {
      const ScopedProbeDeadline probe_deadline(deadline);
      for (std::size_t i = begin; i < begin + count; ++i) {
        if (clock().mono() >= deadline) {
          // A worker only sets the flag; the partial reason is added after the join, on the
          // calling thread.
          timed_out = true;
          return;
        }
        if (probe.team_id(text_of(candidates[i])) == team) {
          std::lock_guard lock(mu);
          matches.push_back(candidates[i]);
        }
      }
    } catch (const std::exception& e) {
      std::lock_guard lock(mu);
      if (!failure) failure = e.what();
    } catch (...) {
      std::lock_guard lock(mu);
      if (!failure) failure = "a signature check failed";
    }
  };
  std::vector<std::thread> workers;
  std::size_t begin = 0;
  for (std::size_t count : team_chunks(candidates.size())) {
    try {
      // begin and count are copied into the thread, so advancing begin afterwards does not affect
      // a running worker.
      workers.emplace_back(work, begin, count);
    } catch (const std::exception& e) {
      std::lock_guard lock(mu);
      if (!failure) failure = std::string("could not start a worker: ") + e.what();
      // Later chunks are given up, but the started threads still have to be joined below, since
      // destroying a joinable thread ends the process.
      break;
    }
    begin += count;
  }
  for (std::thread& t : workers) t.join();
  // A worker failure discards the matches and is thrown, whereas a timeout keeps those found and
  // is noted as a partial reason.
  if (failure) throw WorkerFailure(*failure);
  // Workers finish in no fixed order, so sorting makes the result repeatable.
  std::sort(matches.begin(), matches.end());
  if (timed_out) out_of_time("other apps' signatures");
  return matches;
}

std::vector<fs::path> apps_under(const fs::path& folder, int depth) {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // An unreadable or missing folder simply holds no apps; there is no scan here to report it to.
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());
  std::vector<fs::path> out;
  for (const fs::path& p : entries) {
    if (equals_ci(text_of(p.extension()), ".app")) {
      // depth counts how many more folder levels may be entered: with 0 only the folder's own
      // entries are looked at. Apps are not searched for further apps.
      out.push_back(p);
    } else if (depth > 0 && is_real_folder(p)) {
      std::vector<fs::path> inner = apps_under(p, depth - 1);
      out.insert(out.end(), inner.begin(), inner.end());
    }
  }
  return out;
}

Mention bundle_id_if_mentions(const fs::path& app, std::string_view needle, std::optional<MonoTime> deadline) {
  fs::path plist = app / "Contents" / "Info.plist";
  // iPhone and iPad apps on a Mac keep their real bundle inside a Wrapper folder, with Info.plist
  // at its top and not under Contents.
  if (!lstat_ok(plist)) {
    std::optional<fs::path> wrapped;
    std::error_code ec;
    fs::directory_iterator it(app / "Wrapper", ec);
    if (!ec) {
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code fec;
        if (fs::is_regular_file(it->path() / "Info.plist", fec)) {
          wrapped = it->path() / "Info.plist";
          break;
        }
      }
    }
    // An empty result means no usable Info.plist or no mention of the needle. An error is set only
    // when a plist was found but could not be read.
    if (!wrapped) return {};
    plist = *wrapped;
  }
  ReadResult r = read_whole(plist);
  if (!r.bytes) return {std::nullopt, std::generic_category().message(r.error)};
  // Rules out unrelated apps before the plist is parsed. The id returned may still differ from the
  // needle, so callers compare it themselves; an empty needle turns the filter off.
  if (!needle.empty() && !contains_ci(*r.bytes, needle)) return {};
  return {plist_string(plist.string(), "CFBundleIdentifier", deadline), std::nullopt};
}

std::optional<fs::path> locate_target(std::string_view query, const Roots& roots) {
  // The order sets precedence: when several apps match equally well, one in roots.apps is chosen
  // before a system app.
  std::vector<fs::path> folders = roots.apps;
  folders.push_back(roots.system_apps);
  folders.push_back(roots.system_apps / "Utilities");
  // An id is tried first and searched a folder level deeper than a name. If no app has that id,
  // the query is still tried as a name.
  if (is_plausible_bundle_id(query)) {
    for (const fs::path& folder : folders)
      for (const fs::path& app : apps_under(folder, 2)) {
        Mention m = bundle_id_if_mentions(app, query);
        if (m.id && equals_ci(*m.id, query)) return app;
      }
  }
  std::string_view name = query;
  // Stems are compared without their extension, so "Writer.app" and "Writer" find the same app.
  if (name.ends_with(".app") || name.ends_with(".APP")) name.remove_suffix(4);
  std::vector<fs::path> all;
  for (const fs::path& folder : folders) {
    std::vector<fs::path> apps = apps_under(folder, 1);
    all.insert(all.end(), apps.begin(), apps.end());
  }
  // Exact spelling is tried across all folders before case is ignored, so an exact match in a
  // later folder beats one differing in case in an earlier folder.
  for (const fs::path& app : all)
    if (text_of(app.stem()) == name) return app;
  for (const fs::path& app : all)
    if (equals_ci(text_of(app.stem()), name)) return app;
  return std::nullopt;
}

}  // namespace tolk::uninstall::discovery
