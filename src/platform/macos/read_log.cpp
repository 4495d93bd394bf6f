#include "platform/macos/read_log.hpp"

#include <string>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/sys_paths.hpp"
#include "core/text.hpp"
#include "platform/bounded_output.hpp"
#include "platform/macos/apps/app_info.hpp"
#include "platform/macos/probe.hpp"
#include "platform/macos/shell_run.hpp"

namespace tolk::platform::macos {

namespace {

constexpr std::string_view kDescription =
    "Read macOS unified logs via 'log show', filtered by predicate and time window. COST: the predicate dominates, not the duration. Prefer anchored, indexed fields — `process == \"kernel\"`, `subsystem == \"com.apple.xprotect\"`, `senderImagePath ENDSWITH ...` — which resolve fast. `eventMessage CONTAINS \"...\"` cannot use an index: it decompresses and substring-scans EVERY message in the window, so on a chatty Mac it is slow however short the window is, and this call is cut off at 20s. If you only have a keyword, first find the process with a narrow probe, then re-query anchored on it. Widening `duration` is cheap; widening the predicate is not.";

constexpr std::string_view kPredicateHelp =
    "Log predicate. PREFER an indexed field: 'process == \"kernel\"', 'subsystem == \"com.apple.xprotect\"'. AVOID 'eventMessage CONTAINS \"...\"' as the only filter — it scans every message in the window and is the main cause of this tool timing out; combine it with a process/subsystem anchor instead.";

constexpr std::string_view kDefaultDuration = "30m";

}  // namespace

std::string_view MacReadLog::description() const { return kDescription; }

nlohmann::json MacReadLog::input_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"predicate", {{"type", "string"}, {"description", kPredicateHelp}}},
            {"duration",
             {{"type", "string"},
              {"description", "How far back to look, e.g. '1h', '30m', '1d'. Default: '30m'"},
              {"default", kDefaultDuration}}}}},
          {"required", {"predicate"}}};
}

std::optional<std::string> MacReadLog::input_error(const nlohmann::json& input) const {
  const auto predicate = get_string(input, "predicate");
  if (!predicate) return "Missing required parameter: predicate";
  if (trim(*predicate).empty()) return "Refused predicate: it is empty; nothing was read.";
  // `log show` takes no other span; it would print nothing, which reads as "no entries".
  if (const auto duration = get_string(input, "duration"); duration && !apps::valid_log_duration(*duration))
    return "duration must be a whole number followed by s, m, h or d, such as '30m', '1h' or '1d' (got '" + *duration +
           "').";
  return std::nullopt;
}

tools::ToolResult MacReadLog::execute(const nlohmann::json& input) const {
  if (auto why = input_error(input)) throw Error(*why);
  const auto predicate = get_string(input, "predicate");
  const std::string duration = get_string(input, "duration").value_or(std::string(kDefaultDuration));
  const CallBox box = call_box(input);
  return read_log(*predicate, duration, limits_, &box);
}

tools::ToolResult read_log(std::string_view predicate, std::string_view duration, const ReadLogLimits& limits,
                           const CallBox* box) {
  const ProbeOutcome o =
      run_probe(sys_paths::get("log"),
                {"show", "--predicate", std::string(predicate), "--last", std::string(duration), "--style", "compact"},
                limits.run, box);
  std::string text;
  nlohmann::json spilled_to = nullptr;
  switch (o.status) {
    case ProbeStatus::Failed:
      text = "log show failed: " + o.error;
      break;
    case ProbeStatus::TimedOut:
      text = "Reading the log timed out after " + seconds_text(limits.run) +
             "s and was stopped, so no entries were returned. The scan was too broad for this Mac's log volume — do not retry it unchanged. Narrow it: shorten `duration` (try '5m' before '" +
             std::string(duration) +
             "') and make `predicate` more specific (match one process rather than all messages).";
      break;
    case ProbeStatus::Finished: {
      std::string out = decode_lossy(o.out);
      if (trim(out).empty()) {
        // `log` says why it printed nothing (a predicate it cannot parse, a bad duration):
        // that is a failure to report, not an empty log.
        if (o.exit_code != 0) {
          const std::string why(trim(decode_lossy(o.err)));
          text = "log show failed: " + (why.empty() ? "exited with code " + std::to_string(o.exit_code) : why);
        } else {
          text = "No log entries found matching predicate '" + std::string(predicate) + "' in the last " +
                 std::string(duration) + ".";
        }
        break;
      }
      if (o.capped)
        out += "\n… log output past " + format_size(kProbeMaxOutputBytes) +
               " was not kept — narrow `duration` or `predicate` to see the rest.\n";
      BoundedOutput bounded = bound_tool_output(out, "read_log");
      text = std::move(bounded.text);
      if (bounded.spill_path) spilled_to = *bounded.spill_path;
      break;
    }
  }
  tools::ToolResult result;
  result.output = text;
  result.data = {{"duration", duration},      {"predicate", predicate},
                 {"raw_output", text},        {"spilled_to", spilled_to},
                 {"timed_out", o.status == ProbeStatus::TimedOut}};
  return result;
}

}  // namespace tolk::platform::macos
