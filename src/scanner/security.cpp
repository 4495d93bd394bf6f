#include "scanner/security.hpp"

#include <filesystem>
#include <limits>

#include "core/sys_paths.hpp"
#include "core/text.hpp"

namespace tolk::scanner {

namespace {

constexpr std::string_view kFirewallId = "security.firewall";
constexpr std::string_view kFileVaultId = "security.filevault";
constexpr std::string_view kSipId = "security.sip";
constexpr std::string_view kGatekeeperId = "security.gatekeeper";
constexpr std::string_view kScreenLockId = "security.screen_lock";
constexpr std::string_view kXProtectId = "security.xprotect";
constexpr std::string_view kFirewallLabel = "Firewall";
constexpr std::string_view kFileVaultLabel = "FileVault Encryption";
constexpr std::string_view kSipLabel = "System Integrity Protection";
constexpr std::string_view kGatekeeperLabel = "Gatekeeper";

// A screen-lock delay above this many seconds is worth shortening.
constexpr std::uint64_t kLongestGoodDelaySecs = 300;

RawCheck pass_if(bool ok, std::string_view id, std::string_view label, std::string_view output) {
  return RawCheck{id, label, ok ? kPass : kFail, std::string(output)};
}

// The first white-space-separated word after the first "delay is ", read as whole seconds.
std::optional<std::uint64_t> screen_lock_delay(std::string_view lowered) {
  constexpr std::string_view kMarker = "delay is ";
  auto at = lowered.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = trim_start(lowered.substr(at + kMarker.size()));
  std::size_t end = 0;
  while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
  auto value = parse_decimal_u64(rest.substr(0, end));
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return value;
}

// A command that gave no answer (it could not start, ran past its deadline or printed past
// the cap) says nothing about the Mac: the check is a warning that it could not be made,
// never a failure with nothing to show for it.
template <class Classify>
RawCheck answered_or(const CommandOutput& r, Classify classify, std::string_view id, std::string_view label,
                     std::string_view what) {
  if (r.answered) return classify(command_text(r));
  return RawCheck{id, label, kWarn, "Could not check " + std::string(what)};
}

}  // namespace

RawCheck firewall_check(std::string_view output) {
  return pass_if(has_word(ascii_lower(output), "enabled"), kFirewallId, kFirewallLabel, output);
}

// "FileVault is On." Case matters, and the state is a word of its own: "Only" is not "On".
RawCheck filevault_check(std::string_view output) {
  return pass_if(has_word(output, "On"), kFileVaultId, kFileVaultLabel, output);
}

// Only the overall status line counts: with a custom configuration csrutil lists parts of the
// protection ("Kext Signing: enabled") that say nothing about the whole.
RawCheck sip_check(std::string_view output) {
  constexpr std::string_view kStatus = "system integrity protection status:";
  bool on = false;
  for (std::string_view line : lines(output)) {
    const std::string lowered = ascii_lower(line);
    auto at = lowered.find(kStatus);
    if (at == std::string::npos) continue;
    std::string_view state = trim(std::string_view(lowered).substr(at + kStatus.size()));
    while (!state.empty() && state.back() == '.') state.remove_suffix(1);
    on = state == "enabled";
    break;
  }
  return pass_if(on, kSipId, kSipLabel, output);
}

RawCheck gatekeeper_check(std::string_view output) {
  return pass_if(has_word(ascii_lower(output), "enabled"), kGatekeeperId, kGatekeeperLabel, output);
}

RawCheck screen_lock_check(std::string_view output) {
  constexpr std::string_view kLabel = "Screen Lock";
  const std::string_view shown = trim(output);
  // Nothing read is not a setting: the lock may well be off.
  if (shown.empty()) return RawCheck{kScreenLockId, kLabel, kWarn, "Could not read the screen lock setting"};
  const std::string text = ascii_lower(shown);
  const auto delay = screen_lock_delay(text);
  if (has_word(text, "off") || has_word(text, "not"))
    return RawCheck{kScreenLockId, kLabel, kFail, "Screen lock is not enabled"};
  if (delay && *delay > kLongestGoodDelaySecs) {
    return RawCheck{kScreenLockId, kLabel, kWarn,
                    "Requires password after " + std::to_string(*delay / 60) +
                        " minutes \u2014 consider reducing to 5 minutes or less"};
  }
  if (delay) return RawCheck{kScreenLockId, kLabel, kPass, "Requires password after " + std::to_string(*delay) + " seconds"};
  if (has_word(text, "immediate")) return RawCheck{kScreenLockId, kLabel, kPass, "Requires password immediately"};
  return RawCheck{kScreenLockId, kLabel, kPass, std::string(shown)};
}

RawCheck xprotect_check(bool bundle_present) {
  return bundle_present ? RawCheck{kXProtectId, "XProtect", kPass, "XProtect.bundle present"}
                        : RawCheck{kXProtectId, "XProtect", kFail, "XProtect.bundle missing"};
}

std::vector<RawCheck> SecurityScanner::checks() const {
  // The five commands ask about different things: they run side by side, and the checks keep
  // their order.
  auto firewall = start_command("socketfilterfw", {"--getglobalstate"}, limits_);
  auto filevault = start_command("fdesetup", {"status"}, limits_);
  auto sip = start_command("csrutil", {"status"}, limits_);
  auto gatekeeper = start_command("spctl", {"--status"}, limits_);
  auto screen_lock = start_command("sysadminctl", {"-screenLock", "status"}, limits_);
  std::vector<RawCheck> out;
  out.push_back(answered_or(firewall.get(), firewall_check, kFirewallId, kFirewallLabel, "the firewall"));
  out.push_back(answered_or(filevault.get(), filevault_check, kFileVaultId, kFileVaultLabel, "FileVault"));
  out.push_back(answered_or(sip.get(), sip_check, kSipId, kSipLabel, "System Integrity Protection"));
  out.push_back(answered_or(gatekeeper.get(), gatekeeper_check, kGatekeeperId, kGatekeeperLabel, "Gatekeeper"));
  // sysadminctl answers on its error stream, with status 0.
  CommandOutput lock = screen_lock.get();
  out.push_back(screen_lock_check(lock.answered ? lock.out + "\n" + lock.err : std::string()));
  std::error_code ec;
  out.push_back(xprotect_check(std::filesystem::exists(sys_paths::get("dir:xprotect_bundle"), ec)));
  return out;
}

TickOutcome SecurityScanner::tick(Budget, journal::SharedDb& db) { return store_checks(db, scan_type(), checks()); }

}  // namespace tolk::scanner
