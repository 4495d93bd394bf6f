#pragma once
// `crash_log_reader`: why an application crashed, without a shell. Given an application
// name it summarises that application's newest crash reports from the user's and the
// system's DiagnosticReports folders (both the JSON-based .ips format and the older text
// format); given a file path it shows the end of that file.
//
// The promises:
// - A file path is read under the same scope rules as `mac_read_file`: only allowed places,
//   never a protected location, only a regular file. An empty path is a file that cannot be
//   read ("Cannot read : ..."), not a place outside the scope.
// - A crash report found by name is read the same way (a regular file, no link followed, a
//   FIFO never waited on), up to kCrashReportMaxBytes.
// - Only the tail that is shown is read, by a bounded seek from the end, so a huge log costs
//   no more than a small one; a binary file is refused, never shown.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "tolk-tools/tool.hpp"

namespace tolk::platform::macos {

// Lines shown of a log file; they are looked for in at most the file reader's byte limit
// (kReadFileMaxBytes) read from the end. A last line longer than that is shown as its last
// bytes within the limit, from a character boundary, and said to be cut.
inline constexpr std::size_t kLogTailLines = 100;
// Bytes read of one crash report; a report found by application name is read from its start
// up to this many, and only when it is a regular file reached without a link. A longer .ips
// report is named as too large rather than summarised; a longer text report is summarised
// from its head and said to be cut.
inline constexpr std::size_t kCrashReportMaxBytes = 4 * 1024 * 1024;

// "~/x" becomes $HOME/x; every other text (a lone "~", "~user", no HOME) stays as it is.
std::filesystem::path expand_tilde(std::string_view path);

// The summary of one crash report; never fails.
std::string summarize_crash_report(std::string_view content, std::string_view file_name);

class CrashLogReader final : public tools::Tool {
 public:
  std::string_view name() const override { return "crash_log_reader"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  std::optional<std::string> input_error(const nlohmann::json& input) const override;
  tools::ToolResult execute(const nlohmann::json& input) const override;
};

}  // namespace tolk::platform::macos
