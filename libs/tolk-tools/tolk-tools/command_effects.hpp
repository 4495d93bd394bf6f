#pragma once
// Sorting shell commands by their effect: does a command line stop processes, and does it
// change the machine at all (as opposed to only reading). The harness journals the changes
// of a state-changing command; the shell runner asks for approval before a kill. Both look
// inside what a command hands on (shell and interpreter scripts, xargs and find -exec), so
// `bash -c 'mv a b'` is a change like `mv a b`. Pure functions.
#include <string_view>

namespace tolk::tools::safety {

// A word naming a process killer (kill, pkill, killall, taskkill, Stop-Process, spps),
// path-qualified or with `.exe`.
bool is_kill_word(std::string_view word);
bool kills_a_process(std::string_view command);
bool is_state_changing(std::string_view command);

}  // namespace tolk::tools::safety
