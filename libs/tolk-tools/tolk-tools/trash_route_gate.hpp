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

extern const std::string_view TRASH_ROUTE_MESSAGE;

// The caller's Trash folders (home volume and mounted volumes); "~/.Trash" is always added
// in front of them.
using TrashRoots = std::span<const std::string>;

ResourceDecision trash_route_gate(std::string_view command, std::string_view home, TrashRoots roots);
// Scripts nested `depth` levels down; at 4 or more nothing is looked at.
ResourceDecision trash_route_gate_inner(std::string_view command, std::string_view home, TrashRoots roots,
                                        int depth);
// The refusal as soon as one destination is a Trash path.
ResourceDecision trash_route_gate_paths(std::span<const std::string> destinations, std::string_view home,
                                        TrashRoots roots);
// A volume's `.Trashes`, `~/.Trash` or one of the roots, or anything inside them.
bool is_trash_path(std::string_view path, std::string_view home, TrashRoots roots);
// Gated, tag "trash-route".
ResourceDecision trash_route_refusal();

}  // namespace tolk::tools::safety
