#pragma once
// Where each package manager of the cache reclaim keeps the cache its own clean command
// empties (`pip3 cache purge`, `go clean -cache`, `yarn cache clean`, ...). The reclaim runs a
// manager's clean command only when nothing Tolk moved or copied lies in one of these folders,
// and measures them before and after; the move decision counts them among the caches a
// reclaim empties.
//
// A manager's folders are, in this order:
// - the reclaim's own paths for it ("~/Library/Caches/pip");
// - their forms under the XDG cache folder ($XDG_CACHE_HOME when absolute, else ~/.cache),
//   where the manager keeps its cache on other systems ("~/.cache/pip");
// - what the manager itself answers ("pip3 cache dir"), since its configuration or
//   environment can put the cache anywhere.
// Asking creates nothing: npm makes its cache folder on every start, so where a manager's
// folders were missing before it was asked, what asking made of them is removed again
// (MadeFolders); npm's is foreseen from its settings.
// Only a manager on the search path is asked, and only for a home folder that exists (asked
// about one that is not there, a manager makes it for its logs), with the environment and the
// empty working folder the reclaim's clean commands get, all managers at once, each with a
// deadline and an output cap. An answer counts only as absolute folders, one per line and as many lines as
// asked for; the root, the home folder and its ancestors never count. A manager that fails,
// runs out of time or answers nothing usable has only its own paths and their XDG forms.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolk::platform::macos {

// What became of asking a manager where its cache is.
enum class CacheAnswer {
  NotOnPath,  // its program is not on the search path: its clean command does not run
  NotAsked,   // it has no such question (cargo)
  Answered,   // it named at least one usable folder
  NoAnswer,   // it failed, ran out of time or named nothing usable
};

struct PackageCache {
  std::string manager;               // its program: "npm", "pnpm", "yarn", "uv", "pip3", "cargo", "go", "brew"
  std::vector<std::string> folders;  // absolute, no trailing '/', each once
  CacheAnswer answer = CacheAnswer::NotOnPath;
  std::string question;  // as typed in a terminal ("pip3 cache dir"); empty when it has none
};

struct PackageCacheLimits {
  std::chrono::milliseconds ask{5000};  // each manager's answer
  std::size_t output = 16 * 1024;       // bytes of an answer; a longer one is junk
};

// Every package manager's cache folders for this home, asked afresh, in the order the
// reclaim's clean commands run. A home that is not an absolute folder other than the root
// gives every manager without folders, and nothing is asked.
std::vector<PackageCache> package_caches(const std::string& home, const PackageCacheLimits& limits = {});

// How long reclaimed_folders keeps an answer for one home, search path and XDG cache folder.
inline constexpr std::chrono::minutes kReclaimedFoldersFresh{5};

// Every folder a reclaim step can empty, flat: the XDG cache folder ($XDG_CACHE_HOME or
// ~/.cache), ~/Library/Caches and every package cache above, each also as the file system
// resolves it when a link leads elsewhere; never the root, the home folder or an ancestor.
// Remembered per (home, PATH, XDG_CACHE_HOME) for kReclaimedFoldersFresh, so a decision per
// move does not start programs each time. Thread-safe: callers that find no fresh answer
// while one is being asked wait for that one instead of asking again.
std::vector<std::string> reclaimed_folders(const std::string& home);

// The XDG cache folder for this home: $XDG_CACHE_HOME when absolute, else ~/.cache.
std::string xdg_cache_folder(const std::string& home);

// The variables the managers run with, on top of this process's environment: HOME, PATH and
// XDG_CACHE_HOME as Tolk sees them (a variable Tolk sees unset is removed), and the settings
// that keep each manager off the network (update checks, toolchain downloads, analytics).
std::vector<std::pair<std::string, std::optional<std::string>>> package_manager_env(const std::string& home);

// What asking or running a manager made of its folders, and only that, goes again. Given the
// folders a manager may make, it notes before the manager runs where each begins to be
// missing; when the object goes, each such folder that holds nothing but empty folders is
// removed, and so are its parents up to the first one that was missing, each while empty.
// Only empty folders are ever removed: a folder that was there before, or that anyone has
// written into meanwhile, stays.
class MadeFolders {
 public:
  explicit MadeFolders(const std::vector<std::string>& folders);
  ~MadeFolders();
  MadeFolders(const MadeFolders&) = delete;
  MadeFolders& operator=(const MadeFolders&) = delete;

 private:
  struct Watched {
    std::filesystem::path folder;         // as the manager would make it
    std::filesystem::path first_missing;  // it, or its first parent that was not there
  };
  std::vector<Watched> watched_;
};

// A fresh folder that holds nothing, removed with what is in it when the object goes; the
// managers run in one, so a relative path in their configuration or a project file in the
// working folder finds nothing of the user's. `path()` is empty when it could not be made.
class EmptyFolder {
 public:
  EmptyFolder();
  ~EmptyFolder();
  EmptyFolder(const EmptyFolder&) = delete;
  EmptyFolder& operator=(const EmptyFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// `path` with "." and ".." resolved as written and without a trailing separator.
std::filesystem::path normal_path(const std::string& path);
// `inner` is `outer` or lies inside it (both absolute, compared as written).
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace tolk::platform::macos
