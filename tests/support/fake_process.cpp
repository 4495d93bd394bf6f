/*
 * Stands in for the process runner: a test adds rules first, then run records each spec and builds
 * a result from the matching rule without starting a process. One mutex guards rules and records.
 * run holds it until it returns, even while it calls the sinks, so a sink must not call back into
 * the same runner.
 */
#include "tests/support/fake_process.hpp"

#include <stdexcept>

#include "core/fs.hpp"

#ifndef TOLK_SOURCE_DIR
#define TOLK_SOURCE_DIR "."
#endif

namespace tolk::testing {

namespace {
std::string basename_of(const std::string& p) {
  auto s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}
}  // namespace

void FakeProcessRunner::on(std::string program, std::vector<std::string> args, FakeAnswer answer) {
  std::lock_guard l(mu_);
  rules_.push_back({std::move(program), std::move(args), false, std::move(answer)});
}

void FakeProcessRunner::on_any(std::string program, FakeAnswer answer) {
  std::lock_guard l(mu_);
  rules_.push_back({std::move(program), {}, true, std::move(answer)});
}

std::string FakeProcessRunner::fixture(const std::string& relative_path) {
  auto text = read_file(std::filesystem::path(TOLK_SOURCE_DIR) / "tests" / "fixtures" / relative_path);
  if (!text) {
    std::string what = "missing fixture ";
    what += relative_path;
    throw std::runtime_error(what);
  }
  return std::move(*text);
}

ProcessResult FakeProcessRunner::run(const ProcessSpec& spec) {
  std::lock_guard l(mu_);
  // Recorded before matching, so calls that find no rule are listed too.
  calls_.push_back(spec);
  const Rule* hit = nullptr;
  // Exact argument rules win over catch-all rules; later rules win over earlier ones.
  for (auto it = rules_.rbegin(); it != rules_.rend() && !hit; ++it) {
    bool prog = it->program == spec.program || it->program == basename_of(spec.program);
    if (prog && !it->any_args && it->args == spec.args) hit = &*it;
  }
  for (auto it = rules_.rbegin(); it != rules_.rend() && !hit; ++it) {
    bool prog = it->program == spec.program || it->program == basename_of(spec.program);
    if (prog && it->any_args) hit = &*it;
  }
  ProcessResult r;
  // A call without a rule looks like a program that is not installed, so a forgotten rule shows up
  // as a failed start and not as an empty success.
  if (!hit || hit->answer.spawn_error) {
    r.outcome = ProcessOutcome::SpawnFailed;
    r.error = spec.program + ": No such file or directory";
    return r;
  }
  const FakeAnswer& a = hit->answer;
  if (a.hang) {
    // Nothing waits here: the result comes back at once, with both output texts empty.
    r.outcome = spec.timeout ? ProcessOutcome::TimedOut : ProcessOutcome::WaitFailed;
    r.error = "scripted hang";
    return r;
  }
  // An uncaptured stream is emptied before the feeding below, so its sink is not called.
  r.out = spec.capture_stdout ? a.out : "";
  r.err = spec.capture_stderr ? a.err : "";
  if (a.signal) {
    r.outcome = ProcessOutcome::Signaled;
    r.signal = a.signal;
  } else {
    r.outcome = ProcessOutcome::Exited;
    r.exit_code = a.exit_code;
  }
  // A stream with a sink reaches it as the real runner hands it on, in pieces of a pipe read.
  const auto feed = [&r](std::string& text, const std::function<bool(std::string_view)>& sink) {
    if (!sink) return;
    constexpr std::size_t kPiece = 65536;
    // A text of 70000 bytes arrives as 65536 and then 4464. The loop ends early once a sink
    // returns false, which is reported as a child killed by signal 9.
    for (std::size_t at = 0; at < text.size() && !r.sink_stopped; at += kPiece) {
      if (!sink(std::string_view(text).substr(at, kPiece))) {
        r.sink_stopped = true;
        r.outcome = ProcessOutcome::Signaled;
        r.signal = 9;
      }
    }
    text.clear();
  };
  // Both calls share sink_stopped: when the stdout sink stops the run, the stderr sink gets
  // nothing, though its text is still cleared.
  feed(r.out, spec.stdout_sink);
  feed(r.err, spec.stderr_sink);
  return r;
}

std::vector<ProcessSpec> FakeProcessRunner::calls() const {
  std::lock_guard l(mu_);
  return calls_;
}

std::vector<std::string> FakeProcessRunner::call_lines() const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_) {
    std::string line = c.program;
    for (const auto& a : c.args) line += " " + a;
    out.push_back(line);
  }
  return out;
}

}  // namespace tolk::testing
