#pragma once
// The process sampler and the two process tools built on it.
//
// `sample_procs` takes one snapshot of every process but the app's own with `ps`, `rank_procs` orders a copy
// by CPU or by memory, `proc_table` renders rows as a fixed-width table. `mac_process_list`
// shows the busiest processes; `mac_kill_process` signals one process after the user has
// approved the call.
//
// The promises:
// - Children run with LC_ALL=C, so numbers always come with a decimal point; numbers are
//   read the same way whatever this process's locale is.
// - A value that reads as not-a-number ranks below every number; no comparison sees it.
// - A kill reaches only the process the user approved: its name, path and start time are
//   read when the call is decided (shown beside the model's reason) and read again just
//   before the signal. When the pid has meanwhile come to name another process, nothing is
//   sent and the result says so. Signal 0 sends nothing and is never reported as a kill.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.hpp"
#include "tolk-tools/tool.hpp"

namespace tolk::platform::macos {

struct ProcSample {
  std::string name;  // last path component of the command
  std::int64_t pid = 0;
  double cpu_pct = 0;       // 100 = one full core
  double rss_mb = 0;        // resident memory in MiB
  double cpu_time_min = 0;  // cumulative CPU time in minutes
  bool is_system = false;   // an operating-system process, never to be quit
};

enum class ProcSortKey { Cpu = 0, Mem = 1 };

// The legend both the process list and the performance diagnosis print above their tables.
inline constexpr std::string_view kProcLegend =
    "%CPU: 100 = one full core \u00b7 CPU_MIN: total CPU minutes since launch \u00b7 (system) = OS process, never quit it";

// Runs a program given by its path with LC_ALL=C, stdin empty, both streams captured, through
// the tools' one runner path (`run_program_at`): with the deadline given, else
// kQuickProgramTimeout, and the default output cap.
ProcessResult run_c_locale(const std::string& program, const std::vector<std::string>& args,
                           std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

// Number formatting of the tables and texts: `decimals` places, rounded half to even as
// printf does for the binary value; "nan"/"inf" for values that are not finite.
std::string format_fixed(double value, int decimals);
// Nearest integer, halves away from zero, saturating at the 64-bit range; not-a-number is 0.
std::int64_t round_i64(double value);
// A decimal number as Rust's float parser reads it (an optional sign, "inf", "nan"), whole
// text or nothing; never depends on the locale.
std::optional<double> parse_float(std::string_view text);
// A signed 64-bit decimal integer with an optional leading "+" or "-", whole text or nothing.
std::optional<std::int64_t> parse_int(std::string_view text);

// ---- The sampler ----
// The sampler's `ps -axo` columns. The parent pid is read only to tell the app's own
// processes from the rest.
inline constexpr std::string_view kSamplerColumns = "pid=,ppid=,rss=,pcpu=,time=,comm=";
// `ps -axo pid=,ppid=,rss=,pcpu=,time=,comm=` output as samples; malformed lines are skipped,
// malformed numbers count as 0.
std::vector<ProcSample> parse_procs(std::string_view ps_output);
// The samples of that output that are not the app's own processes (the app, what it started,
// its web view's: core/own_processes.hpp), as the output tells who started whom.
std::vector<ProcSample> others_of(std::string_view ps_output);
// [days-][hours:]minutes:seconds in minutes; 0 for any other shape.
double parse_cpu_time_min(std::string_view time_field);
bool is_system_process(std::string_view name, std::string_view command);
// One `ps` snapshot of every process but the app's own, so neither the process list nor the
// performance diagnosis ever names the app asking as what loads the Mac. Throws tolk::Error
// "ps failed: {}" when `ps` cannot be started.
std::vector<ProcSample> sample_procs();
// A sorted copy, largest first; ties and not-a-number values keep the sample's order, and
// not-a-number values come last.
std::vector<ProcSample> rank_procs(const std::vector<ProcSample>& samples, ProcSortKey key);
// Header plus one line per row, no final line break.
std::string proc_table(std::span<const ProcSample> rows);

// ---- The tools ----
class MacProcessList final : public tools::Tool {
 public:
  std::string_view name() const override { return "mac_process_list"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  tools::ToolResult execute(const nlohmann::json& input) const override;
};

// Who a pid names: what `ps -o lstart=,comm=` prints for it (start time, then the command;
// on macOS the command is the executable's path).
struct ProcessIdentity {
  std::string started;  // "Wed Dec 16 10:00:00 2026"
  std::string command;
  bool operator==(const ProcessIdentity&) const = default;
};
// Parses that output; absent when it has no such line (no process with that pid).
std::optional<ProcessIdentity> parse_process_identity(std::string_view ps_output);
// The pid's identity now; absent when no process has that pid or `ps` cannot run.
std::optional<ProcessIdentity> read_process_identity(std::int64_t pid);

class MacKillProcess final : public tools::Tool {
 public:
  std::string_view name() const override { return "mac_kill_process"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::NeedsApproval; }
  std::optional<std::string> input_error(const nlohmann::json& input) const override;
  std::optional<tools::DecisionFacts> decision_facts(const nlohmann::json& input) const override;
  tools::ToolResult execute(const nlohmann::json& input) const override;
};

}  // namespace tolk::platform::macos
