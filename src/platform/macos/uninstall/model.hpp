#pragma once
// The records of one uninstall scan: the app that was scanned, whether a protection rule blocks
// it, the candidate items ("rows") with their class, tier, size and flags, the groups of
// removable rows, the totals, and what the scan saw around the app. `scan` produces a `Scan`;
// the uninstall tool shows it as `Scan::render` text and as `to_json`; the scan store keeps it;
// the removal run looks rows up with `Scan::row` and compares a fresh scan with the stored one.
//
// The promises:
// - Every record is a plain value owned by its `Scan`; nothing changes after `scan` returns.
// - The JSON form keeps keys in ascending order. Absent optional values are null, except a
//   row's `pending_removal_reason`, `refused_reason`, `demoted` and `label`, which are left out.
//   A row's `identity` is never written.
// - `Roots` is the set of folders the uninstaller searches. Tests build one over a temporary
//   root; `Roots::real` builds this computer's.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tolk::uninstall {

// Ordered: rows sort by it, and only classes before `UserData` can be recommended.
enum class Class { VendorUninstaller, App, Background, CacheLog, Settings, UserData, Shared, SystemExtension, Kext };
// T1 is the strongest evidence. A T3 row is never removable.
enum class Tier { T1, T2, T3 };
enum class InstalledVia { AppStore, Pkg, Brew, Direct };
enum class BlockReason { SystemApp, Protected, VendorUninstallerRequired };

// JSON texts ("cache_log", "t1", "app_store", "system_app").
std::string_view to_text(Class c);
std::string_view to_text(Tier t);
std::string_view to_text(InstalledVia v);
std::string_view to_text(BlockReason r);
// The forms the rendered scan shows ("T1", "SystemApp").
std::string_view render_text(Tier t);
std::string_view render_text(BlockReason r);
// The class a JSON text names, or none.
std::optional<Class> class_from_text(std::string_view text);
// Classes at positions 0 to 4: the only ones a row can be recommended in.
bool recommendable(Class c);

// A byte count as text, 1,024-based with one decimal ("1023 bytes", "1.0 KB", "1024.0 KB").
std::string human_bytes(std::uint64_t n);

struct AppInfo {
  std::string name;       // the bundle's file name without ".app"
  std::string path;       // the bundle's absolute path after resolution
  std::string bundle_id;  // "CFBundleIdentifier"
  std::optional<std::string> team_id;
  std::optional<std::string> version;  // "CFBundleShortVersionString"
  bool running = false;
  InstalledVia installed_via = InstalledVia::Direct;
  bool operator==(const AppInfo&) const = default;
};

struct Blocked {
  BlockReason reason = BlockReason::SystemApp;
  std::string detail;
  bool operator==(const Blocked&) const = default;
};

struct VendorUninstaller {
  std::optional<std::string> row_id;
  std::optional<std::string> path;
  std::string vendor;
  std::string note;
  bool operator==(const VendorUninstaller&) const = default;
};

// An item's device and inode from lstat (a final link not followed).
struct FileIdentity {
  std::int64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The identity of `path` itself, or none when lstat fails.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path);

struct Row {
  std::string id;    // "r1", "r2", ... in row order
  std::string path;  // absolute, invalid UTF-8 replaced
  std::string kind;  // "bundle", "group_container", ...
  Class klass = Class::App;
  Tier tier = Tier::T1;
  std::string evidence;  // "selected", "team_group", ...
  std::optional<std::uint64_t> size_bytes;
  bool needs_admin = false;
  bool removable = false;
  bool recommended = false;
  std::optional<std::string> pending_removal_reason;
  std::optional<std::string> refused_reason;
  std::optional<std::string> demoted;
  std::optional<std::string> label;
  std::optional<FileIdentity> identity;  // never serialised
  bool operator==(const Row&) const = default;
};

struct Group {
  std::string id;  // "g:" and the class's JSON text
  std::vector<std::string> row_ids;
  bool operator==(const Group&) const = default;
};

struct Totals {
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
  std::uint64_t needs_admin = 0;
  bool operator==(const Totals&) const = default;
};

struct Scan {
  bool scan_complete = true;
  bool sizes_complete = true;
  AppInfo app;
  std::optional<Blocked> blocked;
  std::optional<VendorUninstaller> vendor_uninstaller;
  std::vector<Row> rows;
  std::vector<Group> groups;
  Totals totals;
  std::vector<std::string> receipts;
  std::vector<std::string> siblings;
  std::vector<std::string> same_team_apps;
  std::vector<std::string> login_item_helpers;
  std::vector<std::string> partial_reasons;

  // The first row whose id equals `id` byte for byte; a group id finds nothing.
  [[nodiscard]] const Row* row(std::string_view id) const;
  // The scan as text, without a final line break.
  [[nodiscard]] std::string render() const;
  bool operator==(const Scan&) const = default;
};

[[nodiscard]] json to_json(const AppInfo& app);
[[nodiscard]] json to_json(const Row& row);
[[nodiscard]] json to_json(const Scan& scan);

// The folders the uninstaller searches. Nothing changes them once built.
struct Roots {
  std::filesystem::path home;
  std::filesystem::path library;
  std::vector<std::filesystem::path> apps;
  std::filesystem::path system_apps;
  std::filesystem::path system_extensions;
  std::vector<std::filesystem::path> caskrooms;

  // This computer's folders for the home folder `home` (canonicalised when it can be).
  // Volumes mounted from the network are left out of `apps`: walking a share is slow and
  // its apps are not installed on this computer.
  [[nodiscard]] static Roots real(const std::filesystem::path& home);
};

// The "Applications" folders inside the entries of `volumes` that are real folders (not
// links), in listing order, leaving out those `is_network` says are network mounts.
[[nodiscard]] std::vector<std::filesystem::path> volume_app_folders(
    const std::filesystem::path& volumes, const std::function<bool(const std::filesystem::path&)>& is_network);
// The file system holding `path` is mounted from the network (NFS, SMB, AFP, ...).
bool is_network_mount(const std::filesystem::path& path);

}  // namespace tolk::uninstall
