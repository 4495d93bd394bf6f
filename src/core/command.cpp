#include "core/command.hpp"

#include "core/process.hpp"
#include "core/text.hpp"

namespace tolk {

std::optional<BoundedOutput> run_cmd_bounded_streams(const std::string& program,
                                                     const std::vector<std::string>& args,
                                                     std::chrono::nanoseconds timeout,
                                                     bool capture_stderr) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.timeout = timeout;
  spec.capture_stderr = capture_stderr;
  ProcessResult r = process_runner().run(spec);
  if (!r.finished()) return std::nullopt;
  return BoundedOutput{decode_lossy(r.out), r.success(), decode_lossy(r.err)};
}

std::string run_cmd(const std::string& program, const std::vector<std::string>& args,
                    const std::string& fallback) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  ProcessResult r = process_runner().run(spec);
  if (!r.success()) return fallback;
  std::string text = decode_lossy(r.out);
  std::string_view t = trim(text);
  if (t.empty()) return fallback;
  return std::string(t);
}

}  // namespace tolk
