#pragma once
// Reading a program's arguments the way its own option parser does, against a list of the
// options known to only read. Whatever the list does not know (an option, a spelling, an
// abbreviation that could mean an option not on it) makes the reading fail, and a failed
// reading is never a read: a list of what reads can be incomplete and only ask too often,
// where a list of what writes, once incomplete, lets a write through.
//
// The spellings read are those of getopt_long and its relatives: short options bundled
// (`-rn`) and with their value attached (`-k2`) or in the next word (`-k 2`); long options
// with `=value` or a separate value, and by any prefix that can only mean one listed option
// (`--outp` for `--output`); `--` ending the options; options after operands (GNU order)
// unless the program stops at its first operand. Pure functions.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolk-tools/shell_read.hpp"

namespace tolk::tools::safety {

struct OptionList {
  // Short option letters that take no value.
  std::string_view flags = {};
  // Short option letters that take a value: the rest of their word, or the next word.
  std::string_view valued = {};
  // Short option letters whose value is optional and only ever attached (`-U3`, `-d[file]`).
  std::string_view optional = {};
  // The long options that only read, space-separated, each written bare (no value), with a
  // trailing `=` (takes a value: `--opt=v` or `--opt v`) or `?` (an optional value, only as
  // `--opt=v`).
  std::string_view longs = {};
  // The program's other long options (those that write, run or read a start-up file), names
  // only. They are never accepted, and an abbreviation that could mean one of them is
  // refused with them.
  std::string_view denied = {};
  // Options end at the first operand (POSIX order, as the BSD tools and the shells read).
  bool stops_at_operand = false;
  // A word starting with digits (`-20`, `-5f`) gives a count (recorded as option `#`).
  bool counts = false;
  // Long options may also be written with a single dash (`-cmd`, `-plain`); exact names only,
  // after which a word of one dash reads as short options.
  bool one_dash_longs = false;
  // Long options match only exactly (the program takes no abbreviations).
  bool exact_longs = false;
};

struct ReadOption {
  std::string name;  // the letter of a short option, the full name of a long one, `#` for a count
  std::optional<std::string> value;
};

struct ReadArguments {
  std::vector<ReadOption> options;  // in the order given: the last mode flag wins
  Tokens operands;
  // Where each operand stands among the arguments read.
  std::vector<std::size_t> operand_at;
  bool has(std::string_view name) const;
  // The value of the last `name` given, if any carried one.
  std::optional<std::string> last(std::string_view name) const;
};

// The arguments read against the list; none when any of them is not on it.
std::optional<ReadArguments> read_options(Args args, const OptionList& list);

// What a long option word means against a set of names (allowed and denied): the full name
// it is or abbreviates, or none when it is unknown or could mean more than one name.
std::optional<std::string_view> resolve_long(std::string_view word, std::string_view names);

}  // namespace tolk::tools::safety
