#pragma once
// Where `sudo` sits in a command line the model wrote for `shell_run`: whether the line
// starts with it, whether some command of the line really runs it, and the line without its
// leading `sudo`. A substring test is not enough: `sudo` inside quotes, a comment, a quoted
// here-document or a search pattern runs nothing, while `sudo` inside a command
// substitution, behind `env`/`nohup`/`xargs`, in an `eval` or in a `sh -c` script does.
//
// The scanner is not a shell grammar. It cuts a line into segments (simple commands) and
// words closely enough to find each segment's command word:
//   sudo ls; echo 'a; b'      (sudo, ls) and (echo, "a; b")
//   echo $(sudo id)           (sudo, id), then (echo, "") — the substitution's commands come
//                             first, and it leaves an empty word open in its own segment
//   cat <<EOF \n $(sudo id) \n EOF    the body of an unquoted here-document is searched
//                             for substitutions; a quoted delimiter (<<'EOF') leaves it unread
// Nesting (substitutions, `eval`, `sh -c`) is followed to depth 32; beyond it a line is
// judged by the coarse word test `contains_sudo_word`.
//
// All functions are pure and total: any text gives a result.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolk::tools::safety {

// Depth at which the scan and the sudo test stop following nested text.
inline constexpr unsigned kMaxScanDepth = 32;

using Segment = std::vector<std::string>;

// Leading white space skipped, the text begins with `sudo` followed by the end or white space.
bool is_sudo_command(std::string_view command);
// Some maximal run of word characters (letters, numbers, `-`, `.`, `/`, `_`) is `sudo` or
// ends with `/sudo`: `/usr/bin/sudo` counts, `pseudo`, `sudo-rs` and `x.sudo` do not.
bool contains_sudo_word(std::string_view text);

// The segments of a command line, nested texts' segments before the segment holding them.
std::vector<Segment> shell_segments_at(std::string_view command, unsigned depth);

// The inner text of a parenthesised span whose `(` lies just before `start`, and the index
// just past its closing `)` (the length when it is never closed). Quotes are honoured.
std::pair<std::u32string, std::size_t> take_balanced(std::u32string_view chars, std::size_t start);
// The text up to the next backtick, and the index just past it (the length when none).
std::pair<std::u32string, std::size_t> take_until(std::u32string_view chars, std::size_t start);

// Some segment of the command really runs `sudo` (directly, path-qualified, behind
// assignments, keywords or wrappers, inside `eval` or a shell's `-c` script). Start at 0.
bool invokes_sudo(std::string_view command, unsigned depth = 0);

// The command without a leading `sudo` and its flag options (`-n`, `-E`, `-kS` ...). An
// option taking a value (`-u root`), a long option or a lone `-` stops the stripping and
// stays. A command not starting with `sudo` comes back unchanged.
std::string strip_leading_sudo(std::string_view command);

}  // namespace tolk::tools::safety
