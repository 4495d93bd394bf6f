#pragma once
// Where each package manager of the cache reclaim keeps its cache, read from the managers'
// own settings files and the environment, never by running a manager: a manager's program,
// its configuration or a module its language loads at start (a Python `.pth`, a Node
// preload) may have been written by a call that ran without the user's approval, so nothing
// of it may run unasked. The reclaim empties these folders itself (cache_reclaim.hpp),
// removing only the entries the manager's own clean command would; the move decision counts
// them among the caches a reclaim empties.
//
// A manager's folders are, in this order and each once:
// - the reclaim's own paths for it ("~/Library/Caches/pip");
// - its defaults on the other systems it runs on, under the XDG folders ($XDG_CACHE_HOME when
//   absolute, else ~/.cache; likewise for the data and configuration folders);
// - every folder its environment variables and settings files name, read the way the
//   manager reads them (PIP_CACHE_DIR and each pip.conf's `cache-dir`, GOCACHE, GOMODCACHE
//   and GOPATH also from the file `go env -w` writes, npm's `.npmrc`, pnpm's `store-dir`, yarn's
//   `.yarnrc` and `.yarnrc.yml`, uv's `uv.toml`, HOMEBREW_CACHE also from `brew.env`,
//   CARGO_HOME). Every file a manager may read counts, whichever would win: a folder too many
//   costs a question, a folder missed could lose what Tolk put there.
// A setting that names no absolute folder (a relative path, an empty value) makes the
// manager's cache unclear: the reclaim then says what it cannot count, and holds the manager
// back while Tolk has placed anything anywhere. The root, the home folder and its ancestors
// are never a cache folder.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::platform::macos {

// What a manager's own clean command removes from one of its folders; see
// `cleaned_by_manager`.
enum class CacheShape {
  NpmCache,        // `_cacache`, `_npx`, `_logs`
  PnpmStore,       // the store's versions: `v3`, `v10`, ...
  YarnCache,       // `v6`, ... and `.tmp`; the zip files of the newer yarn's cache
  UvCache,         // its buckets: `wheels-v5`, `archive-v0`, ...
  PipCache,        // `http`, `http-v2`, `wheels`
  CargoRegistry,   // `cache`, `src` (the index stays)
  CargoCheckouts,  // everything
  GoBuild,         // the two-hex-digit folders and `trim.txt`
  GoModules,       // `cache` and every module host's folder (`github.com`, `golang.org`, ...)
  BrewCache,       // `downloads` and `Cask`
};

struct CacheFolder {
  std::string path;  // absolute, no trailing '/'
  CacheShape shape;
  bool operator==(const CacheFolder&) const = default;
};

enum class CacheAnswer {
  NotOnPath,  // its program is not on the search path: its cache is not cleared
  Read,       // its folders are known
  Unclear,    // a setting names a place that is not an absolute folder
};

struct PackageCache {
  std::string manager;  // its program: "npm", "pnpm", "yarn", "uv", "pip3", "cargo", "go", "brew"
  std::vector<CacheFolder> folders;
  CacheAnswer answer = CacheAnswer::NotOnPath;
  std::string unclear;  // when Unclear: the setting, as a person would find it
};

// Every package manager's cache folders for this home, in the order the reclaim clears them.
// A home that is not an absolute folder other than the root gives every manager without
// folders. Reads files only; starts no program.
std::vector<PackageCache> package_caches(const std::string& home);

// Whether the manager's own clean command removes the entry `name` (a file, or a folder when
// `folder`) found directly in a folder of that shape.
bool cleaned_by_manager(CacheShape shape, std::string_view name, bool folder);

// Every folder a reclaim step can empty, flat: the XDG cache folder ($XDG_CACHE_HOME or
// ~/.cache), ~/Library/Caches and every package cache above, each also as the file system
// resolves it when a link leads elsewhere; never the root, the home folder or an ancestor.
// Read afresh on each call (a few small files); starts no program.
std::vector<std::string> reclaimed_folders(const std::string& home);

// The XDG cache folder for this home: $XDG_CACHE_HOME when absolute, else ~/.cache.
std::string xdg_cache_folder(const std::string& home);

// `path` with "." and ".." resolved as written and without a trailing separator.
std::filesystem::path normal_path(const std::string& path);
// `inner` is `outer` or lies inside it (both absolute, compared as written).
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace tolk::platform::macos
