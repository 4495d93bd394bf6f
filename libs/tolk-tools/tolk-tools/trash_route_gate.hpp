#pragma once
// The trash-route gate: files put into a Trash folder by a shell command or a file move get
// no origin record, so Finder's Put Back silently does nothing for them, and on another
// volume a plain move copies the bytes onto the disk the user wants to empty. Any step whose
// destination is a Trash folder is refused and the model is sent to `mac_move_to_trash`.
// Pure functions.
#include <span>
#include <string>
#include <string_view>

#include "tolk-tools/protected_gate.hpp"

namespace tolk::tools::safety {

// The caller's Trash folders (home volume and mounted volumes); "~/.Trash" is always added
// in front of them.
using TrashRoots = std::span<const std::string>;

// Gated, tag "trash-route", when a command of the line puts files into a Trash folder: the
// destination of mv/cp/ln/install/ditto/rsync (or their target-directory option), an operand
// of mkdir/touch, or anything it writes (a redirection, `tee`, `dd of=`), also inside the
// scripts it hands to a shell (three levels deep) and the commands xargs and find -exec run.
ResourceDecision trash_route_gate(std::string_view command, std::string_view home, TrashRoots roots);
// The refusal as soon as one destination is a Trash folder or lies inside one.
ResourceDecision trash_route_gate_paths(std::span<const std::string> destinations, std::string_view home,
                                        TrashRoots roots);

}  // namespace tolk::tools::safety
