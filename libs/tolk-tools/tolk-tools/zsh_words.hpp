#pragma once
// The words of a command line as zsh expands them, read from the line as written, for the
// gates that judge what a line reads or runs. The shell tool runs every line under zsh, so
// a word means what zsh makes of it, not what it looks like:
//
//   x=.ssh; cat ~/$x/id_rsa      `~/$x/id_rsa` is `<home>/.ssh/id_rsa`
//   cat ~/.ss${x}h/k             with x unset, `<home>/.ssh/k`
//   cat ~/.s{s,}h/k              `<home>/.ssh/k` and `<home>/.sh/k`
//   cat $'\x7e'/x                `~/x` as text: a quoted tilde is not the home folder
//   cat ~/${x:-.ssh}/k           unknown past `<home>/`: the line alone does not say
//   ls *(e:'touch x':)           runs `touch x` for every file the pattern meets
//   echo '*(e:x:)'               text: in quotes nothing is expanded
//
// Variables are read from the environment the shell starts with (handed in, so every
// function stays pure) and from the assignments earlier in the line. A name given a value
// in the line may hold any value it was given there, since the commands between may or may
// not have run; one that something else sets (`for`, `read`, zsh itself) is unknown. Words
// are not split on blanks and values are not globbed, as zsh does by default. Every
// function reads its arguments only and never fails.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::tools::safety {

// The value a name has in the environment a shell line starts with; none when it is unset.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// What zsh would run of its own while it expands the line's words, in plain words ("a glob
// qualifier that runs code"): glob qualifiers `e`, `+` and the sort keys built on them
// (`*(e:…:)`, `*(+f)`, `*(oe:…:)`, `*(#qe:…:)`), parameter flags that evaluate a value
// (`${(e)x}`, `${(P)x}`, `${(#)x}`), `${~x}`/`$~x` (a value read as a pattern), process
// substitution by a file (`=(…)`), and options that make later values code (`setopt
// globsubst`, `promptsubst`, `emulate sh`). Scripts handed to a shell are read too. In quotes
// all of these are text. None when the line holds none of them.
[[nodiscard]] std::optional<std::string> zsh_word_runs_code(std::string_view line);

// The name says it holds a saved login: one of its parts (split at `_`, `-`, digits and a
// change to capitals) is or ends with key, token, secret, password, passwd, pass, credential,
// auth, apikey, session, cookie or the like, in any case (`GITHUB_TOKEN`, `AWS_SECRET_ACCESS_KEY`,
// `OPENAI_API_KEY`, `apiKey`). `PATH`, `HOME`, `LANG`, `USER`, `PWD`, `AUTHOR` do not.
[[nodiscard]] bool names_a_secret(std::string_view name);

// The names whose values the text expands, as written: each `$NAME`, `${NAME}` and
// `${…NAME…}` (flags, `#`, operators and nested expansions looked through) outside single
// quotes, in the order they appear.
[[nodiscard]] std::vector<std::string> expanded_names(std::string_view text);

// One word of a simple command after zsh's expansions.
struct ExpandedWord {
  // Every text the word can become (brace alternatives, each value a variable can hold),
  // bounded. With `unknown`, the fixed text in front of the first expansion not followed.
  std::vector<std::string> texts;
  // An expansion the reading does not follow (`${x:-y}`, `${#x}`, `$(…)`, a backtick,
  // arithmetic, `$1`, a name set by `for` or `read`, `~user`) or too many texts.
  bool unknown = false;
  // The word is the target of a redirection: '<' read, '>' written, 'h' a here-document's
  // word or a here-string (text, not a path). 0 for an argument.
  char redirect = 0;
  // A pattern character (`*`, `?`, `[`) stands unquoted in the word as written: zsh matches
  // it against file names. A quoted one, or one in a variable's value, is plain text.
  bool pattern = false;
};

// The variables a line has given values so far, and the expansions of its words with them.
class ShellVariables {
 public:
  ShellVariables(std::string_view home, Environment environment);

  // The words of one simple command (as the reader cuts it, quotes kept) expanded with the
  // values known before it; then its assignments (`x=…`, `export x=…`, `x+=…`) and the names
  // it gives unknown values (`for x in`, `read x`) are kept for the commands after it.
  std::vector<ExpandedWord> expand(std::string_view simple_command);

  // Every value the name may hold now; none when it is unknown or has too many.
  [[nodiscard]] std::optional<std::vector<std::string>> values(const std::string& name) const;

 private:
  std::string home_;
  Environment environment_;
  std::map<std::string, std::vector<std::string>> assigned_;
  std::set<std::string> unknown_;
};

}  // namespace tolk::tools::safety
