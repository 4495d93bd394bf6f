#pragma once
// The update scanner: pending macOS updates and, with Homebrew installed, outdated packages.
#include <string_view>
#include <vector>

#include "scanner/scanner.hpp"

namespace tolk::scanner {

class UpdateScanner final : public Scanner {
 public:
  explicit UpdateScanner(CommandLimits limits = {}) : limits_(limits) {}
  std::string_view scan_type() const override { return "updates"; }
  std::string_view display_name() const override { return "Update Check"; }
  // A `softwareupdate` answer that arrives after the budget is not used, and Homebrew is then
  // not asked.
  TickOutcome tick(Budget budget, journal::SharedDb& db) override;
  std::vector<RawCheck> checks(Budget budget) const;

 private:
  CommandLimits limits_;
};

// "updates.os" from what `softwareupdate -l` gave; a run that gave no answer, or failed
// without listing anything, cannot say the Mac is up to date.
RawCheck os_update_check(const CommandOutput& softwareupdate);
// "updates.brew" from what `brew outdated --json=v2` gave.
RawCheck brew_check(const CommandOutput& brew);

}  // namespace tolk::scanner
