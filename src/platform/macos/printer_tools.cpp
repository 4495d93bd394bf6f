#include "platform/macos/printer_tools.hpp"

#include <string>
#include <thread>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/sys_paths.hpp"
#include "core/text.hpp"
#include "platform/macos/probe.hpp"

namespace tolk::platform::macos {

namespace {

constexpr std::string_view kSchedulerStoppedHint =
    "\n\n[The printing system's scheduler (CUPS) is not running, so the queue could not be read — this does NOT mean "
    "the queue is empty. mac_restart_cups starts it again.]";
constexpr std::string_view kRestartFailed = "Failed to restart CUPS. You may need to restart manually via System Settings.";

tools::ToolResult raw_result(std::string text) {
  tools::ToolResult r;
  r.data = {{"raw_output", std::string(trim(text))}};
  r.output = std::move(text);
  return r;
}

tools::ToolResult change_result(std::string text, std::string description) {
  tools::ToolResult r;
  r.output = text;
  r.data = {{"status", std::move(text)}};
  r.changes.push_back({std::move(description), "", nullptr});
  return r;
}

// Error text of a finished program, or its exit code when it wrote none.
std::string finished_reason(const ProbeOutcome& o) {
  std::string why(trim(decode_lossy(o.err)));
  if (why.empty()) why = "exited with code " + std::to_string(o.exit_code);
  return why;
}

// Why a program did not succeed, whether or not it finished.
std::string failure_reason(const ProbeOutcome& o, std::chrono::milliseconds limit) {
  return o.finished() ? finished_reason(o) : probe_failure(o, limit);
}

}  // namespace

nlohmann::json PrinterTool::input_schema() const { return no_input_schema(); }

tools::ToolResult MacPrinterList::execute(const nlohmann::json&) const {
  const ProbeOutcome o = run_probe(sys_paths::get("lpstat"), {"-p", "-d"}, limits_.lpstat);
  if (!o.finished()) return raw_result("lpstat failed: " + probe_failure(o, limits_.lpstat));
  std::string text = decode_lossy(o.out.empty() ? o.err : o.out);
  if (text.empty() && o.exit_code != 0) text = "lpstat failed: exited with code " + std::to_string(o.exit_code);
  return raw_result(std::move(text));
}

tools::ToolResult MacPrintQueue::execute(const nlohmann::json&) const {
  const ProbeOutcome o = run_probe(sys_paths::get("lpstat"), {"-o"}, limits_.lpstat);
  if (!o.finished()) return raw_result("lpstat failed: " + probe_failure(o, limits_.lpstat));
  std::string out = decode_lossy(o.out);
  if (!trim(out).empty()) return raw_result(std::move(out));
  const std::string err(trim(decode_lossy(o.err)));
  // Nothing listed is an empty queue only when lpstat could ask the scheduler.
  if (o.exit_code == 0 && err.empty()) return raw_result("No pending print jobs.");
  std::string text = "Could not read the print queue: " + finished_reason(o);
  if (contains(to_lower(err), "scheduler is not running")) text += kSchedulerStoppedHint;
  return raw_result(std::move(text));
}

tools::ToolResult MacCancelPrintJobs::execute(const nlohmann::json&) const {
  const ProbeOutcome o = run_probe(sys_paths::get("cancel"), {"-a"}, limits_.cancel);
  if (o.status == ProbeStatus::Failed) throw Error("could not run cancel: " + o.error);
  if (o.status == ProbeStatus::TimedOut) throw Error("Failed to cancel print jobs: " + probe_failure(o, limits_.cancel));
  if (!o.succeeded()) throw Error("Failed to cancel print jobs: " + std::string(trim(decode_lossy(o.err))));
  return change_result("All print jobs cancelled successfully.", "Cancelled all pending print jobs");
}

tools::ToolResult MacRestartCups::execute(const nlohmann::json&) const {
  const std::string launchctl = sys_paths::get("launchctl");
  const std::string plist(kCupsLaunchDaemon);
  // The unload's outcome does not decide the restart, only whether it changed anything.
  const ProbeOutcome unload = run_probe(launchctl, {"unload", plist}, limits_.launchctl);
  const ProbeOutcome load = run_probe(launchctl, {"load", plist}, limits_.launchctl);

  // Whether the scheduler answers; `detail` keeps the last answer for the failure text.
  std::string detail;
  auto scheduler_answers = [&] {
    for (int i = 0; i < limits_.answer_checks; ++i) {
      if (i > 0 && limits_.answer_pause.count() > 0) std::this_thread::sleep_for(limits_.answer_pause);
      const ProbeOutcome o = run_probe(sys_paths::get("lpstat"), {"-r"}, limits_.lpstat);
      if (!o.finished()) {
        detail = "lpstat -r failed: " + probe_failure(o, limits_.lpstat);
        continue;
      }
      const std::string out(trim(decode_lossy(o.out)));
      if (contains(out, "scheduler is running")) return true;
      detail = out.empty() ? finished_reason(o) : out;
    }
    return false;
  };

  if (load.succeeded() && scheduler_answers())
    return change_result("CUPS printing service restarted successfully.", "Restarted CUPS printing service");

  // launchd starts cupsd again by itself once it is gone.
  const ProbeOutcome killed = run_probe(sys_paths::get("killall"), {"cupsd"}, limits_.killall);
  if (!killed.succeeded()) {
    // Nothing that ran changed printing: the call fails and nothing is recorded.
    if (!unload.succeeded() && !load.succeeded()) throw Error(std::string(kRestartFailed));
    // The scheduler was unloaded or loaded, so printing changed although the restart failed;
    // failing now would lose the record of it. The change names what ran and what failed.
    const std::string killall_failed = "killall cupsd failed (" + failure_reason(killed, limits_.killall) + ")";
    std::string text = std::string(kRestartFailed) + " What ran: the CUPS printing service was ";
    std::string description;
    if (load.succeeded()) {
      text += unload.succeeded() ? "unloaded and loaded again" : "loaded";
      text += ", but the printing scheduler does not answer (" + detail + "), and " + killall_failed;
      description = unload.succeeded() ? "Unloaded and loaded" : "Loaded";
      description += " the CUPS printing service; the scheduler did not answer and killall cupsd failed";
    } else {
      text += "unloaded, but loading it again failed (" + failure_reason(load, limits_.launchctl) + "), and " +
              killall_failed;
      description = "Unloaded the CUPS printing service; loading it again and killall cupsd failed";
    }
    return change_result(text + ", so printing may be stopped now.", std::move(description));
  }
  // The scheduler was ended, so printing changed whatever comes next: the change is recorded
  // with what became of it.
  if (!scheduler_answers()) {
    return change_result("CUPS was stopped via killall, but the printing scheduler does not answer after the restart (" +
                             detail + "), so printing may be stopped now. You may need to restart manually via System "
                             "Settings.",
                         "Restarted CUPS printing service; the scheduler did not answer afterwards");
  }
  return change_result("CUPS restarted via killall (it will auto-restart).", "Restarted CUPS printing service");
}

}  // namespace tolk::platform::macos
