#pragma once
// `mac_process_snapshot`: the busiest processes as raw facts (pid, parent, %CPU, resident
// memory, executable path, app bundle, system and own-process flags), with no thresholds and
// no verdict. A process is the app's own (`is_tolk`) by its name, and in any case when it is
// the app, something the app started, or its web view's (core/own_processes.hpp). It runs
// its own `ps` under the C locale, so the numbers parse the same way on every Mac whatever
// the user's language.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tolk-tools/tool.hpp"

namespace tolk::platform::macos {

struct SnapshotRow {
  std::int64_t pid = 0;
  std::int64_t ppid = 0;
  double cpu_pct = 0;  // may be non-finite; written as null then
  double rss_mb = 0;
  std::string path;
  std::string name;
  bool is_system = false;
  bool is_tolk = false;
  std::optional<std::string> app_bundle;
};

// One `ps -axo pid=,ppid=,pcpu=,rss=,comm=` line as a row; none when it does not fit. Its
// `is_tolk` is the name rule alone: the listing as a whole tells the rest.
std::optional<SnapshotRow> parse_snapshot_line(std::string_view line);

class MacProcessSnapshot final : public tools::Tool {
 public:
  std::string_view name() const override { return "mac_process_snapshot"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  tools::ToolResult execute(const nlohmann::json& input) const override;
};

}  // namespace tolk::platform::macos
