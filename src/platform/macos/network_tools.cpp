#include "platform/macos/network_tools.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "core/box.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/net_address.hpp"
#include "core/sys_paths.hpp"
#include "core/text.hpp"
#include "platform/macos/probe.hpp"

namespace tolk::platform::macos {

namespace {

// Why the required text input `key` cannot be taken: missing, or a value that
// `refused_starts` would let a program read as an option (or, for dig, a server). Checked
// before anything runs.
std::optional<std::string> target_error(const nlohmann::json& input, std::string_view key,
                                        std::string_view refused_starts) {
  const auto value = get_string(input, key);
  if (!value) return "Missing required parameter: " + std::string(key);
  if (trim(*value).empty()) return "Refused " + std::string(key) + ": it is empty; nothing was run.";
  if (refused_starts.find(value->front()) != std::string_view::npos) {
    std::string starts;
    for (char c : refused_starts) {
      if (!starts.empty()) starts += " or ";
      starts += "\"";
      starts += c;
      starts += "\"";
    }
    return "Refused " + std::string(key) + ": a value beginning with " + starts +
           " would be read as an option, not as the " + std::string(key) + "; nothing was run.";
  }
  return std::nullopt;
}

nlohmann::json raw_output_data(std::string_view text) { return {{"raw_output", std::string(trim(text))}}; }

// curl's own words for why it failed, from its error stream ("curl: (7) Failed to connect
// …" becomes "(7) Failed to connect …").
std::string curl_reason(const ProbeOutcome& o) {
  std::string text(trim(decode_lossy(o.err)));
  if (auto nl = text.rfind('\n'); nl != std::string::npos) text = std::string(trim(text.substr(nl + 1)));
  if (text.starts_with("curl: ")) text.erase(0, 6);
  if (text.empty()) text = "exited with code " + std::to_string(o.exit_code);
  return text;
}

bool is_web_address(std::string_view url) {
  const std::string lower = ascii_lower(url.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

bool box_opens(int port) {
  const std::vector<int> ports = BoxSpec{}.tcp_ports;
  return std::find(ports.begin(), ports.end(), port) != ports.end();
}

// The port a web address names, for the box to let through, only when every address of its
// host is another machine's: a local service on a port of its own (a print server, a
// database) is what the box keeps an unasked check away from. In doubt it stays closed.
std::vector<int> port_outside(const net::WebReach& reach) {
  if (!reach.target || reach.resolution.reach != net::Reach::Elsewhere || box_opens(reach.target->port)) return {};
  return {reach.target->port};
}

// curl's name lookup held to the addresses judged above, so a second answer of the resolver
// cannot turn the opened port towards this machine.
std::vector<std::string> pinned_lookup(const net::WebReach& reach) {
  const auto& t = *reach.target;
  if (reach.resolution.addresses.empty()) return {};
  in6_addr probe{};
  if (::inet_pton(AF_INET, t.host.c_str(), &probe) == 1 || ::inet_pton(AF_INET6, t.host.c_str(), &probe) == 1)
    return {};  // an address already: nothing is looked up
  std::string addresses;
  for (const std::string& a : reach.resolution.addresses) {
    if (!addresses.empty()) addresses += ",";
    addresses += a.find(':') != std::string::npos ? "[" + a + "]" : a;
  }
  return {"--resolve", t.host + ":" + std::to_string(t.port) + ":" + addresses};
}

}  // namespace

// --- mac_network_info ------------------------------------------------------------------

std::string_view MacNetworkInfo::description() const {
  return "Get current network configuration including interfaces, DNS settings, and Wi-Fi info.";
}

nlohmann::json MacNetworkInfo::input_schema() const { return no_input_schema(); }

tools::ToolResult MacNetworkInfo::execute(const nlohmann::json&) const {
  const std::string interfaces(trim(output_or_failure(run_probe(sys_paths::get("ifconfig"), {}, limits_.info),
                                                      "ifconfig", limits_.info)));
  const std::string dns(trim(output_or_failure(run_probe(sys_paths::get("scutil"), {"--dns"}, limits_.info),
                                               "scutil --dns", limits_.info)));
  const std::string wifi(trim(output_or_failure(
      run_probe(sys_paths::get("networksetup"), {"-getinfo", "Wi-Fi"}, limits_.info), "networksetup", limits_.info)));
  tools::ToolResult r;
  r.output = "=== Network Interfaces ===\n" + interfaces + "\n\n=== DNS Configuration ===\n" + dns +
             "\n\n=== Wi-Fi Info ===\n" + wifi;
  r.data = {{"dns", dns}, {"ifconfig", interfaces}, {"wifi", wifi}};
  return r;
}

// --- mac_ping ----------------------------------------------------------------------------

std::string_view MacPing::description() const { return "Ping a host to test network connectivity. Returns ping statistics."; }

nlohmann::json MacPing::input_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"host", {{"type", "string"}, {"description", "Hostname or IP address to ping"}}},
            {"count",
             {{"type", "integer"},
              {"description", "Number of pings to send (default 4)"},
              {"default", kPingDefaultCount}}}}},
          {"required", {"host"}}};
}

std::int64_t ping_count(const nlohmann::json& input) {
  std::int64_t count = kPingDefaultCount;
  if (auto it = input.find("count"); input.is_object() && it != input.end()) {
    if (it->is_number_unsigned()) {
      count = static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), kPingMaxCount));
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      count = it->get<std::int64_t>();
    } else if (it->is_number_float()) {
      const double d = it->get<double>();
      if (d >= 0 && std::floor(d) == d) count = d > kPingMaxCount ? kPingMaxCount : static_cast<std::int64_t>(d);
    }
  }
  return std::clamp(count, kPingMinCount, kPingMaxCount);
}

std::optional<std::string> MacPing::input_error(const nlohmann::json& input) const {
  return target_error(input, "host", "-");
}

tools::ToolResult MacPing::execute(const nlohmann::json& input) const {
  if (auto why = input_error(input)) throw Error(*why);
  const std::string host = *get_string(input, "host");
  const std::int64_t count = ping_count(input);
  // ping stops itself at its deadline (and still prints its statistics); the probe's limit
  // is the backstop for a ping that does not.
  const std::int64_t deadline = count + kPingSlackSeconds;
  const std::chrono::milliseconds limit = std::chrono::seconds(deadline) + limits_.ping_grace;
  const CallBox box = call_box(input);
  const ProbeOutcome o = run_probe(sys_paths::get("ping"),
                                   {"-c", std::to_string(count), "-t", std::to_string(deadline), host}, limit, &box);
  std::string text;
  if (!o.finished()) {
    text = "ping failed: " + probe_failure(o, limit);
  } else {
    text = decode_lossy(o.out);
    if (text.empty()) text = decode_lossy(o.err);
  }
  tools::ToolResult r;
  r.data = raw_output_data(text);
  r.output = std::move(text);
  return r;
}

// --- mac_dns_check -----------------------------------------------------------------------

std::string_view MacDnsCheck::description() const { return "Perform DNS lookup for a domain using dig and nslookup."; }

nlohmann::json MacDnsCheck::input_schema() const {
  return {{"type", "object"},
          {"properties", {{"domain", {{"type", "string"}, {"description", "Domain name to look up"}}}}},
          {"required", {"domain"}}};
}

std::optional<std::string> MacDnsCheck::input_error(const nlohmann::json& input) const {
  return target_error(input, "domain", "-@+");
}

tools::ToolResult MacDnsCheck::execute(const nlohmann::json& input) const {
  if (auto why = input_error(input)) throw Error(*why);
  const std::string domain = *get_string(input, "domain");
  const CallBox box = call_box(input);
  const std::string dig(trim(
      output_or_failure(run_probe(sys_paths::get("dig"), {domain}, limits_.lookup, &box), "dig", limits_.lookup)));
  const std::string nslookup(trim(output_or_failure(run_probe(sys_paths::get("nslookup"), {domain}, limits_.lookup, &box),
                                                    "nslookup", limits_.lookup)));
  tools::ToolResult r;
  r.output = "=== dig " + domain + " ===\n" + dig + "\n\n=== nslookup " + domain + " ===\n" + nslookup;
  r.data = {{"dig", dig}, {"nslookup", nslookup}};
  return r;
}

// --- mac_http_check ----------------------------------------------------------------------

std::string_view MacHttpCheck::description() const {
  return "Test HTTP connectivity to a URL and report status code, redirect chain, and timing.";
}

nlohmann::json MacHttpCheck::input_schema() const {
  return {{"type", "object"},
          {"properties", {{"url", {{"type", "string"}, {"description", "URL to test (e.g. https://www.example.com)"}}}}},
          {"required", {"url"}}};
}

std::optional<std::string> MacHttpCheck::input_error(const nlohmann::json& input) const {
  if (auto why = target_error(input, "url", "-")) return why;
  if (!is_web_address(*get_string(input, "url")))
    return "Refused url: only http:// and https:// addresses can be checked; nothing was run.";
  return std::nullopt;
}

tools::ToolResult MacHttpCheck::execute(const nlohmann::json& input) const {
  if (auto why = input_error(input)) throw Error(*why);
  const std::string url = *get_string(input, "url");
  const net::WebReach reach = net::reach_of_url(url);
  const std::vector<int> opened = port_outside(reach);
  const CallBox box = call_box(input, opened);
  const bool boxed = !box.approved && box.spec;
  // -q must come first: it keeps curl from reading a configuration file. -S still reports
  // curl's own error while -s silences its progress.
  std::vector<std::string> args = {"-q", "-o", "/dev/null", "-s", "-S", "-w", std::string(kHttpReportTemplate)};
  if (boxed && !opened.empty()) {
    // The box opens that port for every address, so the lookup is held to the one judged, and
    // a redirect, which could lead to this machine's same port, is reported, not followed.
    for (std::string& a : pinned_lookup(reach)) args.push_back(std::move(a));
  } else {
    args.push_back("-L");
  }
  args.insert(args.end(), {"--max-time", std::to_string(kHttpMaxTimeSeconds), "--globoff", "--proto", "=http,https",
                           "--proto-redir", "=http,https", url});
  const ProbeOutcome o = run_probe(sys_paths::get("curl"), args, limits_.http, &box);
  std::string text;
  if (!o.finished()) {
    text = "curl failed: " + probe_failure(o, limits_.http);
  } else if (o.exit_code != 0) {
    text = "curl failed: " + curl_reason(o);
    constexpr int kCurlCouldNotConnect = 7;
    if (boxed && o.exit_code == kCurlCouldNotConnect && reach.target && opened.empty() &&
        !box_opens(reach.target->port) && reach.resolution.reach != net::Reach::Elsewhere) {
      // Not a service that is down: the box kept the check away from it.
      text += "\n" + closed_ports_note(net::reached_address(reach));
    }
  } else {
    text = decode_lossy(o.out);
  }
  tools::ToolResult r;
  r.data = raw_output_data(text);
  r.output = std::move(text);
  return r;
}

// --- mac_flush_dns -----------------------------------------------------------------------

std::string_view MacFlushDns::description() const {
  return "Flush the macOS DNS cache. This is a safe action that clears cached DNS records.";
}

nlohmann::json MacFlushDns::input_schema() const { return no_input_schema(); }

tools::ToolResult MacFlushDns::execute(const nlohmann::json&) const {
  const ProbeOutcome cache = run_probe(sys_paths::get("dscacheutil"), {"-flushcache"}, limits_.flush);
  // Without a terminal and with -n, sudo answers at once when it would need a password.
  const ProbeOutcome responder =
      run_probe(sys_paths::get("sudo"), {"-n", "killall", "-HUP", "mDNSResponder"}, limits_.flush);
  if (cache.status == ProbeStatus::Failed) throw Error("could not run dscacheutil: " + cache.error);
  if (!cache.succeeded()) {
    const std::string why = cache.finished() ? std::string(trim(decode_lossy(cache.err))) : probe_failure(cache, limits_.flush);
    throw Error("Failed to flush the DNS cache: " + why);
  }
  std::string text;
  if (responder.succeeded()) {
    text = "DNS cache flushed successfully.";
  } else {
    std::string why = responder.finished() ? std::string(trim(decode_lossy(responder.err)))
                                           : probe_failure(responder, limits_.flush);
    if (why.empty()) why = "exited with code " + std::to_string(responder.exit_code);
    text = "DNS cache partly flushed: the directory-service cache was cleared, but mDNSResponder was not told to "
           "reload, because that needs administrator rights (" +
           why +
           "). To finish, run `sudo killall -HUP mDNSResponder` with shell_run, which asks the user for their "
           "password.";
  }
  tools::ToolResult r;
  r.output = text;
  r.data = {{"status", text}};
  return r;
}

}  // namespace tolk::platform::macos
