/*
 * Checks the Wi-Fi tool without running airport. The parsing tests feed recorded and handwritten
 * text straight to the free functions. The fixture instead answers the two airport calls from a
 * fake process runner and compares the finished text and data, covering a normal link, the notice
 * of newer macOS, an empty scan, a missing program and a hanging one.
 */
#include "platform/macos/wifi_scan.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/process.hpp"
#include "core/text.hpp"
#include "tests/support/fake_process.hpp"

namespace tolk::platform::macos {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeAnswer;
using testing::FakeProcessRunner;

std::string fixture(const std::string& name) { return FakeProcessRunner::fixture("macos/" + name); }

TEST(WifiParseTest, LinkFieldsAndSignalQuality) {
  const WifiLink link = parse_airport_info(fixture("airport_info.txt"));
  EXPECT_EQ(link.ssid, "HomeNet");
  EXPECT_EQ(link.rssi, "-58");
  EXPECT_EQ(link.noise, "-91");
  EXPECT_EQ(link.channel, "36,80");
  EXPECT_EQ(link.tx_rate, "585");
  EXPECT_TRUE(link.any);

  // BSSID and agrExtRSSI match no field; a later line replaces an earlier one; an empty value
  // is a value.
  const WifiLink other = parse_airport_info("  BSSID: 3c:28\r\n agrExtRSSI: -3\n agrCtlRSSI: -55\nagrCtlRSSI: -49\n SSID:\n");
  EXPECT_EQ(other.rssi, "-49");
  EXPECT_EQ(other.ssid, "");
  EXPECT_EQ(other.noise, "unknown");
  // The notice has no line that begins with a known field, so any stays false; the tool relies on
  // this to choose its message.
  EXPECT_FALSE(parse_airport_info(fixture("airport_deprecated.txt")).any);

  // The values sit on both sides of each limit, such as -59 and -60. At the 32-bit ends,
  // -2147483648 still counts as a number while -2147483649 does not. "-5 5" shows that a blank
  // inside is refused, not skipped.
  struct Case {
    std::string rssi;
    std::string_view word;
  } cases[] = {
      {"-49", "Excellent"}, {"+10", "Excellent"}, {"-50", "Good"},      {"-55", "Good"},     {"-59", "Good"},
      {"-60", "Fair"},      {"-69", "Fair"},      {"-70", "Weak"},      {"-79", "Weak"},     {"-80", "Very Weak"},
      {"-2147483648", "Very Weak"}, {"-2147483649", "Unknown"}, {"2147483648", "Unknown"}, {"-", "Unknown"},
      {"", "Unknown"},      {"unknown", "Unknown"}, {"-5 5", "Unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(signal_quality(c.rssi), c.word) << c.rssi;
}

class WifiScanTest : public ::testing::Test {
 protected:
  WifiScanTest() : scoped_(fake_) {}
  // Both answers are registered before execute, which makes both calls whatever the first one
  // gives. The tool is built with its default limits.
  tools::ToolResult scan(FakeAnswer info, FakeAnswer networks) {
    fake_.on("airport", {"-I"}, std::move(info));
    fake_.on("airport", {"-s"}, std::move(networks));
    return WifiScan().execute(json::object());
  }
  // Must be declared before scoped_, which is constructed from it and has to be destroyed first.
  FakeProcessRunner fake_;
  ScopedProcessRunner scoped_;
};

TEST_F(WifiScanTest, LinkInterfaceAndNearbyNetworks) {
  const tools::ToolResult r = scan({fixture("airport_info.txt")}, {fixture("airport_scan.txt")});
  const std::string info(trim(fixture("airport_info.txt")));
  EXPECT_EQ(r.output, "=== Current Wi-Fi Connection ===\nSSID: HomeNet\nSignal (RSSI): -58 dBm (Good)\nNoise: -91 dBm\n"
                      "Channel: 36,80\nLast TX Rate: 585 Mbps\n\n=== Current Interface Details ===\n" +
                          info + "\n\n=== Nearby Networks ===\n" + std::string(trim(fixture("airport_scan.txt"))));
  // The whole object is compared, so an added or missing key fails too. The values stay strings,
  // as airport printed them.
  EXPECT_EQ(r.data, (json{{"airport_info", info}, {"channel", "36,80"}, {"noise", "-91"}, {"rssi", "-58"},
                          {"signal_quality", "Good"}, {"ssid", "HomeNet"}}));
  // Each airport call gets the full default limit; the two do not share one.
  for (const ProcessSpec& call : fake_.calls()) EXPECT_EQ(call.timeout, std::chrono::nanoseconds(15s));
}

TEST_F(WifiScanTest, NothingUsableSaysDetailsAreNotAvailable) {
  const std::string warning(trim(fixture("airport_deprecated.txt")));
  // Newer macOS: both modes print only the notice, which is never taken for networks.
  tools::ToolResult r = scan({fixture("airport_deprecated.txt")}, {fixture("airport_deprecated.txt")});
  EXPECT_EQ(r.output,
            "=== Current Wi-Fi Connection ===\nWi-Fi details are not available: airport printed no connection details "
            "(newer versions of macOS no longer provide them).\n\n=== Current Interface Details ===\n" +
                warning +
                "\n\n=== Nearby Networks ===\nWi-Fi details are not available: airport printed no network table. It "
                "printed:\n" +
                warning);
  // The quality comes from parsing the default text "unknown", which is not a number.
  EXPECT_EQ(r.data["signal_quality"], "Unknown");
  EXPECT_EQ(r.data["ssid"], "unknown");

  // An empty scan with a warning, a missing program, a hanging one.
  r = scan({fixture("airport_info.txt")}, {"", "  scan: busy  \n", 1});
  // The fake run ends with status 1 and no output, yet it counts as finished, so its trimmed
  // stderr is shown instead of a failure text.
  EXPECT_TRUE(r.output.ends_with("=== Nearby Networks ===\nScan returned no results. scan: busy")) << r.output;
  r = scan({.spawn_error = true}, {.hang = true});
  const std::string missing =
      "airport -I failed: /System/Library/PrivateFrameworks/Apple80211.framework/Versions/Current/Resources/airport: "
      "No such file or directory";
  // No field was parsed here either, but the link run never finished, so the section lists unknown
  // fields instead of the notice. The failure text takes the place of the interface details.
  EXPECT_EQ(r.output,
            "=== Current Wi-Fi Connection ===\nSSID: unknown\nSignal (RSSI): unknown dBm (Unknown)\nNoise: unknown dBm\n"
            "Channel: unknown\nLast TX Rate: unknown Mbps\n\n=== Current Interface Details ===\n" +
                missing + "\n\n=== Nearby Networks ===\nairport -s failed: timed out after 15s and was stopped");
}

}  // namespace
}  // namespace tolk::platform::macos
