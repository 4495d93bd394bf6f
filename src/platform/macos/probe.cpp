#include "platform/macos/probe.hpp"

#include "core/process.hpp"
#include "core/text.hpp"
#include "platform/macos/shell_run.hpp"

namespace tolk::platform::macos {

ProbeOutcome run_probe(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit, const CallBox* box) {
  if (box && !box->approved && !box->spec) {
    ProbeOutcome refused;
    refused.error = "not run: it would have run without the user's approval, and Tolk cannot run programs in its "
                    "read-only box right now (" + box->why + ")";
    return refused;
  }
  ProcessSpec spec;
  if (box && !box->approved) spec.box = box->spec;
  spec.program = program;
  spec.args = args;
  spec.timeout = limit;
  spec.new_session = true;
  spec.max_output = kProbeMaxOutputBytes;
  ProcessResult r = process_runner().run(spec);
  ProbeOutcome o;
  switch (r.outcome) {
    case ProcessOutcome::SpawnFailed:
    case ProcessOutcome::WaitFailed:
      o.status = ProbeStatus::Failed;
      o.error = std::move(r.error);
      break;
    case ProcessOutcome::TimedOut:
      o.status = ProbeStatus::TimedOut;
      break;
    case ProcessOutcome::Exited:
    case ProcessOutcome::Signaled:
      o.status = ProbeStatus::Finished;
      o.out = std::move(r.out);
      o.err = std::move(r.err);
      o.exit_code = r.outcome == ProcessOutcome::Exited ? r.exit_code : -1;
      o.capped = r.out_truncated || r.err_truncated;
      break;
  }
  return o;
}

std::string probe_failure(const ProbeOutcome& outcome, std::chrono::milliseconds limit) {
  if (outcome.status == ProbeStatus::TimedOut) return "timed out after " + seconds_text(limit) + "s and was stopped";
  return outcome.error;
}

std::string output_or_failure(const ProbeOutcome& outcome, std::string_view label, std::chrono::milliseconds limit) {
  if (outcome.finished()) return decode_lossy(outcome.out);
  return std::string(label) + " failed: " + probe_failure(outcome, limit);
}

nlohmann::json no_input_schema() {
  return {{"type", "object"}, {"properties", nlohmann::json::object()}, {"required", nlohmann::json::array()}};
}

}  // namespace tolk::platform::macos
