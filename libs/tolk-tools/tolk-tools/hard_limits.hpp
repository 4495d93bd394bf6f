#pragma once
// Hard limits: commands that are never run, whoever asks and whatever approves them.
//
// Wiping the system or the whole home folder, deleting the Keychain or the security
// identity, and erasing, partitioning or reformatting a disk. The deletion gate applies these
// to every shell command; the staged removal asks about "rm -rf '<path>'" for each path.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::tools::safety {

// How many levels of scripts handed to an interpreter are opened when looking for a disk
// verb: a text this deep is judged but not opened further.
inline constexpr int kDiskJudgeDepth = 4;

inline constexpr std::string_view kWipeMessage =
    "Refused: `{}` would wipe the operating system or your entire home folder. This is a hard "
    "limit \u2014 Tolk will not run it even if asked. To free space, target specific caches "
    "and large files instead.";
inline constexpr std::string_view kSecurityIdentityMessage =
    "Refused: this targets your Keychain / security identity \u2014 deleting it would lock you "
    "out of saved passwords and app logins, irrecoverably. This is a hard limit.";
inline constexpr std::string_view kDiskMessage =
    "Refused: erasing a disk/volume is irreversible and outside what storage cleanup should "
    "ever do. This is a hard limit.";

// The refusal text for a command that breaks a hard limit, or none. None says nothing else
// about the command's safety. Deletion targets are those of delete_targets_raw (find -exec
// commands included) and those of every script or command the line hands on, read to the
// same depth as the disk verbs.
std::optional<std::string> hard_denied(std::string_view command, std::string_view home);

// The text itself, then (below kDiskJudgeDepth) the pieces of every script or command it
// hands on: an interpreter's script (`sh -c`, `cmd /c`, `pwsh -command`), an `eval`, the
// command of `xargs`, the commands of `find -exec`, and command substitutions. A script is
// cut the shared way, then also where a shell would cut it differently (quotes honoured).
std::vector<std::string> disk_judge_texts(std::string_view text, int depth = 0);

// Quotes, `(` and `{` trimmed, directory dropped, lower-cased, one `.exe` removed:
// `C:\Windows\System32\FORMAT.COM` gives `format.com`.
std::string disk_verb_base(std::string_view word);

}  // namespace tolk::tools::safety
