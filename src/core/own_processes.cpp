#include "core/own_processes.hpp"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <unordered_map>

#if defined(__APPLE__)
#include <dlfcn.h>
#endif

#include "core/text.hpp"

namespace tolk {

namespace {

// Zero: the pid of this process.
std::atomic<std::int64_t> g_app_pid_override{0};

std::optional<std::int64_t> leading_integer(std::string_view& rest) {
  rest = trim_start(rest);
  std::size_t end = 0;
  while (end < rest.size() && !(rest[end] == ' ' || rest[end] == '\t')) ++end;
  std::int64_t value = 0;
  const auto [p, ec] = std::from_chars(rest.data(), rest.data() + end, value);
  if (ec != std::errc() || p != rest.data() + end || end == 0) return std::nullopt;
  rest.remove_prefix(end);
  return value;
}

}  // namespace

std::optional<std::int64_t> platform_responsible_for([[maybe_unused]] std::int64_t pid) {
#if defined(__APPLE__)
  // The system's own record of which app a helper works for (Activity Monitor groups by it).
  // It is not in the headers, so it is looked up once; a system without it says nothing.
  using Responsible = pid_t (*)(pid_t);
  static const Responsible responsible =
      reinterpret_cast<Responsible>(dlsym(RTLD_DEFAULT, "responsibility_get_pid_responsible_for_pid"));
  if (responsible == nullptr || pid <= 0) return std::nullopt;
  const pid_t owner = responsible(static_cast<pid_t>(pid));
  if (owner <= 0) return std::nullopt;
  return owner;
#else
  // WebKitGTK's web and network processes are children of the app; descent covers them.
  return std::nullopt;
#endif
}

std::int64_t app_pid() {
  const std::int64_t set = g_app_pid_override.load();
  return set != 0 ? set : static_cast<std::int64_t>(getpid());
}

ScopedAppPid::ScopedAppPid(std::int64_t pid) : saved_(g_app_pid_override.exchange(pid)) {}
ScopedAppPid::~ScopedAppPid() { g_app_pid_override.store(saved_); }

OwnProcesses::OwnProcesses(std::span<const ListedProcess> listing)
    : OwnProcesses(listing, app_pid(), platform_responsible_for) {}

OwnProcesses::OwnProcesses(std::span<const ListedProcess> listing, std::int64_t app,
                           const ResponsibleFor& responsible_for) {
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> children;
  std::vector<std::int64_t> todo{app};
  for (const ListedProcess& p : listing) {
    children[p.ppid].push_back(p.pid);
    if (p.pid != app && responsible_for && responsible_for(p.pid) == app) todo.push_back(p.pid);
  }
  // Every pid enters once, so a listing whose parents loop (a pid reused mid-listing) ends.
  while (!todo.empty()) {
    const std::int64_t pid = todo.back();
    todo.pop_back();
    if (!pids_.insert(pid).second) continue;
    if (auto it = children.find(pid); it != children.end())
      todo.insert(todo.end(), it->second.begin(), it->second.end());
  }
}

std::vector<ListedProcess> listed_processes(std::string_view listing) {
  std::vector<ListedProcess> out;
  for (std::string_view line : lines(listing)) {
    std::string_view rest = line;
    const auto pid = leading_integer(rest);
    if (!pid) continue;
    const auto ppid = leading_integer(rest);
    if (!ppid) continue;
    out.push_back({*pid, *ppid});
  }
  return out;
}

}  // namespace tolk
