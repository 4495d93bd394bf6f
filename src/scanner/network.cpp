/*
 * Runs three system commands side by side and judges the text each one prints, one parser per
 * command. checks() starts the commands, collects their text in a fixed order and hands it to the
 * parsers, and tick() stores the results. A command that gave no answer arrives as empty text,
 * which each parser turns into a failed check, so a scan yields three rows whatever happens.
 */
#include "scanner/network.hpp"

#include "core/text.hpp"
#include "diagnosis/probe.hpp"

namespace tolk::scanner {

namespace {

constexpr std::string_view kPingWaitSecs = "3";

}  // namespace

RawCheck dns_check(std::string_view output) {
  // nslookup also prints the address of the server it asked, so an "Address" line alone does not
  // prove that the name was found. The "can't find" test catches that case.
  const bool ok = has_word(output, "Address") && !contains(ascii_lower(output), "can't find");
  return ok ? RawCheck{"network.dns", "DNS Resolution", kPass, "DNS resolution working"}
            : RawCheck{"network.dns", "DNS Resolution", kFail, "DNS resolution failed"};
}

RawCheck internet_check(std::string_view output) {
  constexpr std::string_view kId = "network.internet";
  constexpr std::string_view kLabel = "Internet Connectivity";
  // "11 packets received" is not one packet received.
  const bool reachable = has_word(output, "1 packets received") || has_word(output, "1 received");
  if (!reachable) return RawCheck{kId, kLabel, kFail, "No internet connectivity"};
  for (std::string_view line : split(output, '\n')) {
    auto at = line.find("time=");
    if (at == std::string_view::npos) continue;
    std::string_view rest = trim_start(line.substr(at + 5));
    std::size_t end = 0;
    while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
    // Nothing readable after "time=" loses only the latency: the check still passes, with the
    // plain text below.
    if (end == 0) break;
    // For a line ending in "time=12.3 ms" the text up to the first space is taken, giving
    // "Internet reachable (12.3ms latency)".
    return RawCheck{kId, kLabel, kPass, "Internet reachable (" + std::string(rest.substr(0, end)) + "ms latency)"};
  }
  return RawCheck{kId, kLabel, kPass, "Internet reachable"};
}

RawCheck gateway_check(std::string_view output) {
  for (std::string_view line : split(output, '\n')) {
    // The first line with the whole word "gateway" decides. If it has no colon, the search ends
    // and the check fails.
    if (!has_word(line, "gateway")) continue;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) break;
    std::string_view rest = line.substr(colon + 1);
    rest = rest.substr(0, rest.find(':'));
    return RawCheck{"network.gateway", "Default Gateway", kPass, std::string(trim(rest))};
  }
  return RawCheck{"network.gateway", "Default Gateway", kFail, "No default gateway found"};
}

std::vector<RawCheck> NetworkScanner::checks() const {
  const auto targets = diagnosis::probe::public_targets();
  // Three independent questions, asked side by side.
  auto dns = start_command("nslookup", {targets.dns_name}, limits_);
  auto internet =
      start_command("ping", {"-c", "1", "-W", std::string(kPingWaitSecs), targets.resolver_address}, limits_);
  auto gateway = start_command("route", {"-n", "get", "default"}, limits_);
  // Each get() waits for its own command while the others keep running. The braces evaluate left
  // to right, so the rows come out as DNS, internet, gateway.
  return {dns_check(command_text(dns.get())), internet_check(command_text(internet.get())),
          gateway_check(command_text(gateway.get()))};
}

TickOutcome NetworkScanner::tick(Budget, journal::SharedDb& db) { return store_checks(db, scan_type(), checks()); }

}  // namespace tolk::scanner
