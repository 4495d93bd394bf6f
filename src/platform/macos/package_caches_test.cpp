// Where the package managers keep their caches, read from their settings files and the
// environment in a temporary HOME. Stand-in managers on the search path note every run: none
// is ever run.
#include "platform/macos/package_caches.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::platform::macos {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// The fixture rebuilds its whole world for each test, because gtest makes a new object per test.
// The home, the bin folder and the run log lie side by side under one temporary root, and PATH
// names that bin folder alone, so no manager installed on the developer's machine can be found.
class PackageCachesTest : public ::testing::Test {
 protected:
  PackageCachesTest() {
    fs::create_directories(home());
    fs::create_directories(bin());
    // The XDG variables are taken out as well, since a value from the outside would move the
    // default folders such as ~/.cache that the tests expect below the temporary home.
    env_ =
        std::make_unique<ScopedEnv>(std::map<std::string, std::optional<std::string>>{{"HOME", home().string()},
                                                                                      {"PATH", bin().string()},
                                                                                      {"XDG_CACHE_HOME", std::nullopt},
                                                                                      {"XDG_CONFIG_HOME", std::nullopt},
                                                                                      {"XDG_DATA_HOME", std::nullopt}});
    // Whatever of the managers' settings the developer's own environment holds stays out.
    for (const char* name : {"PIP_CACHE_DIR",
                             "PIP_CONFIG_FILE",
                             "GOCACHE",
                             "GOMODCACHE",
                             "GOPATH",
                             "GOENV",
                             "npm_config_cache",
                             "NPM_CONFIG_CACHE",
                             "npm_config_userconfig",
                             "NPM_CONFIG_USERCONFIG",
                             "npm_config_store_dir",
                             "NPM_CONFIG_STORE_DIR",
                             "pnpm_config_store_dir",
                             "PNPM_HOME",
                             "YARN_CACHE_FOLDER",
                             "YARN_GLOBAL_FOLDER",
                             "UV_CACHE_DIR",
                             "UV_CONFIG_FILE",
                             "HOMEBREW_CACHE",
                             "CARGO_HOME"})
      cleared_.push_back(
          std::make_unique<ScopedEnv>(std::map<std::string, std::optional<std::string>>{{name, std::nullopt}}));
    for (const char* manager : {"npm", "pnpm", "yarn", "uv", "pip3", "cargo", "go", "brew"}) {
      const fs::path p = bin() / manager;
      // For npm the script becomes: echo "npm $*" >> "<root>/ran.log". The log is created by the
      // first run, so its mere existence shows that some manager was started, and its lines show
      // with which arguments.
      write_file(p, "#!/bin/sh\necho \"" + std::string(manager) + " $*\" >> \"" + ran().string() + "\"\n");
      fs::permissions(p, fs::perms::owner_all);
    }
  }

  fs::path root() const { return tmp_.path(); }
  fs::path home() const { return root() / "home"; }
  fs::path bin() const { return root() / "bin"; }
  fs::path ran() const { return root() / "ran.log"; }
  // Turns a path relative to the home into the absolute string form in which cache folders are
  // compared.
  std::string h(const std::string& rel) const { return (home() / rel).string(); }

  // Members are destroyed in reverse order, so the environment is restored before the temporary
  // tree is removed. Keep the tree declared first.
  testing::TempDir tmp_;
  std::unique_ptr<ScopedEnv> env_;
  // One guard per variable. No name occurs twice here or in env_, so the order in which the guards
  // restore their variables does not matter.
  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
};

// The result refers into the vector passed in, so callers keep that vector in a named local for as
// long as they use the entry.
const PackageCache& cache_of(const std::vector<PackageCache>& caches, std::string_view manager) {
  const auto it =
      std::find_if(caches.begin(), caches.end(), [&](const PackageCache& c) { return c.manager == manager; });
  // Throwing fails the test with the manager's name instead of reading past the end of the list.
  if (it == caches.end()) throw std::runtime_error("no manager " + std::string(manager));
  return *it;
}

// Path and shape must both match: the right folder listed with another shape counts as missing,
// because the shape decides which entries may be cleaned.
bool has(const PackageCache& c, const std::string& path, CacheShape shape) {
  return std::find(c.folders.begin(), c.folders.end(), CacheFolder{path, shape}) != c.folders.end();
}

TEST_F(PackageCachesTest, EachManagersSettingsSayWhereItsCacheIs) {
  // The found list is a minimum, not the full answer: further folders, such as the defaults, may
  // appear without failing the row. An empty list leaves only the answer and the not_found paths
  // to check, as in the GOENV=off row.
  struct Row {
    const char* name;
    std::map<std::string, std::string> files;  // relative to the home: content
    std::map<std::string, std::optional<std::string>> env;
    const char* manager;
    std::vector<std::pair<std::string, CacheShape>> found;  // relative to the home
    std::vector<std::string> not_found;                     // relative to the home
  };
  using S = CacheShape;
  // The rows spell the home as ~, $HOME and ${HOME}, quoted and bare, and expect the expanded path
  // each time. Some expectations are derived: GOPATH "~/gp1:~/gp2" must give gp1/pkg/mod and
  // gp2/pkg/mod, and yarn's globalFolder "~/berry # mine" must give berry/cache, with the comment
  // dropped. The indented cacheFolder in the same file is nested, so it must not count.
  const Row rows[] = {
      {"the defaults", {}, {}, "pip3", {{"Library/Caches/pip", S::PipCache}, {".cache/pip", S::PipCache}}, {}},
      {"PIP_CACHE_DIR", {}, {{"PIP_CACHE_DIR", "${HOME}/env-pip"}}, "pip3", {{"env-pip", S::PipCache}}, {}},
      {"pip.conf in each user place, [global] only",
       {{".config/pip/pip.conf", "[install]\ncache-dir = ~/not-this\n[global]\ncache-dir = ~/xdg-pip\n"},
        {"Library/Application Support/pip/pip.conf", "[global]\ncache_dir: $HOME/mac-pip\n"},
        {".pip/pip.conf", "[GLOBAL]\n; old place\ncache-dir=~/legacy-pip\n"}},
       {},
       "pip3",
       {{"xdg-pip", S::PipCache}, {"mac-pip", S::PipCache}, {"legacy-pip", S::PipCache}},
       {"not-this"}},
      {"the file PIP_CONFIG_FILE names",
       {{"elsewhere/pip.ini", "[global]\ncache-dir = \"~/named-pip\"\n"}},
       {{"PIP_CONFIG_FILE", "~/elsewhere/pip.ini"}},
       "pip3",
       {{"named-pip", S::PipCache}},
       {}},
      {"go env -w's file and GOPATH's every folder",
       {{".config/go/env", "GOCACHE=~/go-build-here\n"}},
       {{"GOPATH", "~/gp1:~/gp2"}},
       "go",
       {{"go-build-here", S::GoBuild},
        {"gp1/pkg/mod", S::GoModules},
        {"gp2/pkg/mod", S::GoModules},
        {"Library/Caches/go-build", S::GoBuild},
        {"go/pkg/mod", S::GoModules}},
       {}},
      {"GOENV=off reads no file",
       {{".config/go/env", "GOCACHE=~/ignored\n"}},
       {{"GOENV", "off"}},
       "go",
       {},
       {"ignored"}},
      {"npm's settings, top level only",
       {{".npmrc", "; mine\ncache = \"~/rc cache\"\n[section]\ncache=~/not-this\n"}},
       {{"npm_config_cache", "${HOME}/deep/er"}},
       "npm",
       {{".npm", S::NpmCache}, {"rc cache", S::NpmCache}, {"deep/er", S::NpmCache}},
       {"not-this"}},
      {"pnpm's store in .npmrc, its own rc and PNPM_HOME",
       {{".npmrc", "store-dir=~/npmrc-store\n"}, {".config/pnpm/rc", "store-dir = ~/rc-store\n"}},
       {{"PNPM_HOME", "~/pnpm-home"}},
       "pnpm",
       {{"npmrc-store", S::PnpmStore},
        {"rc-store", S::PnpmStore},
        {"pnpm-home/store", S::PnpmStore},
        {".local/share/pnpm/store", S::PnpmStore}},
       {}},
      {"yarn's two settings files",
       {{".yarnrc", "cache-folder \"~/classic\"\n"},
        {".yarnrc.yml", "globalFolder: ~/berry # mine\n  cacheFolder: ~/nested\n"}},
       {},
       "yarn",
       {{"classic", S::YarnCache}, {"berry/cache", S::YarnCache}, {"Library/Caches/Yarn", S::YarnCache}},
       {"nested"}},
      {"uv.toml at the top level",
       {{".config/uv/uv.toml", "cache-dir = \"~/uv-here\"\n[pip]\ncache-dir = \"~/not-this\"\n"}},
       {},
       "uv",
       {{"uv-here", S::UvCache}, {".cache/uv", S::UvCache}},
       {"not-this"}},
      {"brew.env and HOMEBREW_CACHE",
       {{".homebrew/brew.env", "export HOMEBREW_CACHE=~/brew-env\n"}},
       {{"HOMEBREW_CACHE", "~/brew-var"}},
       "brew",
       {{"brew-env", S::BrewCache}, {"brew-var", S::BrewCache}},
       {}},
      {"CARGO_HOME",
       {},
       {{"CARGO_HOME", "~/cargo"}},
       "cargo",
       {{"cargo/registry", S::CargoRegistry}, {"cargo/git/checkouts", S::CargoCheckouts}},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Settings files left by the row before would add their folders to this one, so every row
    // starts from an empty home.
    fs::remove_all(home());
    fs::create_directories(home());
    for (const auto& [rel, content] : row.files) write_file(home() / rel, content);
    // The row's variables hold until the end of this iteration, so they are in force for the call
    // below and gone before the next row.
    ScopedEnv env(row.env);
    const std::vector<PackageCache> caches = package_caches(home().string());
    const PackageCache& c = cache_of(caches, row.manager);
    // On failure the reason recorded for an unclear cache is printed, which usually points at the
    // setting that was not understood.
    EXPECT_EQ(c.answer, CacheAnswer::Read) << c.unclear;
    for (const auto& [rel, shape] : row.found) EXPECT_TRUE(has(c, h(rel), shape)) << rel;
    // Only the path is compared here, so an unwanted folder fails the row whatever shape it was
    // given.
    for (const std::string& rel : row.not_found)
      for (const CacheFolder& f : c.folders) EXPECT_NE(f.path, h(rel));
  }
  // One check covers all rows because the log is not cleared between them. On failure the logged
  // command lines are printed.
  EXPECT_FALSE(fs::exists(ran())) << read_file(ran()).value_or("");
}

// A setting that names no folder Tolk can place makes the cache unclear; the root, the home
// and its ancestors are never a cache folder.
TEST_F(PackageCachesTest, ASettingThatNamesNoUsableFolderIsUnclear) {
  struct Row {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    const char* manager;
  };
  // Each value is unusable in its own way: a relative path has no base to resolve against, "~" is
  // the home itself, "~/.." is the temporary root that holds the home, and "/" holds everything.
  const Row rows[] = {
      {"a relative folder", {{"PIP_CACHE_DIR", "pip-cache"}}, "pip3"},
      {"the home folder", {{"npm_config_cache", "~"}}, "npm"},
      {"an ancestor of the home", {{"UV_CACHE_DIR", "~/.."}}, "uv"},
      {"the root", {{"GOCACHE", "/"}}, "go"},
  };
  // These rows write no settings files, so the home needs no wiping between them.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv env(row.env);
    const std::vector<PackageCache> caches = package_caches(home().string());
    const PackageCache& c = cache_of(caches, row.manager);
    EXPECT_EQ(c.answer, CacheAnswer::Unclear);
    EXPECT_FALSE(c.unclear.empty());
    // An unclear answer may still carry folders, so each one is checked: none may be the root, and
    // the home may not lie within any of them. The argument order matters, since the question is
    // whether the folder contains the home.
    for (const CacheFolder& f : c.folders) {
      EXPECT_NE(f.path, "/");
      EXPECT_FALSE(lies_within(home(), f.path)) << f.path;
    }
  }
  // Off the search path, a manager's cache is not cleared whatever its settings say.
  ScopedEnv off_path({{"PATH", (root() / "empty").string()}, {"PIP_CACHE_DIR", "pip-cache"}});
  // The folder named in PATH is never created, so no manager is found. The relative PIP_CACHE_DIR
  // that gave Unclear above now gives NotOnPath, which shows that the search path decides first.
  const std::vector<PackageCache> off = package_caches(home().string());
  EXPECT_EQ(cache_of(off, "pip3").answer, CacheAnswer::NotOnPath);
  // A home that is empty, relative or the root gives no base for cache folders, so every manager
  // must come back with none.
  for (const std::string bad : {"", "relative/home", "/"})
    for (const PackageCache& c : package_caches(bad)) EXPECT_TRUE(c.folders.empty()) << c.manager;
}

TEST_F(PackageCachesTest, OnlyWhatEachManagersCleanRemovesIsCleaned) {
  using S = CacheShape;
  // The folder flag says whether the entry is a directory, since a name can be acceptable for one
  // kind of entry only.
  struct Row {
    S shape;
    const char* name;
    bool folder;
    bool cleaned;
  };
  // Accepted names stand beside near misses. For pnpm "v10" passes, but "v" lacks its digits and
  // "vacation" has letters in their place; for uv "-v1" has a version but no name before it. In
  // the Go build cache "0a" passes and "0A" does not, so letter case counts.
  const Row rows[] = {
      {S::NpmCache, "_cacache", true, true},
      {S::NpmCache, "_npx", true, true},
      {S::NpmCache, "settings.json", false, false},
      {S::NpmCache, "Documents", true, false},
      {S::PnpmStore, "v10", true, true},
      {S::PnpmStore, "v", true, false},
      {S::PnpmStore, "vacation", true, false},
      {S::YarnCache, "v6", true, true},
      {S::YarnCache, "left-pad-1.3.0.zip", false, true},
      {S::YarnCache, "notes.txt", false, false},
      {S::UvCache, "wheels-v5", true, true},
      {S::UvCache, "archive-v0", true, true},
      {S::UvCache, "-v1", true, false},
      {S::UvCache, "photos", true, false},
      {S::PipCache, "http-v2", true, true},
      {S::PipCache, "wheels", true, true},
      {S::PipCache, "selfcheck", true, false},
      {S::CargoRegistry, "index", true, false},
      {S::CargoRegistry, "src", true, true},
      {S::CargoCheckouts, "anything", true, true},
      {S::GoBuild, "0a", true, true},
      {S::GoBuild, "0A", true, false},
      {S::GoBuild, "README", false, false},
      {S::GoBuild, "trim.txt", false, true},
      {S::GoModules, "github.com", true, true},
      {S::GoModules, "cache", true, true},
      {S::GoModules, "Thesis.docx", true, false},
      {S::GoModules, "notes", true, false},
      {S::BrewCache, "downloads", true, true},
      {S::BrewCache, "api", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Equality checks both directions: removing a stranger's entry fails the row just as keeping a
    // cache entry does.
    EXPECT_EQ(cleaned_by_manager(row.shape, row.name, row.folder), row.cleaned);
  }
}

TEST_F(PackageCachesTest, ReclaimedFoldersNameEachCacheAsWrittenAndWhereItLeads) {
  // This cache lies beside the home, not in it, so the test also covers a folder that only the
  // settings file can reveal.
  write_file(home() / ".config/pip/pip.conf", "[global]\ncache-dir = " + (root() / "pipcache").string() + "\n");
  // ~/.cache leads elsewhere: what lies in it is named both ways.
  fs::create_directories(root() / "real-cache");
  // The link can be made only because nothing has created ~/.cache yet; the settings file above
  // went to ~/.config.
  fs::create_directory_symlink(root() / "real-cache", home() / ".cache");
  const std::vector<std::string> folders = reclaimed_folders(home().string());
  // Only real-cache itself exists. The pip folder below it, ~/.npm and pipcache were never
  // created, so folders must be listed, and the link followed, even when the last part of the path
  // is missing.
  for (const std::string& f :
       {h(".cache"), (root() / "real-cache").string(), h("Library/Caches"), (root() / "pipcache").string(),
        h(".cache/pip"), (root() / "real-cache/pip").string(), h(".npm")}) {
    EXPECT_NE(std::find(folders.begin(), folders.end(), f), folders.end()) << f;
  }
  // The temporary root is the parent of the home, so it stands for any ancestor that must stay off
  // the list.
  for (const std::string& f : {std::string("/"), home().string(), root().string()})
    EXPECT_EQ(std::find(folders.begin(), folders.end(), f), folders.end()) << f;
  EXPECT_FALSE(fs::exists(ran())) << read_file(ran()).value_or("");
}

}  // namespace
}  // namespace tolk::platform::macos
