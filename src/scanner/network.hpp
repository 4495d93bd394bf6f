/*
 * Keeps running the commands, done in checks(), apart from judging what they print, done by three
 * free functions that take plain text and so can be called without any network.
 */
#pragma once
// The network scanner: name resolution, reachability past the router, the default route.
#include <string_view>
#include <vector>

#include "scanner/scanner.hpp"

namespace tolk::scanner {

class NetworkScanner final : public Scanner {
 public:
  explicit NetworkScanner(CommandLimits limits = {}) : limits_(limits) {}
  std::string_view scan_type() const override { return "network"; }
  std::string_view display_name() const override { return "Network Check"; }
  TickOutcome tick(Budget budget, journal::SharedDb& db) override;
  std::vector<RawCheck> checks() const;

 private:
  // Applied to each command separately, so the three do not share one deadline.
  CommandLimits limits_;
};

RawCheck dns_check(std::string_view nslookup_output);
RawCheck internet_check(std::string_view ping_output);
RawCheck gateway_check(std::string_view route_output);

}  // namespace tolk::scanner
