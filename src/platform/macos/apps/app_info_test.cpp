// The application information tools on fixed program output through the fake runner.
#include "platform/macos/apps/app_info.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/sys_paths.hpp"
#include "tests/support/fake_process.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::platform::macos::apps {
namespace {

using nlohmann::json;
using testing::FakeAnswer;
using testing::FakeProcessRunner;

class AppInfoTest : public testing::TempEnvTest {
 protected:
  std::string error_of(const tools::Tool& tool, const json& input) {
    try {
      (void)tool.execute(input);
    } catch (const Error& e) {
      return e.message();
    }
    ADD_FAILURE() << "the call did not fail";
    return "";
  }
  static std::string numbered_lines(int n) {
    std::string out;
    for (int i = 1; i <= n; ++i) out += "line " + std::to_string(i) + "\n";
    return out;
  }

  sys_paths::Scoped paths_;
  FakeProcessRunner fake_;
  ScopedProcessRunner scoped_{fake_};
};

TEST_F(AppInfoTest, AppListKeepsApplicationsFolderOnlyAndSortsLines) {
  const std::string profiler = R"({"SPApplicationsDataType": [
    {"_name": "Zoom", "version": "5.17", "path": "/Applications/zoom.us.app"},
    {"_name": "Calculator", "version": "10.16", "path": "/System/Applications/Calculator.app"},
    {"_name": "Helper", "version": "1", "path": "/Users/a/Applications/Helper.app"},
    {"_name": "Disk Tool", "path": "/Applications/Utilities/Disk Tool.app"},
    {"_name": "Zoom", "version": "5.1", "path": "/Applications/Old/zoom.us.app"},
    {"_name": 7, "version": "1", "path": "/Applications/Seven.app"},
    {"_name": "No Path", "version": "1"}
  ]})";
  fake_.on("system_profiler", {"SPApplicationsDataType", "-json"}, {profiler});
  const auto r = MacAppList().execute(json::object());
  EXPECT_EQ(r.output, "Installed Applications:\n  Disk Tool (vunknown)\n  Zoom (v5.1)\n  Zoom (v5.17)");
  EXPECT_EQ(r.data, json({{"raw_output", r.output}}));
  EXPECT_TRUE(r.changes.empty());
  const auto call = fake_.calls().at(0);
  EXPECT_TRUE(call.timeout.has_value());
  EXPECT_TRUE(call.max_output.has_value());
}

TEST_F(AppInfoTest, AppListFailuresAreAnswers) {
  const std::string unparsable = "Failed to parse application list. Use ls /Applications for a basic listing.";
  const std::vector<std::pair<FakeAnswer, std::string>> cases = {
      {{"not json"}, unparsable},
      {{R"({"SPApplicationsDataType": {}})"}, unparsable},
      {{"{}"}, unparsable},
      {{R"({"SPApplicationsDataType": [], "SPApplicationsDataType": []})"}, unparsable},
      {{R"({"SPApplicationsDataType": []} and more)"}, unparsable},
      {{R"({"SPApplicationsDataType": []})"}, "Installed Applications:\n"},
      {{.spawn_error = true}, "system_profiler failed: "},
      {{.hang = true}, "system_profiler did not finish within 1 seconds. Use ls /Applications for a basic listing."},
  };
  for (const auto& [answer, text] : cases) {
    SCOPED_TRACE(text);
    FakeProcessRunner fake;
    fake.on_any("system_profiler", answer);
    ScopedProcessRunner scoped(fake);
    const auto r = MacAppList({.profiler = std::chrono::milliseconds(50)}).execute(json::object());
    EXPECT_TRUE(r.output.starts_with(text)) << r.output;
  }
}

TEST_F(AppInfoTest, LogDurationsAndPredicate) {
  const std::vector<std::pair<std::string, bool>> durations = {
      {"1h", true}, {"30m", true}, {"1d", true}, {"90s", true}, {"999999h", true},
      {"", false},  {"h", false},  {"0h", false}, {"1w", false}, {"1 h", false}, {"-1h", false},
      {"1h; rm", false}, {"1000000h", false}, {"1.5h", false},
  };
  for (const auto& [text, ok] : durations) {
    SCOPED_TRACE(text);
    EXPECT_EQ(valid_log_duration(text), ok);
  }
  EXPECT_EQ(process_predicate("Safari"), R"(process == "Safari")");
  EXPECT_EQ(process_predicate(R"(a"b\c)"), R"(process == "a\"b\\c")");
}

TEST_F(AppInfoTest, LogsUseDefaultDurationAndKeepLastHundredLines) {
  struct Case {
    json input;
    std::string out;
    std::string duration;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{"app_name", "Mail"}}, "a\nb\n", "1h", "a\nb"},
      {{{"app_name", "Mail"}, {"duration", 5}}, "a\r\nb", "1h", "a\nb"},
      {{{"app_name", "Mail"}, {"duration", "30m"}}, " \n\t\n", "30m", "No log entries found for 'Mail' in the last 30m."},
      {{{"app_name", "Mail"}}, numbered_lines(100), "1h", numbered_lines(100).substr(0, numbered_lines(100).size() - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    FakeProcessRunner fake;
    fake.on("log", {"show", "--predicate", "process == \"Mail\"", "--last", c.duration, "--style", "compact"}, {c.out});
    ScopedProcessRunner scoped(fake);
    const auto r = MacAppLogs().execute(c.input);
    EXPECT_EQ(r.output, c.text);
    EXPECT_EQ(r.data, json({{"app_name", "Mail"}, {"duration", c.duration}, {"raw_output", c.text}}));
  }

  fake_.on_any("log", {numbered_lines(101)});
  const auto r = MacAppLogs().execute({{"app_name", "Mail"}});
  EXPECT_TRUE(r.output.starts_with("... (showing last 100 of 101 log entries)\nline 2\n")) << r.output;
  EXPECT_TRUE(r.output.ends_with("\nline 101"));
}

TEST_F(AppInfoTest, LogFailures) {
  EXPECT_EQ(error_of(MacAppLogs(), {{"duration", "1h"}}), "Missing required parameter: app_name");
  EXPECT_EQ(error_of(MacAppLogs(), {{"app_name", 3}}), "Missing required parameter: app_name");
  EXPECT_EQ(error_of(MacAppLogs(), {{"app_name", "Mail"}, {"duration", "--help"}}),
            "duration must be a whole number followed by s, m, h or d, such as '30m', '1h' or '1d' (got '--help').");
  EXPECT_TRUE(fake_.calls().empty());

  const std::vector<std::pair<FakeAnswer, std::string>> cases = {
      {{.spawn_error = true}, "log show failed: "},
      {{.hang = true}, "log show did not finish within 1 seconds for 'Mail' over the last 1h. Try a shorter duration."},
  };
  for (const auto& [answer, text] : cases) {
    SCOPED_TRACE(text);
    FakeProcessRunner fake;
    fake.on_any("log", answer);
    ScopedProcessRunner scoped(fake);
    const auto r = MacAppLogs({.log = std::chrono::milliseconds(50)}).execute({{"app_name", "Mail"}});
    EXPECT_TRUE(r.output.starts_with(text)) << r.output;
  }
}

TEST_F(AppInfoTest, SupportListing) {
  const std::string base = home().string() + "/Library/Application Support/";
  struct Case {
    std::string app;
    FakeAnswer answer;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"Slack", {"total 0\ndrwx  a\n"}, "Contents of " + base + "Slack:\ntotal 0\ndrwx  a\n"},
      {"Vendor/Product", {"x\n", "ls: odd entry\n"}, "Contents of " + base + "Vendor/Product:\nx\n"},
      {"Gone", {"", "ls: " + base + "Gone: No such file or directory\n", 1},
       "Directory not found or empty: " + base + "Gone\nls: " + base + "Gone: No such file or directory"},
      {"", {"total 0\n"}, "Contents of " + base + ":\ntotal 0\n"},
      {"Slack", {.spawn_error = true}, "ls failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    FakeProcessRunner fake;
    fake.on("ls", {"-la", base + c.app}, c.answer);
    ScopedProcessRunner scoped(fake);
    const auto r = MacAppSupportLs().execute({{"app_name", c.app}});
    EXPECT_TRUE(r.output.starts_with(c.text)) << r.output;
    EXPECT_EQ(r.data.at("path"), base + c.app);
    EXPECT_EQ(r.data.at("raw_output"), r.output);
  }

  for (const std::string app : {"..", "../../.ssh", "A/../../x", "A/.."}) {
    SCOPED_TRACE(app);
    EXPECT_TRUE(error_of(MacAppSupportLs(), {{"app_name", app}}).starts_with("app_name must name a folder inside"));
  }
  EXPECT_EQ(error_of(MacAppSupportLs(), json::object()), "Missing required parameter: app_name");
  EXPECT_TRUE(fake_.calls().empty());

  ScopedEnv no_home({{"HOME", std::nullopt}});
  fake_.on_any("ls", {"x\n"});
  EXPECT_EQ(MacAppSupportLs().execute({{"app_name", "A..b"}}).data.at("path"), "/tmp/Library/Application Support/A..b");
}

}  // namespace
}  // namespace tolk::platform::macos::apps
