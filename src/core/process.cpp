#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>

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
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : spec.env) {
    if (v) vars[k] = *v;
    else vars.erase(k);
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

void reap_in_background(pid_t pid) {
  spawn_detached("tolk-reaper", [pid] {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  });
}

void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace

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

  std::vector<std::string> argv_s;
  argv_s.reserve(spec.args.size() + 1);
  argv_s.push_back(spec.program);
  argv_s.insert(argv_s.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = build_env(spec);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = spec.program.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, spec.program.c_str(), &fa, &attr, argv.data(), envp.data())
               : ::posix_spawn(&pid, spec.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(spec.program.c_str(), rc);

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

    pollfd fds[3];
    int nfds = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_r.fd >= 0) { fds[nfds] = {out_r.fd, POLLIN, 0}; out_i = nfds++; }
    if (err_r.fd >= 0) { fds[nfds] = {err_r.fd, POLLIN, 0}; err_i = nfds++; }
    if (in_w.fd >= 0) { fds[nfds] = {in_w.fd, POLLOUT, 0}; in_i = nfds++; }
    int wait_ms = 20;
    if (exited && drain_until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*drain_until - now).count() + 1;
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 200));
    } else if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count() + 1;
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 20));
    }
    if (nfds == 0) {
      ::poll(nullptr, 0, wait_ms);
      continue;
    }
    int pr = ::poll(fds, static_cast<nfds_t>(nfds), wait_ms);
    if (pr < 0 && errno != EINTR) {
      ::poll(nullptr, 0, wait_ms);
      continue;
    }
    if (pr <= 0) continue;
    auto drain = [&](int idx, Fd& fd, std::string& sink, bool& truncated) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t n = ::read(fd.fd, buf, sizeof buf);
      if (n > 0) {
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
    drain(out_i, out_r, res.out, res.out_truncated);
    drain(err_i, err_r, res.err, res.err_truncated);
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(in_w.fd, spec.input->data() + input_off, spec.input->size() - input_off);
      if (n > 0) input_off += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || input_off >= spec.input->size())
        in_w.reset();
    }
  }

  // The child is a zombie by now; this only collects it. Its status was read above.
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
