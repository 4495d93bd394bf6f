#include "platform/macos/package_caches.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <future>
#include <map>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>

#include "core/env.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/tasks.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "platform/macos/cache_reclaim.hpp"
#include "platform/macos/program_run.hpp"
#include "platform/macos/read_scope.hpp"

namespace tolk::platform::macos {

namespace {

namespace fs = std::filesystem;

// Where npm will put its cache, read from its settings the way npm reads them, without
// running it (npm makes its cache folder on every start, even to say where it is):
// $npm_config_cache, else a top-level "cache" in its user settings file ($npm_config_userconfig
// or ~/.npmrc), else ~/.npm. A setting's "${VAR}" takes the variable's value and a leading "~/"
// is the home folder; a relative setting lies in the empty working folder npm is asked in.
// Settings of npm's own installation are not read; a cache put there was made by whoever set
// it up.
std::vector<std::string> npm_foreseen_cache(const std::string& home);

struct ManagerRow {
  std::string_view manager;
  std::span<const std::string_view> table;     // the reclaim's measured paths for it
  std::span<const std::string_view> xdg;       // its folders under the XDG cache folder
  std::span<const std::string_view> question;  // the arguments that ask where its cache is
  std::size_t answers;                         // lines of its answer, one folder each
  // Where asking it may make its cache folder, beyond its table and XDG folders.
  std::vector<std::string> (*foreseen)(const std::string& home) = nullptr;
};

constexpr std::string_view kNpmTable[] = {"~/.npm"};
constexpr std::string_view kPnpmTable[] = {"~/Library/pnpm/store", "~/.pnpm-store", "~/.local/share/pnpm/store"};
constexpr std::string_view kYarnTable[] = {"~/Library/Caches/Yarn"};
constexpr std::string_view kUvTable[] = {"~/.cache/uv", "~/Library/Caches/uv"};
constexpr std::string_view kPipTable[] = {"~/Library/Caches/pip"};
constexpr std::string_view kCargoTable[] = {"~/.cargo/registry", "~/.cargo/git/checkouts"};
constexpr std::string_view kGoTable[] = {"~/Library/Caches/go-build", "~/go/pkg/mod"};
constexpr std::string_view kBrewTable[] = {"~/Library/Caches/Homebrew"};

constexpr std::string_view kPnpmXdg[] = {"pnpm"};
constexpr std::string_view kYarnXdg[] = {"yarn"};
constexpr std::string_view kUvXdg[] = {"uv"};
constexpr std::string_view kPipXdg[] = {"pip"};
constexpr std::string_view kGoXdg[] = {"go-build"};
constexpr std::string_view kBrewXdg[] = {"Homebrew"};

constexpr std::string_view kNpmAsk[] = {"config", "get", "cache"};
constexpr std::string_view kPnpmAsk[] = {"store", "path"};
constexpr std::string_view kCacheDirAsk[] = {"cache", "dir"};
constexpr std::string_view kGoAsk[] = {"env", "GOCACHE", "GOMODCACHE"};
constexpr std::string_view kBrewAsk[] = {"--cache"};

// In the order of the reclaim's clean commands.
constexpr ManagerRow kManagers[] = {
    {"npm", kNpmTable, {}, kNpmAsk, 1, npm_foreseen_cache},
    {"pnpm", kPnpmTable, kPnpmXdg, kPnpmAsk, 1},
    {"yarn", kYarnTable, kYarnXdg, kCacheDirAsk, 1},
    {"uv", kUvTable, kUvXdg, kCacheDirAsk, 1},
    {"pip3", kPipTable, kPipXdg, kCacheDirAsk, 1},
    {"cargo", kCargoTable, {}, {}, 0},
    {"go", kGoTable, kGoXdg, kGoAsk, 2},
    {"brew", kBrewTable, kBrewXdg, kBrewAsk, 1},
};

std::optional<std::string> absolute_home(const std::string& home) {
  if (home.empty() || home.front() != '/') return std::nullopt;
  const fs::path h = normal_path(home);
  if (h == h.root_path()) return std::nullopt;
  return h.string();
}

// The home folder as written and as links resolve it.
struct Home {
  fs::path written;
  fs::path resolved;
};

Home home_forms(const std::string& home) {
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(home, ec);
  return {normal_path(home), ec ? normal_path(home) : normal_path(resolved.string())};
}

// An absolute folder other than the root, the home folder and the home's ancestors.
std::optional<std::string> usable_folder(std::string_view text, const Home& home) {
  if (text.empty() || text.front() != '/') return std::nullopt;
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return std::nullopt;
  const fs::path p = normal_path(std::string(text));
  if (p == p.root_path() || lies_within(home.written, p) || lies_within(home.resolved, p)) return std::nullopt;
  return p.string();
}

// The program as the reclaim's script finds it: an executable file in an absolute folder of
// the search path (a relative one would be looked up in the script's empty working folder).
std::optional<std::string> on_search_path(std::string_view name, std::string_view search_path) {
  for (std::string_view dir : split(search_path, ':')) {
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = std::string(dir) + (dir.ends_with('/') ? "" : "/") + std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

struct Asked {
  bool answered = false;
  std::vector<std::string> folders;
};

Asked ask(const std::string& program, const ManagerRow& row, const std::string& home, const std::string& cwd,
          const PackageCacheLimits& limits) {
  const Home forms = home_forms(home);
  ProgramRun run{row.manager, std::vector<std::string>(row.question.begin(), row.question.end())};
  run.timeout = limits.ask;
  run.capture_stderr = false;
  run.max_output = limits.output;
  run.env = package_manager_env(home);
  if (!cwd.empty()) run.cwd = cwd;
  run.new_session = true;
  const ProcessResult r = run_program_at(program, run);
  if (!r.success() || r.out_truncated) return {};
  const auto answer = lines(r.out);
  if (answer.size() != row.answers) return {};
  Asked out;
  for (std::string_view line : answer) {
    if (auto folder = usable_folder(trim(line), forms)) out.folders.push_back(std::move(*folder));
  }
  out.answered = !out.folders.empty();
  return out;
}

void add_once(std::vector<std::string>& folders, std::string folder) {
  if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
}

std::string question_text(const ManagerRow& row) {
  if (row.question.empty()) return {};
  std::string out(row.manager);
  for (std::string_view a : row.question) out += " " + std::string(a);
  return out;
}

std::optional<std::string> npm_env(std::string_view key) {
  // npm reads its variables whatever their letter case; the two usual spellings are looked at.
  const std::string lower = "npm_config_" + std::string(key);
  for (const std::string& name : {lower, to_upper(lower)}) {
    if (auto v = env_get_text(name); v && !v->empty()) return v;
  }
  return std::nullopt;
}

// "${VAR}" and "${VAR?}" replaced by the variable's value (an unset one by nothing), as npm
// does in its settings.
std::string with_variables(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t end = text.substr(i).starts_with("${") ? text.find('}', i) : std::string_view::npos;
    if (end == std::string_view::npos) {
      out += text[i++];
      continue;
    }
    std::string_view name = text.substr(i + 2, end - i - 2);
    if (name.ends_with('?')) name.remove_suffix(1);
    out += env_get_text(std::string(name)).value_or("");
    i = end + 1;
  }
  return out;
}

// A path setting as npm resolves it; none when it is relative (it would lie in the working
// folder npm is asked in, which is emptied afterwards anyway).
std::optional<std::string> npm_path_setting(std::string_view raw, const std::string& home) {
  std::string value = with_variables(trim(raw));
  if (value.starts_with("~/")) value = home + value.substr(1);
  if (!value.starts_with('/')) return std::nullopt;
  return normal_path(value).string();
}

// The last top-level "cache = ..." of an npm settings file (before any "[section]"), its
// value unquoted.
std::optional<std::string> npmrc_cache(const std::string& file) {
  constexpr std::size_t kSettingsFileMax = 256 * 1024;
  BoundedRead read = read_regular_file(file, kSettingsFileMax);
  if (read.status != FileReadStatus::Ok || read.truncated) return std::nullopt;
  std::optional<std::string> found;
  for (std::string_view line : lines(read.bytes)) {
    line = trim(line);
    if (line.starts_with('[')) break;
    if (line.empty() || line.starts_with(';') || line.starts_with('#')) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || trim(line.substr(0, eq)) != "cache") continue;
    std::string_view value = trim(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    found = std::string(value);
  }
  return found;
}

// `ask_managers` false: the fixed folders only.
std::vector<std::string> gather_reclaimed_folders(const std::string& home, bool ask_managers) {
  std::vector<std::string> out;
  const auto h = absolute_home(home);
  if (!h) return out;
  const Home forms = home_forms(*h);
  auto add = [&](const std::string& folder) {
    if (auto f = usable_folder(folder, forms)) add_once(out, std::move(*f));
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(folder, ec);
    if (!ec) {
      if (auto r = usable_folder(resolved.string(), forms)) add_once(out, std::move(*r));
    }
  };
  add(xdg_cache_folder(*h));
  add(*h + "/Library/Caches");
  if (!ask_managers) return out;
  for (const PackageCache& c : package_caches(*h))
    for (const std::string& f : c.folders) add(f);
  return out;
}

std::vector<std::string> npm_foreseen_cache(const std::string& home) {
  if (auto v = npm_env("cache")) {
    if (auto p = npm_path_setting(*v, home)) return {*p};
    return {};
  }
  std::string settings = home + "/.npmrc";
  if (auto v = npm_env("userconfig")) {
    auto p = npm_path_setting(*v, home);
    if (!p) return {home + "/.npm"};
    settings = *p;
  }
  if (auto v = npmrc_cache(settings)) {
    if (auto p = npm_path_setting(*v, home)) return {*p};
    return {};
  }
  return {home + "/.npm"};
}

}  // namespace

MadeFolders::MadeFolders(const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    if (folder.empty() || folder.front() != '/') continue;
    const fs::path target = normal_path(folder);
    // The first part of the path that is not there: asking may make it and what lies below.
    fs::path prefix;
    for (const fs::path& part : target) {
      prefix /= part;
      struct stat st {};
      if (::lstat(prefix.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) break;  // a file or a link: nothing is made through it
        continue;
      }
      if (errno == ENOENT) watched_.push_back({target, prefix});
      break;
    }
  }
}

namespace {

// Removes `folder` when it is a folder (not a link) that holds nothing but folders holding
// nothing; only ever empty folders are removed, so nothing anyone wrote can go.
bool remove_empty_tree(const fs::path& folder, int depth = 0) {
  constexpr int kDeepest = 64;
  struct stat st {};
  if (depth > kDeepest || ::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::error_code ec;
  std::vector<fs::path> inside;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) inside.push_back(it->path());
  if (ec) return false;
  bool empty = true;
  for (const fs::path& p : inside) empty = remove_empty_tree(p, depth + 1) && empty;
  return empty && ::rmdir(folder.c_str()) == 0;
}

}  // namespace

MadeFolders::~MadeFolders() {
  for (const Watched& w : watched_) {
    // The folder itself was not there, so all below it was made meanwhile; of its parents only
    // those up to the first missing one were, and each goes only while empty.
    std::error_code ec;
    if (!remove_empty_tree(w.folder) && fs::exists(w.folder, ec)) continue;
    for (fs::path p = w.folder.parent_path(); lies_within(p, w.first_missing); p = p.parent_path()) {
      if (::rmdir(p.c_str()) != 0) break;
    }
  }
}

fs::path normal_path(const std::string& path) {
  fs::path p = fs::path(path).lexically_normal();
  if (p.has_filename() || p == p.root_path()) return p;
  return p.parent_path();  // drops the trailing separator
}

bool lies_within(const fs::path& inner, const fs::path& outer) {
  assert(inner.is_absolute() && outer.is_absolute() && "an empty or relative path lies within everything");
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) return true;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::string xdg_cache_folder(const std::string& home) {
  const auto xdg = env_get_text("XDG_CACHE_HOME");
  if (xdg && xdg->starts_with('/')) return normal_path(*xdg).string();
  return home + "/.cache";
}

std::vector<std::pair<std::string, std::optional<std::string>>> package_manager_env(const std::string& home) {
  return {{"HOME", home},
          {"PATH", env_get("PATH")},
          {"XDG_CACHE_HOME", env_get("XDG_CACHE_HOME")},
          // Saying where a cache is and emptying it needs no network: the managers' own update
          // checks, toolchain downloads and analytics stay off.
          {"NO_UPDATE_NOTIFIER", "1"},
          {"npm_config_update_notifier", "false"},
          {"npm_config_logs_max", "0"},
          {"npm_config_offline", "true"},
          {"PIP_DISABLE_PIP_VERSION_CHECK", "1"},
          {"PIP_NO_INDEX", "1"},
          {"GOTOOLCHAIN", "local"},
          {"GOPROXY", "off"},
          {"UV_OFFLINE", "1"},
          {"HOMEBREW_NO_AUTO_UPDATE", "1"},
          {"HOMEBREW_NO_ANALYTICS", "1"},
          {"DO_NOT_TRACK", "1"}};
}

EmptyFolder::EmptyFolder() {
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return;
  std::string pattern = (tmp / "tolk-reclaim-XXXXXX").string();
  if (::mkdtemp(pattern.data())) path_ = pattern;
}

EmptyFolder::~EmptyFolder() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

std::vector<PackageCache> package_caches(const std::string& home, const PackageCacheLimits& limits) {
  std::vector<PackageCache> out;
  for (const ManagerRow& row : kManagers)
    out.push_back({std::string(row.manager), {}, CacheAnswer::NotOnPath, question_text(row)});
  const auto h = absolute_home(home);
  if (!h) return out;

  const std::string search_path = env_get("PATH").value_or("");
  const std::string xdg = xdg_cache_folder(*h);
  // A manager asked about a home that is not there would make it, to keep its logs and
  // settings in: such a home has its table folders only.
  std::error_code home_ec;
  const bool home_there = fs::is_directory(*h, home_ec);
  EmptyFolder cwd;
  // The managers to ask, and the folders asking may make, looked at before anything is asked;
  // what asking made of them is removed when the managers are done.
  std::vector<std::optional<std::string>> programs(std::size(kManagers));
  std::vector<std::string> may_make;
  for (std::size_t i = 0; i < std::size(kManagers); ++i) {
    const ManagerRow& row = kManagers[i];
    const auto program = on_search_path(row.manager, search_path);
    if (!program) continue;
    if (row.question.empty()) {
      out[i].answer = CacheAnswer::NotAsked;
      continue;
    }
    out[i].answer = CacheAnswer::NoAnswer;
    if (!home_there) continue;
    programs[i] = program;
    for (std::string_view p : row.table) may_make.push_back(expand_home(p, *h));
    for (std::string_view name : row.xdg) may_make.push_back(xdg + "/" + std::string(name));
    if (row.foreseen)
      for (std::string& f : row.foreseen(*h)) may_make.push_back(std::move(f));
  }
  std::optional<MadeFolders> made(std::in_place, may_make);
  std::vector<Asked> asked(std::size(kManagers));
  std::vector<std::thread> threads;
  // A cancelled call ends the managers' children too.
  const std::atomic<bool>* cancel = current_process_cancel();
  auto ask_one = [&, cancel](std::size_t i, const std::string& program) {
    ScopedProcessCancel scoped(cancel);
    try {
      asked[i] = ask(program, kManagers[i], *h, cwd.path(), limits);
    } catch (const std::exception& e) {
      log_line("warn", "could not ask " + std::string(kManagers[i].manager) + " where its cache is: " + e.what());
    }
  };
  for (std::size_t i = 0; i < std::size(kManagers); ++i) {
    if (!programs[i]) continue;
    try {
      threads.push_back(spawn_named("tolk-cache-ask", [&ask_one, i, p = *programs[i]] { ask_one(i, p); }));
    } catch (const std::exception&) {
      ask_one(i, *programs[i]);  // no thread to be had: this one is asked here, the others still overlap
    }
  }
  for (std::thread& t : threads) t.join();
  made.reset();

  for (std::size_t i = 0; i < std::size(kManagers); ++i) {
    const ManagerRow& row = kManagers[i];
    PackageCache& c = out[i];
    for (std::string_view p : row.table) add_once(c.folders, normal_path(expand_home(p, *h)).string());
    for (std::string_view name : row.xdg) add_once(c.folders, normal_path(xdg + "/" + std::string(name)).string());
    for (std::string& f : asked[i].folders) add_once(c.folders, std::move(f));
    if (asked[i].answered) c.answer = CacheAnswer::Answered;
  }
  return out;
}

std::vector<std::string> reclaimed_folders(const std::string& home) {
  struct Remembered {
    MonoTime asked;
    std::shared_future<std::vector<std::string>> folders;
  };
  static std::mutex mu;
  static std::map<std::string, Remembered> remembered;

  const std::string key = home + '\0' + env_get("PATH").value_or("") + '\0' + env_get("XDG_CACHE_HOME").value_or("");
  const MonoTime now = clock().mono();
  std::optional<std::shared_future<std::vector<std::string>>> known;
  std::promise<std::vector<std::string>> promise;
  {
    std::lock_guard l(mu);
    std::erase_if(remembered, [&](const auto& e) { return now - e.second.asked >= kReclaimedFoldersFresh; });
    if (auto it = remembered.find(key); it != remembered.end()) {
      known = it->second.folders;
    } else {
      remembered[key] = {now, promise.get_future().share()};
    }
  }
  // Waited for outside the lock: an answer being asked takes up to the managers' deadline.
  if (known) return known->get();
  std::vector<std::string> folders;
  bool remember = true;
  try {
    folders = gather_reclaimed_folders(home, true);
  } catch (const std::exception& e) {
    log_line("warn", std::string("could not ask the package managers for their caches: ") + e.what());
    remember = false;  // the next caller asks again
    try {
      folders = gather_reclaimed_folders(home, false);
    } catch (const std::exception&) {
    }
  }
  if (!remember) {
    std::lock_guard l(mu);
    if (auto it = remembered.find(key); it != remembered.end() && it->second.asked == now) remembered.erase(it);
  }
  promise.set_value(folders);
  return folders;
}

}  // namespace tolk::platform::macos
