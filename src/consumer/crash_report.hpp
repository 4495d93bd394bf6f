#pragma once
// The crash-report reader: finds the crash report the operating system wrote for a process
// that ended without recording how (files "*.ips" directly in
// "$HOME/Library/Logs/DiagnosticReports"), matched by process name, process id and time,
// and gives a short, redacted summary of the best match. It only reads; nothing here
// reports an error or prints anything.
//
// A report file is a JSON header line followed by a JSON body:
//   {"name":"Tolk","timestamp":"2024-01-15 10:30:45.00 -0800","os_version":"...","bug_type":"309"}
//   {"pid":4242,"exception":{"type":"EXC_BAD_ACCESS","signal":"SIGSEGV"},"threads":[...],...}
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace tolk::consumer::crash_report {

inline constexpr const char* kReportsFolder = "Library/Logs/DiagnosticReports";
inline constexpr std::int64_t kMatchWindowMs = 600'000;   // ten minutes either side
inline constexpr std::int64_t kEarlyReportSlackMs = 1'000;  // a report may predate the run by 1 s
inline constexpr std::size_t kMaxFrames = 8;

// The summary of the report closest in time to `reference_ms` (the last heartbeat) among
// those of this process, with "report_age_ms" added; none when no report matches.
std::optional<json> find_for(std::string_view process_name, std::int64_t reference_ms, std::uint32_t pid,
                             std::int64_t start_ms);

// "2024-01-15 10:30:45.00 -0800" -> 1705343445000. A missing offset reads as UTC; an
// offset of another shape is ignored (local time taken for UTC). None without the shape.
std::optional<std::int64_t> parse_ips_time(std::string_view text);

// "os_version", "bug_type", "exception", "signal", "termination", "killed_by",
// "killed_by_pid" and the top "frames" of the faulting thread, each only when present with
// the right type; texts redacted. Never fails.
json summarize(const json& header, const json& body);

}  // namespace tolk::consumer::crash_report
