#pragma once
// Administrator elevation through the system's authorization service: `run_elevated` runs one
// command line as root and recovers its exit code from a marker line, and the attributed
// route of `shell_run` runs it on a thread of its own under a 120-second wait, falling back
// to the AppleScript route when the service fails.
//
// The service sits behind `Authorizer`, shaped like the three calls it stands for
// (AuthorizationCreate, AuthorizationExecuteWithPrivileges, AuthorizationFree). Tests script
// it. This build's default runs the script unprivileged, as the user, in a session without a
// terminal: it never asks for a password, and what needs root fails as it would for the user.
//
// The promises: every call has its own marker, authorization and completion flag; the
// authorization is released on every path; only the call's own marker, its last occurrence,
// gives the exit code; a command ending in a comment or `&` still reports its exit code.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/macos/shell_run.hpp"

namespace tolk::platform::macos {

using OSStatus = std::int32_t;
inline constexpr OSStatus kAuthorizationSuccess = 0;
inline constexpr OSStatus kAuthorizationCanceled = -60006;  // the user dismissed the prompt

// The output stream of the process started as root; closed when destroyed.
class PrivilegedPipe {
 public:
  virtual ~PrivilegedPipe() = default;
  // Up to `max` bytes into `buf`; 0 at the end of the stream.
  virtual std::size_t read(char* buf, std::size_t max) = 0;
};

// One authorization; released (AuthorizationFree) when destroyed.
class Authorization {
 public:
  virtual ~Authorization() = default;
  // Starts `tool` with `args` as root (the system shows its own password prompt). On success
  // `pipe` is the process's output, or null when the service gave none.
  [[nodiscard]] virtual OSStatus execute_with_privileges(const std::string& tool,
                                                         const std::vector<std::string>& args,
                                                         std::unique_ptr<PrivilegedPipe>& pipe) = 0;
};

class Authorizer {
 public:
  virtual ~Authorizer() = default;
  // An authorization with no rights, or the failing status.
  [[nodiscard]] virtual OSStatus create(std::unique_ptr<Authorization>& out) = 0;
};

// This build's authorizer: the script runs as the user through the process runner.
class UnprivilegedAuthorizer final : public Authorizer {
 public:
  OSStatus create(std::unique_ptr<Authorization>& out) override;
};

// The process-wide authorizer `shell_run` uses unless it was given one.
std::shared_ptr<Authorizer> default_authorizer();

struct ElevatedOutput {
  std::string output;      // standard output and error merged, trailing line ends removed
  std::int32_t exit_code;  // -1 when the marker line is missing or unreadable
  bool operator==(const ElevatedOutput&) const = default;
};

struct ElevationError {
  enum class Kind { Cancelled, Failed };
  Kind kind;
  OSStatus status = 0;  // for Failed; -1 when the command holds a NUL character
  bool operator==(const ElevationError&) const = default;
};

using ElevationResult = std::variant<ElevatedOutput, ElevationError>;

// The exit marker of one call: "__TOLK_EXIT_<32 hex digits>__:".
std::string make_exit_marker();
// The shell script that runs the command as one group with standard error merged, then
// prints a line end, the marker and the group's exit status.
std::string elevation_script(std::string_view command, std::string_view marker);
// The last occurrence of the marker gives the exit code; the output is the text before it.
ElevatedOutput parse_elevated_output(std::string_view text, std::string_view marker);

// Runs the command as root and blocks until its output is read; sets `started` as soon as
// the command runs. No time limit of its own.
ElevationResult run_elevated(Authorizer& authorizer, std::string_view command,
                             std::atomic<bool>& started);

// The attributed route: the command (as the model wrote it) without its leading sudo runs
// through run_elevated on a thread of its own; waits at most `limits.attributed_wait`.
// `fallback` is the AppleScript plan, run when the service fails.
RunOutcome run_attributed(const std::shared_ptr<Authorizer>& authorizer, std::string_view command,
                          const RunPlan& fallback, const ShellRunLimits& limits);

}  // namespace tolk::platform::macos
