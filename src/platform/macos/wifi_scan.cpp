/*
 * Runs airport once for the link and once for the scan, then joins both into one text with three
 * sections and a small data object. The link text is parsed into fields, and its RSSI is then
 * turned into a quality word. The scan text is shown as networks only if it holds a table heading.
 * A run that fails puts its failure text in its own section, so the other half is still reported.
 */
#include "platform/macos/wifi_scan.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "core/json.hpp"
#include "core/sys_paths.hpp"
#include "core/text.hpp"
#include "platform/macos/probe.hpp"

namespace tolk::platform::macos {

namespace {

constexpr std::string_view kNoLinkDetails =
    "Wi-Fi details are not available: airport printed no connection details (newer versions of macOS no longer "
    "provide them).";
constexpr std::string_view kNoScanTable = "Wi-Fi details are not available: airport printed no network table.";

// Accepts one optional sign followed by digits only; blanks, a lone sign and empty text give no
// value.
std::optional<std::int32_t> parse_i32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // The bound is one above the maximum, 2147483648, so that the digits of -2147483648 pass
    // before the sign is applied. Stopping here also keeps long input from overflowing v.
    if (v > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<std::int32_t>::max() || v < std::numeric_limits<std::int32_t>::min()) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

}  // namespace

WifiLink parse_airport_info(std::string_view text) {
  WifiLink link;
  const std::array<std::pair<std::string_view, std::string*>, 5> fields = {{
      {"SSID:", &link.ssid},
      {"agrCtlRSSI:", &link.rssi},
      {"agrCtlNoise:", &link.noise},
      {"channel:", &link.channel},
      {"lastTxRate:", &link.tx_rate},
  }};
  for (std::string_view raw : lines(text)) {
    const std::string_view line = trim(raw);
    // The shortest prefix, "SSID:", has five characters, so a shorter line cannot match.
    if (line.size() < 5) continue;
    for (const auto& [prefix, field] : fields) {
      // The prefix must open the trimmed line, so "BSSID:" is not taken for "SSID:". If a field is
      // printed twice, the later line wins.
      if (!line.starts_with(prefix)) continue;
      *field = std::string(trim(line.substr(prefix.size())));
      link.any = true;
      break;
    }
  }
  return link;
}

std::string_view signal_quality(std::string_view rssi) {
  const auto v = parse_i32(rssi);
  if (!v) return "Unknown";
  // The tests go from strong to weak, so each needs only its lower bound: -60 fails the first two
  // and becomes "Fair".
  if (*v > -50) return "Excellent";
  if (*v >= -59) return "Good";
  if (*v >= -69) return "Fair";
  if (*v >= -79) return "Weak";
  return "Very Weak";
}

bool has_scan_table(std::string_view scan) {
  for (std::string_view raw : lines(scan)) {
    const std::string_view line = trim(raw);
    // All three words must stand on one line that begins with SSID, which a plain notice does not
    // satisfy.
    if (line.starts_with("SSID") && contains(line, "BSSID") && contains(line, "RSSI")) return true;
  }
  return false;
}

std::string_view WifiScan::description() const {
  return "Scan the Wi-Fi environment: current connection details, signal quality, nearby networks, and channel "
         "congestion analysis.";
}

nlohmann::json WifiScan::input_schema() const { return no_input_schema(); }

tools::ToolResult WifiScan::execute(const nlohmann::json&) const {
  const std::string airport = sys_paths::get("airport");
  const ProbeOutcome info_run = run_probe(airport, {"-I"}, limits_.run);
  const ProbeOutcome scan_run = run_probe(airport, {"-s"}, limits_.run);

  const std::string info = output_or_failure(info_run, "airport -I", limits_.run);
  std::string scan;
  if (!scan_run.finished()) {
    scan = "airport -s failed: " + probe_failure(scan_run, limits_.run);
  } else if (scan_run.out.empty()) {
    // A finished run with no output may still have explained itself on stderr, so that text is
    // added.
    scan = "Scan returned no results. " + std::string(trim(decode_lossy(scan_run.err)));
  } else {
    scan = decode_lossy(scan_run.out);
    if (!has_scan_table(scan)) {
      // This must be a copy, because scan is overwritten on the next line.
      const std::string said(trim(scan));
      scan = std::string(kNoScanTable);
      if (!said.empty()) scan += " It printed:\n" + said;
    }
  }

  const WifiLink link = parse_airport_info(info);
  const std::string_view quality = signal_quality(link.rssi);
  std::string connection;
  // A run that did not finish shows "unknown" fields, since the notice about newer macOS would
  // give the wrong reason.
  if (link.any || !info_run.finished()) {
    connection = "SSID: " + link.ssid + "\nSignal (RSSI): " + link.rssi + " dBm (" + std::string(quality) +
                 ")\nNoise: " + link.noise + " dBm\nChannel: " + link.channel + "\nLast TX Rate: " + link.tx_rate +
                 " Mbps";
  } else {
    connection = std::string(kNoLinkDetails);
  }
  const std::string info_trimmed(trim(info));
  tools::ToolResult r;
  r.output = "=== Current Wi-Fi Connection ===\n" + connection + "\n\n=== Current Interface Details ===\n" +
             info_trimmed + "\n\n=== Nearby Networks ===\n" + std::string(trim(scan));
  r.data = {{"airport_info", info_trimmed}, {"channel", link.channel}, {"noise", link.noise},
            {"rssi", link.rssi},            {"signal_quality", quality}, {"ssid", link.ssid}};
  return r;
}

}  // namespace tolk::platform::macos
