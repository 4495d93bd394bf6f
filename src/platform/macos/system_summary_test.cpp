#include "platform/macos/system_summary.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/process.hpp"
#include "core/sys_paths.hpp"
#include "core/text.hpp"
#include "tests/support/child_scripts.hpp"
#include "tests/support/fake_process.hpp"

namespace tolk::platform::macos {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeAnswer;
using testing::FakeProcessRunner;

class SystemSummaryTest : public ::testing::Test {
 protected:
  SystemSummaryTest() : scoped_(fake_) {
    fake_.on("sw_vers", {}, {"ProductName:\t\tmacOS\nProductVersion:\t\t14.5\nBuildVersion:\t\t23F79\n"});
    fake_.on("hostname", {}, {"annas-mbp.local\n"});
    fake_.on("uptime", {}, {"10:14  up 3 days,  2:01, 2 users, load averages: 1.52 1.71 1.80\n"});
    fake_.on("sysctl", {"-n", "machdep.cpu.brand_string"}, {"Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz\n"});
    fake_.on("sysctl", {"-n", "hw.memsize"}, {"17179869184\n"});
    fake_.on("df", {"-h", "/System/Volumes/Data"},
             {"Filesystem        Size    Used   Avail Capacity  iused      ifree %iused  Mounted on\n"
              "/dev/disk1s2     466Gi   201Gi   251Gi    45%  1843209 2632476960    0%   /System/Volumes/Data\n"});
    fake_.on("networksetup", {"-getinfo", "Wi-Fi"}, {FakeProcessRunner::fixture("macos/networksetup_getinfo_wifi.txt")});
  }
  FakeProcessRunner fake_;
  ScopedProcessRunner scoped_;
  MacSystemSummary tool_;
};

TEST_F(SystemSummaryTest, SevenProbesLaidIntoOneText) {
  const tools::ToolResult r = tool_.execute(json::object());
  const std::string wifi(trim(FakeProcessRunner::fixture("macos/networksetup_getinfo_wifi.txt")));
  EXPECT_EQ(r.output,
            "=== System Summary ===\nHostname: annas-mbp.local\nProductName:\t\tmacOS\nProductVersion:\t\t14.5\n"
            "BuildVersion:\t\t23F79\nCPU: Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz\nMemory: 16 GB\n"
            "Uptime: 10:14  up 3 days,  2:01, 2 users, load averages: 1.52 1.71 1.80\n\n=== Disk ===\n"
            "Filesystem        Size    Used   Avail Capacity  iused      ifree %iused  Mounted on\n"
            "/dev/disk1s2     466Gi   201Gi   251Gi    45%  1843209 2632476960    0%   /System/Volumes/Data\n\n"
            "=== Network (Wi-Fi) ===\n" +
                wifi);
  EXPECT_EQ(r.data["memory"], "16 GB");
  EXPECT_EQ(r.data["timed_out"], false);
  EXPECT_EQ(r.data["network"], wifi);
  EXPECT_TRUE(r.changes.empty());
  ASSERT_EQ(fake_.calls().size(), 7u);
  for (const ProcessSpec& call : fake_.calls()) {
    EXPECT_EQ(call.timeout, std::chrono::nanoseconds(20s)) << call.program;
    EXPECT_TRUE(call.max_output) << call.program;
  }
}

TEST_F(SystemSummaryTest, AProbeThatFailsOrHangsShowsItsErrorInItsPlace) {
  fake_.on("sysctl", {"-n", "hw.memsize"}, {.hang = true});
  fake_.on("networksetup", {"-getinfo", "Wi-Fi"}, {.spawn_error = true});
  fake_.on("uptime", {}, {"", "uptime: boom\n", 1});
  const tools::ToolResult r = tool_.execute(json::object());
  EXPECT_EQ(r.data["memory"], "error: timed out after 20s");
  EXPECT_EQ(r.data["network"], "error: /usr/sbin/networksetup: No such file or directory");
  EXPECT_EQ(r.data["uptime"], "");
  EXPECT_EQ(r.data["timed_out"], true);
  EXPECT_EQ(r.data["hostname"], "annas-mbp.local");
  EXPECT_NE(r.output.find("\nMemory: error: timed out after 20s\nUptime: \n\n=== Disk ===\n"), std::string::npos);
  EXPECT_TRUE(r.output.ends_with("\n\n=== Network (Wi-Fi) ===\nerror: /usr/sbin/networksetup: No such file or directory"));
}

TEST(SystemSummaryMemoryTest, WholeGibibytesOrTheTextUnchanged) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"17179869184", "16 GB"}, {"1073741823", "0 GB"}, {"+1073741824", "1 GB"}, {"", ""},
      {"+", "+"}, {"16 GB", "16 GB"}, {"-1", "-1"}, {"99999999999999999999", "99999999999999999999"},
      {"error: timed out after 20s", "error: timed out after 20s"},
  };
  for (const auto& c : cases) EXPECT_EQ(memory_text(c.in), c.out) << c.in;
}

// The probes run at the same time: each real probe waits until all seven have started, so
// run one after another the first would give up waiting alone.
TEST(SystemSummaryRealTest, TheProbesRunAtTheSameTime) {
  testing::ChildScripts scripts;
  std::filesystem::create_directories(scripts.dir() / "marks");
  const std::string probe = scripts.script(
      "probe",
      "touch \"marks/$$\"\n"
      "i=0\n"
      "while [ \"$(ls marks | wc -l)\" -lt 7 ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done\n"
      "if [ \"$(ls marks | wc -l)\" -ge 7 ]; then echo together; else echo alone; fi");
  sys_paths::Scoped paths;
  for (const char* key : {"sw_vers", "hostname", "uptime", "sysctl", "df", "networksetup"}) sys_paths::set(key, probe);
  const tools::ToolResult r = MacSystemSummary(SystemSummaryLimits{60s}).execute(json::object());
  for (const char* key : {"cpu", "disk", "hostname", "memory", "network", "sw_vers", "uptime"})
    EXPECT_EQ(r.data[key], "together") << key;
}

}  // namespace
}  // namespace tolk::platform::macos
