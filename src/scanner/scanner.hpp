#pragma once
// The scanner interface and what the five check scanners share: how their checks become scan
// rows and a tick result, and the command runner they use.
//
// A tick works without the journal lock: its commands run first, and the lock is taken only
// for the short sections that read or write rows. So nothing that needs the journal (a chat
// turn, the session list, the diagnosis cards) waits while a scanner's commands run.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal/scans.hpp"
#include "journal/shared_db.hpp"

namespace tolk::scanner {

using Budget = std::chrono::nanoseconds;

// The result of a successful tick.
struct TickOutcome {
  std::string summary;  // one line
  std::uint32_t progress_pct = 0;  // 0 to 100
  bool complete = false;           // nothing left to do
};

// One check of a check scanner.
struct RawCheck {
  std::string_view id;      // "security.firewall": the scan type, a dot, the check's name
  std::string_view label;   // "Firewall"
  std::string_view status;  // exactly "pass", "warn" or "fail"
  std::string detail;       // the finding
};

inline constexpr std::string_view kPass = "pass";
inline constexpr std::string_view kWarn = "warn";
inline constexpr std::string_view kFail = "fail";

// How long one scanner command may run and how much of its output is kept. A command that
// runs past its deadline is killed and counts as having given no answer.
struct CommandLimits {
  std::chrono::milliseconds deadline{60'000};
  std::size_t output_cap = 1 << 20;
};

class Scanner {
 public:
  virtual ~Scanner() = default;
  virtual std::string_view scan_type() const = 0;
  virtual std::string_view display_name() const = 0;
  // One piece of work within about `budget`; the rows it found are stored before it returns.
  // `db` is not locked by the caller: the tick locks it only while it reads or writes rows.
  // Throws tolk::Error when its rows cannot be stored.
  virtual TickOutcome tick(Budget budget, journal::SharedDb& db) = 0;
  // Whether the Mac is quiet enough for background scanning.
  virtual bool is_system_idle() const { return true; }
};

// The scan row of a check: path = id, category = scan type, key = label, value 100/50/0 for
// pass/warn/anything else, value_text = status, metadata = detail, generation 1.
journal::ScanRow check_row(std::string_view scan_type, const RawCheck& check);

// The shared end of a check scanner's tick: stores every check (in order, one call, under the
// journal lock) and gives "{passed}/{total} checks passed", 100, complete. A storage failure
// is thrown unchanged.
TickOutcome store_checks(journal::SharedDb& db, std::string_view scan_type, const std::vector<RawCheck>& checks);

// What a scanner command gave. `answered` is false when it could not be started, was killed
// at its deadline, or printed more than the cap: then nothing it printed is used.
struct CommandOutput {
  bool started = false;  // the program could be started
  bool answered = false;
  std::optional<int> exit_code;  // a normal exit
  std::string out;               // decoded, untrimmed
  std::string err;
};

// Runs the program behind a sys_paths key (or a path) with the arguments, stdin closed, both
// outputs captured, under the limits. Never throws.
CommandOutput run_command(std::string_view program, const std::vector<std::string>& args,
                          const CommandLimits& limits = {});

// Starts `run_command` on a thread of its own, for checks whose commands do not depend on one
// another: a tick then takes as long as its slowest command, not their sum. With no thread to
// be had, the command runs when its answer is asked for.
std::future<CommandOutput> start_command(std::string_view program, std::vector<std::string> args,
                                         const CommandLimits& limits = {});

// The text of a command as the checks read it: the trimmed standard output when it exited 0,
// else "{out} {err}" trimmed; empty when it gave no answer.
std::string command_text(const CommandOutput& r);
std::string run_cmd(std::string_view program, const std::vector<std::string>& args,
                    const CommandLimits& limits = {});

// Whether `word` stands in `text` as a whole word: not preceded or followed by an ASCII
// letter or digit. Compared as given (callers lower-case both when case does not matter).
bool has_word(std::string_view text, std::string_view word);

}  // namespace tolk::scanner
