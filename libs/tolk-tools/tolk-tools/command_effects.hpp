#pragma once
// Sorting shell commands by their effect: does a command line stop processes, and does it
// change the machine at all (as opposed to only reading). The harness journals the changes
// of a state-changing command and asks for a go-ahead before one; the shell runner asks for
// approval before a kill. Both read the line through the shared reader and look inside what
// a command hands on (substitutions, shell and interpreter scripts, xargs and find -exec),
// so `bash -c 'mv a b'` and `echo $(touch x)` are changes like `mv a b`.
//
// What counts as a change is one table in command_effects.cpp, and what only reads another:
// a program reads only when the reading table lists it and every option it is given is one
// it reads with, spelled as the program itself would take it (option_reader.hpp). Pure
// functions.
#include <cstddef>
#include <optional>
#include <string_view>

#include "tolk-tools/shell_read.hpp"

namespace tolk::tools::safety {

// Some command of the line runs kill, pkill, killall, taskkill, Stop-Process or spps
// (path-qualified, with `.exe`, behind wrappers, or run by xargs or find -exec).
bool kills_a_process(std::string_view command);
// Some command of the line changes the machine: it kills a process, writes, moves or deletes
// files, changes owners, modes or attributes, services, accounts, power, disks, settings or
// the Keychain, hands code to another reader, or cannot be read (a command word built from
// an expansion).
bool is_state_changing(std::string_view command);

// Arithmetic (the body of `$((...))`) that only computes: numbers (`12`, `0x1f`, `16#ff`),
// operators and brackets. A name is not taken (zsh evaluates a name's value as arithmetic
// again, and a value can hold a subscript that runs a command), and without a name nothing
// can be assigned.
bool only_computes(std::string_view arithmetic);

// Where the pattern of a search program stands among its arguments: grep and its kin and rg
// take their first operand as the pattern to look for, not as a file, unless an option gives
// the pattern (`-e`, `-f`). None when no operand is a pattern or the arguments are not the
// program's reading options.
std::optional<std::size_t> search_pattern_index(std::string_view program, Args args);

}  // namespace tolk::tools::safety
