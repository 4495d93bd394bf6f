#pragma once
// How the fact gatherers run the platform's tools. Every run has a deadline: the gatherers
// hold a process-wide lock while they run tools, and one tool that never answers must not
// stall every later caller waiting on that lock.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"

namespace tolk::machine {

// Tools that normally answer at once (sw_vers, sysctl, ioreg, df, the security tools and
// the hardware report).
inline constexpr std::chrono::seconds kQuickToolTimeout{5};
// Tools known to hang on a busy or broken disk or display stack.
inline constexpr std::chrono::seconds kDiskutilTimeout{5};
inline constexpr std::chrono::seconds kDisplaysTimeout{5};
// The disk-image listing and the backup queries.
inline constexpr std::chrono::seconds kHdiutilTimeout{3};
inline constexpr std::chrono::seconds kTmutilTimeout{3};

// Runs the tool behind `tool_key` (a sys_paths key) under the quick deadline: its trimmed
// standard output, or `fallback` when it could not start, failed, timed out or printed only
// white space. Never throws.
std::string run_quick(std::string_view tool_key, const std::vector<std::string>& args,
                      const std::string& fallback);

// Runs the tool behind `tool_key` with standard error discarded under `timeout`; absent when
// it could not start or did not end in time. The exit status is in the result. Never throws.
std::optional<BoundedOutput> run_bounded(std::string_view tool_key,
                                         const std::vector<std::string>& args,
                                         std::chrono::nanoseconds timeout);

// Splits at runs of Unicode white space, dropping empty pieces (how df columns are read).
std::vector<std::string_view> split_whitespace(std::string_view s);

}  // namespace tolk::machine
