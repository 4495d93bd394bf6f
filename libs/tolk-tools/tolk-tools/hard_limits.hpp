#pragma once
// Hard limits: commands that are never run, whoever asks and whatever approves them.
//
// Wiping the system or the whole home folder, deleting the Keychain or the security
// identity, and erasing, partitioning or reformatting a disk. The deletion gate applies these
// to every shell command; the staged removal asks about "rm -rf '<path>'" for each path.
#include <optional>
#include <string>
#include <string_view>

namespace tolk::tools::safety {

// The refusal text for a command that breaks a hard limit, or none. None says nothing else
// about the command's safety. Deletion targets are those of delete_targets_raw (find -exec
// commands included) and those of every script or command the line hands on, read to the
// same depth as the disk verbs (4 levels of scripts). Writing onto a whole disk device
// (`of=`, a redirection, `tee`) erases it whatever the program.
std::optional<std::string> hard_denied(std::string_view command, std::string_view home);

}  // namespace tolk::tools::safety
