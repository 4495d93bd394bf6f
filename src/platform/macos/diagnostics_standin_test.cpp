// The diagnostics tools on this machine as `scripts/run` walks them: the real process runner
// and every macOS program that has a stand-in in standin/macos reached there (the others,
// such as hostname, keep their own paths). Nothing leaves the machine: the stand-ins answer
// from fixed tables.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/sys_paths.hpp"
#include "core/text.hpp"
#include "platform/macos/network_tools.hpp"
#include "platform/macos/printer_tools.hpp"
#include "platform/macos/read_log.hpp"
#include "platform/macos/system_summary.hpp"
#include "platform/macos/wifi_scan.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::platform::macos {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// GoogleTest builds a fresh fixture for each test, so the redirection below is done again before
// each test body runs.
class DiagnosticsStandinTest : public testing::TempEnvTest {
 protected:
  // Members are initialised before this body runs, so `paths_` already exists when the first path
  // is set.
  DiagnosticsStandinTest() {
    const fs::path dir = fs::path(TOLK_SOURCE_DIR) / "standin" / "macos";
    for (const auto& [key, path] : sys_paths::defaults()) {
      // These keys name folders, such as "dir:library", not programs to run.
      if (key.starts_with("dir:")) continue;
      const fs::path standin = dir / fs::path(path).filename();
      // A missing file gives false here rather than an exception, which leaves that key at its
      // default.
      if (fs::is_regular_file(standin)) sys_paths::set(key, standin.string());
    }
  }
  sys_paths::Scoped paths_;
};

TEST_F(DiagnosticsStandinTest, EveryToolWorksAgainstTheStandIns) {
  struct Case {
    std::shared_ptr<tools::Tool> tool;
    // An empty input is written json::object(), because bare braces would make a JSON null.
    json input;
    // Each text must occur somewhere in the output; their order and the rest go unchecked. A line
    // break inside one ties neighbouring lines together: "Memory: 16 GB" must directly follow the
    // CPU line.
    std::vector<std::string> shows;
  } cases[] = {
      {std::make_shared<MacNetworkInfo>(), json::object(),
       {"=== Network Interfaces ===\nlo0: ", "inet 192.168.1.23", "nameserver[0] : 192.168.1.1", "Wi-Fi ID: a4:83:e7:12:34:56"}},
      {std::make_shared<MacPing>(), {{"host", "example.com"}, {"count", 2}}, {"2 packets transmitted, 2 packets received"}},
      {std::make_shared<MacPing>(), {{"host", "nowhere.invalid"}}, {"ping: cannot resolve nowhere.invalid: Unknown host"}},
      {std::make_shared<MacDnsCheck>(), {{"domain", "example.com"}},
       {"=== dig example.com ===\n; <<>> DiG", "status: NOERROR", "=== nslookup example.com ===\nServer:"}},
      {std::make_shared<MacFlushDns>(), json::object(), {"DNS cache partly flushed", "(sudo: a password is required)"}},
      {std::make_shared<MacPrinterList>(), json::object(), {"system default destination: HP_LaserJet_Pro_M404"}},
      {std::make_shared<MacPrintQueue>(), json::object(), {"HP_LaserJet_Pro_M404-42  anna"}},
      {std::make_shared<MacCancelPrintJobs>(), json::object(), {"All print jobs cancelled successfully."}},
      {std::make_shared<MacRestartCups>(), json::object(), {"CUPS printing service restarted successfully."}},
      {std::make_shared<MacSystemSummary>(), json::object(),
       {"ProductVersion:\t\t14.5", "CPU: Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz\nMemory: 16 GB\n",
        "/System/Volumes/Data", "IP address: 192.168.1.23"}},
      {std::make_shared<MacReadLog>(), {{"predicate", "process == \"kernel\""}, {"duration", "5m"}},
       {"kernel[0:1f3] (AppleACPIPlatform)"}},
      {std::make_shared<MacReadLog>(), {{"predicate", "process == \"kernel"}},
       {"log show failed: log: Couldn't parse predicate"}},
      {std::make_shared<MacReadLog>(), {{"predicate", "process == \"nobody\""}},
       {"No log entries found matching predicate 'process == \"nobody\"' in the last 30m."}},
      {std::make_shared<WifiScan>(), json::object(),
       {"SSID: HomeNet\nSignal (RSSI): -58 dBm (Good)\n", "=== Nearby Networks ===\n", "FRITZ!Box 7590"}},
  };
  for (const auto& c : cases) {
    // Some tools have several rows, three for MacReadLog alone, so the input is needed to tell
    // which one failed.
    SCOPED_TRACE(std::string(c.tool->name()) + " " + c.input.dump());
    const tools::ToolResult r = c.tool->execute(c.input);
    // EXPECT lets the remaining texts and rows run after a miss. Rows that provoke a failure, such
    // as the unknown host, are judged by their message alone.
    for (const std::string& part : c.shows) EXPECT_TRUE(contains(r.output, part)) << part << "\n---\n" << r.output;
  }
}

}  // namespace
}  // namespace tolk::platform::macos
