#include "platform/macos/package_caches.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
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

namespace tolk::platform::macos {

namespace {

namespace fs = std::filesystem;

struct ManagerRow {
  std::string_view manager;
  std::span<const std::string_view> table;     // the reclaim's measured paths for it
  std::span<const std::string_view> xdg;       // its folders under the XDG cache folder
  std::span<const std::string_view> question;  // the arguments that ask where its cache is
  std::size_t answers;                         // lines of its answer, one folder each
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
    {"npm", kNpmTable, {}, kNpmAsk, 1},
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

}  // namespace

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
    const auto program = on_search_path(kManagers[i].manager, search_path);
    if (!program) continue;
    if (kManagers[i].question.empty()) {
      out[i].answer = CacheAnswer::NotAsked;
      continue;
    }
    out[i].answer = CacheAnswer::NoAnswer;
    if (!home_there) continue;
    try {
      threads.push_back(spawn_named("tolk-cache-ask", [&ask_one, i, p = *program] { ask_one(i, p); }));
    } catch (const std::exception&) {
      ask_one(i, *program);  // no thread to be had: this one is asked here, the others still overlap
    }
  }
  for (std::thread& t : threads) t.join();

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
