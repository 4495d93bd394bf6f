#pragma once
// `mac_performance_diagnose`: why this Mac is slow, in one call. It measures memory, swap,
// boot-volume fullness, the kind of boot disk, uptime, the busiest processes (sampled twice
// when one looks like a runaway) and the thermal state, and names one primary cause: cpu,
// memory, disk, thermal, rotational or healthy.
//
// Memory pressure and a full disk are judged with hysteresis: once entered, a lower
// threshold keeps them on for up to a day, remembered in "perf_hysteresis.json" in the data
// folder. The file is replaced whole (write_atomic, a unique temporary per write), so
// concurrent calls never leave a garbled file; the last writer wins.
//
// A signal that could not be read prints as unknown, never as a zero.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tolk-tools/tool.hpp"

namespace tolk::platform::macos {

inline constexpr const char* kPerfHysteresisFile = "perf_hysteresis.json";
// A remembered state older than this no longer lowers the threshold.
inline constexpr std::int64_t kHysteresisFreshSecs = 86'400;

struct ThermalState {
  std::int64_t thermal = 0;
  std::optional<std::int64_t> performance;
  std::optional<std::int64_t> speed_limit;
  std::optional<std::int64_t> scheduler_limit;
  std::optional<std::int64_t> available_cpus;
  bool operator==(const ThermalState&) const = default;
};

struct PerfHysteresis {
  bool memory_pressure = false;
  bool disk_full = false;
  std::uint64_t saved_at_unix = 0;
  bool operator==(const PerfHysteresis&) const = default;
};

// ---- Readers of the probes' output (pure) ----
// Swap in use in GB from `sysctl -n vm.swapusage`; absent when there is no "used = value".
std::optional<double> parse_swap_used_gb(std::string_view text);
// The used percentage of `df -k` output: the first "N%" word below the header.
std::optional<std::int64_t> parse_disk_used_pct(std::string_view df_output);
// Boot time in Unix seconds from `sysctl -n kern.boottime`.
std::optional<std::uint64_t> parse_boot_secs(std::string_view text);
std::optional<ThermalState> parse_pmset_therm(std::string_view report);
// kernel_task's %CPU from the last matching line of `top -l 2 ... -stats pid,cpu,command`.
std::optional<double> parse_kernel_task_cpu(std::string_view top_output);
bool is_throttled(const std::optional<ThermalState>& state);
std::string throttling_line(const std::optional<ThermalState>& state, std::optional<double> kernel_task_cpu);

// ---- The hysteresis record ----
std::string hysteresis_file_text(const PerfHysteresis& h);
// Absent on malformed JSON, a duplicate key, a wrong type or a missing boolean.
std::optional<PerfHysteresis> parse_hysteresis(std::string_view text);

struct PressureSignals {
  std::optional<double> swap_used_gb;        // absent when unknown
  std::optional<std::int64_t> disk_used_pct;  // absent when unknown
};
struct PressureVerdict {
  bool memory_pressure = false;
  bool disk_full = false;
};
// The two verdicts, reading and (when a flag changes) rewriting the record in `data_folder`,
// with the time from the process clock. Without a folder the entry thresholds apply and no
// file is touched. An unknown signal is judged as 0 but keeps its remembered flag.
PressureVerdict judge_pressure(const std::optional<std::filesystem::path>& data_folder, const PressureSignals& s);

struct PerfDiagnoseLimits {
  std::chrono::milliseconds probe{5000};   // diskutil, pmset, top
  std::chrono::milliseconds reread{2000};  // pause before the runaway re-read
};

class MacPerformanceDiagnose final : public tools::Tool {
 public:
  explicit MacPerformanceDiagnose(std::optional<std::filesystem::path> data_folder, PerfDiagnoseLimits limits = {})
      : data_folder_(std::move(data_folder)), limits_(limits) {}
  std::string_view name() const override { return "mac_performance_diagnose"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  tools::ToolResult execute(const nlohmann::json& input) const override;

  const std::optional<std::filesystem::path>& data_folder() const { return data_folder_; }

 private:
  std::optional<std::filesystem::path> data_folder_;
  PerfDiagnoseLimits limits_;
};

}  // namespace tolk::platform::macos
