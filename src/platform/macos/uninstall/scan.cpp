/*
 * Turns one query into either a text saying why there is nothing to report or a full result whose
 * rows say what may be removed. Control runs one way: settle on a bundle, read its id, let the
 * protection checks stop or restrict the scan, then hand over to discovery. Each find becomes a
 * row by combining its own path checks with facts that hold for the whole scan. Rows are sorted
 * before they are numbered, and groups and the uninstaller note refer to those numbers, so that
 * order has to stay. A single deadline, taken on entry, is shared by discovery and the size walks.
 */
#include "platform/macos/uninstall/scan.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <set>
#include <system_error>

#include "core/text.hpp"
#include "platform/macos/apps/removal_rules.hpp"
#include "platform/macos/uninstall/discovery.hpp"

namespace tolk::uninstall {

namespace fs = std::filesystem;
using platform::macos::apps::is_plausible_bundle_id;

namespace protection {

namespace {

struct ProtectedVendor {
  std::string_view family;
  std::string_view vendor;
};

// Families match at whole dot-separated parts, so "com.jamf" does not cover "com.jamfsoftware" and
// each needs its own entry. Several families may share one vendor name.
constexpr std::array<ProtectedVendor, 16> kProtectedVendors = {{
    {"com.crowdstrike", "CrowdStrike Falcon"},
    {"com.sentinelone", "SentinelOne"},
    {"com.eset", "ESET"},
    {"com.jamf", "Jamf"},
    {"com.jamfsoftware", "Jamf"},
    {"com.paloaltonetworks", "Palo Alto Networks"},
    {"com.cisco.anyconnect", "Cisco Secure Client"},
    {"com.cisco.secureclient", "Cisco Secure Client"},
    {"com.microsoft.wdav", "Microsoft Defender"},
    {"com.sophos", "Sophos"},
    {"com.zscaler", "Zscaler"},
    {"com.netskope", "Netskope"},
    {"io.kandji", "Kandji"},
    {"com.vmware.carbonblack", "VMware Carbon Black"},
    {"com.trendmicro", "Trend Micro"},
    {"com.tanium", "Tanium"},
}};

// Lets "/Library/" and "/library" compare equal; both sides of a comparison must go through it.
std::string normalised(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return to_lower(text);
}

}  // namespace

std::optional<std::string> vendor_name(std::string_view bundle_id) {
  for (const ProtectedVendor& v : kProtectedVendors)
    if (in_family_ci(bundle_id, v.family)) return std::string(v.vendor);
  return std::nullopt;
}

bool in_family_ci(std::string_view bundle_id, std::string_view family) {
  const std::string id = ascii_lower(bundle_id);
  const std::string fam = ascii_lower(family);
  // The size test guards the index, and the dot keeps a longer word out: with "com.eset" (8
  // characters), "com.eset.agent" has '.' at index 8 and matches, while "com.esetup" has 'u' there
  // and does not.
  return id == fam || (id.size() > fam.size() && id.starts_with(fam) && id[fam.size()] == '.');
}

// Compares for equality, never by prefix: ~/Library/Caches itself is a bare root, but
// ~/Library/Caches/com.example.app is not. A folder that discovery starts to search should be
// listed here too, or a find naming the folder itself would get past this check.
bool is_bare_root(const fs::path& path, const Roots& roots) {
  static constexpr std::array<std::string_view, 11> kUserFolders = {
      "Library/Application Support", "Library/Caches",         "Library/Logs",
      "Library/HTTPStorages",        "Library/WebKit",         "Library/Preferences",
      "Library/Preferences/ByHost",  "Library/Saved Application State", "Library/Cookies",
      "Library/Application Scripts", "Library/LaunchAgents"};
  static constexpr std::array<std::string_view, 7> kSystemFolders = {
      "LaunchAgents", "LaunchDaemons", "PrivilegedHelperTools", "Application Support", "Caches", "Logs", "Preferences"};
  const std::string p = normalised(decode_lossy(path.native()));
  auto is = [&](const fs::path& root) { return p == normalised(decode_lossy(root.native())); };
  if (is(roots.home) || is(roots.home / "Library") || is(roots.home / "Library/Containers") ||
      is(roots.home / "Library/Group Containers"))
    return true;
  if (is(roots.library) || is(roots.system_apps) || is(roots.system_extensions) || is(roots.library / "Extensions"))
    return true;
  for (const fs::path& a : roots.apps)
    if (is(a)) return true;
  for (std::string_view f : kUserFolders)
    if (is(roots.home / f)) return true;
  for (std::string_view f : kSystemFolders)
    if (is(roots.library / f)) return true;
  // These literals hold even when the roots point elsewhere. They are in lower case because p has
  // already been lowered.
  return p == "/applications" || p == "/library" || p == "/system" || p == "/users";
}

}  // namespace protection

namespace {

using protection::in_family_ci;

// A match here skips both Apple refusals in protection_block. Entries are families, so
// "com.apple.dt" also admits "com.apple.dt.Xcode".
constexpr std::array<std::string_view, 12> kRemovableAppleFamilies = {
    "com.apple.dt",        "com.apple.iWork.Pages",  "com.apple.iWork.Numbers", "com.apple.iWork.Keynote",
    "com.apple.FinalCut",  "com.apple.logic10",      "com.apple.garageband10",  "com.apple.iMovieApp",
    "com.apple.motionapp", "com.apple.Compressor",   "com.apple.mainstage3",    "com.apple.Playgrounds"};

// Matched as whole ids, ignoring case, and only to choose the wording: an Apple id in neither list
// is still refused by the "com.apple." test that follows.
constexpr std::array<std::string_view, 66> kBuiltInAppleApps = {
    "com.apple.ActivityMonitor", "com.apple.AddressBook", "com.apple.AppStore", "com.apple.Automator",
    "com.apple.BluetoothFileExchange", "com.apple.Chess", "com.apple.ColorSyncUtility", "com.apple.Console",
    "com.apple.Dictionary", "com.apple.DigitalColorMeter", "com.apple.DiskUtility", "com.apple.FaceTime",
    "com.apple.FontBook", "com.apple.GenerativePlaygroundApp", "com.apple.Home", "com.apple.Image_Capture",
    "com.apple.Magnifier", "com.apple.Maps", "com.apple.MigrateAssistant", "com.apple.MobileSMS", "com.apple.Music",
    "com.apple.Notes", "com.apple.Passwords", "com.apple.PhotoBooth", "com.apple.Photos", "com.apple.Preview",
    "com.apple.QuickTimePlayerX", "com.apple.ScreenContinuity", "com.apple.ScreenSharing", "com.apple.ScriptEditor2",
    "com.apple.Stickies", "com.apple.SystemProfiler", "com.apple.TV", "com.apple.Terminal", "com.apple.TextEdit",
    "com.apple.VoiceMemos", "com.apple.VoiceOverUtility", "com.apple.airport.airportutility",
    "com.apple.apps.launcher", "com.apple.audio.AudioMIDISetup", "com.apple.backup.launcher",
    "com.apple.bootcampassistant", "com.apple.calculator", "com.apple.campo", "com.apple.clock",
    "com.apple.exposelauncher", "com.apple.findmy", "com.apple.freeform", "com.apple.games", "com.apple.grapher",
    "com.apple.helpviewer", "com.apple.iBooksX", "com.apple.iCal", "com.apple.journal", "com.apple.mail",
    "com.apple.mobilephone", "com.apple.news", "com.apple.podcasts", "com.apple.printcenter", "com.apple.reminders",
    "com.apple.screenshot.launcher", "com.apple.shortcuts", "com.apple.siri.launcher", "com.apple.stocks",
    "com.apple.systempreferences", "com.apple.weather"};

constexpr std::string_view kOwnFamily = "app.tolkhq.desktop";
// Handed to the removal rules only for finds marked system-wide; for other finds the list stays
// empty.
constexpr std::array<std::string_view, 3> kSystemWideAreas = {"/library/caches/", "/library/logs/",
                                                              "/library/preferences/"};

std::string text_of(const fs::path& p) { return decode_lossy(p.native()); }

// Covers the range below space, DEL, and 0x80 to 0x9F, so it must be given decoded code points: in
// raw UTF-8, bytes from 0x80 to 0x9F also occur inside ordinary characters.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool has_control(std::string_view s) {
  for (char32_t cp : to_code_points(s))
    if (is_control(cp)) return true;
  return false;
}

// Only a whole component counts: "a/../b" is caught, "notes..old" is not.
bool has_dotdot_part(std::string_view s) {
  for (std::string_view part : split(s, '/'))
    if (part == "..") return true;
  return false;
}

// Makes a rejected query printable in the error message. Quotes and backslashes are escaped as
// well, because the message puts the text between single quotes.
std::string escaped(std::string_view s) {
  std::string out;
  for (char32_t cp : to_code_points(s)) {
    switch (cp) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_control(cp)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          append_utf8(out, cp);
        }
    }
  }
  return out;
}

// `path` is `folder` or lies inside it, whole components compared.
bool lies_under(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    // Fails when the path runs out before the folder does, or at the first differing component:
    // "/Systems/x" is not under "/System". The comparison is case-sensitive.
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// The order decides which reason is given. Location comes first, so an app under /System is
// refused whatever id it claims. The caller treats the results differently: a vendor block lets
// the scan go on, any other block ends it.
std::optional<Blocked> protection_block(const std::string& path, const std::string& id, const Roots& roots) {
  if (lies_under(path, roots.system_apps) || lies_under(path, "/System"))
    return Blocked{BlockReason::SystemApp, path + " is part of macOS (it lives under /System) and cannot be removed."};
  const bool removable_apple = std::any_of(kRemovableAppleFamilies.begin(), kRemovableAppleFamilies.end(),
                                           [&](std::string_view f) { return in_family_ci(id, f); });
  if (!removable_apple) {
    const std::string lower = ascii_lower(id);
    for (std::string_view builtin : kBuiltInAppleApps)
      if (ascii_lower(builtin) == lower) return Blocked{BlockReason::SystemApp, id + " is one of the apps built into macOS."};
    // Catches the remaining Apple ids, so one that is missing from both lists is refused rather
    // than let through.
    if (lower.starts_with("com.apple."))
      return Blocked{BlockReason::SystemApp,
                     id + " is an Apple app that ships with macOS; only Apple apps people install themselves (Xcode, "
                          "Pages, Final Cut\u2026) can be removed."};
  }
  if (in_family_ci(id, kOwnFamily)) return Blocked{BlockReason::Protected, "This is Tolk itself."};
  if (std::optional<std::string> vendor = protection::vendor_name(id))
    return Blocked{BlockReason::VendorUninstallerRequired,
                   *vendor + " is a security or device-management agent that guards itself against removal. It has to "
                             "be removed with " +
                       *vendor + "'s own uninstaller, or by the IT team that manages this Mac."};
  return std::nullopt;
}

// Facts about the scan as a whole, gathered once after discovery and applied to every row.
struct RowFacts {
  bool complete = true;
  bool has_siblings = false;
  bool has_same_team = false;
  bool blocked = false;
  uid_t uid = 0;
};

// Gives an empty string when there is no parent, which includes "/", whose parent is itself.
// Lowercasing makes the later comparison ignore case.
std::string lowered_parent(std::string_view text) {
  const fs::path p(text);
  if (!p.has_parent_path() || p.parent_path() == p) return "";
  return to_lower(text_of(p.parent_path()));
}

// Returns the first reason the path must not be removed, or nothing if it passes. The checks on
// the text come before the path is resolved, and the removal rules come last because they need the
// resolved form.
std::optional<std::string> refusal_for(const discovery::Found& f, const Roots& roots) {
  const std::string& raw = f.path.native();
  if (!is_valid_utf8(raw)) return "the path is not valid UTF-8";
  if (has_control(raw)) return "the path contains a control character";
  bool dotdot = has_dotdot_part(raw);
  // Looks for ".." a second time, in the components as the path type splits them, in addition to
  // the split of the raw text.
  for (const fs::path& part : f.path) dotdot = dotdot || part == "..";
  if (!f.path.is_absolute() || dotdot) return "the path is not a plain absolute path";
  if (protection::is_bare_root(f.path, roots)) return raw + " is a folder that holds other apps' items, not one of this app's";
  platform::macos::apps::Resolution res = platform::macos::apps::staged_remove_resolve(raw);
  if (auto* err = std::get_if<std::string>(&res)) return *err;
  const auto& resolved = std::get<platform::macos::apps::ResolvedPath>(res);
  const std::string own_parent = lowered_parent(platform::macos::apps::strip_data_volume_prefix(raw));
  const std::string resolved_parent = to_lower(decode_lossy(resolved.canonical_parent));
  // Detects a linked folder above the item: if ~/Library/Caches links to /Volumes/X/Caches, the
  // parents are "/users/u/library/caches" and "/volumes/x/caches", and the row is refused. Only
  // the parents are compared here, not the item's own name.
  if (own_parent != resolved_parent)
    return "a folder above " + raw + " is a link to " + decode_lossy(resolved.canonical_parent) +
           ", so it is not where it appears to be";
  std::vector<std::string> areas;
  if (f.system_wide) areas.assign(kSystemWideAreas.begin(), kSystemWideAreas.end());
  const std::string home = text_of(roots.home);
  // Both spellings must pass: the path as found, then the path as resolved. Checking only one
  // would let the other name a denied place.
  if (auto deny = platform::macos::apps::staged_remove_deny_reason_with(raw, home, areas)) return deny;
  if (auto deny = platform::macos::apps::staged_remove_deny_reason_with(resolved.text, home, areas)) return deny;
  return std::nullopt;
}

// Decides class and tier first, then refusal, then the removable and recommended flags, each step
// reading the results of those before it. Moving a step up would make it read values that are not
// final.
Row make_row(const discovery::Found& f, const RowFacts& facts, const Roots& roots) {
  Row row;
  row.klass = f.klass;
  row.tier = f.tier;
  // Comes before the demotions below because it changes the class they test, and with it the sort
  // position and the group.
  if (f.maybe_shared && facts.has_same_team) {
    row.klass = Class::Shared;
    row.tier = Tier::T3;
    row.demoted = "used_by_another_app_from_this_developer";
  }
  if (row.klass != Class::App) {
    // Another install takes precedence over an incomplete scan, and either replaces the reason set
    // above: a shared row with a sibling install stays Shared but reports
    // "another_install_of_this_app".
    if (facts.has_siblings) {
      row.tier = Tier::T3;
      row.demoted = "another_install_of_this_app";
    } else if (!facts.complete) {
      row.tier = Tier::T3;
      row.demoted = "scan_incomplete";
    }
  }
  row.refused_reason = refusal_for(f, roots);

  struct stat st {};
  const bool under_library = lies_under(f.path, roots.library);
  // lstat looks at a link itself, not its target, so owner and identity belong to the item that
  // would be removed. If it fails, the identity stays unset and only the location decides about
  // admin rights.
  if (::lstat(f.path.c_str(), &st) == 0) {
    row.needs_admin = under_library || st.st_uid != facts.uid;
    // dev_t is a signed 32-bit type on macOS, so widening through int32 keeps its sign.
    row.identity = FileIdentity{static_cast<std::int64_t>(static_cast<std::int32_t>(st.st_dev)),
                                static_cast<std::uint64_t>(st.st_ino)};
  } else {
    row.needs_admin = under_library;
  }
  // Applies only to rows that would otherwise be removable, so an earlier demotion reason or a
  // refusal is not overwritten. The vendor's own uninstaller is exempt. The tier stays as it was;
  // only the removable flag is withheld.
  const bool held = facts.blocked && row.klass != Class::VendorUninstaller && !row.refused_reason && row.tier != Tier::T3;
  if (held) row.demoted = "vendor_uninstaller_required";
  row.removable = !row.refused_reason && row.tier != Tier::T3 && !held;
  // Stricter than removable: a T2 row can be removed but is not recommended.
  row.recommended = row.removable && row.tier == Tier::T1 && recommendable(row.klass);
  row.path = text_of(f.path);
  row.kind = f.kind;
  row.evidence = f.evidence;
  row.label = f.label;
  row.pending_removal_reason = f.pending_removal_reason;
  return row;
}

// Allocated bytes of the item and everything below it; none when the deadline passed first.
std::optional<std::uint64_t> measure(const std::string& path, MonoTime deadline, bool& stop) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  // st_blocks counts units of 512 bytes whatever the file system's block size, so 8 blocks are
  // 4096 bytes. A sparse file counts for what it occupies, not for its length.
  std::uint64_t total = static_cast<std::uint64_t>(st.st_blocks) * 512;
  // A symbolic link ends here too, with its own size, because lstat does not report it as a
  // directory.
  if (!S_ISDIR(st.st_mode)) return total;
  // Remembers files with several hard links so that each is counted once: two names for one
  // 8-block file add 4096 bytes, not 8192. The set lives for one call, so names spread over two
  // rows are counted in both.
  std::set<std::pair<dev_t, ino_t>> linked;
  // An explicit stack keeps deep trees off the call stack, and just one directory is open at a
  // time.
  std::vector<std::string> stack = {path};
  std::size_t entries = 0;
  while (!stack.empty()) {
    const std::string dir = std::move(stack.back());
    stack.pop_back();
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
    // A directory that cannot be opened is skipped: its own blocks are already in the total, its
    // contents are not, and the walk still returns a number.
    if (!d) continue;
    while (const dirent* e = ::readdir(d.get())) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string child = dir + "/" + std::string(name);
      struct stat cs {};
      if (::lstat(child.c_str(), &cs) == 0) {
        // Directories normally have a link count above one, so they are let through by type and
        // never enter the set.
        if (cs.st_nlink <= 1 || S_ISDIR(cs.st_mode) || linked.insert({cs.st_dev, cs.st_ino}).second)
          total += static_cast<std::uint64_t>(cs.st_blocks) * 512;
        if (S_ISDIR(cs.st_mode)) stack.push_back(child);
      }
      // The count runs across directories, so many small ones still reach a clock check, at
      // entries 256, 512 and so on. The partial sum is dropped rather than reported as a size, and
      // stop tells the caller to measure no more rows.
      if (++entries % kMeasureCheckEvery == 0 && clock().mono() >= deadline) {
        stop = true;
        return std::nullopt;
      }
    }
  }
  return total;
}

}  // namespace

// The string alternative means there is no result to show. A protected app is not such a case: it
// comes back as a Scan with blocked set.
ScanResult scan(std::string_view query_in, const Roots& roots, const PkgUtil& pkgutil, const BundleProbe& probe,
                std::chrono::nanoseconds budget) {
  // Taken before anything else, so time spent finding the bundle also counts against the budget.
  const MonoTime deadline = clock().mono() + budget;
  const std::string query(trim(query_in));
  if (query.empty()) return std::string("Say which app: its name, its .app path, or its bundle id.");
  if (has_control(query) || has_dotdot_part(query)) return "'" + escaped(query) + "' is not an app name or path.";

  fs::path bundle;
  if (query.starts_with("/") || query.starts_with("~/")) {
    std::string p = query;
    if (p.starts_with("/")) {
      while (p.size() > 1 && p.back() == '/') p.pop_back();
    } else {
      // "~/" is cut off before joining, so "~/Applications/X.app" becomes home plus
      // "Applications/X.app". Joining a part that starts with "/" would replace the home folder
      // instead of extending it.
      p = text_of(roots.home / p.substr(2));
    }
    std::error_code ec;
    const fs::path candidate(p);
    // The error code overload makes a failed lookup count as not a directory instead of throwing.
    if (ascii_lower(text_of(candidate.extension())) != ".app" || !fs::is_directory(candidate, ec))
      return p + " is not an installed .app bundle.";
    bundle = candidate;
  } else if (query.find('/') != std::string::npos) {
    return "'" + query + "' looks like a path; give it in full, starting with /.";
  } else {
    std::optional<fs::path> found = discovery::locate_target(query, roots);
    if (!found) {
      std::string_view name = query;
      // The suffix is dropped for the message only; the lookup above received the query as typed.
      if (name.ends_with(".app") || name.ends_with(".APP")) name.remove_suffix(4);
      return "No installed app called '" + std::string(name) + "' was found.";
    }
    bundle = *found;
  }

  std::error_code ec;
  // Follows links, so an app reached through an alias path is scanned, and reported, at its real
  // place.
  const fs::path canonical = fs::canonical(bundle, ec);
  if (ec) return text_of(bundle) + " could not be resolved: " + ec.message();
  const std::string app_path = platform::macos::apps::strip_data_volume_prefix(text_of(canonical));
  const fs::path info = fs::path(app_path) / "Contents" / "Info.plist";
  // The app's own identity is read even when the budget is already spent: without it there is
  // nothing to report at all. Each read still has its own command limit.
  const std::string id = plist_string(info.string(), "CFBundleIdentifier").value_or("");
  // A missing id and a malformed one are refused alike, because protection and discovery both
  // depend on it.
  if (!is_plausible_bundle_id(id))
    return app_path + " has no usable bundle id (got '" + id +
           "'), so nothing it left behind can be proven. Refusing to scan on a guess.";

  Scan result;
  result.app.name = text_of(fs::path(app_path).stem());
  result.app.path = app_path;
  result.app.bundle_id = id;
  result.app.version = plist_string(info.string(), "CFBundleShortVersionString");
  result.blocked = protection_block(app_path, id, roots);
  // System apps and this app itself stop here with no rows. A vendor block goes on, so leftovers
  // and any uninstaller found can still be shown, with the rows held back in make_row.
  if (result.blocked && result.blocked->reason != BlockReason::VendorUninstallerRequired) return result;

  // From here on every probe command ends by the scan's deadline, whatever probes were passed.
  const ScopedProbeDeadline probe_deadline(deadline);
  result.app.team_id = probe.team_id(app_path);
  result.app.running = probe.running(app_path);

  discovery::Findings findings;
  try {
    findings = discovery::Discovery(roots, pkgutil, probe, app_path, result.app, deadline).run();
  } catch (const std::exception& e) {
    return "the scan stopped unexpectedly: " + std::string(e.what());
  } catch (...) {
    return std::string("the scan stopped unexpectedly: unknown failure");
  }

  std::error_code mas;
  // The first sign found wins: a store receipt, then an installer package, then a Homebrew folder.
  if (fs::exists(fs::path(app_path) / "Contents/_MASReceipt/receipt", mas)) {
    result.app.installed_via = InstalledVia::AppStore;
  } else if (!findings.owning_receipts.empty()) {
    result.app.installed_via = InstalledVia::Pkg;
  } else {
    // Guesses the cask folder from the app name: "Visual Studio Code" gives "visual-studio-code".
    // A cask named otherwise is not recognised.
    std::string cask = to_lower(result.app.name);
    std::replace(cask.begin(), cask.end(), ' ', '-');
    for (const fs::path& room : roots.caskrooms) {
      std::error_code cec;
      if (fs::exists(room / cask, cec)) {
        result.app.installed_via = InstalledVia::Brew;
        break;
      }
    }
  }

  RowFacts facts;
  facts.complete = findings.partial_reasons.empty();
  facts.has_siblings = !findings.siblings.empty();
  facts.has_same_team = !findings.same_team_apps.empty();
  facts.blocked = result.blocked.has_value();
  facts.uid = ::getuid();

  for (const discovery::Found& f : findings.found) result.rows.push_back(make_row(f, facts, roots));
  // Sorts by the class and tier after demotion, with the path as tie-breaker, so the order does
  // not depend on how discovery happened to return its finds.
  std::stable_sort(result.rows.begin(), result.rows.end(), [](const Row& a, const Row& b) {
    if (a.klass != b.klass) return a.klass < b.klass;
    if (a.tier != b.tier) return a.tier < b.tier;
    return a.path < b.path;
  });
  // Ids are positions counted from 1. Sorting or removing rows after this would leave the groups
  // and the uninstaller note pointing at the wrong ones.
  for (std::size_t i = 0; i < result.rows.size(); ++i) result.rows[i].id = "r" + std::to_string(i + 1);

  bool stop = false;
  for (Row& row : result.rows) {
    // Rows not reached before the deadline keep an empty size, which shows up below as incomplete
    // sizes.
    if (stop || clock().mono() >= deadline) break;
    row.size_bytes = measure(row.path, deadline, stop);
  }

  // Points into the rows, so the vector must not grow or be reordered while it is in use. If there
  // are several uninstallers, the first in sorted order is taken.
  const Row* uninstaller = nullptr;
  for (const Row& r : result.rows)
    if (r.klass == Class::VendorUninstaller) {
      uninstaller = &r;
      break;
    }
  if (!result.blocked && uninstaller) {
    result.vendor_uninstaller = VendorUninstaller{uninstaller->id, uninstaller->path, result.app.name,
                                                  result.app.name +
                                                      " ships its own uninstaller. Run it first, then scan again and "
                                                      "sweep what it left."};
  } else if (result.blocked) {
    // A blocked app gets a note even when no uninstaller was found; the row id and path are then
    // left at their defaults.
    VendorUninstaller v;
    v.vendor = protection::vendor_name(id).value_or("the vendor");
    v.note = result.blocked->detail;
    if (uninstaller) {
      v.row_id = uninstaller->id;
      v.path = uninstaller->path;
    }
    result.vendor_uninstaller = v;
  }

  for (const Row& r : result.rows) {
    if (!r.removable) continue;
    // A group is created at its first removable row, so groups follow the class order of the sort.
    // Rows that cannot be removed belong to none.
    const std::string gid = "g:" + std::string(to_text(r.klass));
    auto it = std::find_if(result.groups.begin(), result.groups.end(), [&](const Group& g) { return g.id == gid; });
    if (it == result.groups.end()) result.groups.push_back({gid, {r.id}});
    else it->row_ids.push_back(r.id);
  }
  for (const Row& r : result.rows) {
    ++result.totals.rows;
    // Totals cover every row, removable or not. An unmeasured row adds nothing, so the byte sum is
    // partial whenever sizes_complete is false.
    if (r.size_bytes) result.totals.bytes += *r.size_bytes;
    if (r.needs_admin) ++result.totals.needs_admin;
  }
  // Speaks for discovery alone; running out of time while measuring affects only the next flag.
  result.scan_complete = facts.complete;
  // True when there are no rows. One row that could not be read is enough to make it false, even
  // with time left.
  result.sizes_complete =
      std::all_of(result.rows.begin(), result.rows.end(), [](const Row& r) { return r.size_bytes.has_value(); });
  result.receipts = findings.receipts;
  result.login_item_helpers = findings.login_item_helpers;
  result.partial_reasons = findings.partial_reasons;
  for (const fs::path& p : findings.siblings) result.siblings.push_back(text_of(p));
  for (const fs::path& p : findings.same_team_apps) result.same_team_apps.push_back(text_of(p));
  return result;
}

}  // namespace tolk::uninstall
