#pragma once
// Leftover discovery: what an app has put on the computer outside its own bundle, each find
// tied to the app by one named piece of evidence discovery observed itself.
// - identifier evidence (t1): named after the app's id or an embedded helper's id, a
//   container whose metadata names one, a group container of the app's team or entitlements,
//   a launchd job whose program lies inside the app, a file of one of the app's receipts, an
//   uninstaller beside the app;
// - name evidence (t2): a folder named after the app or nested in its vendor's folder;
// - system and kernel extensions (t3): found by id, never removed by the uninstaller.
//
// The promises:
// - Nothing is changed: folders are listed, files read, and the probes' read-only commands run.
// - One deadline bounds the search. A step that meets it ends; the first such step adds one
//   "the scan deadline passed while reading {}" reason. Missing folders cost nothing; an
//   unreadable one adds a partial reason, which makes the whole scan incomplete.
// - Another installed app's data is never taken for this app's: a name that extends the app's
//   id (com.vendor.app.beta for com.vendor.app) belongs to that app when it is installed, and
//   is otherwise only a weak, maybe-shared find.
// - An embedded helper joins the app's family only when it is signed by the app's team.
// - The same-team check runs on at most 8 worker threads, all joined before `run` returns.
//   No exception leaves a worker: a failure there ends `run` with `WorkerFailure`.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "platform/macos/uninstall/model.hpp"
#include "platform/macos/uninstall/probe.hpp"

namespace tolk::uninstall::discovery {

namespace fs = std::filesystem;

struct Found {
  fs::path path;
  std::optional<std::string> label;
  std::string kind;
  std::string evidence;
  std::optional<std::string> pending_removal_reason;
  bool maybe_shared = false;
  bool system_wide = false;
  Tier tier = Tier::T1;
  Class klass = Class::App;
};

struct Findings {
  std::vector<Found> found;
  std::vector<std::string> login_item_helpers;
  std::vector<std::string> owning_receipts;
  std::vector<std::string> receipts;
  std::vector<fs::path> siblings;
  std::vector<fs::path> same_team_apps;
  std::vector<std::string> partial_reasons;
};

// A worker of the same-team check failed; `what()` says how.
class WorkerFailure : public Error {
 public:
  using Error::Error;
};

inline constexpr std::size_t kMostHelperEntries = 20'000;
inline constexpr std::size_t kMostHelperBundles = 128;
inline constexpr int kHelperDepth = 6;
inline constexpr int kAppFolderDepth = 3;
inline constexpr std::size_t kMostTeamWorkers = 8;

inline constexpr std::string_view kSystemExtensionSentence =
    "A system extension is removed by the app that installed it (turn it off there before removing the app), or in "
    "System Settings > General > Login Items & Extensions. macOS may need a restart.";
inline constexpr std::string_view kKextSentence =
    "A kernel extension is unloaded by macOS itself and needs a restart; Tolk leaves it in place.";

// The chunk sizes the same-team check gives its workers for `candidates` paths.
std::vector<std::size_t> team_chunks(std::size_t candidates);

class Discovery {
 public:
  Discovery(const Roots& roots, const PkgUtil& pkgutil, const BundleProbe& probe, fs::path app_path,
            const AppInfo& app, MonoTime deadline);

  // The whole search. Throws WorkerFailure when a worker of the same-team check failed.
  [[nodiscard]] Findings run() &&;

 private:
  struct Entry {
    std::string name;
    fs::path path;
  };

  bool out_of_time(std::string_view what);
  std::vector<Entry> list(const fs::path& folder, bool report);
  // `name` is the name that tied the find to an id (for the other-apps check), if any.
  void push(Found found, std::string name = {});
  std::optional<std::string_view> family_of(std::string_view name) const;
  // Stronger evidence than a name (a job running a program inside the app, a receipt that
  // installed the app) ties the find at `path` to the app whatever its name extends.
  void confirm(const fs::path& path);
  void collect_apps(const fs::path& folder, int depth, std::vector<fs::path>& into);
  std::vector<fs::path> same_team(const std::vector<fs::path>& candidates);
  void add_reason(std::string reason);
  std::optional<std::string> plist(const fs::path& file, const std::string& key) const;

  void helpers();           // 1
  void library_table();     // 3
  void containers();        // 4
  void group_containers();  // 5
  void launchd();           // 6
  void pkg_receipts();      // 7
  void name_folders();      // 8
  void system_extensions(); // 9
  void kernel_extensions(); // 10
  void vendor_uninstaller();  // 11
  std::vector<fs::path> other_apps();  // 12
  void disown_other_apps_data();

  const Roots& roots_;
  const PkgUtil& pkgutil_;
  const BundleProbe& probe_;
  fs::path app_path_;
  const AppInfo& app_;
  MonoTime deadline_;
  bool deadline_noted_ = false;

  std::vector<std::string> family_;
  std::vector<std::string> embedded_ids_;  // every embedded helper id of the app's team
  std::vector<std::string> app_groups_;
  std::vector<std::pair<Found, std::string>> found_;  // each find with the name that tied it
  std::vector<std::string> other_app_ids_;            // installed apps whose id extends the app's
  Findings out_;
};

// The app bundles in `folder` (sorted), and in its real subfolders down to `depth` levels.
[[nodiscard]] std::vector<fs::path> apps_under(const fs::path& folder, int depth);

// What an app's Info.plist says when it mentions `needle`: its "CFBundleIdentifier", nothing
// (no Info.plist, no mention, no id), or the error of reading it.
struct Mention {
  std::optional<std::string> id;
  std::optional<std::string> error;  // the system's text
};
[[nodiscard]] Mention bundle_id_if_mentions(const fs::path& app, std::string_view needle,
                                            std::optional<MonoTime> deadline = std::nullopt);

// The app a name or bundle id names, searched in `apps`, then `system_apps`, then its
// Utilities folder; none when no app matches.
[[nodiscard]] std::optional<fs::path> locate_target(std::string_view query, const Roots& roots);

}  // namespace tolk::uninstall::discovery
