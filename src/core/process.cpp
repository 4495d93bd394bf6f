#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "core/box_launch.hpp"
#include "core/env.hpp"
#include "core/tasks.hpp"

extern char** environ;

namespace tolk {

namespace {

RealProcessRunner g_real;
thread_local const std::atomic<bool>* t_cancel = nullptr;
std::atomic<ProcessRunner*> g_runner{&g_real};

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::vector<std::string> build_env(const ProcessSpec& spec) {
  const std::map<std::string, std::optional<std::string>> overridden = env_overrides();
  const std::vector<std::pair<std::string, std::optional<std::string>>> overrides(overridden.begin(), overridden.end());
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // What this process sees through env_get, then what the caller sets for this child.
  for (const auto* layer : {&overrides, &spec.env}) {
    for (const auto& [k, v] : *layer) {
      if (v) vars[k] = *v;
      else vars.erase(k);
    }
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

void leave_group(pid_t pid);

void reap_in_background(pid_t pid) {
  spawn_detached("tolk-reaper", [pid] {
    siginfo_t si{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    leave_group(pid);
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  });
}

void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// The groups of the children running now, so that the end of the application can end them.
// A group leaves the set before its leader is reaped: until then the group id cannot be
// reused, so a kill through the set always reaches the group it was meant for.
struct LiveGroups {
  std::mutex mu;
  std::set<pid_t> groups;
  bool closed = false;  // the application is ending: no child may outlive it
};
LiveGroups& live_groups() {
  static LiveGroups* g = new LiveGroups;  // never destroyed: used by threads until the end
  return *g;
}

// Enters a just-started child; false (and the group killed) once the application is ending.
bool enter_group(pid_t pid) {
  auto& g = live_groups();
  std::lock_guard l(g.mu);
  if (g.closed) {
    kill_group(pid);
    return false;
  }
  g.groups.insert(pid);
  return true;
}

void leave_group(pid_t pid) {
  auto& g = live_groups();
  std::lock_guard l(g.mu);
  g.groups.erase(pid);
}

// What the child needs between its start and the program: everything prepared before the
// start, because the child shares the caller's memory until it runs the program and may
// neither allocate nor take a lock.
struct ChildPlan {
  const ProcessSpec* spec = nullptr;
  int in_fd = -1, out_fd = -1, err_fd = -1;  // -1: the null device
  std::vector<std::string> candidates;       // the program's paths to try, in order
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // cgroup.procs files of a boxed run: the child joins them before its program runs, so
  // everything the run starts is counted and can be ended from outside.
  const int* join_fds = nullptr;
  std::size_t join_count = 0;
  int userns_fd = -1;  // the user namespace a boxed run enters: passed on, it alone of ours
  pid_t parent = 0;
  int error = 0;  // set by the child when it could not run the program
};

#ifdef __linux__
long pidfd_open(pid_t pid) { return ::syscall(SYS_pidfd_open, pid, 0); }

// Puts `fd` on `target` in the child; the null device when `fd` is -1.
bool place_fd(int fd, int target, int null_flags) {
  if (fd < 0) {
    int n = ::open("/dev/null", null_flags | O_CLOEXEC);
    if (n < 0) return false;
    if (n == target) return ::fcntl(n, F_SETFD, 0) == 0;
    bool ok = ::dup2(n, target) >= 0;
    ::close(n);
    return ok;
  }
  // dup2 onto itself keeps close-on-exec, which would close the descriptor at the exec.
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) >= 0;
}

int child_main(void* arg) {
  auto* plan = static_cast<ChildPlan*>(arg);
  const ProcessSpec& spec = *plan->spec;
  auto fail = [&](int e) -> int {
    plan->error = e;
    ::_exit(127);
  };
  // Handlers of the application must not run in the child: every caught signal goes back to
  // its default, as do the ones the application ignores for itself.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa {};
    if (::sigaction(sig, nullptr, &sa) != 0) continue;
    bool reset = sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN;
    reset = reset || sig == SIGPIPE || sig == SIGINT || sig == SIGTERM || sig == SIGCHLD;
    if (!reset) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    (void)::sigaction(sig, &dfl, nullptr);
  }
  if (spec.new_session ? ::setsid() < 0 : ::setpgid(0, 0) != 0) fail(errno);
  // The kernel ends the group's leader when the application dies, however it dies. The
  // application may have died before this line: then the parent is already someone else.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (::getppid() != plan->parent) ::_exit(127);
  if (!place_fd(plan->in_fd, 0, O_RDONLY)) fail(errno);
  if (spec.capture_stdout ? !place_fd(plan->out_fd, 1, 0) : !place_fd(-1, 1, O_WRONLY)) fail(errno);
  if (spec.capture_stderr ? !place_fd(plan->err_fd, 2, 0) : !place_fd(-1, 2, O_WRONLY)) fail(errno);
  for (std::size_t i = 0; i < plan->join_count; ++i)
    if (::write(plan->join_fds[i], "0", 1) != 1) fail(errno);
  if (plan->userns_fd >= 0 && ::fcntl(plan->userns_fd, F_SETFD, 0) != 0) fail(errno);
  if (spec.cwd && ::chdir(spec.cwd->c_str()) != 0) fail(errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // As a path search does: a place where the program is missing or not allowed is passed
  // over, and "not allowed" is reported only when no place had it.
  int e = ENOENT;
  bool denied = false;
  for (const auto& path : plan->candidates) {
    ::execve(path.c_str(), plan->argv, plan->envp);
    e = errno;
    if (e == EACCES) denied = true;
    else if (e != ENOENT && e != ENOTDIR) break;
  }
  if (denied && (e == ENOENT || e == ENOTDIR)) e = EACCES;
  return fail(e);
}

// The places to try for `program`: itself when it names a path, else each folder of this
// process's PATH (the default search path when PATH is unset).
std::vector<std::string> program_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  if (program.empty()) return {};
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    auto colon = dirs.find(':', from);
    std::string dir = dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    out.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  return out;
}

// Starts the child sharing our memory, as the C library's spawn does, so the start costs no
// copy of the application; this thread waits until the child runs its program or fails.
// Returns the pid, or -1 with `errno_out` set.
pid_t start_child(ChildPlan& plan, int& errno_out) {
  constexpr std::size_t kStack = 64 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    errno_out = errno;
    return -1;
  }
  // No handler of ours may run in the child while it shares our memory: every signal is
  // held until the child has put its own handling in place.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  plan.parent = ::getpid();
  pid_t pid = ::clone(child_main, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStack);
  if (pid < 0) {
    errno_out = clone_errno;
    return -1;
  }
  if (plan.error != 0) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    errno_out = plan.error;
    return -1;
  }
  return pid;
}
#endif

}  // namespace

void end_running_processes() {
  auto& g = live_groups();
  std::lock_guard l(g.mu);
  g.closed = true;
  for (pid_t pid : g.groups) kill_group(pid);
}

void allow_processes_again() {
  auto& g = live_groups();
  std::lock_guard l(g.mu);
  g.closed = false;
}

ProcessRunner& process_runner() { return *g_runner.load(); }
ScopedProcessRunner::ScopedProcessRunner(ProcessRunner& r) : prev_(g_runner.exchange(&r)) {}
ScopedProcessRunner::~ScopedProcessRunner() { g_runner.store(prev_); }
ScopedProcessCancel::ScopedProcessCancel(const std::atomic<bool>* flag) : prev_(t_cancel) { t_cancel = flag; }
ScopedProcessCancel::~ScopedProcessCancel() { t_cancel = prev_; }
const std::atomic<bool>* current_process_cancel() { return t_cancel; }

ProcessResult RealProcessRunner::run(const ProcessSpec& spec) {
  using clock = std::chrono::steady_clock;
  // A child that closes its stdin early must not kill us with SIGPIPE on the next write.
  static const bool sigpipe_ignored = [] { ::signal(SIGPIPE, SIG_IGN); return true; }();
  (void)sigpipe_ignored;
  ProcessResult res;

  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, in_pipe[2] = {-1, -1};
  auto fail = [&](const char* what, int e) {
    res.outcome = ProcessOutcome::SpawnFailed;
    res.error = std::string(what) + ": " + std::strerror(e);
    return res;
  };
  if (spec.capture_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) return fail("pipe", errno);
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (spec.capture_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0) return fail("pipe", errno);
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);
  if (spec.input && ::pipe2(in_pipe, O_CLOEXEC) != 0) return fail("pipe", errno);
  Fd in_r(in_pipe[0]), in_w(in_pipe[1]);

  std::vector<std::string> argv_s;
  argv_s.reserve(spec.args.size() + 1);
  argv_s.push_back(spec.program);
  argv_s.insert(argv_s.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env_s = build_env(spec);
  std::string program = spec.program;

  // A boxed run starts the box, which runs the program; what the box made for the run is
  // torn down on every way out of here.
  struct BoxGuard {
    std::optional<box_detail::BoxLaunch> launch;
    ~BoxGuard() {
      if (launch) box_detail::finish(*launch);
    }
  } box;
  if (spec.box) {
    if (!box_detail::probing()) {
      BoxSupport support = box_support();
      if (!support.ready) {
        res.outcome = ProcessOutcome::SpawnFailed;
        res.error = "the box cannot be built: " + support.why;
        return res;
      }
    }
    std::string cwd = spec.cwd.value_or(std::string());
    if (cwd.empty()) {
      char here[PATH_MAX];
      if (::getcwd(here, sizeof here) != nullptr) cwd = here;
    }
    box.launch = box_detail::prepare(*spec.box, spec.program, spec.args, env_s, cwd);
    if (!box.launch->error.empty()) {
      res.outcome = ProcessOutcome::SpawnFailed;
      res.error = box.launch->error;
      return res;
    }
    program = box.launch->program;
    argv_s = box.launch->argv;
    env_s = box.launch->env;
  }
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
#ifdef __linux__
  ChildPlan plan;
  plan.spec = &spec;
  plan.in_fd = spec.input ? in_r.fd : -1;
  plan.out_fd = out_w.fd;
  plan.err_fd = err_w.fd;
  plan.candidates = program_candidates(program);
  plan.argv = argv.data();
  plan.envp = envp.data();
  if (box.launch) {
    plan.join_fds = box.launch->join_fds.data();
    plan.join_count = box.launch->join_fds.size();
    plan.userns_fd = box.launch->userns_fd;
  }
  int spawn_errno = 0;
  pid = start_child(plan, spawn_errno);
  if (pid < 0) return fail(program.c_str(), spawn_errno);
#else
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (spec.input) posix_spawn_file_actions_adddup2(&fa, in_r.fd, 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (spec.capture_stdout) posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (spec.capture_stderr) posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
  else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  // A new session is also a new process group led by the child (setsid), so the group kill
  // below reaches the same processes either way; a session leader may not set its group.
  const short group_flag = spec.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, group_flag | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  int rc = program.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data())
               : ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(program.c_str(), rc);
#endif
  const bool entered = enter_group(pid);
  (void)entered;  // a child started while the application ends is killed at once and reaped below

  // The child's end wakes the wait below at once where the kernel can hand out a descriptor
  // for it; elsewhere the wait looks again every 20 ms.
  Fd pidfd;
#ifdef __linux__
  if (long fd = pidfd_open(pid); fd >= 0) pidfd.fd = static_cast<int>(fd);
#endif

  out_w.reset();
  err_w.reset();
  in_r.reset();
  if (in_w.fd >= 0) ::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);

  const auto start = clock::now();
  std::optional<clock::time_point> deadline;
  if (spec.timeout) deadline = start + *spec.timeout;
  std::size_t input_off = 0;
  if (spec.input && spec.input->empty()) in_w.reset();

  // The child's end is noticed with WNOWAIT, so it stays a zombie until we are done with
  // it: while it exists neither its pid nor its process group id can be reused, which
  // makes the group kill after its exit safe. It is reaped below, on every path.
  bool exited = false;
  bool cancel_sent = false;
  const std::atomic<bool>* cancel = t_cancel;
  siginfo_t ended{};
  std::optional<clock::time_point> drain_until;
  char buf[65536];

  for (;;) {
    // 1. Has the child ended? Checked before the deadline so a child that ended within the
    //    last interval counts as finished.
    if (!exited) {
      siginfo_t si{};  // si_pid stays 0 when nothing has ended yet
      int w = ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT);
      if (w == 0 && si.si_pid == pid) {
        exited = true;
        ended = si;
        in_w.reset();
        auto grace = clock::now() + kDrainGraceAfterExit;
        drain_until = deadline ? std::min(*deadline, grace) : grace;
      } else if (w < 0 && errno != EINTR) {
        res.outcome = ProcessOutcome::WaitFailed;
        res.error = std::string("waitpid: ") + std::strerror(errno);
        reap_in_background(pid);
        return res;
      }
    }
    if (!exited && !cancel_sent && cancel != nullptr && cancel->load()) {
      // The child is not reaped yet, so the group id still names its group.
      kill_group(pid);
      cancel_sent = true;
    }
    bool pipes_open = out_r.fd >= 0 || err_r.fd >= 0;
    if (exited && !pipes_open) break;
    auto now = clock::now();
    if (!exited && deadline && now >= *deadline) {
      kill_group(pid);
      reap_in_background(pid);
      res.outcome = ProcessOutcome::TimedOut;
      return res;
    }
    if (exited && drain_until && now >= *drain_until) {
      // Something the child left behind still holds a pipe: end the group and stop reading.
      ::kill(-pid, SIGKILL);
      break;
    }

    pollfd fds[4];
    int nfds = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_r.fd >= 0) { fds[nfds] = {out_r.fd, POLLIN, 0}; out_i = nfds++; }
    if (err_r.fd >= 0) { fds[nfds] = {err_r.fd, POLLIN, 0}; err_i = nfds++; }
    if (in_w.fd >= 0) { fds[nfds] = {in_w.fd, POLLOUT, 0}; in_i = nfds++; }
    // While the child runs, its end is one more event of the same wait.
    const bool watching = !exited && pidfd.fd >= 0;
    if (watching) fds[nfds++] = {pidfd.fd, POLLIN, 0};
    int wait_ms = watching ? -1 : 20;
    if (exited && drain_until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*drain_until - now).count() + 1;
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 200));
    } else if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count() + 1;
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, watching ? INT_MAX : 20));
    }
    // A cancel flag has no descriptor: it is looked at every 20 ms.
    if (watching && cancel != nullptr && !cancel_sent) wait_ms = wait_ms < 0 ? 20 : std::min(wait_ms, 20);
    if (nfds == 0) {
      ::poll(nullptr, 0, wait_ms);
      continue;
    }
    int pr = ::poll(fds, static_cast<nfds_t>(nfds), wait_ms);
    if (pr < 0 && errno != EINTR) {
      ::poll(nullptr, 0, wait_ms < 0 ? 20 : wait_ms);
      continue;
    }
    if (pr <= 0) continue;
    auto drain = [&](int idx, Fd& fd, std::string& sink, bool& truncated,
                     const std::function<bool(std::string_view)>& stream_sink) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t n = ::read(fd.fd, buf, sizeof buf);
      if (n > 0 && stream_sink) {
        // After a sink has had enough, the rest of the child's output is read and dropped
        // until its end closes the pipes.
        if (!res.sink_stopped && !stream_sink(std::string_view(buf, static_cast<std::size_t>(n)))) {
          res.sink_stopped = true;
          kill_group(pid);
        }
      } else if (n > 0) {
        std::size_t take = static_cast<std::size_t>(n);
        if (spec.max_output) {
          std::size_t room = *spec.max_output > sink.size() ? *spec.max_output - sink.size() : 0;
          if (take > room) {
            take = room;
            truncated = true;
          }
        }
        sink.append(buf, take);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(out_i, out_r, res.out, res.out_truncated, spec.stdout_sink);
    drain(err_i, err_r, res.err, res.err_truncated, spec.stderr_sink);
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(in_w.fd, spec.input->data() + input_off, spec.input->size() - input_off);
      if (n > 0) input_off += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || input_off >= spec.input->size())
        in_w.reset();
    }
  }

  // The child is a zombie by now; this only collects it. Its status was read above.
  leave_group(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (ended.si_code == CLD_EXITED) {
    res.outcome = ProcessOutcome::Exited;
    res.exit_code = ended.si_status;
  } else {
    res.outcome = ProcessOutcome::Signaled;
    res.signal = ended.si_status;
  }
  return res;
}

}  // namespace tolk
