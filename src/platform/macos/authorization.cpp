/*
 * Runs a command line through the authorization service and recovers its exit code from a marker
 * line that the wrapping script prints after the command's output. The attributed route does this
 * on a detached thread and waits on a promise for a limited time. Thread and waiter share the
 * promise and a started flag, and that flag picks the text when the wait gives up. A failing
 * service or thread leads to the fallback plan; a cancelled prompt or an expired wait does not.
 * The default authorizer runs the script through the process runner, and only once its pipe is
 * first read.
 */
#include "platform/macos/authorization.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstring>
#include <exception>
#include <future>
#include <limits>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/sys_paths.hpp"
#include "core/tasks.hpp"
#include "core/text.hpp"
#include "tolk-tools/shell_scanner.hpp"

namespace tolk::platform::macos {

using tools::safety::strip_leading_sudo;

namespace {

constexpr std::size_t kPipeChunkBytes = 4096;

// The texts for a wait that gave up; the wait in seconds goes between head and tail.
constexpr std::string_view kGaveUpHead = "Tolk stopped waiting after ";
// Used when the started flag is set: the privileged call had already returned success, so no
// prompt can be left open.
constexpr std::string_view kGaveUpAuthorized =
    " seconds. Authorization has already COMPLETED and the command is running as root right now "
    "— there is no administrator prompt on screen. Do not tell the user one is waiting, and do "
    "not ask them to enter anything. Do not re-run the command either (that stacks a second "
    "dialog). Read system state to find out how far it has got.";
// The flag is also unset in the short gap between the user's approval and the line that sets it,
// so this text must leave all three cases open.
constexpr std::string_view kGaveUpUnobserved =
    " seconds and has NOT observed authorization complete. Three things are consistent with that "
    "and Tolk cannot tell them apart: the prompt may still be open, the user may have dismissed "
    "it, or authorization may have completed just as Tolk stopped watching. This kind of "
    "elevation cannot be force-stopped. Do not re-run it; read system state first, and if you "
    "need the user to act, say what you are unsure of rather than asserting a prompt is waiting.";

// A decimal 32-bit signed integer with an optional sign, or none.
std::optional<std::int32_t> parse_exit_status(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // The sign is taken off by hand because `from_chars` accepts no "+". Requiring digits from here
  // on also refuses a second sign, as in "--5", which `from_chars` would read as a number.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  const std::int64_t value = negative ? -magnitude : magnitude;
  // The range is checked on the signed 64-bit value, so "-2147483648" passes although its
  // magnitude alone would not fit in 32 bits.
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

// The stand-in's stream: the script runs, as the user, when it is first read, so the
// started flag is set before the command's work begins, as with the system service.
class RunnerPipe final : public PrivilegedPipe {
 public:
  RunnerPipe(std::string tool, std::vector<std::string> args)
      : tool_(std::move(tool)), args_(std::move(args)) {}

  std::size_t read(char* buf, std::size_t max) override {
    if (!ran_) run();
    // `offset_` never passes the end, so a drained stream gives 0, the end mark. With 5000 bytes
    // and a 4096-byte buffer, the reads return 4096, 904 and 0.
    const std::size_t n = std::min(max, data_.size() - offset_);
    std::memcpy(buf, data_.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  void run() {
    // Set before the run, so a later read cannot start the command a second time, even if the
    // runner throws.
    ran_ = true;
    ProcessSpec spec;
    spec.program = tool_;
    spec.args = args_;
    spec.capture_stderr = false;  // the service hands over standard output only
    spec.new_session = true;      // no terminal: nothing can ask for a password
    ProcessResult r = process_runner().run(spec);
    data_ = std::move(r.out);
    // The cause joins the stream because a pipe has no other way to report it. If the marker was
    // never printed, the parser returns this text with exit code -1.
    if (!r.finished()) data_ += r.error + "\n";
  }

  std::string tool_;
  std::vector<std::string> args_;
  bool ran_ = false;
  std::string data_;
  std::size_t offset_ = 0;
};

class UnprivilegedAuthorization final : public Authorization {
 public:
  OSStatus execute_with_privileges(const std::string& tool, const std::vector<std::string>& args,
                                   std::unique_ptr<PrivilegedPipe>& pipe) override {
    // Success here means only that a pipe exists; nothing has run yet.
    pipe = std::make_unique<RunnerPipe>(tool, args);
    return kAuthorizationSuccess;
  }
};

RunOutcome fall_back(const RunPlan& fallback, const std::string& why) {
  log_line("warn", why + "; falling back to osascript");
  return run_as_subprocess(fallback);
}

}  // namespace

OSStatus UnprivilegedAuthorizer::create(std::unique_ptr<Authorization>& out) {
  out = std::make_unique<UnprivilegedAuthorization>();
  return kAuthorizationSuccess;
}

std::shared_ptr<Authorizer> default_authorizer() {
  static const std::shared_ptr<Authorizer> authorizer = std::make_shared<UnprivilegedAuthorizer>();
  return authorizer;
}

std::string make_exit_marker() {
  std::string id = uuid_v4();
  // A UUID has 36 characters; without its 4 hyphens, 32 hex digits remain. A fresh one for each
  // call keeps markers in the output of other calls from matching.
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return "__TOLK_EXIT_" + id + "__:";
}

std::string elevation_script(std::string_view command, std::string_view marker) {
  // The line end before `}` ends the command's last line, so a trailing comment cannot
  // swallow the brace and a trailing `&` is not followed by a bare `;`.
  std::string script = "{ ";
  script.append(command);
  // printf starts with a line end of its own, so the marker begins a new line even when the output
  // does not end with one.
  script += "\n} 2>&1; printf '\\n";
  script.append(marker);
  // `$?` is still the group's status, since nothing runs between the closing brace and printf.
  script += "%d\\n' \"$?\"";
  return script;
}

ElevatedOutput parse_elevated_output(std::string_view text, std::string_view marker) {
  // The script prints its marker after the command's output, so the last match counts even if the
  // command printed the marker itself. For example, "hi", two line ends, the marker and "3" with a
  // carriage return give the output "hi" and the code 3.
  const std::size_t at = text.rfind(marker);
  if (at == std::string_view::npos) return {std::string(text), -1};
  std::string_view rest = text.substr(at + marker.size());
  rest = rest.substr(0, rest.find('\n'));
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  std::string_view output = text.substr(0, at);
  while (!output.empty() && output.back() == '\n') output.remove_suffix(1);
  return {std::string(output), parse_exit_status(trim(rest)).value_or(-1)};
}

ElevationResult run_elevated(Authorizer& authorizer, std::string_view command,
                             std::atomic<bool>& started) {
  const std::string marker = make_exit_marker();
  const std::string script = elevation_script(command, marker);
  std::unique_ptr<Authorization> auth;
  if (OSStatus status = authorizer.create(auth); status != kAuthorizationSuccess) {
    return ElevationError{ElevationError::Kind::Failed, status};
  }
  assert(auth && "a created authorization is never null");
  // The null check is repeated because the assert vanishes in builds with NDEBUG. A NUL would end
  // the script early when it is passed as a C string argument.
  if (!auth || script.find('\0') != std::string::npos) {
    return ElevationError{ElevationError::Kind::Failed, -1};
  }
  std::unique_ptr<PrivilegedPipe> pipe;
  const OSStatus status = auth->execute_with_privileges(sys_paths::get("sh"), {"-c", script}, pipe);
  if (status != kAuthorizationSuccess) {
    // Kept apart from Failed because `run_attributed` answers a cancelled prompt without trying
    // the fallback.
    if (status == kAuthorizationCanceled) return ElevationError{ElevationError::Kind::Cancelled, status};
    return ElevationError{ElevationError::Kind::Failed, status};
  }
  // Must come before the read loop, which blocks until the command's output ends; the waiter could
  // not otherwise tell a running command from an open prompt.
  started = true;
  std::string bytes;
  // Without a pipe the text stays empty, no marker is found, and the exit code is -1.
  if (pipe) {
    char buf[kPipeChunkBytes];
    while (std::size_t n = pipe->read(buf, sizeof buf)) bytes.append(buf, n);
  }
  // Decoded whole, so a character split across two reads stays one character.
  const std::string text = decode_lossy(bytes);
  // The stream is closed before the authorization that started its process is released.
  pipe.reset();
  auth.reset();
  return parse_elevated_output(text, marker);
}

RunOutcome run_attributed(const std::shared_ptr<Authorizer>& authorizer, std::string_view command,
                          const RunPlan& fallback, const ShellRunLimits& limits) {
  // Shared with the elevation thread, which may outlive this call when the wait gives up.
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto promise = std::make_shared<std::promise<ElevationResult>>();
  std::future<ElevationResult> future = promise->get_future();
  try {
    // Captured by value, so the authorizer, flag and promise live as long as the thread, even
    // after this call has returned.
    spawn_detached("tolk-elevation", [authorizer, stripped = strip_leading_sudo(command), started,
                                      promise] {
      try {
        promise->set_value(run_elevated(*authorizer, stripped, *started));
      } catch (...) {
        // An exception must not leave the detached thread; through the promise it comes out of
        // `future.get()` below.
        promise->set_exception(std::current_exception());
      }
    });
  } catch (const std::exception& e) {
    return fall_back(fallback, std::string("attributed elevation thread failed (") + e.what() + ")");
  }

  // A future made from a promise does not block when destroyed, so returning here leaves the
  // elevation thread running.
  if (future.wait_for(limits.attributed_wait) != std::future_status::ready) {
    const std::string_view tail = started->load() ? kGaveUpAuthorized : kGaveUpUnobserved;
    return {ShellText::fixed(std::string(kGaveUpHead) + seconds_text(limits.attributed_wait) +
                             std::string(tail)),
            std::nullopt, true};
  }
  ElevationResult result;
  try {
    result = future.get();
  } catch (const std::exception& e) {
    return fall_back(fallback, std::string("attributed elevation thread failed (") + e.what() + ")");
  } catch (...) {
    return fall_back(fallback, "attributed elevation thread failed (unknown failure)");
  }
  if (const auto* out = std::get_if<ElevatedOutput>(&result)) {
    return {shell_result_text(out->output, "", out->exit_code, command, true), out->exit_code, false};
  }
  const auto& error = std::get<ElevationError>(result);
  // The user said no, so falling back would only bring up another request for the same command.
  if (error.kind == ElevationError::Kind::Cancelled) {
    return {ShellText::fixed(std::string(kDeclinedText)), -1, false};
  }
  // Failed covers a service that gave no authorization, a refused start, and the -1 of a script
  // with a NUL; the status goes into the log line.
  return fall_back(fallback,
                   "attributed elevation failed (OSStatus " + std::to_string(error.status) + ")");
}

}  // namespace tolk::platform::macos
