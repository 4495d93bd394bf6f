#include "platform/macos/read_log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "core/sys_paths.hpp"
#include "tests/support/child_scripts.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/fake_process.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::platform::macos {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeAnswer;
using testing::FakeProcessRunner;

const std::vector<std::string> kKernelArgs = {"show", "--predicate", "process == \"kernel\"", "--last",
                                              "1h",   "--style",     "compact"};

class ReadLogTest : public testing::TempEnvTest {
 protected:
  ReadLogTest() : scoped_(fake_) {
    std::filesystem::create_directories(root() / "tmp");
    sys_paths::set("dir:tmp", (root() / "tmp").string());
  }
  sys_paths::Scoped paths_;
  FakeProcessRunner fake_;
  ScopedProcessRunner scoped_;
  MacReadLog tool_;
};

TEST_F(ReadLogTest, EntriesNothingAndFailuresEachSayWhatHappened) {
  const std::string entries = FakeProcessRunner::fixture("macos/log_show_kernel.txt");
  const std::string timed_out =
      "Reading the log timed out after 20s and was stopped, so no entries were returned. The scan was too broad for this Mac's log volume — do not retry it unchanged. Narrow it: shorten `duration` (try '5m' before '1h') and make `predicate` more specific (match one process rather than all messages).";
  struct Case {
    std::string name;
    FakeAnswer answer;
    std::string text;
    bool timed_out;
  } cases[] = {
      {"entries", {entries, "", 0}, entries, false},
      {"only whitespace", {" \n\t\n", "", 0}, "No log entries found matching predicate 'process == \"kernel\"' in the last 1h.", false},
      // log rejects the predicate: its own message, not "no entries".
      {"rejected predicate",
       {"", "log: Couldn't parse predicate: process == \"kernel\n", 64},
       "log show failed: log: Couldn't parse predicate: process == \"kernel",
       false},
      {"failed without a message", {"", "", 70}, "log show failed: exited with code 70", false},
      {"cannot start", {.spawn_error = true}, "log show failed: /usr/bin/log: No such file or directory", false},
      {"hangs", {.hang = true}, timed_out, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.on("log", kKernelArgs, c.answer);
    const tools::ToolResult r = tool_.execute({{"predicate", "process == \"kernel\""}, {"duration", "1h"}});
    EXPECT_EQ(r.output, c.text);
    EXPECT_EQ(r.data, (json{{"duration", "1h"},
                            {"predicate", "process == \"kernel\""},
                            {"raw_output", c.text},
                            {"spilled_to", nullptr},
                            {"timed_out", c.timed_out}}));
    EXPECT_TRUE(r.changes.empty());
  }
  const ProcessSpec call = fake_.calls().back();
  EXPECT_EQ(call.timeout, std::chrono::nanoseconds(20s));
  EXPECT_TRUE(call.max_output.has_value());
  EXPECT_TRUE(call.new_session);
}

TEST_F(ReadLogTest, DurationDefaultsAndTheInputGoesToLogUnchanged) {
  fake_.on_any("log", {"x\n", "", 0});
  for (const json& duration : {json(nullptr), json(5), json("30m")}) {
    SCOPED_TRACE(duration.dump());
    json input = {{"predicate", "subsystem == 'a'; rm -rf /"}};
    if (!duration.is_null()) input["duration"] = duration;
    const tools::ToolResult r = tool_.execute(input);
    EXPECT_EQ(r.data["duration"], "30m");
    EXPECT_EQ(fake_.calls().back().args,
              (std::vector<std::string>{"show", "--predicate", "subsystem == 'a'; rm -rf /", "--last", "30m", "--style",
                                        "compact"}));
  }
  EXPECT_EQ(testing::error_of([&] { (void)tool_.execute({{"predicate", 1}}); }), "Missing required parameter: predicate");
  EXPECT_EQ(fake_.calls().size(), 3u);
}

TEST_F(ReadLogTest, ALongListingIsBoundedAndSpilled) {
  std::string big;
  for (int i = 0; i < 2000; ++i) big += "2026-12-16 10:00:00.000 Df kernel[0:1] entry " + std::to_string(i) + "\n";
  fake_.on_any("log", {big, "", 0});
  const tools::ToolResult r = tool_.execute({{"predicate", "process == \"kernel\""}});
  ASSERT_TRUE(r.data["spilled_to"].is_string());
  EXPECT_LE(r.output.size(), 16384u);
  EXPECT_TRUE(std::filesystem::exists(r.data["spilled_to"].get<std::string>()));
  EXPECT_EQ(r.data["raw_output"], r.output);
}

// A real `log` that never ends is stopped at the deadline, with everything it started.
TEST(ReadLogRealTest, AHangingLogIsStoppedAtItsDeadline) {
  testing::ChildScripts scripts;
  sys_paths::Scoped paths;
  sys_paths::set("log", scripts.script("log", "echo $$ > pid.tmp; mv pid.tmp pid; exec sleep 30"));
  const tools::ToolResult r = read_log("process == \"kernel\"", "5m", ReadLogLimits{300ms});
  EXPECT_EQ(r.data["timed_out"], true);
  EXPECT_TRUE(r.output.starts_with("Reading the log timed out after 0.3s and was stopped")) << r.output;
  if (auto pid = scripts.read_pid("pid")) {
    EXPECT_TRUE(testing::eventually([&] { return testing::process_dead(*pid); }, 10s));
  }
}

}  // namespace
}  // namespace tolk::platform::macos
