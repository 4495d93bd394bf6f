#pragma once
// Reading shell command lines for the safety gates.
//
// The gates never start a shell. Every gate and effect test reads a command line through the
// one reader here (`shell_commands`, and `commands_to_judge`, which adds the second readings
// below to it). It cuts a line where a shell cuts it: at `;`, `&&`, `||`, `|`, `|&`, a single
// `&` and newlines, around subshells and brace groups, and into the bodies of command
// substitutions, and only outside quotes, with `#` starting a comment only where a shell
// starts one. The cruder cuts below (`split_pipeline_commands` and its siblings, which ignore
// quotes) stay as a second reading that can only add commands to judge, never hide one: a
// gate refuses when either reading shows a reason to. So does the reading of a command with
// its expansions taken apart (`expansions_taken_apart`).
//
// Worked examples of the reader:
//   echo 'a|b' > ~/.ssh/k        one command; the quoted `|` cuts nothing
//   true & cp k ~/.ssh/          `true`, `cp k ~/.ssh/`
//   echo a\ #b; rm x             `echo a\ #b`, `rm x` (an escaped blank starts no comment)
//   ls # ; rm x                  `ls` (the rest of the line is a comment)
//   (cd /t && rm x) > f          `cd /t`, `rm x`, `> f` (the group's redirection)
//   echo $(rm x)                 `echo $(rm x)`, then `rm x` (marked as a substitution's)
//   security${IFS}help           also read as `security help`: a shell splits `$IFS`
//
// Words (`tokenize`) follow the fixed rules their readers depend on, crude ones included:
// quotes and escapes removed, a backslash inside double quotes escapes anything.
//
// Every function is pure: no state a caller can see (the last few readings of lines, simple
// commands and the scripts they hand on are kept per thread, since every gate asks for them
// again: see "readings shared by the gates" below), no file or environment access, no failure
// on any input, and time that grows linearly with the text (brackets are matched in one pass;
// scripts and substitutions are opened to a fixed depth). The home folder is always an
// argument (the value of HOME, or "" when it is unset).
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolk::tools::safety {

using Tokens = std::vector<std::string>;
// Argument lists are taken as spans so callers can pass a vector or a slice of one.
using Args = std::span<const std::string>;

// The longest command line the shell tool takes, in bytes. A longer one is refused before
// any gate reads it, so no reading of a line costs more than this bound allows.
inline constexpr std::size_t kMaxCommandBytes = 32 * 1024;

// --- words and simple commands -------------------------------------------------------

// Words with quotes and escapes removed; `$'..'`/`$".."` read as plain quotes; an unclosed
// quote ends at the end of the text; `''` yields an empty token.
Tokens tokenize(std::string_view text);
// The line as every gate reads it: its here-documents inline (here_documents_inline), then
// backslash-CR-LF and backslash-LF removed. Text without a backslash or a here-document
// comes back unchanged.
std::string unfold_continuations(std::string_view text);
// The quote-ignoring cuts (a second reading beside the shell's): cut at `;`, line feed,
// `&&`, `||` and `|`, trimmed, empties dropped.
std::vector<std::string> split_pipeline_commands(std::string_view text);
// As above but pipes stay inside a piece.
std::vector<std::string> split_lists(std::string_view text);
// As split_pipeline_commands, each piece cut again at `&`.
std::vector<std::string> split_commands_any_shell(std::string_view text);

// Drops `>`/`>>`/`2>`/`&>`/`2>&1`/`>out` and `<`/`<<`/`<<<`/`0<in`, with the target token
// when the redirection token ends in `>` (or is only `<`s after the digits).
Tokens strip_redirects(Args tokens);
// `NAME=value` with NAME of ASCII letters, digits and `_`, not starting with a digit.
bool is_assignment(std::string_view token);
// Drops leading `{`/`(`, then keeps the part after the last `/` (unless `/` ends it).
// Case is kept.
std::string normalize_leader(std::string_view token);
// Index of the first token after `sudo` and its options; `index` unchanged when the token
// there is not `sudo`.
std::size_t skip_sudo(Args tokens, std::size_t index);
// Index of the real command word behind assignments and prefix words (sudo, env, nice,
// nohup, command, exec, time, timeout, script, caffeinate, arch, `!`, `(`, `if`, ...).
std::size_t skip_command_prefixes(Args tokens, std::size_t start);

struct LeaderAndArgs {
  std::string leader;  // normalize_leader of the command word; "" when none
  Tokens args;         // every token after the command word
  // Prefix words (or assignments) used up every token: `sudo`, `xargs nohup`. Not set for
  // an empty word list.
  bool only_prefixes = false;
  // The command word is built from an expansion (`$X`, `${X}`, `$(...)`, a backtick, a brace
  // expansion `{a,b}`): what it runs cannot be read, and no word after it is read as its
  // subcommand.
  bool from_expansion = false;
  // The command word names its program by a path (`./x`, `/usr/bin/x`), not by a name the
  // search path resolves.
  bool by_path = false;
};
// Tokenize, strip redirections, skip prefixes.
LeaderAndArgs leader_and_args(std::string_view simple_command);
// Leader and arguments of an already tokenized word list (redirections already stripped),
// prefixes skipped from `start`: the way a command word nested in `xargs` or `find -exec`
// is looked through its wrappers.
LeaderAndArgs leader_and_args_of(Args tokens, std::size_t start = 0);
// A subshell's closing `)` sticks to the last word (`(rm -rf ~/x)` reads `~/x)`); this drops
// a trailing run of `)` from the last argument, and the argument itself when nothing else
// is left of it. Words holding a `(` are left alone (`$(cmd)` stays as written).
void drop_group_close(Tokens& args);

// A redirection glued to a word is cut off it, the way a shell reads an unquoted `<` or `>`:
// `rm>/dev/null` gives `rm` and `>/dev/null`, `~/x</dev/null` gives `~/x` and `</dev/null`,
// `2>/dev/null>&2` gives `2>/dev/null` and `>&2`. An operator stays with its target (`2>&1`,
// `&>f`), and a here-string (`<<<word`) is kept whole, since its word is script text.
Tokens split_glued_redirects(Args tokens);

// The words of a simple command as a shell reads its redirections: tokenized, with a
// redirection glued to a word cut off it (as split_glued_redirects), but only at a `<` or
// `>` outside quotes and not escaped. `redirect[i]` marks a word that begins with such an
// unquoted operator. So the quoted script of `sh -c 'echo x > f'` stays one word, and `'>'`
// is a plain argument. `quoting[i]` tells, for every byte of the word, how it was written:
// `1` bare, `d` inside double quotes, `0` inside single quotes or escaped.
struct ShellWords {
  Tokens words;
  std::vector<bool> redirect;
  std::vector<std::string> quoting;
};
ShellWords shell_words(std::string_view simple_command);
// Those words without the redirections and their targets (the strip_redirects rule, for the
// marked words only).
Tokens command_words(std::string_view simple_command);

// The command a shell would run for this simple command: like leader_and_args, but read
// from command_words (glued redirections cut off, quoted text left whole), and a subshell's
// closing `)` is dropped (drop_group_close). The gates read with this, so that
// `rm -rf ~>/dev/null`, `rm>/dev/null -rf /` and `(rm -rf /)` show what they delete and
// `bash -c 'echo x >> ~/.ssh/k'` hands its whole script on.
LeaderAndArgs read_simple_command(std::string_view simple_command);

// The script a here-string hands to sh/zsh/bash (`bash <<< 'rm x'`): another way of giving
// a shell its inline script. None for other leaders or without a here-string.
std::optional<std::string> here_string_script(std::string_view simple_command);

// The text up to its first white space (Unicode White_Space), after trimming it: the first
// word of a raw text, quotes and all.
std::string leading_word(std::string_view text);
// Unicode White_Space, for one byte of ASCII (tab to carriage return, and space); false for
// any other byte. Lets a reader of text that turns out to be ASCII skip decoding it.
inline bool is_ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// True when a single `|` remains after every `||` is taken out (left to right).
bool has_pipe(std::string_view text);

// Words joined into a text that tokenize reads back as the same words (each one single-
// quoted). Used to hand a nested command on to readers that take text.
std::string quote_words(Args words);

// --- the reader: simple commands as a shell cuts them ------------------------------------

// How deep scripts, substitutions and the commands of xargs and find -exec are opened.
inline constexpr int kMaxNesting = 8;

// One simple command of a line.
struct SimpleCommand {
  std::string text;              // as written, trimmed; its words keep their quotes
  bool in_substitution = false;  // inside `$(...)`, backticks, `<(...)` or `>(...)`
  bool piped = false;            // its standard input is the output of a pipe
  // Set on a reading with expansions taken apart whose command word was built from one: that
  // word (`${IFS}rm`, `$x`, `{rm,-rf,/}`), which the line as written leaves unreadable.
  std::string expanded_word = {};
  // Read from the body of an arithmetic expansion `$((...))` (or a bracket inside it): text
  // that zsh evaluates as numbers, unless it holds a command after all.
  bool arithmetic = false;
  bool operator==(const SimpleCommand&) const = default;
};

struct CommandLine {
  std::vector<SimpleCommand> commands;  // in the order they start in the text
  bool open_quote = false;  // a quote is left open at the end of the text
  bool too_deep = false;    // substitutions nested deeper than kMaxNesting were not read
};

// The simple commands a shell would run for the text, in one pass: cut at `;`, `&&`, `||`,
// `|`, `|&`, a single `&` and newlines outside quotes and escapes (`&>`, `>&` and `2>&1`
// are redirections, not cuts); subshells `( )` and brace groups `{ }` opened, with a
// redirection after the group's close read as a command of its own; the bodies of `$(...)`,
// backticks, `<(...)` and `>(...)` read as commands of their own down to kMaxNesting levels;
// `#` at the start of a word starts a comment that runs to the end of the line. An unclosed
// bracket or quote runs to the end of the text. Here-documents are not known: their lines
// are read as commands, which can only add commands to judge.
CommandLine shell_commands(std::string_view text);

// The line with each here-document that a program takes as data (`cat`, `sort`, `wc`,
// `grep`, `tee`, ...: see kDataReaders) given as a here-string of the same text, so that the
// readers judge it as the program's input. Its plain text, which the program only reads,
// stands as the inert word `'_'`, so that nothing in it reads as a command, a separator, a
// path or a name a gate looks for; each expansion of an unquoted delimiter's body (`$(…)`,
// backticks, `$name`, `${…}`, `$((…))`) stands in double quotes, as on the command line:
//   cat <<'EOF'\n$(rm x)\nEOF    reads as   cat <<< '_'
//   cat <<EOF\nhi $(id)\nEOF     reads as   cat <<< '_'"$(id)"'_'
// A body ends at the first line that zsh could take for its delimiter (blanks around it
// ignored), so what zsh runs after a body is never taken into it. The line is returned as it
// stands (every body line read as a command, as shell_commands reads it) wherever the reading
// is not sure: a delimiter word with anything but plain characters and quotes, a body line
// ending in a backslash (which zsh may join to the next), an operator inside backticks or
// arithmetic, or a program that runs code (is_code_reader) reading a pipe. A here-document
// given to any other program (`sh <<EOF`, `python3 <<EOF`, `sed -f - <<EOF`) stays as written.
// unfold_continuations, and so every gate, reads a line through this first.
std::string here_documents_inline(std::string_view text);

// The second, quote-ignoring cut a gate adds to the shell's reading.
enum class AlsoCut { None, Pipeline, AnyShell };

// What a gate judges: the shell's commands of the text (its here-documents inline, as
// here_documents_inline gives them, then line continuations unfolded), each
// followed by its reading with expansions taken apart (as expansions_taken_apart, where a
// name given a value earlier in the line, `x=rm; $x -rf ~`, reads as that value), then the
// pieces of the quote-ignoring cut `also` of the text that the shell's reading did not give
// (such a piece is neither piped nor in a substitution). Each text once.
CommandLine commands_to_judge(std::string_view text, AlsoCut also);

// --- readings shared by the gates of one decision ------------------------------------
//
// Every gate reads the same line, and the same simple commands and scripts in it, again and
// again. These give the one reading of a text that the function named beside each would copy
// out: it is made once for each text on each thread and shared while held, so the gates of
// a decision all walk the same reading. What is kept is bounded (the last few readings of
// each kind) and found by the whole text, so no reading of one text ever answers for another,
// and nothing is shared between threads.
std::shared_ptr<const CommandLine> shared_commands_to_judge(std::string_view text, AlsoCut also);  // commands_to_judge
std::shared_ptr<const LeaderAndArgs> shared_simple_command(std::string_view simple_command);  // read_simple_command
std::shared_ptr<const LeaderAndArgs> shared_leader_and_args(std::string_view simple_command);  // leader_and_args
// nested_scripts(read_simple_command(simple_command)): the scripts the command itself hands on
// (no here-string).
std::shared_ptr<const std::vector<std::string>> shared_nested_scripts(std::string_view simple_command);

// The simple command read once more the way a shell's expansions can take it apart: each
// bare `$IFS` or `${IFS}` is a word break (`rm${IFS}-rf${IFS}/`,
// `security$IFS'delete-keychain'`); a brace expansion in the command word gives its words
// (`{rm,-rf,/}` as `rm -rf /`); and every other expansion in the command word is read as
// expanding to nothing (`$X rm -rf /` as `rm -rf /`, `s${X}ecurity` as `security`). None
// when that reading is no different.
std::optional<std::string> expansions_taken_apart(std::string_view simple_command);

// --- scripts handed to a shell or interpreter ----------------------------------------

// True for `sh`, `zsh`, `bash` (exact, caller lower-cases).
bool is_posix_shell(std::string_view lower_leader);
// Programs that run code handed to them: from an inline option, a script file, or their
// standard input when they are given neither (shells, python, perl, ruby, node, osascript,
// ...). `program` is lower-case.
bool is_code_reader(std::string_view program);
// The inline script of a POSIX shell invocation, read from the shell's arguments: an
// option cluster that carries a `c` after its dash (`-c`, `-lc`, `-ec`, `-xc`, `-euxc`,
// `-ce`, ...) arms the reader; the first non-option argument after it is the script.
// Options starting with `--` change nothing. This is the one reading every gate uses.
std::optional<std::string> shell_inline_script(Args shell_args);
// Index of that script among the arguments; the arguments after it become `$0`, `$1`, ...
std::optional<std::size_t> shell_inline_script_index(Args shell_args);
// Scripts the simple command hands to a shell: the inline script of sh/zsh/bash, or the
// non-option arguments of `eval` joined with spaces (one empty payload for a bare eval).
std::vector<std::string> shell_payloads(std::string_view simple_command);
// Script text for sh/zsh/bash (inline script, as shell_inline_script), cmd/cmd.exe
// (`/c`, `/k`, `-c`) and pwsh/powershell (`-command`, `-c`, `-encodedcommand`, `-file`).
// `lower_leader` must already be lower-case.
std::optional<std::string> interpreter_script(std::string_view lower_leader, Args args);

// --- delete words, xargs, find -------------------------------------------------------

// Exactly `rm`, `srm`, `shred`, `rmdir`, `unlink` (case-sensitive).
bool is_delete_leader(std::string_view word);

// Index (into `xargs_args`) of the command word xargs runs, if any.
std::optional<std::size_t> xargs_command_index(Args xargs_args);
// The command xargs runs, looked through wrappers (`xargs sudo /bin/rm` gives `rm`). When
// only wrappers follow (`xargs sudo`), `only_prefixes` is set: the program comes from input.
std::optional<LeaderAndArgs> xargs_command(Args xargs_args);
// No command word, or one that, looked through wrappers and in any case, is neither a delete
// word nor sh/zsh/bash/eval/xargs and runs no delete (runs_delete). `xargs sudo` (program
// from input) is harmful.
bool xargs_is_harmless(Args xargs_args);
// Some piece's leader is `xargs` and it runs rm/srm/unlink (path-qualified or not), directly
// or through a wrapper or a shell payload.
bool has_xargs_rm(std::string_view text);
// The same test for one `xargs` whose arguments are given.
bool xargs_runs_rm(Args xargs_args);

// Start paths of `find`: the arguments before the first `-...`, `!` or `(`.
Tokens find_roots(Args find_args);
// `-delete`, or `-exec`/`-execdir`/`-ok`/`-okdir` running a delete word (bare, path-qualified,
// behind a wrapper or inside a shell payload): see runs_delete.
bool find_args_destructive(Args find_args);
// The argument lists `find` runs through `-exec`, `-execdir`, `-ok` and `-okdir`, each cut at
// its terminating `;` or `+` (or the end of the arguments, less one trailing empty word: what
// the shared cutting leaves of a quoted `';'`).
std::vector<Tokens> find_exec_commands(Args find_args);

// grep/egrep/fgrep without `$(`, a backtick or `${`.
bool is_inert_pattern_command(std::string_view simple_command);

// --- what a command hands on, and where it writes -------------------------------------

// Scripts a command hands on: the inline script of sh/zsh/bash (any option cluster carrying
// `c`), the joined arguments of `eval`, the script of cmd `/c` and PowerShell `-command`.
std::vector<std::string> nested_scripts(const LeaderAndArgs& command);
// The same, read from a simple command's text: also the script a here-string hands to a
// shell (`bash <<< '...'`).
std::vector<std::string> nested_scripts(std::string_view simple_command);
// Commands an argument-list runner starts: the command of `xargs` and each `-exec`,
// `-execdir`, `-ok` and `-okdir` command of `find`, with their wrappers looked through.
std::vector<LeaderAndArgs> launched_commands(const LeaderAndArgs& command);

// Targets of the output redirections among `tokens`: a token starting with `&` or digits
// followed by `>`; its target is the rest after those and the `>` run, or else the next
// token. A redirection that is the last token has no target and is left out.
std::vector<std::string> output_redirect_targets(std::span<const std::string> tokens);
// The output redirection targets of a simple command, with redirections glued to a word
// (`echo x>~/.ssh/k`) cut off it first, the way a shell reads them: a `>` inside quotes
// (`echo 'a > ~/.ssh/k'`) redirects nothing.
std::vector<std::string> output_redirect_targets(std::string_view simple_command);
// The same targets, each with how its bytes were written (as ShellWords' quoting), so that a
// caller can tell `$TMPDIR/x` from `'$TMPDIR'/x`. A target after `>&` keeps its `&`, whether
// it was glued to the operator or not (`>& f` is `>&f`): a number or `-` there is a
// descriptor, anything else a file.
struct ShellWord {
  std::string text;
  std::string quoting;
};
std::vector<ShellWord> output_redirect_words(std::string_view simple_command);
// Every file a simple command writes whatever its program is: its output redirection
// targets, the operands of `tee` and the value of `dd of=`.
std::vector<std::string> output_targets(std::string_view simple_command);
// Where a simple command's standard input comes from, by its first input redirection.
enum class InputRedirect { None, File, HereDocument, HereString };
InputRedirect input_redirect(std::string_view simple_command);

// --- looking through wrappers --------------------------------------------------------

// One command a command line would run, with wrappers, shell payloads, `xargs` commands
// and `find -exec` commands looked through. `leader` is as normalize_leader gives it (case
// kept); `args` are its arguments; `depth` counts the levels of nesting it was found at.
struct EffectiveCommand {
  std::string leader;
  Tokens args;
  int depth = 0;
  // `xargs sudo`, `xargs env`: only wrappers follow xargs, so the program itself comes
  // from the input and cannot be read here.
  bool program_from_input = false;
};
// Every command the text would run as far as these rules can see: each command of
// commands_to_judge (substitutions included, read by read_simple_command), then recursively
// the scripts of shells and interpreters (inline or here-string), `eval`'s payload, the
// command of `xargs` and the commands of `find -exec...`. Nesting is bounded by kMaxNesting.
std::vector<EffectiveCommand> effective_commands(std::string_view text);
// The same, starting from an already split leader and arguments (which is included).
std::vector<EffectiveCommand> effective_commands_of(const std::string& leader, Args args);
// True when some effective command of the word list `words` (a command word and its
// arguments, as `find -exec` or `xargs` would run them) deletes: a delete word (any case),
// a `find` with `-delete`, an `eval`, or a prefix word with nothing after it.
bool runs_delete(Args words);

// --- paths and keys ------------------------------------------------------------------

// `~`, `$HOME`, `${HOME}` (alone or followed by `/`) become the home text (trailing `/`
// removed from home). Anything else is unchanged.
std::string expand_home(std::string_view path, std::string_view home);
// Only for paths starting with `/`: drops empty and `.` segments, resolves `..`.
std::string collapse_dot_segments(std::string_view path);
// Some `/`-separated segment is exactly `.` or `..`.
bool has_dot_segment(std::string_view path);
// The comparison key: home expanded, lower-cased, `/System/Volumes/Data` prefix removed,
// dot segments collapsed (absolute only), trailing `/` removed.
std::string norm(std::string_view path, std::string_view home);
// Both are keys. Root `/` holds every absolute key; otherwise equal or under `root/`.
bool is_within(std::string_view key, std::string_view root_key);

struct BaseAndGlob {
  std::string base;
  bool glob = false;  // a segment with `*`, `?` or `[` was met
};
// The path up to the first glob segment; no home expansion, no dot handling.
BaseAndGlob base_and_glob(std::string_view path);

}  // namespace tolk::tools::safety
