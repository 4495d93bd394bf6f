#pragma once
// The performance scanner: uptime, free space, startup items and installed memory.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "scanner/scanner.hpp"

namespace tolk::scanner {

class PerformanceScanner final : public Scanner {
 public:
  explicit PerformanceScanner(CommandLimits limits = {}) : limits_(limits) {}
  std::string_view scan_type() const override { return "performance"; }
  std::string_view display_name() const override { return "Performance Check"; }
  TickOutcome tick(Budget budget, journal::SharedDb& db) override;
  std::vector<RawCheck> checks() const;

 private:
  CommandLimits limits_;
};

// Each gives no check when its input cannot be read.
std::optional<RawCheck> uptime_check(std::string_view boottime_output, SystemTime now);
std::optional<RawCheck> disk_free_check(std::string_view df_output);
RawCheck startup_items_check(std::uint64_t count);
std::optional<RawCheck> memory_check(std::string_view memsize_output);
// Entries directly in `folder` whose extension is exactly "plist"; 0 when it cannot be listed.
std::uint64_t count_plist_files(const std::string& folder);

}  // namespace tolk::scanner
