#pragma once
// The network tools: `mac_network_info` (interfaces, resolvers, Wi-Fi service),
// `mac_ping`, `mac_dns_check` (dig and nslookup), `mac_http_check` (curl's status, redirect
// and timings) and `mac_flush_dns`.
//
// The promises:
// - Every program runs under a deadline with its output capped (run_probe); `ping` gets a
//   count between 1 and 20 and a deadline of its own, so no input makes it run for ever.
// - The model's host, domain or URL can never turn into an option: a value beginning with
//   "-" is refused, and for `dig` one beginning with "@" (a server) or "+" (a query option);
//   curl is started with `-q` (no configuration file), `--globoff` and only http and https
//   allowed, also for redirects.
// - Unasked, a web check reaches the box's own ports (53, 80, 443) and the port its URL names
//   only when every address of the URL's host, read as curl reads the URL and resolved as
//   curl will resolve it, is another machine's (net_address.hpp): never this machine's own
//   services, under any spelling of its address. With that port open, curl's lookup is held
//   to the addresses judged and a redirect is reported, not followed. A check the box kept
//   from this machine's port says so, never that the service is down.
// - A failure is reported as one: curl's own reason instead of a status of "000", and a DNS
//   flush that could not reach mDNSResponder (its `sudo -n` needs a password no one can
//   type) says so instead of claiming success.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "tolk-tools/tool.hpp"

namespace tolk::platform::macos {

struct NetworkLimits {
  std::chrono::milliseconds info{15'000};        // ifconfig, scutil, networksetup: each
  std::chrono::milliseconds lookup{15'000};      // dig, nslookup: each
  std::chrono::milliseconds ping_grace{5'000};   // past the deadline ping is given
  std::chrono::milliseconds http{20'000};        // curl, which stops itself at 15 s
  std::chrono::milliseconds flush{15'000};       // dscacheutil, sudo: each
};

inline constexpr std::int64_t kPingDefaultCount = 4;
inline constexpr std::int64_t kPingMinCount = 1;
inline constexpr std::int64_t kPingMaxCount = 20;
// Seconds `ping` is given beyond one per packet before it stops itself.
inline constexpr std::int64_t kPingSlackSeconds = 5;
// curl's own limit on the whole transfer.
inline constexpr int kHttpMaxTimeSeconds = 15;

class NetworkTool : public tools::Tool {
 public:
  explicit NetworkTool(NetworkLimits limits) : limits_(limits) {}
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }

 protected:
  NetworkLimits limits_;
};

class MacNetworkInfo final : public NetworkTool {
 public:
  explicit MacNetworkInfo(NetworkLimits limits = {}) : NetworkTool(limits) {}
  std::string_view name() const override { return "mac_network_info"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::ToolResult execute(const nlohmann::json& input) const override;
};

class MacPing final : public NetworkTool {
 public:
  explicit MacPing(NetworkLimits limits = {}) : NetworkTool(limits) {}
  std::string_view name() const override { return "mac_ping"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  std::optional<std::string> input_error(const nlohmann::json& input) const override;
  tools::ToolResult execute(const nlohmann::json& input) const override;
};

class MacDnsCheck final : public NetworkTool {
 public:
  explicit MacDnsCheck(NetworkLimits limits = {}) : NetworkTool(limits) {}
  std::string_view name() const override { return "mac_dns_check"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  std::optional<std::string> input_error(const nlohmann::json& input) const override;
  tools::ToolResult execute(const nlohmann::json& input) const override;
};

class MacHttpCheck final : public NetworkTool {
 public:
  explicit MacHttpCheck(NetworkLimits limits = {}) : NetworkTool(limits) {}
  std::string_view name() const override { return "mac_http_check"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  std::optional<std::string> input_error(const nlohmann::json& input) const override;
  tools::ToolResult execute(const nlohmann::json& input) const override;
};

class MacFlushDns final : public NetworkTool {
 public:
  explicit MacFlushDns(NetworkLimits limits = {}) : NetworkTool(limits) {}
  std::string_view name() const override { return "mac_flush_dns"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::SafeAction; }
  tools::ToolResult execute(const nlohmann::json& input) const override;
};

// The count `mac_ping` sends for an input: a non-negative whole number, clamped to
// [kPingMinCount, kPingMaxCount]; anything else gives kPingDefaultCount.
std::int64_t ping_count(const nlohmann::json& input);

// The report curl fills in for `mac_http_check`.
inline constexpr std::string_view kHttpReportTemplate =
    "HTTP Status: %{http_code}\nRedirect URL: %{redirect_url}\nTime Total: %{time_total}s\nTime Connect: "
    "%{time_connect}s\nTime DNS: %{time_namelookup}s\n";

}  // namespace tolk::platform::macos
