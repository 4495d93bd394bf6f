#pragma once
// How the system-information, disk, process and browser tools run the platform's programs:
// by their sys_paths location with an argument vector, never through a shell, and always
// with a deadline, so that a program stuck on a hung volume or a busy service turns into an
// answer instead of holding the agent's worker for good.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/process.hpp"

namespace tolk::platform::macos {

// Programs that normally answer at once (sw_vers, sysctl, scutil, tmutil, ps, kill, df).
inline constexpr std::chrono::seconds kQuickProgramTimeout{10};
// Bytes kept of each stream of a program unless its caller keeps fewer: far more than any
// listing a tool reads, small enough that a program gone wild cannot fill memory.
inline constexpr std::size_t kProgramOutputCapBytes = 16 * 1024 * 1024;

struct ProgramRun {
  std::string_view key;  // sys_paths key of the program
  std::vector<std::string> args;
  std::chrono::nanoseconds timeout = kQuickProgramTimeout;
  // Runs under LC_ALL=C, for programs whose numbers or columns we parse (ps, df, du): a
  // user's locale would otherwise write 1,5 for 1.5 or translate the headers.
  bool c_locale = false;
  bool capture_stderr = true;
  std::size_t max_output = kProgramOutputCapBytes;  // bytes kept of each stream
  // Variables set (value) or removed (nullopt) on top of this process's environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> env = {};
  std::optional<std::string> cwd = std::nullopt;
  bool new_session = false;  // no controlling terminal: nothing it starts can prompt on one
};

// Never throws; an unknown key or a program that cannot start gives SpawnFailed.
ProcessResult run_program(const ProgramRun& run);
// The same for a program given by its path (`run.key` is not read).
ProcessResult run_program_at(const std::string& program, const ProgramRun& run);

// The platform's text for an errno value, as "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace tolk::platform::macos
