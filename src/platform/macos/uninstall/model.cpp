/*
 * Turns the plain records of an uninstall scan into the two forms others read, a line-based text
 * and JSON, and works out which folders a search covers. Both forms take their enum words from the
 * text functions at the top, so one spelling serves a whole output format. `Scan::render` and the
 * `Scan` overload of `to_json` read stored values and recompute nothing. Separately, `Roots::real`
 * builds the folder set by passing the network check into the walk over mounted volumes.
 */
#include "platform/macos/uninstall/model.hpp"

#include <sys/stat.h>
#include <sys/vfs.h>

#include <array>
#include <cstdio>
#include <system_error>

#include "core/sys_paths.hpp"
#include "core/text.hpp"
#include "platform/macos/apps/move_engine.hpp"

namespace tolk::uninstall {

namespace fs = std::filesystem;

namespace {

// Position is meaning here: entry i is the text of the enumerator with value i, so "settings" at 4
// belongs to `Class::Settings`. Both lookup directions rely on it, so a reordered or added
// enumerator needs the same change in this list.
constexpr std::array<std::string_view, 9> kClassTexts = {
    "vendor_uninstaller", "app", "background", "cache_log", "settings",
    "user_data",          "shared", "system_extension", "kext"};

// Keeps the key in the object with a null value, so a reader can tell a known key without a value
// from an unknown key.
json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

// The index is not checked, so `c` must be one of the declared enumerators.
std::string_view to_text(Class c) { return kClassTexts[static_cast<std::size_t>(c)]; }

std::string_view to_text(Tier t) {
  switch (t) {
    case Tier::T1: return "t1";
    case Tier::T2: return "t2";
    case Tier::T3: return "t3";
  }
  // Reached just by a value outside the enum, which then reads as the weakest tier. With no
  // default label in the switch, a compiler can still warn when a new enumerator is not handled.
  return "t3";
}

std::string_view render_text(Tier t) {
  switch (t) {
    case Tier::T1: return "T1";
    case Tier::T2: return "T2";
    case Tier::T3: return "T3";
  }
  return "T3";
}

std::string_view to_text(InstalledVia v) {
  switch (v) {
    case InstalledVia::AppStore: return "app_store";
    case InstalledVia::Pkg: return "pkg";
    case InstalledVia::Brew: return "brew";
    case InstalledVia::Direct: return "direct";
  }
  return "direct";
}

std::string_view to_text(BlockReason r) {
  switch (r) {
    case BlockReason::SystemApp: return "system_app";
    case BlockReason::Protected: return "protected";
    case BlockReason::VendorUninstallerRequired: return "vendor_uninstaller_required";
  }
  return "system_app";
}

std::string_view render_text(BlockReason r) {
  switch (r) {
    case BlockReason::SystemApp: return "SystemApp";
    case BlockReason::Protected: return "Protected";
    case BlockReason::VendorUninstallerRequired: return "VendorUninstallerRequired";
  }
  return "SystemApp";
}

// The match is exact and case-sensitive: "kext" gives position 8 and so `Class::Kext`, while
// "Kext" gives none.
std::optional<Class> class_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kClassTexts.size(); ++i)
    if (kClassTexts[i] == text) return static_cast<Class>(i);
  return std::nullopt;
}

// Compares enum positions: `CacheLog` (3) passes and `UserData` (5) does not. A new enumerator
// placed before `Settings` becomes recommendable without any change here.
bool recommendable(Class c) { return static_cast<int>(c) <= static_cast<int>(Class::Settings); }

// One wording of sizes for every removal and move text.
std::string human_bytes(std::uint64_t n) { return platform::macos::safe_move::human_bytes(n); }

std::optional<FileIdentity> identity_of(const fs::path& path) {
  struct stat st {};
  // Any lstat failure ends here, a parent folder that may not be searched as well as a missing
  // item, so none does not prove that the item is gone.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  // The device number is widened with its sign, as the 32-bit device id of the Mac is.
  return FileIdentity{static_cast<std::int64_t>(static_cast<std::int32_t>(st.st_dev)),
                      static_cast<std::uint64_t>(st.st_ino)};
}

// The pointer refers into `rows`, so it dies with the scan and with any change that moves the
// vector's elements.
const Row* Scan::row(std::string_view id) const {
  for (const Row& r : rows)
    if (r.id == id) return &r;
  return nullptr;
}

std::string Scan::render() const {
  // The header line quotes the stored totals and does not count `rows`, so whoever fills a scan
  // must keep the two in step.
  std::string out = app.name + " (" + app.bundle_id + ") \u2014 " + std::to_string(totals.rows) + " rows, " +
                    human_bytes(totals.bytes) + ", " + std::to_string(totals.needs_admin) + " need admin.";
  // The three notices are independent and can appear together, each on a line of its own between
  // the header and the rows.
  if (blocked)
    out += "\nBlocked (" + std::string(render_text(blocked->reason)) + "): " + blocked->detail;
  if (!scan_complete)
    out += "\nScan incomplete (" + join(partial_reasons, "; ") + "): only the app itself can be removed.";
  if (!siblings.empty())
    out += "\nAnother copy is installed (" + join(siblings, ", ") + "): only the selected app can be removed.";
  for (const Row& r : rows) {
    // `recommended` is tested first and wins, so a row with both flags shows "recommended";
    // "optional" means removable without being recommended.
    const char* state = r.recommended ? "recommended" : r.removable ? "optional" : "kept";
    // An unknown size prints "?", which keeps it apart from a measured "0 bytes". The path stands
    // last because it may contain spaces, as in "Application Support", and would otherwise blur
    // the fields after it.
    out += "\n" + r.id + " " + std::string(to_text(r.klass)) + " " + std::string(render_text(r.tier)) + " " +
           (r.size_bytes ? human_bytes(*r.size_bytes) : std::string("?")) + " " + state +
           (r.needs_admin ? " admin" : "") + " " + r.path;
  }
  return out;
}

json to_json(const AppInfo& app) {
  return json{{"name", app.name},
              {"path", app.path},
              {"bundle_id", app.bundle_id},
              {"team_id", opt(app.team_id)},
              {"version", opt(app.version)},
              {"running", app.running},
              {"installed_via", to_text(app.installed_via)}};
}

json to_json(const Row& row) {
  json j{{"id", row.id},
         {"path", row.path},
         {"kind", row.kind},
         {"class", to_text(row.klass)},
         {"tier", to_text(row.tier)},
         {"evidence", row.evidence},
         {"size_bytes", row.size_bytes ? json(*row.size_bytes) : json(nullptr)},
         {"needs_admin", row.needs_admin},
         {"removable", row.removable},
         {"recommended", row.recommended}};
  if (row.pending_removal_reason) j["pending_removal_reason"] = *row.pending_removal_reason;
  if (row.refused_reason) j["refused_reason"] = *row.refused_reason;
  if (row.demoted) j["demoted"] = *row.demoted;
  if (row.label) j["label"] = *row.label;
  return j;
}

json to_json(const Scan& scan) {
  // Started as an explicit array because a default json value is null: a scan without rows must
  // give [] and not null. The same holds for the groups.
  json rows = json::array();
  for (const Row& r : scan.rows) rows.push_back(to_json(r));
  json groups = json::array();
  for (const Group& g : scan.groups) groups.push_back(json{{"id", g.id}, {"row_ids", g.row_ids}});
  json blocked = nullptr;
  if (scan.blocked) blocked = json{{"reason", to_text(scan.blocked->reason)}, {"detail", scan.blocked->detail}};
  json vendor = nullptr;
  if (scan.vendor_uninstaller) {
    const VendorUninstaller& v = *scan.vendor_uninstaller;
    vendor = json{{"row_id", opt(v.row_id)}, {"path", opt(v.path)}, {"vendor", v.vendor}, {"note", v.note}};
  }
  return json{{"scan_complete", scan.scan_complete},
              {"sizes_complete", scan.sizes_complete},
              {"app", to_json(scan.app)},
              {"blocked", blocked},
              {"vendor_uninstaller", vendor},
              {"rows", rows},
              {"groups", groups},
              {"totals",
               json{{"rows", scan.totals.rows}, {"bytes", scan.totals.bytes}, {"needs_admin", scan.totals.needs_admin}}},
              {"receipts", scan.receipts},
              {"siblings", scan.siblings},
              {"same_team_apps", scan.same_team_apps},
              {"login_item_helpers", scan.login_item_helpers},
              {"partial_reasons", scan.partial_reasons}};
}

bool is_network_mount(const fs::path& path) {
  struct statfs sf {};
  // A path that cannot be queried counts as not being a network mount, which leaves the decision
  // to the caller's later checks.
  if (::statfs(path.c_str(), &sf) != 0) return false;
  // The file-system magic numbers of the network file systems a share is mounted with.
  constexpr std::array<unsigned long, 8> kNetwork = {
      0x6969UL,      // NFS
      0x517BUL,      // SMB
      0xFE534D42UL,  // SMB2
      0xFF534D42UL,  // CIFS
      0x5346414FUL,  // AFS
      0x564C,        // NCP
      0x65735546UL,  // FUSE (sshfs and friends; local FUSE volumes hold no Mac apps)
      0x01021997UL,  // 9P
  };
  // `f_type` can be a signed type, and its width differs between platforms. A 32-bit 0xFF534D42
  // widened with its sign becomes 0xFFFFFFFFFF534D42; the mask brings it back to the value in the
  // table.
  const auto type = static_cast<unsigned long>(sf.f_type) & 0xFFFFFFFFUL;
  for (unsigned long magic : kNetwork)
    if (type == magic) return true;
  return false;
}

std::vector<fs::path> volume_app_folders(const fs::path& volumes,
                                         const std::function<bool(const fs::path&)>& is_network) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(volumes, ec);
  if (ec) return out;
  // A failed increment turns the iterator into the end iterator, so a listing that breaks off
  // midway still returns the folders found before.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    std::error_code sec;
    // `symlink_status` looks at the entry itself. Following a link to another volume would list
    // that volume's apps a second time.
    if (fs::is_symlink(fs::symlink_status(entry, sec)) || sec) continue;
    const fs::path apps = entry / "Applications";
    // Asked before the share is read at all, so a slow server costs one statfs.
    if (is_network(entry)) continue;
    if (fs::is_directory(apps, sec)) out.push_back(apps);
  }
  return out;
}

Roots Roots::real(const fs::path& home) {
  Roots r;
  std::error_code ec;
  // `canonical` fails when the folder does not exist; the path is then used as it was given.
  fs::path canonical = fs::canonical(home, ec);
  r.home = ec ? home : canonical;
  r.library = sys_paths::get("dir:library");
  // The order is fixed: the computer's folder, the home's, then those on volumes. The first two
  // are added without checking that they exist, while the volume folders have been checked.
  r.apps.push_back(sys_paths::get("dir:applications"));
  r.apps.push_back(r.home / "Applications");
  for (fs::path& p : volume_app_folders(sys_paths::get("dir:volumes"), is_network_mount)) r.apps.push_back(std::move(p));
  r.system_apps = sys_paths::get("dir:system_applications");
  r.system_extensions = sys_paths::get("dir:system_extensions");
  r.caskrooms = {sys_paths::get("dir:homebrew_caskroom"), sys_paths::get("dir:local_caskroom")};
  return r;
}

}  // namespace tolk::uninstall
