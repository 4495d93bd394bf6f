/*
 * Carries a check scanner's work from command to stored rows. run_command() turns every failure
 * into an empty or unanswered result, command_text() reduces that to one string, and has_word()
 * helps the parsers search it. store_checks() then turns the finished checks into rows, writes
 * them in one call and reports the tick as complete.
 */
#include "scanner/scanner.hpp"

#include <cctype>

#include "core/process.hpp"
#include "core/sys_paths.hpp"
#include "core/text.hpp"
#include "platform/console_text.hpp"

namespace tolk::scanner {

namespace {

// A program named by a sys_paths key goes through the table; a name that is not a key (a
// path, or a program looked up on PATH) is used as it is.
std::string program_path(std::string_view program) {
  if (program.find('/') != std::string_view::npos) return std::string(program);
  try {
    return sys_paths::get(program);
  } catch (...) {
    return std::string(program);
  }
}

// The cast is needed because isalnum is undefined for negative values, which the bytes of
// non-ASCII text can be. An underscore is not a word character, so it ends a word.
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

}  // namespace

journal::ScanRow check_row(std::string_view scan_type, const RawCheck& check) {
  journal::ScanRow row;
  row.path = std::string(check.id);
  row.category = std::string(scan_type);
  row.key = std::string(check.label);
  row.value_num = check.status == kPass ? 100.0 : check.status == kWarn ? 50.0 : 0.0;
  row.value_text = std::string(check.status);
  row.metadata = check.detail;
  row.long_unopened = false;
  row.generation = 1;
  return row;
}

TickOutcome store_checks(journal::SharedDb& db, std::string_view scan_type, const std::vector<RawCheck>& checks) {
  std::size_t passed = 0;
  // The rows are built before the lock is taken, and the block below ends it right after the
  // write. Only passes are counted: two passes and a warning give "2/3 checks passed".
  std::vector<journal::ScanRow> rows;
  rows.reserve(checks.size());
  for (const RawCheck& c : checks) {
    if (c.status == kPass) ++passed;
    rows.push_back(check_row(scan_type, c));
  }
  {
    auto conn = db.lock();
    journal::upsert_scan_results(*conn, scan_type, rows);
  }
  return TickOutcome{std::to_string(passed) + "/" + std::to_string(checks.size()) + " checks passed", 100, true};
}

CommandOutput run_command(std::string_view program, const std::vector<std::string>& args,
                          const CommandLimits& limits) {
  CommandOutput answer;
  try {
    ProcessSpec spec;
    spec.program = program_path(program);
    spec.args = args;
    spec.timeout = limits.deadline;
    spec.max_output = limits.output_cap;
    // Numbers and words as the checks read them, whatever the user's locale.
    spec.env = {{"LC_ALL", "C"}};
    ProcessResult r = process_runner().run(spec);
    answer.started = r.outcome != ProcessOutcome::SpawnFailed;
    // Returns with `started` set but `answered` still false, so a caller can tell a program that
    // ran without a usable answer from one that could not be started.
    if (!r.finished() || r.out_truncated || r.err_truncated) return answer;
    answer.answered = true;
    if (r.outcome == ProcessOutcome::Exited) answer.exit_code = r.exit_code;
    answer.out = platform::console_text::decode_console(r.out);
    answer.err = platform::console_text::decode_console(r.err);
  } catch (...) {
    // Drops whatever was filled in before the exception, so no half-made answer gets out.
    answer = CommandOutput{};
  }
  return answer;
}

std::future<CommandOutput> start_command(std::string_view program, std::vector<std::string> args,
                                         const CommandLimits& limits) {
  // Holds its own copies, because the caller's text and limits may be gone by the time the thread
  // reads them. Dropping the returned future of a running command waits for that command to end.
  auto run = [program = std::string(program), args = std::move(args), limits] {
    return run_command(program, args, limits);
  };
  try {
    // `run` is copied, not moved, so it is still whole for the deferred attempt if no thread can
    // be made.
    return std::async(std::launch::async, run);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, run);
  }
}

std::string run_cmd(std::string_view program, const std::vector<std::string>& args, const CommandLimits& limits) {
  return command_text(run_command(program, args, limits));
}

std::string command_text(const CommandOutput& r) {
  if (!r.answered) return "";
  // A missing exit code does not equal 0, so such an answer also takes the path below and includes
  // the error output.
  if (r.exit_code == 0) return std::string(trim(r.out));
  return std::string(trim(r.out + " " + r.err));
}

bool has_word(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  // Goes on one character after a rejected match. Looking for "1 received" in "11 received, 1
  // received", the first match follows a digit and is refused, and the second is accepted.
  for (std::size_t pos = text.find(word); pos != std::string_view::npos; pos = text.find(word, pos + 1)) {
    const bool starts = pos == 0 || !word_char(text[pos - 1]);
    const std::size_t end = pos + word.size();
    const bool ends = end == text.size() || !word_char(text[end]);
    if (starts && ends) return true;
  }
  return false;
}

}  // namespace tolk::scanner
