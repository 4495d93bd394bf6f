#pragma once
// Which processes are the app's own: the running program, every process it started at any
// depth (its web view's included: WebKitGTK starts them as children), and the processes the
// platform runs on the app's behalf without being its children (macOS starts a web view's
// content and network processes under launchd and holds the app responsible for them).
//
// Whatever names the process that loads the CPU or memory passes over these, so a diagnosis
// never blames the app that is asking. The decision is made from the same process listing
// the caller read (each process with its parent), never from a process name.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tolk {

struct ListedProcess {
  std::int64_t pid = 0;
  std::int64_t ppid = 0;
};

// The process the platform holds responsible for `pid` (itself for most); nothing where the
// platform does not say. macOS asks the system; other systems have no such notion.
using ResponsibleFor = std::function<std::optional<std::int64_t>(std::int64_t pid)>;
[[nodiscard]] std::optional<std::int64_t> platform_responsible_for(std::int64_t pid);

class OwnProcesses {
 public:
  // The app's own among `listing`: the app (`app_pid`, this program unless a test says
  // otherwise), each listed process `responsible_for` gives as the app's, and each listed
  // process whose parent is one of those, at any depth.
  explicit OwnProcesses(std::span<const ListedProcess> listing);
  OwnProcesses(std::span<const ListedProcess> listing, std::int64_t app_pid, const ResponsibleFor& responsible_for);

  [[nodiscard]] bool contains(std::int64_t pid) const { return pids_.contains(pid); }

 private:
  std::unordered_set<std::int64_t> pids_;
};

// The leading pid and parent pid of each line of a `ps` listing whose first two columns are
// "pid=,ppid="; lines that do not start with two integers are passed over.
[[nodiscard]] std::vector<ListedProcess> listed_processes(std::string_view listing);

// The app's own pid as `OwnProcesses` reads it: this process's.
[[nodiscard]] std::int64_t app_pid();

// Tests: another pid stands for the app while this lives, so a fixture listing can give the
// app and its children fixed numbers.
class ScopedAppPid {
 public:
  explicit ScopedAppPid(std::int64_t pid);
  ~ScopedAppPid();
  ScopedAppPid(const ScopedAppPid&) = delete;
  ScopedAppPid& operator=(const ScopedAppPid&) = delete;

 private:
  std::int64_t saved_;
};

}  // namespace tolk
