/*
 * Finds where package managers keep their caches by reading environment variables and settings
 * files, without starting a program. `package_caches` turns the home into a set of base folders,
 * then walks a table with one function for each manager. Those functions pass candidate paths
 * through a `Gathered`, which expands, checks and deduplicates them into that manager's
 * `PackageCache` and keeps the first setting that names no usable folder. `reclaimed_folders`
 * flattens the result and adds the form each path takes once links are resolved.
 * `cleaned_by_manager` stands apart: it judges an entry by shape and name alone and touches no
 * file.
 */
#include "platform/macos/package_caches.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <optional>

#include "core/env.hpp"
#include "core/text.hpp"
#include "platform/macos/cache_reclaim.hpp"
#include "platform/macos/read_scope.hpp"

namespace tolk::platform::macos {

// Named rather than anonymous: these helpers share a translation unit with others in a unity
// build.
namespace package_settings {

namespace fs = std::filesystem;

// A file cut off at this limit is dropped whole by `setting_values`, since the cut could fall in
// the middle of a path.
constexpr std::size_t kSettingsFileMax = 256 * 1024;

// How a settings file spells "key = value".
enum class Syntax {
  Ini,          // `key = value` or `key: value`, in [sections]; `;` and `#` comments
  Env,          // `KEY=VALUE`, perhaps after `export`
  Toml,         // top-level `key = "value"`
  YarnClassic,  // `key value` or `key "value"`
  Yaml,         // top-level `key: value`
};

// Takes off one pair of quotes only when both ends match: `"/a"` gives `/a`, while `"/a'` and a
// lone `"` come back unchanged. Escapes inside the quotes are not interpreted.
std::string_view unquoted(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

// Folds case and underscores so that `store_dir`, `Store-Dir` and `store-dir` compare equal. Both
// sides of a comparison must go through it.
std::string ini_key(std::string_view key) {
  std::string k = ascii_lower(key);
  std::replace(k.begin(), k.end(), '_', '-');
  return k;
}

// Every value the file gives `key`: at the top level, or in `section` when one is named.
// A file that is missing, not a regular file or too large gives none.
std::vector<std::string> setting_values(const std::string& file, Syntax syntax, std::string_view key,
                                        std::string_view section = {}) {
  std::vector<std::string> out;
  const BoundedRead read = read_regular_file(file, kSettingsFileMax);
  if (read.status != FileReadStatus::Ok || read.truncated) return out;
  std::string current;  // the section the line is in; empty before the first
  for (std::string_view raw : lines(read.bytes)) {
    // Indented lines belong to a nested mapping or list, so a key there is not the top-level one.
    // This must look at `raw`, because trimming removes the indentation.
    if (syntax == Syntax::Yaml && !raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) continue;
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#' || (syntax == Syntax::Ini && line.front() == ';')) continue;
    if ((syntax == Syntax::Ini || syntax == Syntax::Toml) && line.front() == '[') {
      const std::size_t close = line.find(']');
      // `[Global]` gives `global`, and a header without its `]` takes the rest of the line. A TOML
      // `[[index]]` gives `[index`, which is odd but not empty, so the keys below it are still
      // kept apart from the top level.
      current = ascii_lower(trim(line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1)));
      continue;
    }
    // With no section asked for, only lines before the first header count. The syntaxes without
    // headers leave `current` empty, so all their lines pass.
    if (current != ascii_lower(section)) continue;
    std::size_t split = std::string_view::npos;
    switch (syntax) {
      // The first separator wins, so `cache=/a:b` splits at the `=` and keeps `/a:b` as its value.
      case Syntax::Ini: split = line.find_first_of("=:"); break;
      case Syntax::Env:
        if (line.starts_with("export ")) line = trim(line.substr(7));
        split = line.find('=');
        break;
      case Syntax::Toml: split = line.find('='); break;
      case Syntax::YarnClassic:
        // Lets a line written as a command-line option, `--cache-folder "/x"`, match the plain key
        // too.
        if (line.starts_with("--")) line.remove_prefix(2);
        split = line.find_first_of(" \t");
        break;
      case Syntax::Yaml: split = line.find(':'); break;
    }
    if (split == std::string_view::npos) continue;
    const std::string_view k = trim(line.substr(0, split));
    // Only the ini form is compared loosely. The others need the exact case, though the key itself
    // may be quoted.
    const bool same = syntax == Syntax::Ini ? ini_key(k) == ini_key(key) : unquoted(k) == key;
    if (!same) continue;
    std::string_view value = trim(line.substr(split + 1));
    if (syntax == Syntax::Yaml && !value.empty() && value.front() != '"' && value.front() != '\'') {
      // The space is part of the test: `/x/c # note` becomes `/x/c`, while `/x/c#1` stays whole. A
      // value that opens with a quote is left uncut, because a `#` may belong to it.
      if (const std::size_t comment = value.find(" #"); comment != std::string_view::npos)
        value = trim(value.substr(0, comment));
    }
    // The loop does not stop at the first match. A repeated key yields each of its values in file
    // order, so no possible folder is lost by guessing which one wins.
    out.emplace_back(unquoted(value));
  }
  return out;
}

// A variable that is set but empty counts as unset, so callers can fall back to their defaults
// with a single test.
std::optional<std::string> env_value(const std::string& name) {
  auto v = env_get_text(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// A setting's place as the managers write it: a leading "~" is the home folder, and "$VAR"
// and "${VAR}" take the variable's value (an unset one gives nothing).
std::string expanded(std::string_view value, const std::string& home) {
  std::string out;
  // Only the bare `~` form is expanded. `~name/x` stays as it is and, not starting with `/`, is
  // refused later by `usable`. Removing one character leaves the slash for the loop to copy.
  if (value == "~" || value.starts_with("~/")) {
    out = home;
    value.remove_prefix(1);
  }
  for (std::size_t i = 0; i < value.size();) {
    // A `$` at the very end has no name after it and is kept as a plain character.
    if (value[i] != '$' || i + 1 >= value.size()) {
      out += value[i++];
      continue;
    }
    std::size_t start = i + 1;
    std::size_t end = start;
    bool braced = value[start] == '{';
    if (braced) {
      end = value.find('}', start);
      // Without a closing brace there is no name to look up, so the rest of the text is copied
      // literally and the scan ends.
      if (end == std::string_view::npos) {
        out += value.substr(i);
        break;
      }
      std::string_view name = value.substr(start + 1, end - start - 1);
      // `${NAME?}` is looked up as `NAME`, just like `${NAME}`.
      if (name.ends_with('?')) name.remove_suffix(1);
      out += env_get_text(std::string(name)).value_or("");
      i = end + 1;
      continue;
    }
    while (end < value.size() && (std::isalnum(static_cast<unsigned char>(value[end])) || value[end] == '_')) ++end;
    // No name character follows the `$`, as in `a$-b`, so the dollar sign is kept. Moving `i`
    // forward here is also what keeps the loop from standing still.
    if (end == start) {
      out += value[i++];
      continue;
    }
    out += env_get_text(std::string(value.substr(start, end - start))).value_or("");
    i = end;
  }
  return out;
}

// The home folder as written and as links resolve it.
struct Home {
  fs::path written;
  fs::path resolved;
};

// What the settings of one manager say, gathered as they are read.
class Gathered {
 public:
  // `cache` is held by reference and must outlive this object without moving. If the home cannot
  // be resolved, the written form fills both slots, so the checks in `usable` have two absolute
  // paths to compare.
  Gathered(const std::string& home, PackageCache& cache) : home_(home), cache_(cache) {
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(home, ec);
    forms_ = {normal_path(home), ec ? normal_path(home) : normal_path(resolved.string())};
  }

  // A folder of the reclaim's own table or a default: "~/..." or absolute.
  void fixed(std::string_view path, CacheShape shape) { add(expand_home(path, home_), shape, {}); }

  // A folder a setting names; `where` says which, for a setting that names no usable folder.
  void setting(std::string_view value, CacheShape shape, const std::string& where, std::string_view below = {}) {
    // A blank value is passed over: it adds no folder and does not mark the cache unclear. A value
    // such as `$UNSET`, which becomes empty only after expansion, goes on to `add` and does mark
    // it.
    if (trim(value).empty()) return;
    std::string place = expanded(trim(value), home_);
    // The test for an empty `place` matters: without it, an unset variable followed by `store`
    // would turn into the absolute folder `/store` and be accepted.
    if (!below.empty() && !place.empty()) place += "/" + std::string(below);
    // The text quotes the value as written, before expansion, so that a person can search for it:
    // `PIP_CACHE_DIR=cache` is reported as "PIP_CACHE_DIR `cache`".
    add(place, shape, where + " `" + std::string(value) + "`");
  }

  void from_env(const std::string& name, CacheShape shape, std::string_view below = {}) {
    if (auto v = env_value(name)) setting(*v, shape, name, below);
  }

  // Each value found becomes its own candidate, and the file's path and the key together form the
  // text shown if that value is unusable.
  void from_file(const std::string& file, Syntax syntax, std::string_view key, CacheShape shape,
                 std::string_view section = {}, std::string_view below = {}) {
    for (const std::string& v : setting_values(file, syntax, key, section))
      setting(v, shape, file + "'s " + std::string(key), below);
  }

 private:
  void add(const std::string& place, CacheShape shape, const std::string& where) {
    const auto folder = usable(place);
    if (!folder) {
      // An empty `where` marks a built-in path, which is dropped silently when unusable. Among
      // settings, the first unusable one is kept and later ones do not replace it.
      if (!where.empty() && cache_.unclear.empty()) cache_.unclear = where;
      return;
    }
    const CacheFolder f{*folder, shape};
    // Equality covers path and shape, so one path may appear twice under different shapes. Since
    // `usable` has normalised the path, `/c/uv/` and `/c/uv` count as the same folder.
    if (std::find(cache_.folders.begin(), cache_.folders.end(), f) == cache_.folders.end()) cache_.folders.push_back(f);
  }

  // An absolute folder other than the root, the home folder and the home's ancestors.
  std::optional<std::string> usable(std::string_view text) const {
    if (text.empty() || text.front() != '/') return std::nullopt;
    // The cast keeps bytes of 0x80 and above, as found in UTF-8 names, from turning negative and
    // being taken for control characters.
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
      return std::nullopt;
    const fs::path p = normal_path(std::string(text));
    // The argument order asks whether the home lies inside `p`, not the reverse. With the home
    // `/Users/x`, `/Users` and `/Users/x` are refused and `/Users/x/.npm` passes. This runs after
    // normalising, so `/a/..` is recognised as the root.
    if (p == p.root_path() || lies_within(forms_.written, p) || lies_within(forms_.resolved, p)) return std::nullopt;
    return p.string();
  }

  std::string home_;
  Home forms_;
  PackageCache& cache_;
};

// The result has no trailing separator, so callers can append `"/..."` directly. It is empty for a
// relative home and for anything that normalises to the root, such as `/a/..`.
std::optional<std::string> absolute_home(const std::string& home) {
  if (home.empty() || home.front() != '/') return std::nullopt;
  const fs::path h = normal_path(home);
  if (h == h.root_path()) return std::nullopt;
  return h.string();
}

// A relative or empty value is ignored in favour of `fallback` under the home, so a bad XDG
// variable does not make a cache unclear.
std::string xdg_folder(const char* variable, const std::string& home, std::string_view fallback) {
  const auto v = env_get_text(variable);
  if (v && v->starts_with('/')) return normal_path(*v).string();
  return home + "/" + std::string(fallback);
}

// The program as a shell finds it: an executable file in an absolute folder of the search
// path. Only looked at, never run.
bool on_search_path(std::string_view name, std::string_view search_path) {
  for (std::string_view dir : split(search_path, ':')) {
    // An empty or relative entry depends on the current directory, so it is skipped.
    if (dir.empty() || dir.front() != '/') continue;
    const std::string candidate = std::string(dir) + (dir.ends_with('/') ? "" : "/") + std::string(name);
    struct stat st {};
    // `stat` follows links, so a linked program counts. The regular-file test is needed because
    // folders commonly carry the execute permission too.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return true;
  }
  return false;
}

// Base folders worked out once per `package_caches` call and shared by all the gathering
// functions. All four are absolute.
struct Places {
  std::string home;
  std::string cache;   // XDG cache folder
  std::string config;  // XDG configuration folder
  std::string data;    // XDG data folder
};

// Environment names are case-sensitive, hence both spellings. A user configuration named by a
// variable is read in addition to `~/.npmrc`, not instead of it.
void npm_caches(Gathered& g, const Places& p) {
  g.fixed("~/.npm", CacheShape::NpmCache);
  for (const char* name : {"npm_config_cache", "NPM_CONFIG_CACHE"}) g.from_env(name, CacheShape::NpmCache);
  std::vector<std::string> files = {p.home + "/.npmrc"};
  for (const char* name : {"npm_config_userconfig", "NPM_CONFIG_USERCONFIG"})
    if (auto v = env_value(name)) files.push_back(expanded(*v, p.home));
  for (const std::string& f : files) g.from_file(f, Syntax::Ini, "cache", CacheShape::NpmCache);
}

void pnpm_caches(Gathered& g, const Places& p) {
  for (const char* t : {"~/Library/pnpm/store", "~/.pnpm-store", "~/.local/share/pnpm/store"})
    g.fixed(t, CacheShape::PnpmStore);
  g.fixed(p.cache + "/pnpm", CacheShape::PnpmStore);
  g.fixed(p.data + "/pnpm/store", CacheShape::PnpmStore);
  // `PNPM_HOME` names a parent, so `/p` is recorded as `/p/store`.
  g.from_env("PNPM_HOME", CacheShape::PnpmStore, "store");
  for (const char* name : {"npm_config_store_dir", "NPM_CONFIG_STORE_DIR", "pnpm_config_store_dir"})
    g.from_env(name, CacheShape::PnpmStore);
  // When `XDG_CONFIG_HOME` is unset, the second and third paths are the same file. It is then read
  // twice, and `Gathered::add` drops the repeats.
  for (const std::string& f : {p.home + "/.npmrc", p.config + "/pnpm/rc", p.home + "/.config/pnpm/rc",
                               p.home + "/Library/Preferences/pnpm/rc"})
    g.from_file(f, Syntax::Ini, "store-dir", CacheShape::PnpmStore);
}

void yarn_caches(Gathered& g, const Places& p) {
  g.fixed("~/Library/Caches/Yarn", CacheShape::YarnCache);
  g.fixed(p.cache + "/yarn", CacheShape::YarnCache);
  g.fixed("~/.yarn/berry/cache", CacheShape::YarnCache);
  g.from_env("YARN_CACHE_FOLDER", CacheShape::YarnCache);
  g.from_env("YARN_GLOBAL_FOLDER", CacheShape::YarnCache, "cache");
  g.from_file(p.home + "/.yarnrc", Syntax::YarnClassic, "cache-folder", CacheShape::YarnCache);
  g.from_file(p.home + "/.yarnrc.yml", Syntax::Yaml, "cacheFolder", CacheShape::YarnCache);
  // `globalFolder` is the parent of the cache: `/y` is recorded as `/y/cache`, as with
  // `YARN_GLOBAL_FOLDER` above.
  g.from_file(p.home + "/.yarnrc.yml", Syntax::Yaml, "globalFolder", CacheShape::YarnCache, {}, "cache");
}

void uv_caches(Gathered& g, const Places& p) {
  for (const char* t : {"~/.cache/uv", "~/Library/Caches/uv"}) g.fixed(t, CacheShape::UvCache);
  g.fixed(p.cache + "/uv", CacheShape::UvCache);
  g.from_env("UV_CACHE_DIR", CacheShape::UvCache);
  std::vector<std::string> files = {p.config + "/uv/uv.toml", p.home + "/.config/uv/uv.toml", "/etc/uv/uv.toml"};
  if (auto v = env_value("UV_CONFIG_FILE")) files.push_back(expanded(*v, p.home));
  // No section is passed, so a `cache-dir` inside a table such as `[pip]` is not taken.
  for (const std::string& f : files) g.from_file(f, Syntax::Toml, "cache-dir", CacheShape::UvCache);
}

void pip_caches(Gathered& g, const Places& p) {
  g.fixed("~/Library/Caches/pip", CacheShape::PipCache);
  g.fixed(p.cache + "/pip", CacheShape::PipCache);
  g.from_env("PIP_CACHE_DIR", CacheShape::PipCache);
  // Its configuration files in every documented place, site-wide ones included.
  std::vector<std::string> files = {p.home + "/Library/Application Support/pip/pip.conf",
                                    p.config + "/pip/pip.conf",
                                    p.home + "/.config/pip/pip.conf",
                                    p.home + "/.pip/pip.conf",
                                    "/Library/Application Support/pip/pip.conf",
                                    "/etc/pip.conf"};
  // The variable is a colon-separated list, and `/etc/xdg` stands in when it is unset or empty.
  // Relative entries are left out of the files to read.
  const std::string system_dirs = env_value("XDG_CONFIG_DIRS").value_or("/etc/xdg");
  for (std::string_view dir : split(system_dirs, ':'))
    if (dir.starts_with('/')) files.push_back(std::string(dir) + "/pip/pip.conf");
  if (auto v = env_value("PIP_CONFIG_FILE")) files.push_back(expanded(*v, p.home));
  // Only the `[global]` section is consulted, in any letter case; `cache_dir` matches as well as
  // `cache-dir`.
  for (const std::string& f : files) g.from_file(f, Syntax::Ini, "cache-dir", CacheShape::PipCache, "global");
}

// One `CARGO_HOME` gives two folders, because different entries may be removed from each: `/c`
// becomes `/c/registry` and `/c/git/checkouts`.
void cargo_caches(Gathered& g, const Places&) {
  g.fixed("~/.cargo/registry", CacheShape::CargoRegistry);
  g.fixed("~/.cargo/git/checkouts", CacheShape::CargoCheckouts);
  g.from_env("CARGO_HOME", CacheShape::CargoRegistry, "registry");
  g.from_env("CARGO_HOME", CacheShape::CargoCheckouts, "git/checkouts");
}

void go_caches(Gathered& g, const Places& p) {
  g.fixed("~/Library/Caches/go-build", CacheShape::GoBuild);
  g.fixed(p.cache + "/go-build", CacheShape::GoBuild);
  g.fixed("~/go/pkg/mod", CacheShape::GoModules);
  // The file `go env -w` writes: $GOENV, else the user configuration folder's go/env.
  std::vector<std::string> files;
  const auto goenv = env_value("GOENV");
  // `GOENV` has three outcomes: a path means that file alone is read, `off` means no file, and
  // unset means the default places below. The process environment counts in all three.
  if (goenv && *goenv != "off") files.push_back(expanded(*goenv, p.home));
  if (!goenv) {
    files = {p.home + "/Library/Application Support/go/env", p.config + "/go/env", p.home + "/.config/go/env"};
  }
  // Collects the values of one key, first from the environment and then from each file, and hands
  // them to `Gathered` with their origin. `below` is the path under the value where the cache
  // sits, and `list` says the value may hold several folders.
  auto each = [&](const char* key, CacheShape shape, std::string_view below, bool list) {
    std::vector<std::pair<std::string, std::string>> values;  // (where, value)
    if (auto v = env_value(key)) values.emplace_back(key, *v);
    for (const std::string& f : files)
      for (std::string& v : setting_values(f, Syntax::Env, key)) values.emplace_back(f + "'s " + key, std::move(v));
    for (const auto& [where, value] : values) {
      // Without this, `off` would be taken for a relative path and mark the whole cache unclear.
      if (value == "off") continue;  // no cache at all
      if (!list) {
        g.setting(value, shape, where, below);
        continue;
      }
      // `GOPATH=/a:/b` is recorded as `/a/pkg/mod` and `/b/pkg/mod`.
      for (std::string_view part : split(value, ':')) g.setting(part, shape, where, below);
    }
  };
  each("GOCACHE", CacheShape::GoBuild, {}, false);
  each("GOMODCACHE", CacheShape::GoModules, {}, false);
  each("GOPATH", CacheShape::GoModules, "pkg/mod", true);
}

void brew_caches(Gathered& g, const Places& p) {
  g.fixed("~/Library/Caches/Homebrew", CacheShape::BrewCache);
  g.fixed(p.cache + "/Homebrew", CacheShape::BrewCache);
  g.from_env("HOMEBREW_CACHE", CacheShape::BrewCache);
  // The last element is wrapped in `std::string` because a braced list in a range `for` needs
  // elements of one type.
  for (const std::string& f :
       {p.home + "/.homebrew/brew.env", p.config + "/homebrew/brew.env", std::string("/etc/homebrew/brew.env")})
    g.from_file(f, Syntax::Env, "HOMEBREW_CACHE", CacheShape::BrewCache);
}

// `manager` is both the name reported to callers and the program looked up on the search path,
// which is why pip's row says `pip3`.
struct ManagerRow {
  std::string_view manager;
  void (*gather)(Gathered&, const Places&);
};

// In the order the reclaim clears them.
constexpr ManagerRow kManagerRows[] = {
    {"npm", npm_caches},  {"pnpm", pnpm_caches},   {"yarn", yarn_caches}, {"uv", uv_caches},
    {"pip3", pip_caches}, {"cargo", cargo_caches}, {"go", go_caches},     {"brew", brew_caches},
};

bool is_versioned(std::string_view name, std::string_view prefix) {
  // The length test rejects a bare `v`, which `all_of` would accept because it is true for an
  // empty range. `v10` passes and `v3-tmp` does not.
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  const std::string_view digits = name.substr(prefix.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Upper-case digits are refused: `0a` passes, `0A` does not.
bool is_hex_pair(std::string_view name) {
  return name.size() == 2 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The first element of a Go module path: a lower-case host name with a dot in it.
bool is_module_host(std::string_view name) {
  return name.find('.') != std::string_view::npos && !name.starts_with('.') &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' || c == '~';
         });
}

}  // namespace package_settings

// Each case lists what may go, and anything unrecognised is kept. The test also ties a name to its
// kind, so a plain file called `_cacache` is not a match.
bool cleaned_by_manager(CacheShape shape, std::string_view name, bool folder) {
  using namespace package_settings;
  switch (shape) {
    case CacheShape::NpmCache: return folder && (name == "_cacache" || name == "_npx" || name == "_logs");
    case CacheShape::PnpmStore: return folder && is_versioned(name, "v");
    case CacheShape::YarnCache:
      return (folder && (is_versioned(name, "v") || name == ".tmp")) || (!folder && name.ends_with(".zip"));
    case CacheShape::UvCache: {
      // Searching from the end finds the version suffix: `wheels-v5` splits at index 6 and leaves
      // `v5` to check. `v > 0` demands a bucket name before it, so `-v1` is refused.
      const std::size_t v = name.rfind("-v");
      return folder && v != std::string_view::npos && v > 0 && is_versioned(name.substr(v + 1), "v");
    }
    case CacheShape::PipCache: return folder && (name == "http" || name == "http-v2" || name == "wheels");
    case CacheShape::CargoRegistry: return folder && (name == "cache" || name == "src");
    case CacheShape::CargoCheckouts: return true;
    case CacheShape::GoBuild: return (folder && is_hex_pair(name)) || (!folder && name == "trim.txt");
    // `cache` has to be named separately, as it has no dot and would fail the host test.
    case CacheShape::GoModules: return folder && (name == "cache" || is_module_host(name));
    case CacheShape::BrewCache: return folder && (name == "downloads" || name == "Cask");
  }
  // A shape added without a case of its own ends here, so nothing in its folders would be removed.
  return false;
}

std::vector<PackageCache> package_caches(const std::string& home) {
  using namespace package_settings;
  std::vector<PackageCache> out;
  // All rows are created before any is filled. That keeps index `i` the same in `out` and
  // `kManagerRows`, keeps the references taken below valid, and still gives one entry per manager
  // when the home is refused.
  for (const ManagerRow& row : kManagerRows) out.push_back({std::string(row.manager), {}, CacheAnswer::NotOnPath, {}});
  const auto h = absolute_home(home);
  if (!h) return out;
  const Places places{*h, xdg_cache_folder(*h), xdg_folder("XDG_CONFIG_HOME", *h, ".config"),
                      xdg_folder("XDG_DATA_HOME", *h, ".local/share")};
  const std::string search_path = env_get("PATH").value_or("");
  for (std::size_t i = 0; i < std::size(kManagerRows); ++i) {
    PackageCache& c = out[i];
    Gathered gathered(*h, c);
    kManagerRows[i].gather(gathered, places);
    // Folders are gathered even for a manager that is not on the search path, because
    // `reclaimed_folders` lists them as well. Such an entry keeps `NotOnPath` and may still have
    // `unclear` filled in.
    if (on_search_path(c.manager, search_path)) c.answer = c.unclear.empty() ? CacheAnswer::Read : CacheAnswer::Unclear;
  }
  return out;
}

std::vector<std::string> reclaimed_folders(const std::string& home) {
  using namespace package_settings;
  std::vector<std::string> out;
  const auto h = absolute_home(home);
  if (!h) return out;
  std::error_code home_ec;
  const fs::path home_resolved = fs::weakly_canonical(*h, home_ec);
  const fs::path written_home = normal_path(*h);
  const fs::path resolved_home = home_ec ? written_home : normal_path(home_resolved.string());
  // Repeats the refusals for the root and the home's ancestors, since neither the XDG cache folder
  // nor a link's target has passed through `Gathered::usable`. A `~/.cache` linked to the home
  // itself, for instance, is dropped in its resolved form.
  auto add_one = [&](const std::string& folder) {
    if (folder.empty() || folder.front() != '/') return;
    const fs::path p = normal_path(folder);
    if (p == p.root_path() || lies_within(written_home, p) || lies_within(resolved_home, p)) return;
    if (std::find(out.begin(), out.end(), p.string()) == out.end()) out.push_back(p.string());
  };
  auto add = [&](const std::string& folder) {
    add_one(folder);
    std::error_code ec;
    // `weakly_canonical` resolves the part of the path that exists and keeps the rest, so a folder
    // not yet created still gets an entry. Where no link is involved, both forms are equal and
    // `add_one` keeps one.
    const fs::path resolved = fs::weakly_canonical(folder, ec);
    if (!ec) add_one(resolved.string());
  };
  add(xdg_cache_folder(*h));
  add(*h + "/Library/Caches");
  for (const PackageCache& c : package_caches(*h))
    for (const CacheFolder& f : c.folders) add(f.path);
  return out;
}

std::string xdg_cache_folder(const std::string& home) {
  return package_settings::xdg_folder("XDG_CACHE_HOME", home, ".cache");
}

// Works on the text alone, so links are not followed and `/a/b/../c/` becomes `/a/c`. The root has
// no file name either, so it is returned before the step that would strip a separator.
std::filesystem::path normal_path(const std::string& path) {
  std::filesystem::path p = std::filesystem::path(path).lexically_normal();
  if (p.has_filename() || p == p.root_path()) return p;
  return p.parent_path();  // drops the trailing separator
}

// Compares whole path elements rather than characters, so `/a/bc` is not inside `/a/b` although
// the text begins the same way.
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  // An empty `outer` would skip the loop and return true for any `inner`. The check disappears in
  // builds with `NDEBUG`, so callers must pass absolute paths themselves.
  assert(inner.is_absolute() && outer.is_absolute() && "an empty or relative path lies within everything");
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    // Iterating `/a/b/` ends with an empty element, which would otherwise fail to match the next
    // element of `inner`.
    if (o->empty() && std::next(o) == outer.end()) return true;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace tolk::platform::macos
