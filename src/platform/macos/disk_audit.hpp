#pragma once
// `disk_audit`: where the disk space went, in a form that keeps the model honest (the text
// and data come from disk_audit_report). Three modes, chosen per call:
// - cached: the fresh rows of the background disk scan in the journal (at most 24 hours
//   old by each row's own scan time, never from the future, never marked stale);
// - live summary (no target): `du -sk` over a fixed table of well-known space consumers, the
//   local Time Machine snapshots, set against `df` of the data volume; these probes run a few
//   at a time side by side, each under its own deadline;
// - drill-down (a target): the target's children measured one level down at low priority
//   under a 150-second limit for the whole scan, in as many `du` runs as the argument budget
//   needs, set against their total. A scan that cannot start says so.
//
// The promises:
// - Privacy-protected places (the TCC table) are never read in any mode: a protected target
//   is refused before the cache is consulted, protected children are reported as not
//   measured and are never walked into, and a child that holds a deep protected folder is
//   measured around that folder, by its full path: a folder that only shares its name
//   (a project's "Mail" or "Documents") is measured like any other.
// - Nothing is lost or counted twice: a location that `du` could only partly read keeps its
//   figure and is marked partial; a location nested in another listed one is taken out of
//   its parent; symbolic links are resolved before measuring; sums saturate.
// - Every program runs with a deadline; the call never fails.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/macos/disk_audit_report.hpp"
#include "tolk-tools/tool.hpp"

namespace tolk::platform::macos {

struct DiskAuditLimits {
  std::chrono::nanoseconds drill_down = std::chrono::seconds(150);
  std::chrono::nanoseconds per_location = std::chrono::seconds(120);
  std::chrono::nanoseconds df = std::chrono::seconds(5);
  std::chrono::nanoseconds tmutil = std::chrono::seconds(10);
  std::chrono::seconds cache_max_age = std::chrono::hours(24);
};

// (total KB, available KB) from the second line of `df -k`; none when it does not read.
std::optional<std::pair<double, double>> parse_df_total_avail_kb(std::string_view df_output);

// Why a path is not measured, with its protected-location label; none for an ordinary path.
std::optional<std::pair<PrivacySkip, std::string>> privacy_skip_for(std::string_view path);

// Entries nested inside another entry's path are taken out of that entry's size, so the
// listing never counts the same space twice. The parent's label says what it excludes.
void remove_nested(std::vector<DiskEntry>& entries);

class DiskAudit final : public tools::Tool {
 public:
  explicit DiskAudit(std::optional<std::filesystem::path> database, DiskAuditLimits limits = {})
      : database_(std::move(database)), limits_(limits) {}

  std::string_view name() const override { return "disk_audit"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  tools::ToolResult execute(const nlohmann::json& input) const override;

  const std::optional<std::filesystem::path>& database() const { return database_; }

 private:
  std::optional<std::filesystem::path> database_;
  DiskAuditLimits limits_;
};

}  // namespace tolk::platform::macos
