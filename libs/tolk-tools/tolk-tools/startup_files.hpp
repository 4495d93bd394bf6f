#pragma once
// The files a user's shell reads when it starts, beyond the fixed list of start-up files
// (sensitive_paths.hpp): people keep their tokens in files their `.zshrc` loads (`~/.extra`,
// `~/.zshrc.local`, `~/.secrets`, a dotfile manager's `~/.dotfiles/zsh/exports.zsh`), so these
// are as private as `.zshrc` itself. Found are:
//
// - zsh's start-up files in $ZDOTDIR, taken from the environment the application starts with,
//   or as `.zshenv` sets it (`export ZDOTDIR=~/.config/zsh` gives `~/.config/zsh/.zshrc`), and
//   the home's own all the same (where a dotfile manager's link leads them);
// - every file a start-up file loads with `source` or `.`, and what those load in turn: `~`,
//   `$HOME`, `$ZDOTDIR` and the variables the files set on the way expanded as zsh expands them
//   (zsh_words.hpp), `${ZDOTDIR:-$HOME}` read as the folder it names, a relative path taken
//   from the home (where a shell starts), a pattern matched, and `for f in …; do source "$f"`
//   taken as loading each of the loop's words;
// - oh-my-zsh's custom folder (`$ZSH_CUSTOM`, else `custom` beside the `oh-my-zsh.sh` a file
//   loads), every file of which oh-my-zsh loads.
//
// The files are read as text by Tolk itself, never by running a shell: only regular files, never
// waiting on a FIFO, at most kMaxStartupFileBytes of each. A word built from what only a running
// shell knows (`$(…)`, `${0:A:h}`) is not followed. Only files in the home folder or in
// $ZDOTDIR count and are read: what a start-up file loads from elsewhere is installed software,
// not the user's own settings. Never fails.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tolk-tools/zsh_words.hpp"

namespace tolk::tools::safety {

// How deep a chain of files loading files is followed, how many files are found at most, how
// much of each is read, and how many files one pattern of a `source` line is taken to match.
inline constexpr int kMaxSourceDepth = 8;
inline constexpr std::size_t kMaxStartupFilesFound = 256;
inline constexpr std::size_t kMaxStartupFileBytes = 256 * 1024;
inline constexpr std::size_t kMaxSourcedPatternMatches = 64;

struct ShellStartup {
  std::vector<std::string> files;    // real paths of existing regular files
  std::vector<std::string> folders;  // real paths of folders a framework loads whole at start
};

// The start-up files of a shell of `home`, with `environment` as the one the application
// started with (HOME is `home` whatever it says).
[[nodiscard]] ShellStartup shell_startup_files(std::string_view home, const Environment& environment);
// The same with the application's own environment.
[[nodiscard]] ShellStartup shell_startup_files(std::string_view home);

}  // namespace tolk::tools::safety
