#include "platform/macos/program_run.hpp"

#include <cstring>
#include <exception>

#include "core/sys_paths.hpp"

namespace tolk::platform::macos {

ProcessResult run_program_at(const std::string& program, const ProgramRun& run) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = run.args;
  spec.timeout = run.timeout;
  spec.capture_stderr = run.capture_stderr;
  spec.max_output = run.max_output;
  spec.env = run.env;
  if (run.c_locale) spec.env.emplace_back("LC_ALL", "C");
  spec.cwd = run.cwd;
  spec.new_session = run.new_session;
  return process_runner().run(spec);
}

ProcessResult run_program(const ProgramRun& run) {
  try {
    return run_program_at(sys_paths::get(run.key), run);
  } catch (const std::exception& e) {
    ProcessResult r;
    r.outcome = ProcessOutcome::SpawnFailed;
    r.error = e.what();
    return r;
  }
}

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace tolk::platform::macos
