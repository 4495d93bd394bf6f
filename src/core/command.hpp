#pragma once
// The two command runners the fact gatherers and many tools share.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tolk {

struct BoundedOutput {
  std::string out;  // standard output, decoded lossily
  bool success = false;  // exited normally with code 0
  std::string err;  // standard error when captured, else empty
};

// Absent when the program could not be started, waiting failed, or the deadline passed
// (the child's process group is then killed and the child reaped in the background).
std::optional<BoundedOutput> run_cmd_bounded_streams(const std::string& program,
                                                     const std::vector<std::string>& args,
                                                     std::chrono::nanoseconds timeout,
                                                     bool capture_stderr);

// Runs a quick tool to completion; its trimmed standard output, or `fallback` when it
// could not run, failed, or printed only white space.
std::string run_cmd(const std::string& program, const std::vector<std::string>& args,
                    const std::string& fallback);

}  // namespace tolk
