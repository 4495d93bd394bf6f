#include "agent/step_end.hpp"

#include "core/text.hpp"
#include "platform/macos/shell_run.hpp"

namespace tolk::agent {

namespace {

constexpr int kExitNotFound = 127;
constexpr int kExitNotPermitted = 126;

// What the command printed: the shell result's text before the exit-code line that Tolk
// adds, so Tolk's own notes after it are never read as the command's words.
std::string_view printed(std::string_view text) {
  if (text.starts_with("(no output, exit code: ")) return {};
  const auto at = text.rfind("\n\n[exit code: ");
  return at == std::string_view::npos ? text : text.substr(0, at);
}

std::string_view shell_end(harness::CallEnd end, const json& data, std::string_view text) {
  using harness::CallEnd;
  using platform::macos::kDeclinedText;
  using platform::macos::kNoBoxText;
  if (text.starts_with(kDeclinedText)) return "declined";
  if (get_bool(data, "blocked") == true) return "held_back";
  const auto code = get_int(data, "exit_code");
  if (!code) {
    // Nothing ran to an exit: no box to run it in, or it could not start or was cut off.
    if (text.starts_with(kNoBoxText.substr(0, kNoBoxText.find('{')))) return "held_back";
    return "failed";
  }
  if (*code == kExitNotFound) return "not_found";
  if (*code == kExitNotPermitted) return "not_permitted";
  if (*code != 0) {
    const std::string said = ascii_lower(printed(text));
    if (contains(said, "command not found")) return "not_found";
    if (contains(said, "permission denied") || contains(said, "operation not permitted")) return "not_permitted";
    // Killed by a signal: the command did not get to its end.
    if (*code < 0) return "failed";
    // It printed nothing but its complaint (`cat` of a missing file): it did not do its work.
    if (get_bool(data, "only_errors") == true) return "failed";
  }
  // A read that exits with an answer of its own (grep finding nothing) did its work; a change
  // that exits with an error the harness has already told as failed.
  return end == CallEnd::Failed ? "failed" : "done";
}

}  // namespace

std::string_view step_end(std::string_view tool, harness::CallEnd end, const json& data, std::string_view text) {
  using harness::CallEnd;
  if (end != CallEnd::Done && end != CallEnd::Failed) return harness::to_string(end);
  if (tool == "shell_run") return shell_end(end, data, text);
  if (end == CallEnd::Failed) return "failed";
  // A tool's own refusal and its own error are ordinary results that did not do the work.
  if (auto refused = get_string(data, "refused"); refused && !refused->empty()) return "held_back";
  if (auto error = get_string(data, "error"); error && !error->empty()) return "failed";
  return "done";
}

}  // namespace tolk::agent
