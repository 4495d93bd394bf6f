#pragma once
// `run_probe`: how the diagnostics tools run one system program. Every run has a deadline
// (the child's whole process group is killed when it passes), keeps at most
// kProbeMaxOutputBytes of each stream, starts no shell, has empty standard input and no
// terminal, so nothing it starts can wait for a password.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/macos/shell_box.hpp"

namespace tolk::platform::macos {

// Bytes kept of each output stream of a probe.
inline constexpr std::size_t kProbeMaxOutputBytes = 1024 * 1024;

enum class ProbeStatus { Finished, Failed, TimedOut };

struct [[nodiscard]] ProbeOutcome {
  ProbeStatus status = ProbeStatus::Failed;
  std::string out;     // raw bytes (Finished)
  std::string err;     // raw bytes (Finished)
  int exit_code = -1;  // Finished: the exit status, or -1 when ended by a signal
  std::string error;   // Failed: the system's reason
  bool capped = false; // Finished: a stream went past kProbeMaxOutputBytes and was cut there

  bool finished() const { return status == ProbeStatus::Finished; }
  bool succeeded() const { return finished() && exit_code == 0; }
};

// `program` is a path or a bare name looked up on the search path. With `box`, the run goes
// into it (or fails with its `why` when there is none and nobody approved the call).
ProbeOutcome run_probe(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit, const CallBox* box = nullptr);

// Why a probe gave no output, for the "<name> failed: {}" texts: the system's error text, or
// "timed out after 20s and was stopped" (the limit as seconds_text writes it).
std::string probe_failure(const ProbeOutcome& outcome, std::chrono::milliseconds limit);

// Standard output decoded, or "<label> failed: <why>" when the program did not finish.
std::string output_or_failure(const ProbeOutcome& outcome, std::string_view label, std::chrono::milliseconds limit);

// The input schema of a tool that takes no input.
nlohmann::json no_input_schema();

}  // namespace tolk::platform::macos
