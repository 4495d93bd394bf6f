// Crash reports (.ips and legacy text) with set modification times in a temporary home, and
// log tails read from the end.
#include "platform/macos/crash_logs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "core/error.hpp"
#include "core/sys_paths.hpp"
#include "core/text.hpp"
#include "platform/macos/read_scope.hpp"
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

// A report found by name is read only when it is a regular file reached without a link: a
// FIFO is never waited on, a link to an endless device or to a real report is passed over.
TEST_F(CrashLogReaderTest, ReportsThatAreNotRegularFilesArePassedOver) {
  const std::string legacy = "Process: Finder [1]\nException Type: EXC_BAD_ACCESS\n";
  write_file(user_reports() / "Finder-real.crash", legacy);
  set_mtime(user_reports() / "Finder-real.crash", 1000);
  write_file(home() / "elsewhere/Finder-linked.crash", "Process: Linked [2]\n");
  ASSERT_EQ(::mkfifo((user_reports() / "Finder-x.ips").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", user_reports() / "Finder-zero.ips");
  fs::create_symlink(home() / "elsewhere/Finder-linked.crash", user_reports() / "Finder-linked.crash");
  auto r = CrashLogReader().execute(json{{"app_name", "Finder"}});
  EXPECT_NE(r.output.find("--- Finder-real.crash ---\nProcess: Finder [1]"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("Linked"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("Finder-x.ips"), std::string::npos);
  EXPECT_EQ(r.output.find("Finder-zero.ips"), std::string::npos);

}

// A report that is another name (a hard link) of a private file, or holds a key, is passed over
// like an unreadable one: it is judged on the file opened.
TEST_F(CrashLogReaderTest, PrivateReportsArePassedOver) {
  write_file(home() / ".aws/credentials", "Process: aws-secret-1\n");
  write_file(home() / ".zsh_history", "Process: history-secret-2\n");
  fs::create_directories(user_reports());
  fs::create_hard_link(home() / ".aws/credentials", user_reports() / "Secret-aws.crash");
  fs::create_hard_link(home() / ".zsh_history", user_reports() / "Secret-history.crash");
  write_file(user_reports() / "Secret-key.crash",
             "Process: x\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUkey-secret-3" +
                 std::string(120, 'k') + "\n-----END OPENSSH PRIVATE KEY-----\n");
  const auto r = CrashLogReader().execute(json{{"app_name", "secret"}});
  EXPECT_EQ(r.data["reports_found"], 3);
  for (const char* marker : {"aws-secret-1", "history-secret-2", "key-secret-3"}) {
    SCOPED_TRACE(marker);
    EXPECT_EQ(r.output.find(marker), std::string::npos) << r.output;
  }
}

// A report past the read limit: a text report is summarised from its head and said to be cut;
// an .ips report, whose one JSON body cannot be parsed from a head, is named as too large.
TEST_F(CrashLogReaderTest, AReportPastTheReadLimitSaysSo) {
  std::string big = "Process: Finder [1]\nException Type: EXC_BAD_ACCESS\n";
  while (big.size() <= kCrashReportMaxBytes) big += "0   filler  0x1 frame\n";
  write_file(user_reports() / "Huge.crash", big);
  json body = {{"procName", "Huge"}, {"threads", json::array()}};
  body["padding"] = std::string(kCrashReportMaxBytes, 'x');
  const std::string huge_ips = ips({{"app_name", "Huge"}}, body);
  write_file(user_reports() / "HugeIps.ips", huge_ips);
  struct Case {
    const char* app;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {"hugeips", "--- HugeIps.ips ---\n(HugeIps.ips is " + std::to_string(huge_ips.size()) +
                      " bytes, larger than the 4 MB read limit, so it was not read whole and is not summarised. Not "
                      "guessing from the header.)"},
      {"huge.crash", "--- Huge.crash ---\nProcess: Finder [1]\nException Type: EXC_BAD_ACCESS\n(Only the first 4 MB "
                     "of its " + std::to_string(big.size()) + " bytes were read.)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    EXPECT_EQ(CrashLogReader().execute(json{{"app_name", c.app}}).output,
              "Found 1 crash report(s) for '" + std::string(c.app) + "':\n\n" + c.summary);
  }
}

TEST_F(CrashLogReaderTest, LogTailsInScope) {
  std::string hundred, more;
  for (int i = 1; i <= 100; ++i) hundred += "line " + std::to_string(i) + "\n";
  write_file(home() / "logs/hundred.log", hundred);
  write_file(home() / "logs/more.log", hundred + "line 101\n");
  write_file(home() / "logs/one.log", "a\n");
  std::string big;
  for (int i = 0; big.size() < 3 * kReadFileMaxBytes; ++i) big += "entry " + std::to_string(i) + "\n";
  write_file(home() / "logs/big.log", big);
  write_file(home() / "logs/tool.bin", std::string("ELF\0\0\1", 6));
  write_file(home() / "logs/latin1.log", "caf\xe9\n");

  auto whole = CrashLogReader().execute(json{{"log_path", "~/logs/hundred.log"}, {"app_name", "ignored"}});
  EXPECT_EQ(whole.output, hundred);
  EXPECT_EQ(whole.data, json::parse(R"({"path":"~/logs/hundred.log","total_lines":100})"));
  auto more_r = CrashLogReader().execute(json{{"log_path", "~/logs/more.log"}});
  EXPECT_EQ(more_r.output, "(Showing last 100 of 101 lines)\n" + hundred.substr(7) + "line 101");
  EXPECT_EQ(CrashLogReader().execute(json{{"log_path", "~/logs/one.log"}}).data["total_lines"], 1);
  EXPECT_EQ(CrashLogReader().execute(json{{"log_path", "~/logs/latin1.log"}}).output, "caf\uFFFD\n");

  // Only the end of a big file is read, so the lines before it are not counted.
  auto tail = CrashLogReader().execute(json{{"log_path", "~/logs/big.log"}});
  const auto last = lines(big);
  EXPECT_EQ(tail.output.rfind("(Showing last 100 lines of a " + std::to_string(big.size()) +
                                  "-byte file; earlier lines not read)\n" + std::string(last[last.size() - 100]) + "\n",
                              0),
            0u)
      << tail.output.substr(0, 200);
  EXPECT_EQ(tail.output.substr(tail.output.size() - last.back().size()), last.back());
  EXPECT_EQ(tail.data["total_lines"], nullptr);

  EXPECT_EQ(CrashLogReader().execute(json{{"log_path", "~/logs/tool.bin"}}).output,
            "Cannot read ~/logs/tool.bin: it is a binary file, not a text log");
  // A missing file, and an empty path, which names no file at all (and no place outside the scope).
  for (const std::string path : {"~/logs/none.log", ""}) {
    SCOPED_TRACE(path);
    auto missing = CrashLogReader().execute(json{{"log_path", path}});
    EXPECT_EQ(missing.output, "Cannot read " + path + ": No such file or directory (os error 2)");
    EXPECT_EQ(missing.data, (json{{"error", "No such file or directory (os error 2)"}}));
  }
}

// A last line longer than what is read from the end: its end is shown from a whole character
// and said to be cut. One that just fits is whole and not said to be cut.
TEST_F(CrashLogReaderTest, ALastLineLongerThanTheReadIsShownCut) {
  std::string euros;  // three bytes a character, so the read begins inside one
  for (std::size_t i = 0; i < kReadFileMaxBytes; ++i) euros += "€";
  const std::string fits(kReadFileMaxBytes - 1, 'y');
  struct Case {
    std::string name, content, shown;
  };
  const std::vector<Case> cases = {
      {"no line end", "first\n" + euros, euros.substr(euros.size() - 3 * 87381)},
      {"line end", "first\n" + euros + "\n", euros.substr(euros.size() - 3 * 87381)},
      {"CRLF", "first\n" + euros + "\r\n", euros.substr(euros.size() - 3 * 87380)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(home() / "logs/long.log", c.content);
    auto r = CrashLogReader().execute(json{{"log_path", "~/logs/long.log"}});
    EXPECT_EQ(r.output, "(Showing the last " + std::to_string(c.shown.size()) + " bytes of the last line of a " +
                            std::to_string(c.content.size()) +
                            "-byte file; the line is longer and was cut, earlier lines not read)\n" + c.shown)
        << r.output.substr(0, 200);
    EXPECT_EQ(r.data, (json{{"path", "~/logs/long.log"}, {"total_lines", nullptr}}));
  }

  const std::string content = std::string(1000, 'x') + "\n" + fits + "\n";
  write_file(home() / "logs/fits.log", content);
  EXPECT_EQ(
      CrashLogReader().execute(json{{"log_path", "~/logs/fits.log"}}).output,
      "(Showing last 1 lines of a " + std::to_string(content.size()) + "-byte file; earlier lines not read)\n" + fits);
}

TEST_F(CrashLogReaderTest, LogPathsOutsideTheScopeAreRefused) {
  write_file(home() / ".ssh/id_ed25519", "secret\n");
  fs::create_symlink("/proc/self/environ", home() / "env-link");
  ASSERT_EQ(::mkfifo((home() / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string path, error;
  };
  const std::vector<Case> cases = {
      {"~/.ssh/id_ed25519", "protected_location"},
      {"/proc/self/environ", "protected_location"},
      {"~/env-link", "protected_location"},
      {"~/pipe", "not_regular_file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = CrashLogReader().execute(json{{"log_path", c.path}});
    EXPECT_EQ(r.data["error"], c.error) << r.output;
    EXPECT_EQ(r.output.find("secret"), std::string::npos);
  }
  EXPECT_EQ(CrashLogReader().execute(json{{"log_path", "~/.ssh/id_ed25519"}}).output,
            protected_location_text("~/.ssh/id_ed25519", check_read_scope((home() / ".ssh/id_ed25519").string(), home().string()).protected_what));
}

}  // namespace
}  // namespace tolk::platform::macos
