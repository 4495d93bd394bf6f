#pragma once
// The backup scanner: Time Machine's destination and the age of its latest backup.
#include <optional>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "scanner/scanner.hpp"

namespace tolk::scanner {

class BackupScanner final : public Scanner {
 public:
  std::string_view scan_type() const override { return "backups"; }
  std::string_view display_name() const override { return "Backup Check"; }
  TickOutcome tick(Budget budget, journal::SharedDb& db) override;
  std::vector<RawCheck> checks() const;
};

// The two backup checks from `tmutil destinationinfo` and `tmutil latestbackup`.
std::vector<RawCheck> classify_macos_checks(std::string_view destinationinfo,
                                            const std::optional<std::string>& latestbackup, SystemTime now);

}  // namespace tolk::scanner
