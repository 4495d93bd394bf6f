#pragma once
// The machine-context report: a "machine_context" log event with the machine's facts and
// their one-line summary, made whenever the summary changes, when the last report is 30
// days old, and at every opportunity until a report with complete facts went out. What was
// last reported is kept in "machine_context_report.json" (pretty JSON, two-space indent).
//
// The state is written before the event is queued or sent, so a report counts as made even
// when delivery fails later; a report is never repeated until it is due again.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "consumer/device_binding.hpp"
#include "consumer/logged_event.hpp"
#include "core/time.hpp"
#include "machine/machine_context.hpp"

namespace tolk::consumer::machine_report {

inline constexpr const char* kReportStateFile = "machine_context_report.json";
inline constexpr std::int64_t kReportMaxAgeSecs = 2'592'000;  // 30 days
inline constexpr std::uint32_t kCompletePayloadVersion = 6;

struct ReportState {
  std::string last_summary;
  std::string last_sent_at;  // RFC 3339, UTC as +00:00, fraction only when not zero
  std::uint32_t payload_version = 0;
  bool operator==(const ReportState&) const = default;
};

// None when the file is missing, unreadable, not JSON or lacks a required key.
std::optional<ReportState> read_state(const std::filesystem::path& data_dir);
// Through "machine_context_report.json.tmp" and a rename; failures are ignored.
void write_state(const std::filesystem::path& data_dir, const ReportState& state);

// Whether a report is due for this summary at `now`.
bool report_due(const std::optional<ReportState>& state, std::string_view summary, SystemTime now);
// 6 when the facts are complete (a machine id source and, on Windows, the elevation and
// install facts too); otherwise the stored version, or 0.
std::uint32_t payload_version(const machine::MachineContext& ctx, const std::optional<ReportState>& state);
// The event's data: the summary and every fact of the context but its gathering time.
json report_data(const machine::MachineContext& ctx, const std::string& summary);

// The "machine_context" event when a report is due (its state already written), else none.
// Blocks: the machine context may have to be gathered.
std::optional<LoggedEvent> pending_report(const std::filesystem::path& data_dir);
// Queues the pending report, if any. Blocks.
void report_if_changed(const std::filesystem::path& data_dir);

// The device binding's way to the report: the pending report, and the outbox for a report
// the backend did not take at once.
MachineReportHooks binding_hooks();

}  // namespace tolk::consumer::machine_report
