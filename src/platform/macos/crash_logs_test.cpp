// Crash reports (.ips and legacy text) with set modification times in a temporary home, and
// log tails read from the end.
#include "platform/macos/crash_logs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "core/error.hpp"
#include "core/sys_paths.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::platform::macos {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::write_file;

void set_mtime(const fs::path& p, std::int64_t secs) {
  struct utimbuf t {static_cast<time_t>(secs), static_cast<time_t>(secs)};
  ASSERT_EQ(::utime(p.c_str(), &t), 0);
}

std::string ips(const json& header, const json& body) { return header.dump() + "\n" + body.dump(2); }

TEST(CrashSummaryTest, IpsReports) {
  const json images = json::array({{{"name", "libsystem_kernel.dylib"}}, {{"name", ""}}});
  const json body = {
      {"procName", "Safari"},
      {"version", "17.5"},
      {"procPath", "/Applications/Safari.app/Contents/MacOS/Safari"},
      {"osVersion", {{"train", "macOS 14.5"}}},
      {"exception", {{"type", "EXC_BAD_ACCESS"}, {"signal", "SIGSEGV"}, {"codes", "0x1, 0x0"}}},
      {"termination", {{"namespace", "SIGNAL"}, {"indicator", "Segmentation fault: 11"},
                       {"reasons", {std::string(401, 'r'), 7, "short", "third", "never"}},
                       {"details", {std::string(400, 'd')}}}},
      {"usedImages", images},
      {"faultingThread", 1},
      {"threads", {{{"name", "main"}}, {{"queue", "com.apple.main-thread"},
                                        {"frames", {{{"imageIndex", 0}, {"symbol", "__pthread_kill"}, {"symbolLocation", 8}},
                                                    {{"imageIndex", 1}, {"imageOffset", 4096}},
                                                    {{"imageIndex", 9}}}}}}},
  };
  EXPECT_EQ(summarize_crash_report(ips({{"app_name", "Ignored"}, {"timestamp", "2024-05-01 10:00:00.00 +0200"}}, body), "Safari.ips"),
            "--- Safari.ips ---\nProcess: Safari (17.5)\nPath: /Applications/Safari.app/Contents/MacOS/Safari\n"
            "OS Version: macOS 14.5\nDate: 2024-05-01 10:00:00.00 +0200\nException Type: EXC_BAD_ACCESS\n"
            "Signal: SIGSEGV\nException Codes: 0x1, 0x0\nTermination: SIGNAL (Segmentation fault: 11)\n  " +
                std::string(400, 'r') + "… (truncated)\n  short\n  third\n  " + std::string(400, 'd') +
                "\nCrashed Thread: 1 (queue: com.apple.main-thread)\nTop stack frames:\n"
                "  libsystem_kernel.dylib __pthread_kill + 8\n  ??? + 4096\n  ??? + 0");

  struct Case {
    std::string content, summary;
  };
  const std::vector<Case> cases = {
      {ips({{"app_name", "Mail"}, {"os_version", "macOS 13"}}, {{"version", 3}, {"threads", {json::object()}}}),
       "--- r.ips ---\nProcess: Mail\nOS Version: macOS 13\nCrashed Thread: 0\nTop stack frames: (none recorded — no stack at crash time)"},
      {ips({{"app_name", "X"}}, {{"faultingThread", 7}, {"threads", {json::object(), json::object(), json::object()}}}),
       "--- r.ips ---\nProcess: X"},
      {ips(json::object(), {{"exception", nullptr}}), "--- r.ips ---"},
      {ips(json::object(), {{"bug_type", "211"}}),
       "--- r.ips ---\n(r.ips parsed as a .ips but names no process and no exception, so it is probably a diagnostic "
       "report rather than a crash.)"},
      {"\n{\"app_name\":\"X\"}\n{}",
       "--- r.ips ---\n(Could not parse r.ips as a macOS .ips report: its contents did not split into a JSON header "
       "line followed by a JSON body. Not guessing from the header.)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(summarize_crash_report(c.content, "r.ips"), c.summary);
  }
}

TEST(CrashSummaryTest, LegacyReports) {
  const std::string report =
      "Process:               cupsd [123]\nPath: /usr/sbin/cupsd\nException Type:  EXC_CRASH (SIGABRT)\n"
      "Exception Codes: 0x0\nCrashed Thread:        2  Dispatch queue\n\nThread 0:\n0 libsystem 0x1 main\n\n"
      "Thread 2 Crashed:: Dispatch queue\n0   libsystem_kernel.dylib  0x7ff __abort\n1   cupsd  0x10 handler\n"
      "Thread 3:\n0 ignored\n";
  EXPECT_EQ(summarize_crash_report(report, "cupsd.crash"),
            "--- cupsd.crash ---\nProcess: cupsd [123]\nException Type: EXC_CRASH (SIGABRT)\nException Codes: 0x0\n"
            "Crashed Thread:        2  Dispatch queue\nTop stack frames:\n  0   libsystem_kernel.dylib  0x7ff __abort\n"
            "  1   cupsd  0x10 handler");
  EXPECT_EQ(summarize_crash_report("Crashed Thread: 1\n\n  Thread 1 Crashed:\n  frame\n", "x.crash"),
            "--- x.crash ---\n(Could not parse structured data, showing first lines:)\nCrashed Thread: 1\n"
            "  Thread 1 Crashed:\n  frame");
}

class CrashLogReaderTest : public testing::TempEnvTest {
 protected:
  CrashLogReaderTest() { sys_paths::set("dir:library", (root() / "Library").string()); }
  fs::path user_reports() const { return home() / "Library/Logs/DiagnosticReports"; }
  fs::path system_reports() const { return root() / "Library/Logs/DiagnosticReports"; }
  sys_paths::Scoped paths_;
};

TEST_F(CrashLogReaderTest, NewestThreeReportsOfTheApp) {
  const std::string legacy = "Process: Safari [1]\nException Type: EXC_BAD_ACCESS\n";
  const std::vector<std::pair<fs::path, std::int64_t>> files = {
      {user_reports() / "Safari-2024-05-01.ips", 1000},
      {user_reports() / "SAFARI_old.Crash", 500},
      {system_reports() / "safari-system.diag", 3000},
      {user_reports() / "Safari-newest.crash", 4000},
      {user_reports() / "Safari-same-time.crash", 3000},
      {user_reports() / "Safari.log", 9000},
      {user_reports() / "Safari.ips.bak", 9000},
      {user_reports() / "Mail.crash", 9000},
  };
  for (const auto& [path, mtime] : files) {
    write_file(path, path.extension() == ".ips" ? ips({{"app_name", "Safari"}}, json::object()) : legacy);
    set_mtime(path, mtime);
  }
  auto r = CrashLogReader().execute(json{{"app_name", "Safari"}});
  EXPECT_EQ(r.data, json::parse(R"({"app_name":"safari","reports_found":3})"));
  EXPECT_EQ(r.output.rfind("Found 3 crash report(s) for 'safari':\n\n--- Safari-newest.crash ---", 0), 0u) << r.output;
  // Equal times keep the folder order: the user's folder before the system's.
  const auto same = r.output.find("--- Safari-same-time.crash ---");
  const auto system = r.output.find("--- safari-system.diag ---");
  ASSERT_NE(same, std::string::npos);
  ASSERT_NE(system, std::string::npos);
  EXPECT_LT(same, system);
  EXPECT_EQ(r.output.find("Safari-2024"), std::string::npos);

  auto none = CrashLogReader().execute(json{{"app_name", "Numbers"}});
  EXPECT_EQ(none.output, "No crash reports found for 'numbers'.");
  EXPECT_EQ(none.data["reports_found"], 0);
  for (const json& input : {json::object(), json{{"app_name", ""}}, json{{"app_name", 3}, {"log_path", 4}}}) {
    EXPECT_THROW(CrashLogReader().execute(input), Error) << input.dump();
  }
}

}  // namespace
}  // namespace tolk::platform::macos
