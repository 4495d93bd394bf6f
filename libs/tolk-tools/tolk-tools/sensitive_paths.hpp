#pragma once
// The places a change or a read is judged by, whatever tool names them. Each list lives here
// once, so a shell command, a file move, a secret write and a file read agree on them:
//
// - start-up places: files and folders whose contents something runs on its own later (shell
//   start-up files, autostart and launch folders, login hooks, cron, sudoers, repository
//   hooks and configuration, authorized_keys) in any user's home or in the system;
// - launch folders: the start-up places whose items are launch jobs and autostart entries
//   (moving one out turns the item off);
// - credential places: files and folders that hold a key, a token or a saved password (SSH
//   and GPG keys, cloud and registry credentials, `.netrc`, Keychains, browser cookie and
//   login stores). A tool never shows what they hold to the assistant unasked;
// - places cleared at restart, and the cache folders a reclaim empties: what lands there is
//   gone later with no Trash in between.
//
// Paths are compared as keys (`norm`, shell_read.hpp) with the caller's home folder. Every
// function is pure: it reads its arguments only, touches no file and never fails.
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tolk::tools::safety {

// The path lies in (or is) a start-up place. `path` is a path as written or resolved.
[[nodiscard]] bool is_startup_place(std::string_view path, std::string_view home);
// The path lies in (or is) a launch or autostart folder.
[[nodiscard]] bool is_launch_place(std::string_view path, std::string_view home);

// What a credential place holds ("the user's SSH keys"), when the path lies in one or is one.
[[nodiscard]] std::optional<std::string> credential_place(std::string_view path, std::string_view home);
// The path holds a credential place inside it (an ancestor such as the home folder).
[[nodiscard]] bool holds_credential_place(std::string_view path, std::string_view home);

// The system empties the place on its own (at restart or in a periodic clean-up): /tmp,
// /private/tmp, /var/tmp, /var/folders, /dev/shm and their /private forms.
[[nodiscard]] bool is_cleared_at_restart(std::string_view path, std::string_view home);
// A cache folder whose contents the cache reclaim deletes (the home folder's Library/Caches,
// the package managers' and the developer tools' caches, the chat and editor apps' caches).
[[nodiscard]] bool is_reclaimed_cache(std::string_view path, std::string_view home);

// What a shell command line would show of a protected file, for the approval dialog: the
// first credential place (or file of `private_files`, given as keys or paths) that a program
// of the line other than a pure lister (`ls`, `stat`, `du`, `test`, ...) names, by a path in
// or at it, by a pattern whose fixed part holds it, or by a folder that holds it given to a
// program that reads folders whole (`grep -r`, `tar`, `rg`, `cp -R`, `find -exec`, ...). None
// when the line names nothing of the kind. `private_files` are described as "a file a saved
// secret was written to".
[[nodiscard]] std::optional<std::string> command_reads_private(std::string_view command, std::string_view home,
                                                               const std::set<std::string>& private_files = {});

}  // namespace tolk::tools::safety
