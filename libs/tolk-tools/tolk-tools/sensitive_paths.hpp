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
// - other people's homes: every home of the password database and root's, and any
//   "/Users/<name>" or "/home/<name>", when it is not the user's own;
// - the command search path: the folders a shell looks a command's name up in. What is put
//   there can stand in for a command that runs later.
//
// Paths are compared as keys (`norm`, shell_read.hpp) with the caller's home folder. Every
// function reads its arguments, the machine's list of homes (`account_homes`), the XDG data and
// state folders of the environment and the system's configuration places (`sys_paths`) only,
// and never fails. `command_reads_private` reaches the file system only through the `ReadFacts` a
// caller hands it; `private_for_reading` and `file_holds_private_key` read it themselves.
//
// What is private for reading is one reading (`private_for_reading`), which the shell box hides
// and every tool that reads a path the model names refuses: the credential places (by path, by
// name anywhere in a home, by a key file's ending), key files in the system's configuration
// places, private keys by what they hold, shell start-up files (with whatever they load) and
// every program's history (by name, not only by a list), Tolk's own data folder, every file a
// saved secret was written to and the `.git` of its work tree, other accounts' homes, and the
// system's own secrets.
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolk-tools/key_content.hpp"
#include "tolk-tools/zsh_words.hpp"

namespace tolk::tools::safety {

// The path lies in (or is) a start-up place. `path` is a path as written or resolved.
[[nodiscard]] bool is_startup_place(std::string_view path, std::string_view home);
// The path lies in (or is) a launch or autostart folder.
[[nodiscard]] bool is_launch_place(std::string_view path, std::string_view home);

// What is private beyond the lists, known only to the application: its data folder and the
// files a saved secret was written to (as written; their links are resolved here).
struct PrivateKnown {
  std::vector<std::string> data_folders;
  std::vector<std::string> private_files;
};

// What the path is private as ("the user's SSH keys", "Tolk's own data …"), judged by its
// spelling alone: `path` is absolute (or begins with "~"), and is judged as it stands, without
// resolving links. The classes of the lists, histories by name, key files of the system's
// configuration places by name, the data folders and the files of `known`, and the system's
// secrets; not the content of a file, what a start-up file loads, nor the `.git` of a work tree.
[[nodiscard]] std::optional<std::string> private_place(std::string_view path, std::string_view home,
                                                       const PrivateKnown& known = {});

// What the path is private as, for a tool about to read it: "~" expanded, a relative path taken
// from the working folder, and judged both as written (doubled slashes, "." and ".." folded) and
// where the system leads it (every link resolved, and a ".." after a link taken from where the
// link leads, as opening the path would: "/proc/self/root/../x" is "/x"), the home and the data
// folders under their real names too. Beyond `private_place`: what the shell's start-up files
// load (startup_files.hpp), the `.git` of a work tree that holds a file of `known`, a private key
// by its content, and another name (a hard link) of a private file of the home or of `known`.
// A reader that opened the file judges what it opened too (its real path and identity): a name
// can be swapped between this judgement and an open.
[[nodiscard]] std::optional<std::string> private_for_reading(std::string_view path, std::string_view home,
                                                             const PrivateKnown& known = {});

// The system's own secrets (password hashes, sudo rules, network and host keys) that are
// judged by path; host keys (/etc/ssh/ssh_host_*_key) are matched by name too.
[[nodiscard]] std::span<const std::string_view> system_secrets();
// The home folder (a real path) is a system folder that a service account has for its home
// (`/usr/sbin`, `/var/mail`, `/nonexistent`): the system's, not a person's. Root's is not.
[[nodiscard]] bool is_service_home(std::string_view real);
// Whether a file or folder of this name (lower case) may be private wherever it lies in a
// home or a system configuration place (a key's ending, a name with "hist" in it, a credential
// file's name): the cheap first test of a search of a home or of those places, which then asks
// `private_place` about the names that pass.
[[nodiscard]] bool may_name_a_private_file(std::string_view lower_name);
// The name (lower case) is private by itself wherever it lies in a home: a browser's cookie or
// login store, an SSH key's usual name, a Keychain, a key file's ending, a history's name (a
// dot-name that says history, ".histfile", "*_history").
[[nodiscard]] bool private_by_name_anywhere(std::string_view lower_name);
// The name (lower case) ends like a key or key-store file (".pem", ".key", ".p12", ...).
[[nodiscard]] bool named_like_key_file(std::string_view lower_name);

// The system's configuration places, where servers and tools installed for the whole machine
// keep their keys beside their settings (`/etc`, `/private/etc`, `/usr/local/etc`,
// `/opt/homebrew/etc`, `/opt/local/etc`, `/Library/Server`, `/Library/WebServer`), as absolute
// paths through `sys_paths`, so a test can put them elsewhere.
[[nodiscard]] std::vector<std::string> system_key_places();
// The name (lower case) is a key's in those places: a key or key-store ending (".key", ".p12",
// ".pfx", ".ppk", ".jks", ".keytab", ...), "*_key" and "*-key", and a ".pem" whose name says key
// (`privkey.pem`) but not a public one. A certificate (".crt", "fullchain.pem") stays readable;
// one that holds a key is private by what it holds.
[[nodiscard]] bool named_like_system_key_file(std::string_view lower_name);

// The home's shell and tool start-up files and the histories shells and tools keep, as paths
// below the home folder: people export tokens in the first and type them into the second. The
// files the known ones load are found on disk (startup_files.hpp), and histories by their names
// too (`startup_or_history`).
[[nodiscard]] std::span<const std::string_view> startup_files_and_histories();
// What such a file is ("the shell's start-up files and history"), when the path lies in one of
// the list, or names a history: a dot-name that says history (".histfile", ".rhistory") or a
// name ending in "_history" anywhere in a home, and in a dot-folder of the home or the XDG data
// and state folders any file or folder whose name says history ("~/.local/share/zsh/history"),
// but not a document about history ("~/Documents/history.md"), nor a program's code
// ("history.js").
[[nodiscard]] std::optional<std::string> startup_or_history(std::string_view path, std::string_view home);

// Whether a file or folder of this name (lower case) can be a credential place or the last
// part of one's path: a cheap first test for a search of a whole folder tree, which then asks
// `credential_place` about the few names that pass.
[[nodiscard]] bool may_name_a_credential_place(std::string_view lower_name);

// What a credential place holds ("the user's SSH keys"), when the path lies in one or is one.
[[nodiscard]] std::optional<std::string> credential_place(std::string_view path, std::string_view home);
// The path holds a credential place inside it (an ancestor such as the home folder).
[[nodiscard]] bool holds_credential_place(std::string_view path, std::string_view home);

// The system empties the place on its own (at restart or in a periodic clean-up): /tmp,
// /private/tmp, /var/tmp, /var/folders, /dev/shm and their /private forms.
[[nodiscard]] bool is_cleared_at_restart(std::string_view path, std::string_view home);
// A cache folder whose contents a cache reclaim can delete: the home folder's Library/Caches
// and its XDG cache folder (~/.cache), the package managers' and the developer tools' caches,
// the chat and editor apps' caches, and any of `more` (absolute folders: where the package
// managers of this machine say their caches are, $XDG_CACHE_HOME).
[[nodiscard]] bool is_reclaimed_cache(std::string_view path, std::string_view home,
                                      const std::vector<std::string>& more = {});

// The path lies in a home folder that is not the user's own (`home`): one of the password
// database's, root's, or a "/Users/<name>" or "/home/<name>" other than "Shared". A home
// inside another is judged by the innermost.
[[nodiscard]] bool in_another_home(std::string_view path, std::string_view home);
// The path is such a home folder itself.
[[nodiscard]] bool is_another_home(std::string_view path, std::string_view home);

// The folders a shell looks commands up in are ~/bin, ~/.local/bin, /usr/local/bin,
// /opt/homebrew/bin and every absolute folder of `search_path`.
// The path is one of them or lies inside one: what lands there can stand in for a command.
[[nodiscard]] bool in_command_search_path(std::string_view path, std::string_view home,
                                          const std::vector<std::string>& search_path);
// The path is one of them or holds one: moving it changes where commands are found.
[[nodiscard]] bool holds_command_search_folder(std::string_view path, std::string_view home,
                                               const std::vector<std::string>& search_path);
// Those folders as absolute paths (the home expanded, as written otherwise), for a caller that
// resolves their links and hands the resolved forms back in `search_path`.
[[nodiscard]] std::vector<std::string> command_search_folders(std::string_view home,
                                                              const std::vector<std::string>& search_path);

// The most paths one pattern of a line is expanded to when judging what it reads.
inline constexpr std::size_t kMaxPatternMatches = 10'000;

// What the file system says about the paths a command line reads. Without them a line is
// judged by its words alone.
struct ReadFacts {
  // The folder the line starts in.
  std::string cwd;
  // The absolute path with every link on the way resolved, the last component's included, and
  // "." and ".." folded; the part that does not exist is kept as written.
  std::function<std::string(const std::string& path)> real_path;
  // The existing paths an absolute pattern matches, as a shell expands it, at most
  // kMaxPatternMatches of them (as many means the search was cut short).
  std::function<std::vector<std::string>(const std::string& pattern)> glob;
  // Where the links below an existing folder lead (real paths), searching through the folders
  // those links reach as a reader that follows links would; `complete` is false when the
  // search stopped at its bound first.
  struct Links {
    std::vector<std::string> targets;
    bool complete = true;
  };
  std::function<Links(const std::string& folder)> links_below;
  // The path exists (a link counts as itself). Finds the work tree a private file lies in.
  std::function<bool(const std::string& path)> exists;
};

// What a line may show beyond the lists: the application's own data folders (as written and
// resolved) and the environment the shell starts with (none: every name unset but HOME).
struct ReadScope {
  std::vector<std::string> data_folders;
  Environment environment;
  // The line runs in the box, which hides every private place: only what names a private place
  // itself is held (so the user can approve a true read), not a folder read whole that holds
  // one, a pattern's unmatched reach or a word known only when the line runs.
  bool boxed = false;
  // Whether the box's identity may read a path by permissions (none: it may read what the
  // user may). A boxed line that names a path closed to it is held, listers' paths included,
  // rather than run into "Permission denied".
  std::function<bool(const std::string& path)> box_can_read = {};
};

// What a shell command line would show of a protected file, for the approval dialog: the
// first credential place (or file of `private_files`, given as keys or paths, or data folder
// of `scope`) that a program of the line other than a pure lister (`ls`, `stat`, `du`, `test`,
// ...) names, by a path in or at it, by a pattern whose fixed part holds it, or by a folder
// that holds it given to a program that reads folders whole (`grep -r`, `tar`, `rg`, `cp -R`,
// `find -exec`, ...). None when the line names nothing of the kind. `private_files` are
// described as "a file a saved secret was written to".
//
// Words are read as zsh expands them (zsh_words.hpp): variables from `scope.environment` and
// the line's own assignments, braces, `$'…'`. A word with an expansion the line does not
// spell out (`${x:-…}`, `$(…)`, `~user`) is judged by its fixed front: a read there is held
// when that front could lead into the home folder, a credential place or the data folder.
//
// The environment counts as a saved login: a dump of it (`env`, `printenv`, `set`,
// `typeset`/`export -p`, `ps e`, `/proc/<pid>/environ`) and any `$NAME` or `printenv NAME`
// whose name says it holds one (names_a_secret) are held, by every program, listers too.
//
// With `facts`, each path is judged where it leads: a relative one against the starting folder
// and every folder a `cd` or `pushd` of the line goes to, a pattern by each path it matches,
// and every path after its links are resolved. A folder read whole that holds a link into a
// credential place (or to a private file) is judged as that place, and one too large to search
// for such links is held too. After a `cd` to a folder that cannot be read from the line, a
// relative path named like a private file is held. A `git` command that shows file contents
// (`show`, `grep`, `diff`, `log -p`, `cat-file`, `archive`, ...) run in a work tree that holds
// a private file (the nearest folder above it with a `.git`), directly, after a `cd` or with
// `-C`, is held, and so is any read inside that work tree's `.git`.
[[nodiscard]] std::optional<std::string> command_reads_private(std::string_view command, std::string_view home,
                                                               const std::set<std::string>& private_files = {},
                                                               const ReadFacts* facts = nullptr,
                                                               const ReadScope& scope = {});

}  // namespace tolk::tools::safety
