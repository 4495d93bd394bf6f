#include "platform/macos/printer_tools.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/process.hpp"
#include "core/text.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/fake_process.hpp"

namespace tolk::platform::macos {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeAnswer;
using testing::FakeProcessRunner;
using tools::SafetyTier;

const std::string kPlist(kCupsLaunchDaemon);

class PrinterToolsTest : public ::testing::Test {
 protected:
  PrinterToolsTest() : scoped_(fake_) { limits_.answer_pause = 0ms; }
  FakeProcessRunner fake_;
  ScopedProcessRunner scoped_;
  PrinterLimits limits_;
};

TEST_F(PrinterToolsTest, ChangesWaitForApprovalAndLooksDoNot) {
  EXPECT_EQ(MacPrinterList().safety_tier_for_input(json::object()), SafetyTier::ReadOnly);
  EXPECT_EQ(MacPrintQueue().safety_tier_for_input(json::object()), SafetyTier::ReadOnly);
  EXPECT_EQ(MacCancelPrintJobs().safety_tier_for_input(json::object()), SafetyTier::NeedsApproval);
  EXPECT_EQ(MacRestartCups().safety_tier_for_input(json::object()), SafetyTier::NeedsApproval);
}

TEST_F(PrinterToolsTest, PrinterListShowsWhatLpstatSaid) {
  const std::string listing =
      "printer HP_LaserJet_Pro_M404 is idle.  enabled since Tue Dec 15 09:12:44 2026\n"
      "system default destination: HP_LaserJet_Pro_M404\n";
  struct Case {
    std::string name;
    FakeAnswer answer;
    std::string text;
  } cases[] = {
      {"listing", {listing, "lpstat: ignored\n", 0}, listing},
      {"only an error", {"", "lpstat: Scheduler is not running.\n", 1}, "lpstat: Scheduler is not running.\n"},
      {"nothing at all", {"", "", 1}, "lpstat failed: exited with code 1"},
      {"missing", {.spawn_error = true}, "lpstat failed: /usr/bin/lpstat: No such file or directory"},
      {"hangs", {.hang = true}, "lpstat failed: timed out after 15s and was stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.on("lpstat", {"-p", "-d"}, c.answer);
    const tools::ToolResult r = MacPrinterList(limits_).execute(json::object());
    EXPECT_EQ(r.output, c.text);
    EXPECT_EQ(r.data, (json{{"raw_output", std::string(trim(c.text))}}));
  }
}

TEST_F(PrinterToolsTest, AStoppedSchedulerIsNotAnEmptyQueue) {
  const std::string job = "HP_LaserJet_Pro_M404-42  anna            24576   Wed Dec 16 10:03:12 2026\n";
  struct Case {
    std::string name;
    FakeAnswer answer;
    std::string text;
  } cases[] = {
      {"a job", {job}, job},
      {"empty", {"\n  \n"}, "No pending print jobs."},
      {"scheduler stopped", {"", "lpstat: Scheduler is not running.\n", 1},
       "Could not read the print queue: lpstat: Scheduler is not running.\n\n[The printing system's scheduler (CUPS) is "
       "not running, so the queue could not be read — this does NOT mean the queue is empty. mac_restart_cups starts it "
       "again.]"},
      {"other failure", {"", "", 2}, "Could not read the print queue: exited with code 2"},
      {"missing", {.spawn_error = true}, "lpstat failed: /usr/bin/lpstat: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.on("lpstat", {"-o"}, c.answer);
    const tools::ToolResult r = MacPrintQueue(limits_).execute(json::object());
    EXPECT_EQ(r.output, c.text);
    EXPECT_EQ(r.data, (json{{"raw_output", std::string(trim(c.text))}}));
  }
}

TEST_F(PrinterToolsTest, CancelRecordsItsChangeOnlyWhenItWorked) {
  fake_.on("cancel", {"-a"}, {});
  const tools::ToolResult r = MacCancelPrintJobs(limits_).execute(json::object());
  EXPECT_EQ(r.output, "All print jobs cancelled successfully.");
  EXPECT_EQ(r.data, (json{{"status", "All print jobs cancelled successfully."}}));
  ASSERT_EQ(r.changes.size(), 1u);
  EXPECT_EQ(r.changes[0].description, "Cancelled all pending print jobs");
  EXPECT_EQ(r.changes[0].undo_tool, "");
  EXPECT_TRUE(r.changes[0].undo_input.is_null());

  struct Case {
    FakeAnswer answer;
    std::string error;
  } cases[] = {
      {{"", " cancel: Unauthorized \n", 1}, "Failed to cancel print jobs: cancel: Unauthorized"},
      {{.spawn_error = true}, "could not run cancel: /usr/bin/cancel: No such file or directory"},
      {{.hang = true}, "Failed to cancel print jobs: timed out after 30s and was stopped"},
  };
  for (const auto& c : cases) {
    fake_.on("cancel", {"-a"}, c.answer);
    EXPECT_EQ(testing::error_of([&] { (void)MacCancelPrintJobs(limits_).execute(json::object()); }), c.error);
  }
}

TEST_F(PrinterToolsTest, ARestartCountsOnlyOnceTheSchedulerAnswers) {
  const FakeAnswer running{"scheduler is running\n"};
  const FakeAnswer stopped{"scheduler is not running\n"};
  struct Case {
    std::string name;
    FakeAnswer unload, load, killall, answer;
    std::string text;  // empty: the call fails with `error`
    std::string error;
    std::vector<std::string> calls;
    std::string change = "Restarted CUPS printing service";
  } cases[] = {
      {"load works", {}, {}, {}, running, "CUPS printing service restarted successfully.", "",
       {"unload", "load", "lpstat -r"}},
      {"unload fails, load works", {"", "no such job", 3}, {}, {}, running,
       "CUPS printing service restarted successfully.", "", {"unload", "load", "lpstat -r"}},
      {"load fails, killall works", {}, {"", "Load failed: 5", 5}, {}, running,
       "CUPS restarted via killall (it will auto-restart).", "", {"unload", "load", "killall cupsd", "lpstat -r"}},
      // Nothing that ran changed anything: the call fails and nothing is recorded.
      {"unload, load and killall fail", {"", "Could not find specified service", 113}, {"", "Load failed: 5", 5},
       {"", "No matching processes", 1}, running, "",
       "Failed to restart CUPS. You may need to restart manually via System Settings.",
       {"unload", "load", "killall cupsd"}},
      // The scheduler was unloaded or loaded: the failed restart is still a change, naming what ran.
      {"load fails, killall fails", {}, {"", "Load failed: 5", 5}, {"", "No matching processes", 1}, running,
       "Failed to restart CUPS. You may need to restart manually via System Settings. What ran: the CUPS printing "
       "service was unloaded, but loading it again failed (Load failed: 5), and killall cupsd failed (No matching "
       "processes), so printing may be stopped now.",
       "", {"unload", "load", "killall cupsd"},
       "Unloaded the CUPS printing service; loading it again and killall cupsd failed"},
      {"load works, scheduler silent, killall fails", {}, {}, {"", "No matching processes", 1}, stopped,
       "Failed to restart CUPS. You may need to restart manually via System Settings. What ran: the CUPS printing "
       "service was unloaded and loaded again, but the printing scheduler does not answer (scheduler is not "
       "running), and killall cupsd failed (No matching processes), so printing may be stopped now.",
       "", {"unload", "load", "lpstat -r", "lpstat -r", "killall cupsd"},
       "Unloaded and loaded the CUPS printing service; the scheduler did not answer and killall cupsd failed"},
      {"unload fails, load works, scheduler silent, no killall", {"", "no such job", 3}, {}, {.spawn_error = true},
       stopped,
       "Failed to restart CUPS. You may need to restart manually via System Settings. What ran: the CUPS printing "
       "service was loaded, but the printing scheduler does not answer (scheduler is not running), and killall "
       "cupsd failed (/usr/bin/killall: No such file or directory), so printing may be stopped now.",
       "", {"unload", "load", "lpstat -r", "lpstat -r", "killall cupsd"},
       "Loaded the CUPS printing service; the scheduler did not answer and killall cupsd failed"},
      // The scheduler was ended: that change is recorded, with its outcome.
      {"nothing answers", {}, {}, {}, stopped,
       "CUPS was stopped via killall, but the printing scheduler does not answer after the restart (scheduler is not "
       "running), so printing may be stopped now. You may need to restart manually via System Settings.",
       "", {"unload", "load", "lpstat -r", "lpstat -r", "killall cupsd", "lpstat -r", "lpstat -r"},
       "Restarted CUPS printing service; the scheduler did not answer afterwards"},
  };
  limits_.answer_checks = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcessRunner fake;
    ScopedProcessRunner scoped(fake);
    fake.on("launchctl", {"unload", kPlist}, c.unload);
    fake.on("launchctl", {"load", kPlist}, c.load);
    fake.on("killall", {"cupsd"}, c.killall);
    fake.on("lpstat", {"-r"}, c.answer);
    const MacRestartCups tool(limits_);
    if (c.text.empty()) {
      EXPECT_EQ(testing::error_of([&] { (void)tool.execute(json::object()); }), c.error);
    } else {
      const tools::ToolResult r = tool.execute(json::object());
      EXPECT_EQ(r.output, c.text);
      EXPECT_EQ(r.data, (json{{"status", c.text}}));
      ASSERT_EQ(r.changes.size(), 1u);
      EXPECT_EQ(r.changes[0].description, c.change);
    }
    std::vector<std::string> calls;
    for (const std::string& line : fake.call_lines()) {
      if (line.starts_with("/bin/launchctl ")) calls.push_back(line.substr(15, line.find(' ', 15) - 15));
      else calls.push_back(line.substr(line.rfind('/', line.find(' ')) + 1));
    }
    EXPECT_EQ(calls, c.calls);
    for (const ProcessSpec& call : fake.calls()) EXPECT_TRUE(call.timeout.has_value()) << call.program;
  }
}

}  // namespace
}  // namespace tolk::platform::macos
