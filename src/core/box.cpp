#include "core/box.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "core/box_launch.hpp"
#include "core/env.hpp"
#include "core/process.hpp"
#include "core/tasks.hpp"
#ifdef __linux__
#include "box/landlock_uapi.hpp"
#endif

namespace tolk {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBubblewrap = "/usr/bin/bwrap";
constexpr const char* kSandboxExec = "/usr/bin/sandbox-exec";
// How long the probe's trivial boxed run may take before the box counts as unusable.
constexpr std::chrono::seconds kProbeTimeout{20};
// How long a finished run's cgroups are retried for removal while the kernel releases them.
constexpr int kCgroupRemoveTries = 50;
constexpr std::chrono::milliseconds kCgroupRemovePause{100};

std::mutex g_support_mu;
std::vector<BoxSupport> g_support_overrides;  // innermost last
thread_local bool t_probing = false;

bool executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

#ifdef __linux__
// The folder of this process's own cgroup in one hierarchy: `controller` for version 1
// ("pids", "memory"), empty for the unified hierarchy.
std::string own_cgroup(const std::string& controller) {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    // "ID:CONTROLLERS:PATH"; the unified hierarchy is "0::PATH".
    auto c1 = line.find(':');
    auto c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string::npos) continue;
    const std::string names = "," + line.substr(c1 + 1, c2 - c1 - 1) + ",";
    const std::string path = line.substr(c2 + 1);
    const bool match = controller.empty() ? names == ",," : names.find("," + controller + ",") != std::string::npos;
    if (!match) continue;
    const std::string root = controller.empty() ? "/sys/fs/cgroup" : "/sys/fs/cgroup/" + controller;
    return path == "/" ? root : root + path;
  }
  return {};
}

bool write_file(const std::string& path, const std::string& value) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
  ::close(fd);
  return ok;
}

std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

// A cgroup for one run below `parent` with `limits` written into it; its cgroup.procs is
// opened for the child to join. False when the hierarchy is not ours to write.
bool make_cgroup(const std::string& parent, const std::vector<std::pair<std::string, std::string>>& limits,
                 box_detail::BoxLaunch& launch) {
  if (parent.empty()) return false;
  std::string dir = parent + "/tolk-box-" + unique_suffix();
  if (::mkdir(dir.c_str(), 0700) != 0) return false;
  for (const auto& [file, value] : limits) {
    if (!write_file(dir + "/" + file, value)) {
      ::rmdir(dir.c_str());
      return false;
    }
  }
  int fd = ::open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    ::rmdir(dir.c_str());
    return false;
  }
  launch.groups.push_back(dir);
  launch.join_fds.push_back(fd);
  return true;
}

// A pids bound for the run (and a memory bound where one can be made). True when the
// process count is bounded by a cgroup.
bool bound_with_cgroups(const BoxSpec& box, box_detail::BoxLaunch& launch) {
  const std::string procs = std::to_string(box.max_processes);
  const std::string memory = std::to_string(box.memory_bytes);
  if (fs::exists("/sys/fs/cgroup/cgroup.controllers")) {
    const std::string own = own_cgroup("");
    return make_cgroup(own, {{"pids.max", procs}, {"memory.max", memory}}, launch) ||
           make_cgroup(own, {{"pids.max", procs}}, launch);
  }
  bool pids = make_cgroup(own_cgroup("pids"), {{"pids.max", procs}}, launch);
  (void)make_cgroup(own_cgroup("memory"), {{"memory.limit_in_bytes", memory}}, launch);
  return pids;
}

struct MountEntry {
  std::string device;  // "major:minor"
  std::string root;    // the folder of the filesystem mounted
  std::string point;   // where it is mounted
};

// Undoes the octal escapes of /proc/self/mountinfo (space, tab, newline, backslash).
std::string unescape_mount_path(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<MountEntry> read_mounts() {
  std::vector<MountEntry> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, device, root, point;
    if (f >> id >> parent >> device >> root >> point)
      out.push_back({device, unescape_mount_path(root), unescape_mount_path(point)});
  }
  return out;
}

bool under(const std::string& path, const std::string& folder) {
  if (folder == "/") return !path.empty() && path[0] == '/';
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

// The other names a hidden path has through bind mounts: the same folder of the same
// filesystem mounted somewhere else shows the same files, so each such place is hidden too.
// A mount of something inside the hidden path is hidden whole.
std::vector<std::string> bind_mount_aliases(const std::vector<std::string>& hidden) {
  std::vector<MountEntry> mounts = read_mounts();
  std::vector<std::string> out;
  for (const auto& h : hidden) {
    // The mount that holds `h`: the last (innermost) one whose point contains it.
    const MountEntry* holder = nullptr;
    for (const auto& m : mounts)
      if (under(h, m.point)) holder = &m;
    if (holder == nullptr) continue;
    std::string rest = holder->point == "/" ? h : h.substr(holder->point.size());
    std::string in_fs = holder->root == "/" ? rest : holder->root + rest;
    for (const auto& m : mounts) {
      if (&m == holder || m.device != holder->device) continue;
      if (under(in_fs, m.root)) {
        std::string tail = m.root == "/" ? in_fs : in_fs.substr(m.root.size());
        out.push_back(m.point == "/" ? tail : m.point + tail);
      } else if (under(m.root, in_fs)) {
        out.push_back(m.point);
      }
    }
  }
  return out;
}

// Whether a run of ours may be bounded in processes: a pids cgroup can be made, or the
// process limit applies (it does not to the host's root, whose processes the kernel never
// counts against it).
bool process_bound_possible() {
  box_detail::BoxLaunch probe;
  BoxSpec spec;
  bool cgroup = bound_with_cgroups(spec, probe);
  box_detail::finish(probe);
  return cgroup || ::geteuid() != 0;
}
#endif

BoxSupport probe_support() {
#ifdef __linux__
  if (!executable(kBubblewrap)) return {false, "bubblewrap is not installed"};
  if (box_helper_path().empty()) return {false, "the box's helper program tolk-box is missing"};
  int abi = landlock::abi_version();
  if (abi == 0) return {false, "this system does not have Landlock"};
  if (abi < landlock::kMinimumAbi) return {false, "Landlock is older than ABI 6"};
  if (!process_bound_possible()) return {false, "the process limit cannot be enforced"};
  // A trivial run through the whole box: namespaces, mounts, Landlock and the filter.
  t_probing = true;
  ProcessSpec spec;
  spec.program = "/bin/true";
  spec.timeout = kProbeTimeout;
  spec.box = BoxSpec{};
  spec.box->home = home_dir();
  spec.box->max_processes = 16;
  ProcessResult r = RealProcessRunner().run(spec);
  t_probing = false;
  if (r.success()) return {true, ""};
  std::string err = r.error.empty() ? r.err : r.error;
  if (err.find("namespace") != std::string::npos || err.find("uid map") != std::string::npos)
    return {false, "this system does not allow user namespaces"};
  auto nl = err.find('\n');
  if (nl != std::string::npos) err.resize(nl);
  return {false, "the box could not start" + (err.empty() ? std::string() : ": " + err)};
#elif defined(__APPLE__)
  if (!executable(kSandboxExec)) return {false, "sandbox-exec is not available"};
  return {true, ""};
#else
  return {false, "this system has no box"};
#endif
}

// Quoted as a string of the profile language.
std::string profile_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

BoxSupport box_support() {
  {
    std::lock_guard l(g_support_mu);
    if (!g_support_overrides.empty()) return g_support_overrides.back();
  }
  static const BoxSupport probed = probe_support();
  return probed;
}

ScopedBoxSupport::ScopedBoxSupport(BoxSupport s) {
  std::lock_guard l(g_support_mu);
  g_support_overrides.push_back(std::move(s));
}
ScopedBoxSupport::~ScopedBoxSupport() {
  std::lock_guard l(g_support_mu);
  g_support_overrides.pop_back();
}

bool box_env_allowed(const std::string& name) {
  static const char* const kNames[] = {"HOME", "PATH", "LANG", "TMPDIR", "USER", "SHELL", "TERM", "TOLK_STANDIN_DIR"};
  for (const char* n : kNames)
    if (name == n) return true;
  return name.size() > 3 && name.compare(0, 3, "LC_") == 0;
}

std::string box_helper_path() {
  if (auto v = env_get("TOLK_BOX_HELPER"); v && !v->empty()) return executable(*v) ? *v : std::string();
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path beside = self.parent_path() / "tolk-box";
    if (executable(beside.string())) return beside.string();
  }
#ifdef TOLK_BOX_BUILD_PATH
  if (executable(TOLK_BOX_BUILD_PATH)) return TOLK_BOX_BUILD_PATH;
#endif
  return {};
}

std::string macos_box_profile(const BoxSpec& spec, const std::string& scratch) {
  // Services a diagnostic command needs to log, resolve names and users, and read the
  // network configuration; launchd jobs, LaunchServices and the window server are left out.
  static const char* const kMachServices[] = {
      "com.apple.system.logger",          "com.apple.system.notification_center",
      "com.apple.system.opendirectoryd.libinfo", "com.apple.SystemConfiguration.configd",
      "com.apple.logd",                   "com.apple.trustd.agent",
      "com.apple.mDNSResponder"};
  std::ostringstream p;
  p << "(version 1)\n(deny default)\n";
  p << "(allow process-exec)\n(allow process-fork)\n(allow signal (target same-sandbox))\n";
  p << "(allow sysctl-read)\n(allow file-read*)\n";
  std::vector<std::string> hidden = spec.hidden;
  std::sort(hidden.begin(), hidden.end());
  for (const auto& h : hidden) {
    if (h.empty() || h[0] != '/') continue;
    p << "(deny file-read* (subpath " << profile_string(h) << "))\n";
  }
  p << "(allow file-write* (subpath " << profile_string(scratch) << "))\n";
  p << "(allow file-write-data (literal \"/dev/null\") (literal \"/dev/zero\"))\n";
  p << "(allow file-ioctl (literal \"/dev/null\"))\n";
  for (int port : spec.tcp_ports)
    p << "(allow network-outbound (remote tcp " << profile_string("*:" + std::to_string(port)) << "))\n";
  p << "(allow network-outbound (remote udp \"*:53\"))\n";
  p << "(allow mach-lookup";
  for (const char* s : kMachServices) p << " (global-name " << profile_string(s) << ")";
  p << ")\n";
  return p.str();
}

namespace box_detail {

bool probing() { return t_probing; }

BoxLaunch prepare(const BoxSpec& box, const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env, const std::string& cwd) {
  BoxLaunch launch;
  char tmpl[] = "/tmp/tolk-box-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    launch.error = "the box's scratch folder could not be made";
    return launch;
  }
  launch.scratch = tmpl;
  for (const auto& kv : env) {
    std::string name = kv.substr(0, kv.find('='));
    if (name == "TMPDIR" || name == "HOME" || !box_env_allowed(name)) continue;
    launch.env.push_back(kv);
  }
  if (!box.home.empty()) launch.env.push_back("HOME=" + box.home);
  else if (auto h = std::find_if(env.begin(), env.end(), [](const std::string& kv) { return kv.rfind("HOME=", 0) == 0; });
           h != env.end())
    launch.env.push_back(*h);
  launch.env.push_back("TMPDIR=" + launch.scratch);
#ifdef __linux__
  const std::string helper = box_helper_path();
  if (helper.empty()) {
    launch.error = "the box's helper program tolk-box is missing";
    return launch;
  }
  const bool cgroup_bound = bound_with_cgroups(box, launch);
  std::vector<std::string>& a = launch.argv;
  launch.program = kBubblewrap;
  a = {kBubblewrap, "--unshare-user", "--unshare-ipc", "--unshare-uts", "--new-session", "--die-with-parent",
       "--cap-drop", "ALL", "--ro-bind", "/", "/", "--dev", "/dev", "--ro-bind", "/proc", "/proc"};
  // Parents before children; what lies inside a folder already hidden is gone with it.
  std::vector<std::string> hidden;
  std::vector<std::string> named = box.hidden;
  for (auto& alias : bind_mount_aliases(box.hidden)) named.push_back(std::move(alias));
  for (const auto& h : named) {
    if (h.size() < 2 || h[0] != '/') continue;
    std::string p = fs::path(h).lexically_normal().string();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    hidden.push_back(p);
  }
  std::sort(hidden.begin(), hidden.end());
  std::vector<std::string> covered;
  for (const auto& h : hidden) {
    if (std::any_of(covered.begin(), covered.end(), [&](const std::string& c) { return under(h, c); })) continue;
    struct stat st {};
    if (::stat(h.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      a.insert(a.end(), {"--tmpfs", h, "--remount-ro", h});
      covered.push_back(h);
    } else {
      // Bound from a mount without devices: the name stays, and reading it fails.
      a.insert(a.end(), {"--ro-bind", "/dev/null", h});
    }
  }
  a.insert(a.end(), {"--size", std::to_string(box.scratch_bytes), "--tmpfs", launch.scratch});
  a.insert(a.end(), {"--chdir", cwd.empty() ? std::string("/") : cwd, "--", helper, "--scratch", launch.scratch,
                     "--memory", std::to_string(box.memory_bytes), "--file-size", std::to_string(box.scratch_bytes)});
  if (!cgroup_bound) a.insert(a.end(), {"--processes", std::to_string(box.max_processes)});
  for (int port : box.tcp_ports)
    if (port > 0 && port < 65536) a.insert(a.end(), {"--port", std::to_string(port)});
  a.push_back("--");
#elif defined(__APPLE__)
  launch.program = kSandboxExec;
  launch.argv = {kSandboxExec, "-p", macos_box_profile(box, launch.scratch)};
#else
  launch.error = "this system has no box";
  return launch;
#endif
  launch.argv.push_back(program);
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  return launch;
}

void finish(BoxLaunch& launch) {
  for (int fd : launch.join_fds) ::close(fd);
  launch.join_fds.clear();
#ifdef __linux__
  // No process of the run may outlive it: whatever is still in its cgroups is ended, after
  // their bound is set to nothing so none can start another.
  for (const auto& g : launch.groups) {
    (void)write_file(g + "/pids.max", "0");
    (void)write_file(g + "/cgroup.kill", "1");
    std::ifstream in(g + "/cgroup.procs");
    for (pid_t pid; in >> pid;) ::kill(pid, SIGKILL);
  }
  if (!launch.groups.empty()) {
    std::vector<std::string> groups = std::move(launch.groups);
    launch.groups.clear();
    // Deepest first, as a folder of the hierarchy goes only after those inside it.
    std::sort(groups.rbegin(), groups.rend());
    auto remove = [](const std::vector<std::string>& gs) {
      bool gone = true;
      for (const auto& g : gs)
        if (::rmdir(g.c_str()) != 0 && errno != ENOENT) gone = false;
      return gone;
    };
    if (!remove(groups)) {
      spawn_detached("tolk-box-cleanup", [groups, remove]() {
        for (int i = 1; i < kCgroupRemoveTries; ++i) {
          std::this_thread::sleep_for(kCgroupRemovePause);
          if (remove(groups)) return;
        }
      });
    }
  }
#endif
  if (!launch.scratch.empty()) ::rmdir(launch.scratch.c_str());
  launch.scratch.clear();
}

}  // namespace box_detail

}  // namespace tolk
