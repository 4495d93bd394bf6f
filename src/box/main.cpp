// tolk-box: the last step into the box. bubblewrap has already built the mounts (read-only
// root, hidden places, the scratch) and dropped every capability; this program closes what
// the run inherited, bounds it, locks it with Landlock and a seccomp filter, and becomes the
// command (no process of ours stays between bubblewrap and the command, nor waits for it).
//
//   tolk-box --scratch DIR [--user UID:GID] [--memory BYTES] [--file-size BYTES]
//            [--processes N] [--open-files N] [--port P]... -- PROGRAM [ARG]...
//
// With --user (the application runs as root), it first becomes that unprivileged identity for
// good: bubblewrap entered a user namespace whose ids are the host's own, so file permissions
// close to the command whatever only root may read, and a process listing names every owner.
//
// The command runs in the process group bubblewrap's new session made, which it cannot leave
// (setsid and setpgid are refused). A small watcher beside it in that group kills the whole
// group when the command ends or bubblewrap goes, which reaches every process of the run,
// double-forked ones too; the runner's cgroups end them all again after the run.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/netlink.h>
#include <linux/sched.h>
#include <netinet/in.h>
#include <poll.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "box/landlock_uapi.hpp"

namespace {

// Exit codes of the box itself, in the range a shell keeps for "could not run".
constexpr int kBoxFailed = 125;
constexpr int kNotFound = 127;
constexpr int kNotRunnable = 126;

struct Options {
  std::string scratch;
  bool drop = false;  // become uid:gid before anything else
  uid_t uid = 0;
  gid_t gid = 0;
  std::uint64_t memory = 0;     // RLIMIT_AS; 0: none (a memory cgroup bounds the run)
  std::uint64_t file_size = 0;  // RLIMIT_FSIZE; 0: none
  long processes = 0;           // RLIMIT_NPROC; 0: bounded elsewhere (a pids cgroup)
  std::uint64_t open_files = 0;  // RLIMIT_NOFILE; 0: as inherited
  std::vector<std::uint64_t> ports;
  std::vector<char*> argv;
};

[[noreturn]] void die(const char* what, int err) {
  std::fprintf(stderr, "tolk-box: %s: %s\n", what, std::strerror(err));
  std::_Exit(kBoxFailed);
}

bool parse(int argc, char** argv, Options& o) {
  int i = 1;
  auto number = [&](std::uint64_t& out) {
    if (i + 1 >= argc) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(argv[i + 1], &end, 10);
    if (errno != 0 || end == argv[i + 1] || *end != '\0') return false;
    out = v;
    i += 2;
    return true;
  };
  while (i < argc) {
    std::string a = argv[i];
    std::uint64_t v = 0;
    if (a == "--") {
      ++i;
      break;
    } else if (a == "--scratch" && i + 1 < argc) {
      o.scratch = argv[i + 1];
      i += 2;
    } else if (a == "--user" && i + 1 < argc) {
      unsigned long long u = 0, g = 0;
      char tail = 0;
      if (std::sscanf(argv[i + 1], "%llu:%llu%c", &u, &g, &tail) != 2 || u == 0 || g == 0 || u > 0xfffffffe ||
          g > 0xfffffffe)
        return false;
      o.drop = true;
      o.uid = static_cast<uid_t>(u);
      o.gid = static_cast<gid_t>(g);
      i += 2;
    } else if (a == "--memory") {
      if (!number(o.memory)) return false;
    } else if (a == "--file-size") {
      if (!number(o.file_size)) return false;
    } else if (a == "--processes") {
      if (!number(v)) return false;
      o.processes = static_cast<long>(v);
    } else if (a == "--open-files") {
      if (!number(o.open_files)) return false;
    } else if (a == "--port") {
      if (!number(v) || v == 0 || v > 65535) return false;
      o.ports.push_back(v);
    } else {
      return false;
    }
  }
  for (; i < argc; ++i) o.argv.push_back(argv[i]);
  o.argv.push_back(nullptr);
  return !o.scratch.empty() && o.argv.size() > 1;
}

void set_limit(int resource, std::uint64_t value) {
  rlimit r{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
  if (::setrlimit(resource, &r) != 0) die("setrlimit", errno);
}

// Becomes the unprivileged identity for good: no supplementary group, an empty bounding set
// (emptied while CAP_SETPCAP is still held), and, with the uid, no capability left in any set.
void become(uid_t uid, gid_t gid) {
  if (::setgroups(0, nullptr) != 0) die("setgroups", errno);
  if (::setresgid(gid, gid, gid) != 0) die("setresgid", errno);
  for (int cap = 0; cap < 64; ++cap)
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) die("bounding set", errno);
  if (::setresuid(uid, uid, uid) != 0) die("setresuid", errno);
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) die("ambient capabilities", errno);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, none) != 0) die("capset", errno);
  uid_t r = 0, e = 0, s = 0;
  gid_t gr = 0, ge = 0, gs = 0;
  if (::getresuid(&r, &e, &s) != 0 || r != uid || e != uid || s != uid || ::getresgid(&gr, &ge, &gs) != 0 ||
      gr != gid || ge != gid || gs != gid || ::getgroups(0, nullptr) != 0)
    die("the box's identity", EPERM);
}

void add_path_rule(int ruleset, const char* path, std::uint64_t access) {
  int fd = ::open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return;  // a device the minimal /dev lacks
    die(path, errno);
  }
  tolk::landlock::PathBeneathAttr attr{access, fd};
  if (::syscall(tolk::landlock::kSysAddRule, ruleset, tolk::landlock::kRulePathBeneath, &attr, 0) != 0)
    die("landlock_add_rule", errno);
  ::close(fd);
}

// Writes nowhere but the scratch (and the null-like devices), no TCP bind, TCP connect only
// to the allowed ports, no signal and no abstract Unix socket to anything outside the box,
// and no ptrace-like access (which also closes /proc/<pid>/environ, mem, fd, cwd and root)
// to any process outside it.
void apply_landlock(const Options& o) {
  namespace ll = tolk::landlock;
  if (ll::abi_version() < ll::kMinimumAbi) die("landlock", ENOSYS);
  const std::uint64_t read = ll::fs::kExecute | ll::fs::kReadFile | ll::fs::kReadDir;
  const std::uint64_t all = read | ll::fs::kWriteFile | ll::fs::kRemoveDir | ll::fs::kRemoveFile |
                            ll::fs::kMakeChar | ll::fs::kMakeDir | ll::fs::kMakeReg | ll::fs::kMakeSock |
                            ll::fs::kMakeFifo | ll::fs::kMakeBlock | ll::fs::kMakeSym | ll::fs::kRefer |
                            ll::fs::kTruncate;
  ll::RulesetAttr attr{all, ll::net::kBindTcp | ll::net::kConnectTcp,
                       ll::scope::kAbstractUnixSocket | ll::scope::kSignal};
  long rs = ::syscall(ll::kSysCreateRuleset, &attr, sizeof attr, 0);
  if (rs < 0) die("landlock_create_ruleset", errno);
  int ruleset = static_cast<int>(rs);
  add_path_rule(ruleset, "/", read);
  // Everything but what makes special files: a fifo or a socket in the scratch is refused too.
  add_path_rule(ruleset, o.scratch.c_str(),
                all & ~(ll::fs::kMakeChar | ll::fs::kMakeBlock | ll::fs::kMakeFifo | ll::fs::kMakeSock));
  for (const char* dev : {"/dev/null", "/dev/zero", "/dev/full"})
    add_path_rule(ruleset, dev, ll::fs::kReadFile | ll::fs::kWriteFile | ll::fs::kTruncate);
  for (std::uint64_t port : o.ports) {
    ll::NetPortAttr p{ll::net::kConnectTcp, port};
    if (::syscall(ll::kSysAddRule, ruleset, ll::kRuleNetPort, &p, 0) != 0) die("landlock_add_rule", errno);
  }
  if (::syscall(ll::kSysRestrictSelf, ruleset, 0) != 0) die("landlock_restrict_self", errno);
  ::close(ruleset);
}

void refuse(scmp_filter_ctx ctx, const char* name, int err = EPERM) {
  int nr = ::seccomp_syscall_resolve_name(name);
  if (nr == __NR_SCMP_ERROR) return;  // unknown to this libseccomp: the kernel may lack it too
  int rc = ::seccomp_rule_add(ctx, SCMP_ACT_ERRNO(err), nr, 0);
  if (rc != 0 && rc != -EACCES && rc != -EDOM) die(name, -rc);
}

template <typename... Cmp>
void refuse_when(scmp_filter_ctx ctx, const char* name, Cmp... cmp) {
  int nr = ::seccomp_syscall_resolve_name(name);
  if (nr == __NR_SCMP_ERROR) return;
  int rc = ::seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), nr, sizeof...(cmp), cmp...);
  if (rc != 0) die(name, -rc);
}

void refuse_when(scmp_filter_ctx ctx, const char* name, const std::vector<scmp_arg_cmp>& cmp) {
  int nr = ::seccomp_syscall_resolve_name(name);
  if (nr == __NR_SCMP_ERROR) return;
  int rc = ::seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(EPERM), nr, static_cast<unsigned>(cmp.size()), cmp.data());
  if (rc != 0) die(name, -rc);
}

// The call is not made and reports success: for what a program asks for on the way to work it
// can do without (and would give up on if refused).
template <typename... Cmp>
void skip_when(scmp_filter_ctx ctx, const char* name, Cmp... cmp) {
  int nr = ::seccomp_syscall_resolve_name(name);
  if (nr == __NR_SCMP_ERROR) return;
  int rc = ::seccomp_rule_add(ctx, SCMP_ACT_ERRNO(0), nr, sizeof...(cmp), cmp...);
  if (rc != 0) die(name, -rc);
}

// The kernel reads a socket's family, type and protocol as ints: a comparison looks at the
// low 32 bits, or at the whole register where refusing a value with stray high bits is safe.
constexpr std::uint64_t kLow = 0xffffffffu;
constexpr std::uint64_t kIoprioWhoProcess = 1;
constexpr std::uint64_t kSocketTypeMask = 0xf;  // the rest of the type are SOCK_CLOEXEC and SOCK_NONBLOCK

// Refuses `name` when the bits `field` of argument `arg` hold a value in [lo, hi] (with the
// comparisons `also`): a filter compares each argument once per rule, so the range becomes
// aligned blocks, one masked comparison each.
void refuse_range(scmp_filter_ctx ctx, const char* name, std::vector<scmp_arg_cmp> also, unsigned arg,
                  std::uint64_t field, std::uint64_t lo, std::uint64_t hi) {
  while (lo <= hi) {
    std::uint64_t size = 1;
    while ((lo & (size * 2 - 1)) == 0 && lo + size * 2 - 1 <= hi && size * 2 <= field) size *= 2;
    std::vector<scmp_arg_cmp> cmp = also;
    cmp.push_back({arg, SCMP_CMP_MASKED_EQ, field & ~(size - 1), lo});
    refuse_when(ctx, name, cmp);
    lo += size;
  }
}

// Refuses every value of argument `arg` but those of `allowed` (in increasing order), with
// the comparisons `also`; values above the last are refused by one unsigned comparison of the
// whole register.
void refuse_all_but(scmp_filter_ctx ctx, const char* name, const std::vector<scmp_arg_cmp>& also, unsigned arg,
                    std::initializer_list<std::uint64_t> allowed) {
  std::uint64_t next = 0;
  for (std::uint64_t a : allowed) {
    if (a > next) refuse_range(ctx, name, also, arg, ~0ull, next, a - 1);
    next = a + 1;
  }
  std::vector<scmp_arg_cmp> cmp = also;
  cmp.push_back({arg, SCMP_CMP_GT, next - 1, 0});
  refuse_when(ctx, name, cmp);
}

// Sockets by family, type and protocol: plain TCP and UDP over IPv4 and IPv6, ICMP echo
// (what an unprivileged ping opens), read-only route netlink. Every other kind, MPTCP and SCTP
// among them, is refused: the port rule of Landlock covers plain TCP only. Unix sockets come
// only as connected stream pairs: a datagram pair, disconnected, could send to any Unix
// datagram socket of the machine by its path.
//
// No socket takes an address of its choosing, which would take a local service's UDP port or
// an abstract Unix name (the pair's sockets can be bound too) from whoever wants it: a bind is
// skipped, and the system gives an IP socket its port at its first connect or send, as to any
// client. A filter cannot read the address, only its length, so a bind of the length of a
// netlink address is made (the C library's and ip's route requests need their socket bound);
// it is the length of an abstract Unix name of nine characters, which remains takeable. Port
// sharing (SO_REUSEADDR, SO_REUSEPORT) is skipped too: dig asks for it and gives up when
// refused.
void allow_only_listed_sockets(scmp_filter_ctx ctx) {
  // Families: the kernel knows fewer than 64, and refuses a larger one itself.
  refuse_range(ctx, "socket", {}, 0, kLow, 0, AF_INET - 1);
  refuse_range(ctx, "socket", {}, 0, kLow, AF_INET + 1, AF_INET6 - 1);
  refuse_range(ctx, "socket", {}, 0, kLow, AF_INET6 + 1, AF_NETLINK - 1);
  refuse_range(ctx, "socket", {}, 0, kLow, AF_NETLINK + 1, 63);
  struct Family {
    int family;
    std::uint64_t icmp;
  };
  for (const Family f : {Family{AF_INET, IPPROTO_ICMP}, Family{AF_INET6, IPPROTO_ICMPV6}}) {
    const scmp_arg_cmp family{0, SCMP_CMP_MASKED_EQ, kLow, static_cast<std::uint64_t>(f.family)};
    refuse_range(ctx, "socket", {family}, 1, kSocketTypeMask, 0, SOCK_STREAM - 1);
    refuse_range(ctx, "socket", {family}, 1, kSocketTypeMask, SOCK_DGRAM + 1, kSocketTypeMask);
    const scmp_arg_cmp stream{1, SCMP_CMP_MASKED_EQ, kSocketTypeMask, SOCK_STREAM};
    refuse_all_but(ctx, "socket", {family, stream}, 2, {0, IPPROTO_TCP});
    const scmp_arg_cmp datagram{1, SCMP_CMP_MASKED_EQ, kSocketTypeMask, SOCK_DGRAM};
    if (f.icmp < IPPROTO_UDP) refuse_all_but(ctx, "socket", {family, datagram}, 2, {0, f.icmp, IPPROTO_UDP});
    else refuse_all_but(ctx, "socket", {family, datagram}, 2, {0, IPPROTO_UDP, f.icmp});
  }
  const scmp_arg_cmp netlink{0, SCMP_CMP_MASKED_EQ, kLow, static_cast<std::uint64_t>(AF_NETLINK)};
  refuse_range(ctx, "socket", {netlink}, 1, kSocketTypeMask, 0, SOCK_DGRAM - 1);
  refuse_range(ctx, "socket", {netlink}, 1, kSocketTypeMask, SOCK_RAW + 1, kSocketTypeMask);
  refuse_when(ctx, "socket", netlink, SCMP_A2(SCMP_CMP_NE, 0));  // NETLINK_ROUTE is 0
  refuse_when(ctx, "socketpair", SCMP_A0(SCMP_CMP_NE, static_cast<std::uint64_t>(AF_UNIX)));
  refuse_range(ctx, "socketpair", {}, 1, kSocketTypeMask, 0, SOCK_STREAM - 1);
  refuse_range(ctx, "socketpair", {}, 1, kSocketTypeMask, SOCK_STREAM + 1, kSocketTypeMask);
  skip_when(ctx, "bind", SCMP_A2(SCMP_CMP_NE, sizeof(sockaddr_nl)));
  for (std::uint64_t option : {SO_REUSEADDR, SO_REUSEPORT})
    skip_when(ctx, "setsockopt", SCMP_A1(SCMP_CMP_MASKED_EQ, kLow, SOL_SOCKET),
              SCMP_A2(SCMP_CMP_MASKED_EQ, kLow, option));
  // No socket listens: an unbound one would be given a port by listen() itself.
  refuse(ctx, "listen");
  // A connection opened by its first write (TCP Fast Open) is not a connect() the port rule sees.
  refuse_when(ctx, "sendto", SCMP_A3(SCMP_CMP_MASKED_EQ, MSG_FASTOPEN, MSG_FASTOPEN));
  refuse_when(ctx, "sendmsg", SCMP_A2(SCMP_CMP_MASKED_EQ, MSG_FASTOPEN, MSG_FASTOPEN));
  refuse_when(ctx, "sendmmsg", SCMP_A3(SCMP_CMP_MASKED_EQ, MSG_FASTOPEN, MSG_FASTOPEN));
}

// Nothing the run holds may keep the user's programs waiting: no lease (a lease holds up
// whoever opens the file), no exclusive flock. A POSIX or open-file write lock needs a
// descriptor open for writing, which the box gives only in the scratch; read locks stay, as
// readers of databases take them.
void refuse_holding_locks(scmp_filter_ctx ctx) {
  constexpr std::uint64_t kSetLease = 1024;  // F_SETLEASE
  for (const char* name : {"fcntl", "fcntl64"}) refuse_when(ctx, name, SCMP_A1(SCMP_CMP_MASKED_EQ, kLow, kSetLease));
  refuse_when(ctx, "flock", SCMP_A1(SCMP_CMP_MASKED_EQ, LOCK_EX, LOCK_EX));
}

// Refused calls fail with EPERM, so programs fail politely; a call made under a foreign
// architecture (32-bit entry points on a 64-bit kernel) kills the process.
void apply_seccomp() {
  scmp_filter_ctx ctx = ::seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) die("seccomp_init", ENOMEM);
  if (int rc = ::seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS); rc != 0)
    die("seccomp_attr_set", -rc);
  // A binary tree of the call numbers instead of a chain: every call of the run goes through
  // the filter, and most are not in it.
  if (int rc = ::seccomp_attr_set(ctx, SCMP_FLTATR_CTL_OPTIMIZE, 2); rc != 0) die("seccomp_attr_set", -rc);
  for (const char* name : {
           // a second route to files and sockets that the rules below cannot see
           "io_uring_setup", "io_uring_enter", "io_uring_register",
           // the keyring
           "keyctl", "add_key", "request_key",
           // leaving the run's process group
           "setsid", "setpgid",
           // other processes
           "ptrace", "process_vm_readv", "process_vm_writev", "process_madvise", "process_mrelease",
           "pidfd_getfd", "kcmp",
           // files by handle, past every path rule
           "open_by_handle_at",
           // modes, owners, times and extended attributes (a device node bound in from
           // outside would carry the change out)
           "chmod", "fchmod", "fchmodat", "fchmodat2", "chown", "fchown", "lchown", "fchownat",
           "setxattr", "lsetxattr", "fsetxattr", "setxattrat", "removexattr", "lremovexattr",
           "fremovexattr", "removexattrat", "utime", "utimes", "futimesat", "utimensat",
           "mknod", "mknodat",
           // mounts and namespaces
           "mount", "umount2", "pivot_root", "chroot", "move_mount", "open_tree", "open_tree_attr",
           "fsopen", "fsconfig", "fsmount", "fspick", "mount_setattr", "unshare", "setns",
           // the kernel itself
           "bpf", "perf_event_open", "userfaultfd", "kexec_load", "kexec_file_load", "init_module",
           "finit_module", "delete_module", "acct", "swapon", "swapoff", "reboot", "quotactl",
           "quotactl_fd", "lookup_dcookie", "fanotify_init",
           // memory outside the process's address space, past RLIMIT_AS and the scratch cap: also
           // System V shared memory, semaphores and message queues and POSIX message queues,
           // kernel memory that only a memory cgroup would count
           "memfd_create", "memfd_secret", "shmget", "shmat", "semget", "msgget", "mq_open"}) {
    refuse(ctx, name);
  }
  // Change notification holds instances and watches of the user's, shared with every program of
  // theirs; "not implemented" makes tail -f and the like poll instead.
  for (const char* name : {"inotify_init", "inotify_init1"}) refuse(ctx, name, ENOSYS);
  // clone3 passes its flags in memory, where a filter cannot look: "not implemented" makes
  // the C library fall back to clone, whose flags it can.
  refuse(ctx, "clone3", ENOSYS);
  for (std::uint64_t flag : std::initializer_list<std::uint64_t>{CLONE_NEWNS, CLONE_NEWUSER, CLONE_NEWPID, CLONE_NEWNET, CLONE_NEWIPC,
                             CLONE_NEWUTS, CLONE_NEWCGROUP, 0x00000080ul /* CLONE_NEWTIME */}) {
    refuse_when(ctx, "clone", SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag));
  }
  allow_only_listed_sockets(ctx);
  refuse_holding_locks(ctx);
  // Limits, priorities and scheduling of the process itself (pid 0) only: `ulimit -a` and
  // `nice` keep working, other processes are out of reach, and so are the user-wide and
  // group-wide forms, which name no process.
  refuse_when(ctx, "prlimit64", SCMP_A0(SCMP_CMP_NE, 0));
  refuse_when(ctx, "setpriority", SCMP_A0(SCMP_CMP_NE, PRIO_PROCESS));
  refuse_when(ctx, "setpriority", SCMP_A1(SCMP_CMP_NE, 0));
  refuse_when(ctx, "ioprio_set", SCMP_A0(SCMP_CMP_NE, kIoprioWhoProcess));
  refuse_when(ctx, "ioprio_set", SCMP_A1(SCMP_CMP_NE, 0));
  for (const char* name : {"sched_setparam", "sched_setscheduler", "sched_setattr", "sched_setaffinity",
                           "migrate_pages", "move_pages"})
    refuse_when(ctx, name, SCMP_A0(SCMP_CMP_NE, 0));
  // Typing into a terminal.
  for (std::uint64_t request : {static_cast<std::uint64_t>(TIOCSTI), static_cast<std::uint64_t>(TIOCLINUX)})
    refuse_when(ctx, "ioctl", SCMP_A1(SCMP_CMP_MASKED_EQ, kLow, request));
  if (int rc = ::seccomp_load(ctx); rc != 0) die("seccomp_load", -rc);
  ::seccomp_release(ctx);
}

long pidfd_open(pid_t pid) { return ::syscall(SYS_pidfd_open, pid, 0); }

// The watcher of the run: a sibling of the command (a child of bubblewrap, as the command
// is) in the command's process group. It ends the whole group when the command ends or
// bubblewrap goes (the run is over, cancelled or past its deadline, or the application
// died). Being in the group, it keeps the group's id from naming anything else until that
// kill; made before Landlock, it is outside the command's domain, which may not signal it.
[[noreturn]] void watch(int command_fd, int bubblewrap_fd, pid_t group) {
  // It must hold none of the run's output open, or the run would not be seen to end.
  for (int fd = 0; fd < 3; ++fd) ::close(fd);
  pollfd fds[2] = {{command_fd, POLLIN, 0}, {bubblewrap_fd, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  ::kill(-group, SIGKILL);
  ::_exit(0);
}

// Starts the watcher; the command itself is this process, which runs it next.
void start_watcher() {
  const pid_t self = ::getpid();
  const pid_t parent = ::getppid();
  long command_fd = pidfd_open(self);
  if (command_fd < 0) die("pidfd_open", errno);
  long bubblewrap_fd = pidfd_open(parent);
  if (bubblewrap_fd < 0) die("pidfd_open", errno);
  // bubblewrap may have ended before its descriptor was taken: then the run is over.
  if (::getppid() != parent) std::_Exit(kBoxFailed);
  long pid = ::syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (pid < 0) die("clone", errno);
  if (pid == 0) watch(static_cast<int>(command_fd), static_cast<int>(bubblewrap_fd), self);
  ::close(static_cast<int>(command_fd));
  ::close(static_cast<int>(bubblewrap_fd));
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: tolk-box --scratch DIR [--user UID:GID] [--memory N] [--file-size N] [--processes N] "
                 "[--open-files N] [--port P]... -- PROGRAM [ARG]...\n");
    return kBoxFailed;
  }
  // Nothing the caller left open reaches the command.
  if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0) die("close_range", errno);
  // First of all, as a change of identity would undo the parent-death signal set below.
  if (o.drop) become(o.uid, o.gid);
  // A fresh, empty session keyring instead of the one inherited (keyctl is refused below, so
  // the command could not reach either; this leaves nothing to reach).
  (void)::syscall(SYS_keyctl, 1 /* KEYCTL_JOIN_SESSION_KEYRING */, nullptr);
  if (o.memory > 0) set_limit(RLIMIT_AS, o.memory);
  if (o.file_size > 0) set_limit(RLIMIT_FSIZE, o.file_size);
  if (o.open_files > 0) set_limit(RLIMIT_NOFILE, o.open_files);
  set_limit(RLIMIT_CORE, 0);

  // bubblewrap started this process in a session of its own: its group is the run's, which
  // no process of the run may leave (setsid and setpgid are refused below).
  if (::getpgrp() != ::getpid() && ::setpgid(0, 0) != 0) die("setpgid", errno);
  const pid_t parent = ::getppid();
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) die("prctl", errno);
  if (::getppid() != parent) return kBoxFailed;
  start_watcher();
  if (o.processes > 0) set_limit(RLIMIT_NPROC, static_cast<std::uint64_t>(o.processes));
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) die("no_new_privs", errno);
  apply_landlock(o);
  apply_seccomp();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execvp(o.argv[0], o.argv.data());
  int e = errno;
  std::fprintf(stderr, "tolk-box: %s: %s\n", o.argv[0], std::strerror(e));
  return e == ENOENT ? kNotFound : kNotRunnable;
}
