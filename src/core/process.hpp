#pragma once
// Every child process goes through a ProcessRunner: argv only, never a shell string.
// The real runner starts the child in its own process group (or session, when asked) with
// stdin on /dev/null
// (unless input is given), drains both pipes, kills the whole group at the deadline and
// always reaps the child.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/box.hpp"

namespace tolk {

struct ProcessSpec {
  std::string program;  // looked up on PATH unless it contains a '/'
  std::vector<std::string> args;
  std::optional<std::chrono::nanoseconds> timeout;  // none: wait for the end
  bool capture_stdout = true;                       // false: /dev/null
  bool capture_stderr = true;                       // false: /dev/null
  std::optional<std::string> input;                 // none: stdin is /dev/null
  std::optional<std::string> cwd;
  // Variables to set (value) or remove (nullopt) on top of this process's environment (the
  // real one with the overrides env_get sees).
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // The child leads a session of its own, without a controlling terminal, so nothing it
  // starts can ask for a password on the terminal the application was started from (`sudo`
  // then fails at once, as it does under a desktop application). Its group is still its own.
  bool new_session = false;
  // Bytes kept of each captured stream; what comes after is still read, so the child never
  // blocks on a full pipe, but dropped. None: everything is kept.
  std::optional<std::size_t> max_output;
  // Where a captured stream goes instead of the result, chunk by chunk as it arrives, so a
  // caller can keep an endless stream out of memory. A sink that answers false has had
  // enough: the child's whole group is ended at once, what comes after is dropped, and the
  // result says `sink_stopped`. `max_output` does not apply to a stream with a sink.
  std::function<bool(std::string_view chunk)> stdout_sink;
  std::function<bool(std::string_view chunk)> stderr_sink;
  // When set, `program args` run inside the box (see core/box.hpp) instead of directly: the
  // environment is cut to the box's allowlist (after `env` is applied) and TMPDIR is the
  // box's scratch. Deadline, sinks, caps, cancel and the group kill work as without it. When
  // the box cannot be built the result is SpawnFailed with the reason in `error`.
  std::optional<BoxSpec> box;
};

enum class ProcessOutcome { Exited, Signaled, TimedOut, SpawnFailed, WaitFailed };

struct ProcessResult {
  ProcessOutcome outcome = ProcessOutcome::SpawnFailed;
  int exit_code = -1;  // when Exited
  int signal = 0;      // when Signaled
  std::string out;     // raw bytes
  std::string err;     // raw bytes
  std::string error;   // why it could not be started or waited for
  bool out_truncated = false;  // standard output went past `max_output`
  bool err_truncated = false;
  bool sink_stopped = false;  // a sink answered false and the child's group was ended

  bool finished() const {
    return outcome == ProcessOutcome::Exited || outcome == ProcessOutcome::Signaled;
  }
  bool success() const { return outcome == ProcessOutcome::Exited && exit_code == 0; }
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual ProcessResult run(const ProcessSpec& spec) = 0;
};

class RealProcessRunner final : public ProcessRunner {
 public:
  ProcessResult run(const ProcessSpec& spec) override;
};

// The runner in use (the real one unless a test swapped it).
ProcessRunner& process_runner();
class ScopedProcessRunner {
 public:
  explicit ScopedProcessRunner(ProcessRunner& r);
  ~ScopedProcessRunner();
  ScopedProcessRunner(const ScopedProcessRunner&) = delete;
  ScopedProcessRunner& operator=(const ScopedProcessRunner&) = delete;

 private:
  ProcessRunner* prev_;
};

// While one is alive on a thread, the real runner started from that thread watches the flag:
// once it is set, the running child's whole process group is killed (the child then ends as
// signalled) and a child started later is killed at once. A cancelled turn uses it so a
// long-running command stops with the turn instead of at its own deadline.
class ScopedProcessCancel {
 public:
  explicit ScopedProcessCancel(const std::atomic<bool>* flag);
  ~ScopedProcessCancel();
  ScopedProcessCancel(const ScopedProcessCancel&) = delete;
  ScopedProcessCancel& operator=(const ScopedProcessCancel&) = delete;

 private:
  const std::atomic<bool>* prev_;
};

// The flag of the innermost ScopedProcessCancel alive on this thread, or null. Work that a
// call hands to other threads passes it on, so a cancel reaches their children too.
const std::atomic<bool>* current_process_cancel();
// Ends the process group of every child the real runner is waiting for, and every child
// it starts from now on, at once. The application calls it as it ends, so that nothing it
// started keeps running after it. (On Linux each child is also ended by the kernel when the
// application dies without getting here.)
void end_running_processes();
// Lets children start again after `end_running_processes` (tests, which end many runs of the
// application in one process).
void allow_processes_again();

// How long the real runner keeps draining pipes after the child has exited when no
// deadline was given: a grandchild that inherited a pipe must not hold the caller forever.
inline constexpr std::chrono::milliseconds kDrainGraceAfterExit{2000};

}  // namespace tolk
