#pragma once
// The security scanner: the state of six built-in protections of the Mac.
#include <string_view>
#include <vector>

#include "scanner/scanner.hpp"

namespace tolk::scanner {

class SecurityScanner final : public Scanner {
 public:
  explicit SecurityScanner(CommandLimits limits = {}) : limits_(limits) {}
  std::string_view scan_type() const override { return "security"; }
  std::string_view display_name() const override { return "Security Check"; }
  // The budget is not used: six short commands.
  TickOutcome tick(Budget budget, journal::SharedDb& db) override;
  // Runs the commands and classifies their answers, in the stored order.
  std::vector<RawCheck> checks() const;

 private:
  CommandLimits limits_;
};

// The classifiers, on the text `run_cmd` gives (or, for the screen lock, both streams).
// Each matches whole words or exact states, never fragments.
RawCheck firewall_check(std::string_view output);
RawCheck filevault_check(std::string_view output);
RawCheck sip_check(std::string_view output);
RawCheck gatekeeper_check(std::string_view output);
RawCheck screen_lock_check(std::string_view output);
RawCheck xprotect_check(bool bundle_present);

}  // namespace tolk::scanner
