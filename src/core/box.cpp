#include "core/box.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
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
// How long a finished run's cgroups are waited for while their last processes die, before the
// call returns; one that outlasts it (a process stuck in the kernel) is swept at a later start.
constexpr std::chrono::seconds kCgroupRemoveWait{3};
constexpr std::chrono::milliseconds kCgroupRemovePause{1};
// Where no memory cgroup can be made, the run's memory is bounded as this many processes
// (threads count too) of an equal share of the whole each.
constexpr int kProcessesWithoutMemoryGroup = 16;
constexpr uid_t kBoxUid = kBoxIdForRoot;
constexpr gid_t kBoxGid = kBoxIdForRoot;
// The name the box's identity has inside the box (in copies of the account files with one
// line more), for the programs that ask for their account (ssh -V, whoami).
constexpr const char* kBoxAccountName = "tolk-box";
constexpr const char* kAccountFiles[] = {"passwd", "group"};
// The run's descriptors together: each of its processes may hold this share of them. A socket
// holds a port while it lives, and a run must leave the machine most of its ephemeral ports
// (28,232 by default); the share is still far above what everyday tools open at once.
constexpr std::uint64_t kRunDescriptors = 8192;
// Nor more for one process than most systems give a program by default.
constexpr std::uint64_t kMaxOpenFiles = 1024;
// The group of the box's own cgroups: "tolk-box-<pid of the instance>-<run>".
constexpr std::string_view kGroupPrefix = "tolk-box-";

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

// The folders the box makes its cgroups in: this process's own cgroup in each hierarchy.
std::vector<std::string> cgroup_parents() {
  if (fs::exists("/sys/fs/cgroup/cgroup.controllers")) return {own_cgroup("")};
  return {own_cgroup("pids"), own_cgroup("memory")};
}

// Ends whatever is left in the cgroups and removes them, deepest first, waiting (bounded) while
// the kernel lets their last processes go. Nothing of the run can start another process
// meanwhile: the process bound is set to nothing first.
void remove_cgroups(std::vector<std::string> groups) {
  std::sort(groups.rbegin(), groups.rend());
  for (const auto& g : groups) (void)write_file(g + "/pids.max", "0");
  const auto until = std::chrono::steady_clock::now() + kCgroupRemoveWait;
  for (;;) {
    std::vector<std::string> left;
    for (const auto& g : groups) {
      // Only a group that still holds processes is worth the wait.
      if (::rmdir(g.c_str()) == 0 || errno != EBUSY) continue;
      left.push_back(g);
      (void)write_file(g + "/cgroup.kill", "1");
      std::ifstream in(g + "/cgroup.procs");
      for (pid_t pid; in >> pid;) ::kill(pid, SIGKILL);
    }
    if (left.empty() || std::chrono::steady_clock::now() >= until) return;
    groups = std::move(left);
    std::this_thread::sleep_for(kCgroupRemovePause);
  }
}

// The cgroups that instances which are gone left behind (a crash, a kill, a process stuck
// past the wait): removed once, before this instance makes its first.
void sweep_dead_instances() {
  std::vector<std::string> dead;
  for (const auto& parent : cgroup_parents()) {
    if (parent.empty() || ::access(parent.c_str(), W_OK) != 0) continue;
    DIR* d = ::opendir(parent.c_str());
    if (d == nullptr) continue;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (!name.starts_with(kGroupPrefix)) continue;
      std::string_view rest = name.substr(kGroupPrefix.size());
      const std::string owner(rest.substr(0, rest.find('-')));
      if (owner.empty() || owner.find_first_not_of("0123456789") != std::string::npos) continue;
      const long pid = std::strtol(owner.c_str(), nullptr, 10);
      if (pid == ::getpid() || pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
      dead.push_back(parent + "/" + std::string(name));
    }
    ::closedir(d);
  }
  if (!dead.empty()) remove_cgroups(std::move(dead));
}

// A cgroup for one run below `parent` with `limits` written into it (and `optional` where the
// hierarchy has them); its cgroup.procs is opened for the child to join. False when the
// hierarchy is not ours to write.
bool make_cgroup(const std::string& parent, const std::vector<std::pair<std::string, std::string>>& limits,
                 const std::vector<std::pair<std::string, std::string>>& optional, box_detail::BoxLaunch& launch) {
  if (parent.empty()) return false;
  std::string dir = parent + "/" + std::string(kGroupPrefix) + unique_suffix();
  if (::mkdir(dir.c_str(), 0700) != 0) return false;
  for (const auto& [file, value] : limits) {
    if (!write_file(dir + "/" + file, value)) {
      ::rmdir(dir.c_str());
      return false;
    }
  }
  for (const auto& [file, value] : optional) (void)write_file(dir + "/" + file, value);
  int fd = ::open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    ::rmdir(dir.c_str());
    return false;
  }
  launch.groups.push_back(dir);
  launch.join_fds.push_back(fd);
  return true;
}

struct Bounds {
  bool processes = false;  // a pids cgroup bounds the number of processes
  bool memory = false;     // a memory cgroup bounds the run's whole memory, swap included where it can
};

Bounds bound_with_cgroups(const BoxSpec& box, box_detail::BoxLaunch& launch) {
  static std::once_flag swept;
  std::call_once(swept, sweep_dead_instances);
  const std::string procs = std::to_string(box.max_processes);
  const std::string memory = std::to_string(box.memory_bytes);
  if (fs::exists("/sys/fs/cgroup/cgroup.controllers")) {
    const std::string own = own_cgroup("");
    if (make_cgroup(own, {{"pids.max", procs}, {"memory.max", memory}}, {{"memory.swap.max", "0"}}, launch))
      return {true, true};
    return {make_cgroup(own, {{"pids.max", procs}}, {}, launch), false};
  }
  Bounds b;
  b.processes = make_cgroup(own_cgroup("pids"), {{"pids.max", procs}}, {}, launch);
  b.memory = make_cgroup(own_cgroup("memory"), {{"memory.limit_in_bytes", memory}},
                         {{"memory.memsw.limit_in_bytes", memory}}, launch);
  return b;
}

// A user namespace in which every id is the host's own, for a run of root's: bubblewrap enters
// it and the helper becomes the unprivileged identity there, which is then the same identity on
// the host (file permissions apply to it as to any user) and a process listing shows each
// process's true owner. A short-lived child makes it; its descriptor keeps it. -1 on failure.
int identity_user_namespace() {
  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) return -1;
  constexpr std::size_t kStack = 16 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    ::close(gate[0]);
    ::close(gate[1]);
    return -1;
  }
  // The child shares our memory and does nothing but wait for the gate to close; its own copy
  // of the gate's writing end goes first, or the gate would never close.
  auto wait_for_gate = [](void* arg) -> int {
    const int* ends = static_cast<int*>(arg);
    ::close(ends[1]);
    char c;
    while (::read(ends[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  };
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid =
      ::clone(wait_for_gate, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_NEWUSER | SIGCHLD, gate);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  int fd = -1;
  if (pid > 0) {
    const std::string proc = "/proc/" + std::to_string(pid);
    if (write_file(proc + "/uid_map", "0 0 4294967295") && write_file(proc + "/gid_map", "0 0 4294967295"))
      fd = ::open((proc + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC);
  }
  ::close(gate[1]);
  if (pid > 0)
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  ::close(gate[0]);
  ::munmap(stack, kStack);
  // Never on a standard descriptor, which the started child replaces.
  if (fd >= 0 && fd < 3) {
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    fd = moved;
  }
  return fd;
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

// Copies of the system's account files, each with a line for the box's identity, in `folder`
// (the host's side of the scratch, which the scratch covers inside the box). False when one
// could not be written; a file the system lacks is not copied.
bool write_account_files(const std::string& folder) {
  const std::string id = std::to_string(kBoxIdForRoot);
  const std::string lines[] = {
      std::string(kBoxAccountName) + ":x:" + id + ":" + id + "::/nonexistent:/usr/sbin/nologin\n",
      std::string(kBoxAccountName) + ":x:" + id + ":\n"};
  for (std::size_t i = 0; i < std::size(kAccountFiles); ++i) {
    std::ifstream in(std::string("/etc/") + kAccountFiles[i], std::ios::binary);
    if (!in) continue;
    std::string text(std::istreambuf_iterator<char>(in), {});
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += lines[i];
    const std::string path = folder + "/" + kAccountFiles[i];
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // Readable by the box's identity whatever the umask.
    const bool ok =
        ::fchmod(fd, 0644) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok) return false;
  }
  return true;
}

// Whether an account or group of the machine has the id root's runs are given.
bool box_identity_taken() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found_user = nullptr;
  group gr{};
  group* found_group = nullptr;
  (void)::getpwuid_r(kBoxUid, &pw, buf.data(), buf.size(), &found_user);
  if (found_user != nullptr) return true;
  (void)::getgrgid_r(kBoxGid, &gr, buf.data(), buf.size(), &found_group);
  return found_group != nullptr;
}

#endif

BoxSupport probe_support() {
#ifdef __linux__
  if (!executable(kBubblewrap)) return {false, "bubblewrap is not installed"};
  if (box_helper_path().empty()) return {false, "the box's helper program tolk-box is missing"};
  int abi = landlock::abi_version();
  if (abi == 0) return {false, "this system does not have Landlock"};
  if (abi < landlock::kMinimumAbi) return {false, "Landlock is older than ABI 6"};
  if (::geteuid() == 0 && box_identity_taken())
    return {false, "the id the box runs root's commands as (" + std::to_string(kBoxIdForRoot) +
                       ") belongs to an account of this machine"};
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

#ifdef __linux__
namespace {

// What `st` grants the box's unprivileged identity of `bits` (4 read, 1 search) by its mode.
bool box_identity_may(const struct stat& st, unsigned bits) {
  if (st.st_uid == kBoxUid) return (st.st_mode & (bits << 6)) == (bits << 6);
  if (st.st_gid == kBoxGid) return (st.st_mode & (bits << 3)) == (bits << 3);
  return (st.st_mode & bits) == bits;
}

// The lookup the kernel makes for the box's identity, name by name: each folder it passes
// must be searchable, and a link starts over from where it leads.
bool box_identity_reads(const std::string& path) {
  constexpr int kMaxLinks = 40;   // as the kernel's own bound on links in one lookup
  std::vector<std::string> rest;  // names still to walk, the next last
  auto push_names = [&rest](const std::string& p) {
    std::vector<std::string> names;
    std::istringstream in(p);
    for (std::string n; std::getline(in, n, '/');)
      if (!n.empty() && n != ".") names.push_back(n);
    rest.insert(rest.end(), names.rbegin(), names.rend());
  };
  std::string at = "/";
  if (path.empty() || path[0] != '/') {
    char here[PATH_MAX];
    if (::getcwd(here, sizeof here) == nullptr) return false;
    push_names(here);
  }
  push_names(path);
  int links = 0;
  while (!rest.empty()) {
    struct stat dir {};
    if (::stat(at.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) return false;
    if (!box_identity_may(dir, 1)) return false;
    const std::string name = rest.back();
    rest.pop_back();
    if (name == "..") {
      at = fs::path(at).parent_path().string();
      continue;
    }
    const std::string next = at == "/" ? "/" + name : at + "/" + name;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) return errno == ENOENT;  // seen missing, as from outside
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return false;
      std::error_code ec;
      const std::string target = fs::read_symlink(next, ec).string();
      if (ec) return false;
      if (!target.empty() && target[0] == '/') at = "/";
      push_names(target);
      continue;
    }
    at = next;
  }
  struct stat st {};
  if (::stat(at.c_str(), &st) != 0) return errno == ENOENT;
  return box_identity_may(st, S_ISDIR(st.st_mode) ? 5 : 4);
}

}  // namespace
#endif

bool box_can_read(const std::string& path) {
#ifdef __linux__
  if (::geteuid() == 0) return box_identity_reads(path);
#endif
  // The box runs as the user: the user's own access, a missing name as its folder.
  if (::access(path.c_str(), R_OK) == 0) return true;
  if (errno != ENOENT) return false;
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() || ::access(parent.c_str(), X_OK) == 0 || errno == ENOENT;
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

namespace {

// The sandbox matches a file by the path it resolves to, and macOS's top-level /tmp, /var and
// /etc are links into /private: a rule names the place they lead to.
std::string macos_resolved(const std::string& path) {
  for (std::string_view linked : {"/tmp", "/var", "/etc"})
    if (path == linked || (path.starts_with(linked) && path[linked.size()] == '/')) return "/private" + path;
  return path;
}

// The services an everyday diagnostic reads from, each looked up by its exact name. Left
// out: LaunchServices and Apple Events (opening and scripting apps), the window server,
// the keychain (securityd), Wi-Fi (airportd, which also joins and switches off), the
// configuration helper that writes network settings, and launchd job changes (job-creation
// is refused by default).
constexpr std::string_view kMacosMachServices[] = {
    // Users, groups and host names (getpwuid, getaddrinfo; mDNSResponder answers name lookups).
    "com.apple.system.opendirectoryd.libinfo", "com.apple.system.opendirectoryd.membership", "com.apple.mDNSResponder",
    "com.apple.dnssd.service",
    // Logging and the unified log (`log show`, `log stream`).
    "com.apple.system.logger", "com.apple.logd", "com.apple.logd.events", "com.apple.diagnosticd",
    // Notifications most libraries register for.
    "com.apple.system.notification_center",
    // Network configuration (scutil, networksetup's listings, system_profiler's network).
    "com.apple.SystemConfiguration.configd", "com.apple.SystemConfiguration.DNSConfiguration",
    "com.apple.SystemConfiguration.NetworkInformation", "com.apple.SystemConfiguration.SCNetworkReachability",
    // Preferences, read only: cfprefsd refuses a write the sandbox does not allow.
    "com.apple.cfprefsd.daemon", "com.apple.cfprefsd.agent",
    // Certificate checks of TLS connections.
    "com.apple.trustd", "com.apple.trustd.agent",
    // Power (pmset -g, system_profiler's power), disks (diskutil list and info, system_profiler's
    // storage), backups (tmutil's status and listings), process statistics (top).
    "com.apple.PowerManagement.control", "com.apple.iokit.powerdxpc", "com.apple.DiskArbitration.diskarbitrationd",
    "com.apple.diskmanagementd", "com.apple.backupd.xpc", "com.apple.sysmond"};

// Process information a listing needs (ps, top, lsof), not the forms that change a process.
constexpr std::string_view kMacosProcessInfo[] = {"process-info-pidinfo",   "process-info-listpids",
                                                  "process-info-pidfdinfo", "process-info-pidfileportinfo",
                                                  "process-info-rusage",    "process-info-codesignature"};

// IOKit user clients opened to read: APFS containers and volumes (diskutil apfs list). The
// registry itself (ioreg, system_profiler) is read through its properties.
constexpr std::string_view kMacosIokitClients[] = {"AppleAPFSUserClient"};

}  // namespace

std::string macos_box_profile(const BoxSpec& spec, const std::string& scratch) {
  std::ostringstream p;
  p << "(version 1)\n(deny default)\n";
  p << "(allow process-exec)\n(allow process-fork)\n(allow signal (target same-sandbox))\n";
  p << "(allow sysctl-read)\n(allow mach-task-name)\n(allow";
  for (auto op : kMacosProcessInfo) p << " " << op;
  p << ")\n(allow file-read*)\n";
  std::vector<std::string> hidden;
  for (const auto& h : spec.hidden)
    if (!h.empty() && h[0] == '/') hidden.push_back(macos_resolved(h));
  std::sort(hidden.begin(), hidden.end());
  hidden.erase(std::unique(hidden.begin(), hidden.end()), hidden.end());
  for (const auto& h : hidden) p << "(deny file-read* (subpath " << profile_string(h) << "))\n";
  p << "(allow file-write* (subpath " << profile_string(macos_resolved(scratch)) << "))\n";
  p << "(allow file-write-data (literal \"/dev/null\") (literal \"/dev/zero\") (literal \"/dev/dtracehelper\"))\n";
  p << "(allow file-ioctl (literal \"/dev/null\") (literal \"/dev/dtracehelper\"))\n";
  p << "(allow user-preference-read)\n(allow iokit-get-properties)\n";
  p << "(allow iokit-open";
  for (auto c : kMacosIokitClients) p << " (iokit-user-client-class " << profile_string(std::string(c)) << ")";
  p << ")\n(allow ipc-posix-shm-read-data (ipc-posix-name \"apple.shm.notification_center\"))\n";
  for (int port : spec.tcp_ports)
    p << "(allow network-outbound (remote tcp " << profile_string("*:" + std::to_string(port)) << "))\n";
  p << "(allow network-outbound (remote udp \"*:53\"))\n";
  // The name-lookup service's own socket.
  p << "(allow network-outbound (literal \"/private/var/run/mDNSResponder\"))\n";
  p << "(allow mach-lookup";
  for (auto s : kMacosMachServices) p << "\n  (global-name " << profile_string(std::string(s)) << ")";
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
  // zsh writes here-documents under its own prefix, not TMPDIR.
  launch.env.push_back("TMPPREFIX=" + launch.scratch + "/zsh");
#ifdef __linux__
  const std::string helper = box_helper_path();
  if (helper.empty()) {
    launch.error = "the box's helper program tolk-box is missing";
    return launch;
  }
  // Root's run becomes an unprivileged identity that is the same on the host.
  const bool drop = ::geteuid() == 0;
  if (drop) {
    launch.userns_fd = identity_user_namespace();
    if (launch.userns_fd < 0) {
      launch.error = "the box's user namespace could not be made";
      return launch;
    }
    // git refuses a work tree its user does not own, and the box's identity owns none; what git
    // would guard against by that (a work tree's settings running programs) runs in the box.
    launch.env.insert(launch.env.end(),
                      {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=safe.directory", "GIT_CONFIG_VALUE_0=*"});
    if (!write_account_files(launch.scratch)) {
      launch.error = "the box's account files could not be made";
      return launch;
    }
  }
  const Bounds bounds = bound_with_cgroups(box, launch);
  std::vector<std::string>& a = launch.argv;
  launch.program = kBubblewrap;
  a = {kBubblewrap};
  if (drop)
    a.insert(a.end(), {"--userns", std::to_string(launch.userns_fd), "--cap-drop", "ALL", "--cap-add", "CAP_SETUID",
                       "--cap-add", "CAP_SETGID", "--cap-add", "CAP_SETPCAP"});
  else a.insert(a.end(), {"--unshare-user", "--cap-drop", "ALL"});
  a.insert(a.end(), {"--unshare-ipc", "--unshare-uts", "--new-session", "--die-with-parent", "--ro-bind", "/", "/",
                     "--dev", "/dev", "--ro-bind", "/proc", "/proc"});
  if (drop)
    for (const char* name : kAccountFiles)
      if (const std::string copy = launch.scratch + "/" + name; ::access(copy.c_str(), F_OK) == 0)
        a.insert(a.end(), {"--ro-bind", copy, std::string("/etc/") + name});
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
  // The names of the keys the kernel keeps for the user.
  for (const char* keys : {"/proc/keys", "/proc/key-users"})
    if (::access(keys, F_OK) == 0) a.insert(a.end(), {"--ro-bind", "/dev/null", keys});
  // The scratch is the run's alone (a mount of its own namespace), so the identity root's run
  // becomes may write it.
  if (drop) a.insert(a.end(), {"--perms", "01777"});
  a.insert(a.end(), {"--size", std::to_string(box.scratch_bytes), "--tmpfs", launch.scratch});
  a.insert(a.end(), {"--chdir", cwd.empty() ? std::string("/") : cwd, "--", helper, "--scratch", launch.scratch,
                     "--file-size", std::to_string(box.scratch_bytes)});
  if (drop) a.insert(a.end(), {"--user", std::to_string(kBoxUid) + ":" + std::to_string(kBoxGid)});
  // The run's memory: a memory cgroup bounds the whole; without one, a bound on the number of
  // processes times a bound on each.
  int processes = std::max(1, box.max_processes);
  if (bounds.memory) {
    if (!bounds.processes) a.insert(a.end(), {"--processes", std::to_string(processes)});
  } else {
    processes = std::min(processes, kProcessesWithoutMemoryGroup);
    a.insert(a.end(), {"--processes", std::to_string(processes), "--memory",
                       std::to_string(box.memory_bytes / static_cast<std::uint64_t>(processes))});
  }
  // The run's descriptors, likewise: the processes it may have times a share each.
  const std::uint64_t open_files =
      std::clamp<std::uint64_t>(kRunDescriptors / static_cast<std::uint64_t>(processes), 1, kMaxOpenFiles);
  a.insert(a.end(), {"--open-files", std::to_string(open_files)});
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
  if (launch.userns_fd >= 0) ::close(launch.userns_fd);
  launch.userns_fd = -1;
#ifdef __linux__
  // No process of the run may outlive it, nor any of its cgroups the call: they go before the
  // call returns, also in a program that ends right after it.
  if (!launch.groups.empty()) remove_cgroups(std::move(launch.groups));
  launch.groups.clear();
#endif
  if (!launch.scratch.empty()) {
    for (const char* name : kAccountFiles) ::unlink((launch.scratch + "/" + name).c_str());
    ::rmdir(launch.scratch.c_str());
  }
  launch.scratch.clear();
}

}  // namespace box_detail

}  // namespace tolk
