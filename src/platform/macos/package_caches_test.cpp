// The package managers are small stand-in scripts on a search path of their own, in a
// temporary HOME: each answers where its cache is, or fails, or hangs.
#include "platform/macos/package_caches.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::platform::macos {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

class PackageCachesTest : public ::testing::Test {
 protected:
  PackageCachesTest() {
    fs::create_directories(home());
    fs::create_directories(bin());
    env_ = std::make_unique<ScopedEnv>(std::map<std::string, std::optional<std::string>>{
        {"HOME", home().string()}, {"PATH", bin().string()}, {"XDG_CACHE_HOME", std::nullopt}});
  }

  fs::path root() const { return tmp_.path(); }
  fs::path home() const { return root() / "home"; }
  fs::path bin() const { return root() / "bin"; }
  std::string h(const std::string& rel) const { return (home() / rel).string(); }

  // A stand-in manager that notes each time it is asked, then runs `body`.
  void standin(const std::string& manager, const std::string& body) {
    const fs::path p = bin() / manager;
    write_file(p,
               "#!/bin/sh\necho \"" + manager + " $*\" >> \"" + (root() / "asked.log").string() + "\"\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
  }
  std::size_t times_asked(std::string_view question) const {
    std::size_t n = 0;
    const std::string log = read_file(root() / "asked.log").value_or("");
    for (std::string_view line : lines(log))
      if (line == question) ++n;
    return n;
  }

  testing::TempDir tmp_;
  std::unique_ptr<ScopedEnv> env_;
};

const PackageCache& cache_of(const std::vector<PackageCache>& caches, std::string_view manager) {
  const auto it =
      std::find_if(caches.begin(), caches.end(), [&](const PackageCache& c) { return c.manager == manager; });
  if (it == caches.end()) throw std::runtime_error("no manager " + std::string(manager));
  return *it;
}

using Folders = std::vector<std::string>;

TEST_F(PackageCachesTest, AnAnswerCountsOnlyAsAbsoluteFoldersOtherThanTheHomeAndItsAncestors) {
  const Folders own = {h("Library/Caches/pip"), h(".cache/pip")};
  struct Case {
    const char* name;
    std::string body;
    CacheAnswer answer;
    Folders extra;
  };
  const Case cases[] = {
      {"a folder of its own",
       "echo \"$HOME/../elsewhere/pip/\"",
       CacheAnswer::Answered,
       {(root() / "elsewhere/pip").string()}},
      {"a line ending in CR LF", "printf '%s\\r\\n' \"$HOME/pip cache\"", CacheAnswer::Answered, {h("pip cache")}},
      {"one of its own folders again", "echo \"$HOME/.cache/pip\"", CacheAnswer::Answered, {}},
      {"the root", "echo /", CacheAnswer::NoAnswer, {}},
      {"the home folder", "echo \"$HOME/\"", CacheAnswer::NoAnswer, {}},
      {"an ancestor of the home folder", "echo \"$HOME/..\"", CacheAnswer::NoAnswer, {}},
      {"a relative folder", "echo pip-cache", CacheAnswer::NoAnswer, {}},
      {"two lines", "printf '%s\\n%s\\n' \"$HOME/a\" \"$HOME/b\"", CacheAnswer::NoAnswer, {}},
      {"nothing", "true", CacheAnswer::NoAnswer, {}},
      {"a folder, then a failure", "echo \"$HOME/c\"; exit 1", CacheAnswer::NoAnswer, {}},
      {"more than the cap", "echo \"$HOME/$(printf '%0300d' 0)\"", CacheAnswer::NoAnswer, {}},
  };
  PackageCacheLimits limits;
  limits.output = 256;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin("pip3", "[ \"$*\" = \"cache dir\" ] || exit 9\n" + c.body);
    const auto caches = package_caches(home().string(), limits);
    const PackageCache& pip = cache_of(caches, "pip3");
    EXPECT_EQ(pip.answer, c.answer);
    Folders expected = own;
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(pip.folders, expected);
  }
}

TEST_F(PackageCachesTest, EveryManagerHasItsOwnFoldersAndTheirXdgFormsAndOnlyThoseOnThePathAreAsked) {
  standin("go",
          "[ \"$*\" = \"env GOCACHE GOMODCACHE\" ] || exit 9\nprintf '%s\\n%s\\n' \"$HOME/gocache\" \"$HOME/gomod\"");
  standin("cargo", "exit 9");
  const std::string xdg = (root() / "xdg").string();
  ScopedEnv with_xdg({{"XDG_CACHE_HOME", std::optional<std::string>(xdg + "/")}});
  const auto caches = package_caches(home().string());

  struct Expected {
    const char* manager;
    CacheAnswer answer;
    const char* question;
    Folders folders;
  };
  const Expected expected[] = {
      {"npm", CacheAnswer::NotOnPath, "npm config get cache", {h(".npm")}},
      {"pnpm",
       CacheAnswer::NotOnPath,
       "pnpm store path",
       {h("Library/pnpm/store"), h(".pnpm-store"), h(".local/share/pnpm/store"), xdg + "/pnpm"}},
      {"yarn", CacheAnswer::NotOnPath, "yarn cache dir", {h("Library/Caches/Yarn"), xdg + "/yarn"}},
      {"uv", CacheAnswer::NotOnPath, "uv cache dir", {h(".cache/uv"), h("Library/Caches/uv"), xdg + "/uv"}},
      {"pip3", CacheAnswer::NotOnPath, "pip3 cache dir", {h("Library/Caches/pip"), xdg + "/pip"}},
      {"cargo", CacheAnswer::NotAsked, "", {h(".cargo/registry"), h(".cargo/git/checkouts")}},
      {"go",
       CacheAnswer::Answered,
       "go env GOCACHE GOMODCACHE",
       {h("Library/Caches/go-build"), h("go/pkg/mod"), xdg + "/go-build", h("gocache"), h("gomod")}},
      {"brew", CacheAnswer::NotOnPath, "brew --cache", {h("Library/Caches/Homebrew"), xdg + "/Homebrew"}},
  };
  ASSERT_EQ(caches.size(), std::size(expected));
  for (std::size_t i = 0; i < caches.size(); ++i) {
    SCOPED_TRACE(expected[i].manager);
    EXPECT_EQ(caches[i].manager, expected[i].manager);
    EXPECT_EQ(caches[i].answer, expected[i].answer);
    EXPECT_EQ(caches[i].question, expected[i].question);
    EXPECT_EQ(caches[i].folders, expected[i].folders);
  }
  EXPECT_EQ(times_asked("cargo"), 0u);

  // A relative XDG_CACHE_HOME is no XDG cache folder: ~/.cache stands.
  ScopedEnv relative({{"XDG_CACHE_HOME", std::string("rel/cache")}});
  EXPECT_EQ(cache_of(package_caches(home().string()), "pip3").folders,
            (Folders{h("Library/Caches/pip"), h(".cache/pip")}));

  // Without a usable home nothing is asked and nothing is named.
  for (const std::string& bad : {std::string(), std::string("/"), std::string("home")}) {
    SCOPED_TRACE(bad);
    for (const PackageCache& c : package_caches(bad)) EXPECT_TRUE(c.folders.empty()) << c.manager;
  }
  // A home that is not there keeps its table folders, and no manager is asked about it (one
  // would make it, for its logs).
  const fs::path gone = root() / "no-such-home";
  const std::vector<PackageCache> for_gone = package_caches(gone.string());
  const PackageCache& go = cache_of(for_gone, "go");
  EXPECT_EQ(go.answer, CacheAnswer::NoAnswer);
  EXPECT_EQ(go.folders.front(), (gone / "Library/Caches/go-build").string());
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_EQ(times_asked("go env GOCACHE GOMODCACHE"), 2u);
}

// Everything under `folder`, as sorted relative paths (folders end in '/').
std::vector<std::string> tree(const fs::path& folder) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(fs::relative(it->path(), folder).string() + (it->is_directory() ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

// npm makes its cache folder on every start, even to say where it is; the stand-ins do the
// same. Asking leaves the home as it found it: what was there stays, and of what asking made
// only a folder someone wrote into stays.
TEST_F(PackageCachesTest, AskingLeavesTheHomeAsItWas) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> before;  // relative path: content ("/" at the end: a folder)
    std::map<std::string, std::optional<std::string>> env;
    const char* manager;
    std::string body;               // makes the folder it answers with, as the manager would
    std::string answer;             // relative to the home
    std::vector<std::string> left;  // made by asking, and meant to stay
  };
  const std::string make_and_say = "/bin/mkdir -p \"$c\" && echo \"$c\"";
  const Case cases[] = {
      {"npm's default cache", {}, {}, "npm", "c=$HOME/.npm; " + make_and_say, ".npm", {}},
      {"a cache that was there before", {{".npm/", ""}}, {}, "npm", "c=$HOME/.npm; " + make_and_say, ".npm", {}},
      {"a cache set in the environment, folders deep",
       {},
       {{"npm_config_cache", "${HOME}/deep/er/cache"}},
       "npm",
       "c=$HOME/deep/er/cache; " + make_and_say,
       "deep/er/cache",
       {}},
      {"a cache set in ~/.npmrc",
       {{".npmrc", "; mine\ncache = \"~/rc cache\"\n[section]\ncache=/elsewhere\n"}},
       {},
       "npm",
       "c=\"$HOME/rc cache\"; " + make_and_say,
       "rc cache",
       {}},
      {"a folder made inside a table folder",
       {},
       {},
       "yarn",
       "/bin/mkdir -p \"$HOME/Library/Caches/Yarn/v6\"; echo \"$HOME/y\"",
       "y",
       {}},
      {"something written meanwhile",
       {},
       {},
       "npm",
       "c=$HOME/.npm; /bin/mkdir -p \"$c/_logs\" && echo log > \"$c/_logs/1.log\" && echo \"$c\"",
       ".npm",
       {".npm/", ".npm/_logs/", ".npm/_logs/1.log"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home());
    fs::create_directories(home());
    for (const auto& [rel, content] : c.before) {
      if (rel.ends_with('/')) fs::create_directories(home() / rel);
      else write_file(home() / rel, content);
    }
    const std::vector<std::string> was = tree(home());
    ScopedEnv env(c.env);
    for (const char* m : {"npm", "yarn"}) fs::remove(bin() / m);
    standin(c.manager, c.body);

    const std::vector<PackageCache> caches = package_caches(home().string());
    const PackageCache& asked = cache_of(caches, c.manager);
    EXPECT_EQ(asked.answer, CacheAnswer::Answered);
    EXPECT_EQ(asked.folders.back(), h(c.answer));
    std::vector<std::string> expected = was;
    expected.insert(expected.end(), c.left.begin(), c.left.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(tree(home()), expected);
  }
}

TEST_F(PackageCachesTest, ManagersThatHangAreAskedSideBySideAndEndAtTheDeadline) {
  for (const char* manager : {"npm", "pnpm", "yarn", "uv", "pip3", "cargo", "go", "brew"})
    standin(manager, "exec /usr/bin/sleep 600");
  PackageCacheLimits limits;
  limits.ask = std::chrono::milliseconds(100);
  const auto start = std::chrono::steady_clock::now();
  const auto caches = package_caches(home().string(), limits);
  // Seven managers one after another would take 700 ms at the least.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
  for (const PackageCache& c : caches) {
    SCOPED_TRACE(c.manager);
    EXPECT_EQ(c.answer, c.manager == "cargo" ? CacheAnswer::NotAsked : CacheAnswer::NoAnswer);
  }
  EXPECT_EQ(cache_of(caches, "pip3").folders, (Folders{h("Library/Caches/pip"), h(".cache/pip")}));
}

TEST_F(PackageCachesTest, ReclaimedFoldersAreRememberedForAWhilePerHomeAndSearchPath) {
  ManualClock clock;
  ScopedClock scoped_clock(clock);
  const std::string pip_cache = (root() / "pipcache").string();
  standin("pip3", "echo \"" + pip_cache + "\"");
  standin("brew", "echo /");
  // ~/.cache leads elsewhere: what lies in it is named both ways.
  fs::create_directories(root() / "real-cache");
  fs::create_directory_symlink(root() / "real-cache", home() / ".cache");

  const Folders folders = reclaimed_folders(home().string());
  for (const std::string& f : {h(".cache"), (root() / "real-cache").string(), h("Library/Caches"), pip_cache,
                               h(".cache/pip"), (root() / "real-cache/pip").string(), h(".npm")}) {
    EXPECT_NE(std::find(folders.begin(), folders.end(), f), folders.end()) << f;
  }
  for (const std::string& f : {std::string("/"), home().string(), root().string()})
    EXPECT_EQ(std::find(folders.begin(), folders.end(), f), folders.end()) << f;
  EXPECT_EQ(times_asked("pip3 cache dir"), 1u);

  EXPECT_EQ(reclaimed_folders(home().string()), folders);
  clock.advance(kReclaimedFoldersFresh - std::chrono::seconds(1));
  EXPECT_EQ(reclaimed_folders(home().string()), folders);
  EXPECT_EQ(times_asked("pip3 cache dir"), 1u);
  clock.advance(std::chrono::seconds(2));
  EXPECT_EQ(reclaimed_folders(home().string()), folders);
  EXPECT_EQ(times_asked("pip3 cache dir"), 2u);

  // Another search path is asked afresh, once however many ask at the same moment.
  ScopedEnv other_path({{"PATH", bin().string() + ":" + (root() / "more").string()}});
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { EXPECT_EQ(reclaimed_folders(home().string()), folders); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(times_asked("pip3 cache dir"), 3u);
}

}  // namespace
}  // namespace tolk::platform::macos
