// zsh's own expansions: which words make it run code while it reads a line, which variable
// names hold saved logins, and what a word becomes once expanded.
#include "tolk-tools/zsh_words.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tolk::tools::safety {
namespace {

// Each line is passed whole to zsh_word_runs_code, so the rows also cover commands after "&&" or
// ";" and options set by setopt, set and emulate.
TEST(ZshWordsTest, WordsThatRunCode) {
  struct Case {
    const char* line;
    bool runs;
  };
  // The false rows are near misses of the true ones. In *(u:ellen:) the letter e is part of the
  // owner name given to u, in ${(s:e:)x} it is the separator, and in *(:e) it is the extension
  // modifier; in *(e:'touch x':) it is the qualifier that evaluates its argument. Double quotes
  // stop a glob qualifier but not ${(e)x}, so both quoted forms have rows.
  const std::vector<Case> cases = {
      {"ls ~/Documents/*(e:'touch x':)", true},
      {"ls ~/Documents/*(.e:'touch x':)", true},
      {"print -l *(+pick)", true},
      {"ls *(oe:'REPLY=$RANDOM':)", true},
      {"ls *(#qe:'touch x':)", true},
      {"ls *(f644e:'touch x':)", true},
      {"ls *(Lk+1g:staff:e:'touch x':)", true},
      {"ls *(u:ann:e:'touch x':)", true},
      {"ls *(.)(e:'touch x':)", true},
      {"echo ${(e)x}", true},
      {"echo \"${(e)x}\"", true},
      {"echo ${(Pj:,:)x}", true},
      {"echo ${~x}", true},
      {"echo $~x", true},
      {"cat =(touch x)", true},
      {"diff =(ls) =(ls -a)", true},
      {"setopt globsubst; ls $x", true},
      {"setopt GLOB_SUBST", true},
      {"unsetopt noglobsubst", true},
      {"set -o promptsubst", true},
      {"emulate sh", true},
      {"zsh -c 'ls *(e:x:)'", true},
      {"cd /tmp && ls ~/*(e:x:)", true},
      {"echo '*(e:x:)'", false},
      {"echo \"*(e:x:)\"", false},
      {"echo '${(e)x}'", false},
      {"ls ~/Documents/*.pdf", false},
      {"ls *(.)", false},
      {"ls -la *(om[1,5])", false},
      {"ls -d *(/)", false},
      {"ls *(.L+100)", false},
      {"ls *(mh-1)", false},
      {"ls *.(jpeg|png)", false},
      {"ls *(u:ellen:)", false},
      {"print -l *(:e)", false},
      {"echo ${(j:,:)x} ${(l:10::0:)n} ${(s:e:)x}", false},
      {"arr=(e f g); echo $arr", false},
      {"x=$(echo e); echo $((1+2)) $(date)", false},
      {"f() { echo hi; }", false},
      {"echo ${#x} ${x:-e}", false},
      {"unsetopt globsubst; setopt extendedglob", false},
      {"git log --format='%(e)'", false},
      {"diff <(ls) <(ls -a)", false},
      {"(cd /tmp && ls)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Only the presence of a result is compared; what it holds is not checked here.
    EXPECT_EQ(zsh_word_runs_code(c.line).has_value(), c.runs);
  }
}

// Neither a plain substring search nor a split at underscores would pass both lists.
// PASSENGER_ROOT, KEYBOARD_LAYOUT and GIT_AUTHOR_NAME contain PASS, KEY and AUTH yet must be
// rejected, while APIKEY and Authtoken have no separator yet must be accepted. PWD alone is the
// working directory, but MYSQL_PWD is a password.
TEST(ZshWordsTest, NamesThatHoldSavedLogins) {
  for (const char* name : {"GITHUB_TOKEN", "AWS_SECRET_ACCESS_KEY", "OPENAI_API_KEY", "apiKey", "DB_PASSWORD",
                           "MYSQL_PWD", "DB_PASS", "NPM_AUTH_TOKEN", "Authtoken", "SESSIONID", "GPG_PASSPHRASE",
                           "GOOGLE_APPLICATION_CREDENTIALS", "SSH_AUTH_SOCK", "slack_bot_token2", "APIKEY"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(names_a_secret(name));
  }
  for (const char* name : {"PATH", "HOME", "LANG", "USER", "PWD", "OLDPWD", "SHELL", "GIT_AUTHOR_NAME", "TERM",
                           "KEYBOARD_LAYOUT", "LC_ALL", "TMPDIR", "PASSENGER_ROOT"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(names_a_secret(name));
  }
  // Single quotes, a backslash before the dollar sign and $'...' keep C, G and H from being
  // expanded, so they are missing from the result. The default inside ${E:-$F} counts as a use of
  // F.
  EXPECT_EQ(expanded_names("echo $A \"${#B}\" '${C}' ${(e)D} ${E:-$F} \\$G $'$H'"),
            (std::vector<std::string>{"A", "B", "D", "E", "F"}));
}

// Each word of the last simple command, as the texts it can become ("?" marks an unknown
// word, followed by its fixed front).
TEST(ZshWordsTest, WordsAsExpanded) {
  const std::map<std::string, std::string> env = {{"SUB", ".ssh"}, {"LANG", "C"}};
  const Environment environment = [&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  struct Case {
    std::vector<const char*> commands;  // the simple commands of one line, in order
    std::vector<std::string> words;     // of the last one, each as "a|b" or "?front"
  };
  // An assignment adds a possible value and keeps the earlier ones. After x=.s and x+=sh, x may be
  // ".s", ".ssh", "sh" or still empty, which gives four paths. An unset name such as NONE expands
  // to empty text, whereas $PWD, $1, a loop variable and a variable filled by read make the word
  // unknown.
  const std::vector<Case> cases = {
      {{"cat ~/$SUB/k"}, {"cat", "/h/.ssh/k"}},
      {{"tail -n +2 $HOME/.ss${x}h/k"}, {"tail", "-n", "+2", "/h/.ssh/k"}},
      {{"x=.ssh", "cat ~/$x/k"}, {"cat", "/h/.ssh/k|/h//k"}},
      {{"x=.s", "x+=sh", "cat ~/$x/k"}, {"cat", "/h/.s/k|/h/.ssh/k|/h//k|/h/sh/k"}},
      {{"export d=~/.ssh", "f=$d/k", "cat $f"}, {"cat", "|/h/.ssh/k|/k"}},
      {{"cat ~/.s{s,x}h/k ~/a{1..2}"}, {"cat", "/h/.ssh/k|/h/.sxh/k", "/h/a1|/h/a2"}},
      {{"cat ~/$'\\x2essh'/k \"~/x\" '$x'"}, {"cat", "/h/.ssh/k", "~/x", "$x"}},
      {{"cat ~/${x:-.ssh}/k $(echo a) ~bob/k $1"}, {"cat", "?/h/", "?", "?/", "?"}},
      {{"for f in a b", "cat ~/$f/k"}, {"cat", "?/h/"}},
      {{"read -r f", "cat ~/$f $PWD/k"}, {"cat", "?/h/", "?"}},
      {{"cat <~/.netrc >~/out 2>&1 <<<$x"}, {"cat", "</h/.netrc", ">/h/out", "h"}},
      {{"echo $LANG-$NONE."}, {"echo", "C-."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.commands.back());
    // The home directory ends in a slash here, yet ~/x must become /h/x with one slash. The double
    // slash in "/h//k" comes from an empty $x between two slashes and is kept. A fresh object for
    // each case stops assignments from leaking into the next.
    ShellVariables vars("/h/", environment);
    std::vector<ExpandedWord> last;
    // Earlier commands are expanded for their effect on the variables; their words are overwritten
    // and only those of the last command are compared.
    for (const char* command : c.commands) last = vars.expand(command);
    std::vector<std::string> got;
    for (const ExpandedWord& w : last) {
      std::string s;
      // A here-string is reduced to the bare mark "h" and its text is left out of the comparison.
      // The 2>&1 in the same row yields no word at all.
      if (w.redirect == 'h') {
        got.push_back("h");
        continue;
      }
      if (w.redirect) s += w.redirect;
      if (w.unknown) s += "?";
      for (std::size_t i = 0; i < w.texts.size(); ++i) s += (i ? "|" : "") + w.texts[i];
      got.push_back(s);
    }
    EXPECT_EQ(got, c.words);
  }
}

// A word is a pattern only where a pattern character stands unquoted: zsh matches it against
// file names; quoted, or in a variable's value, it is text.
TEST(ZshWordsTest, PatternsAreUnquoted) {
  // The value of STAR is itself a pattern character. zsh leaves such a value as text unless
  // GLOB_SUBST is set, so the last word of the first case expects false.
  const Environment environment = [](std::string_view name) -> std::optional<std::string> {
    if (name == "STAR") return "*";
    return std::nullopt;
  };
  // One flag per word, the command name included, so both lists begin with false.
  const std::vector<std::pair<const char*, std::vector<bool>>> cases = {
      {"cat ~/*.txt 'a*' \"b?\" c\\[ $STAR", {false, true, false, false, false, false}},
      {"du -sh ~/Library/*", {false, false, true}},
  };
  for (const auto& [command, patterns] : cases) {
    SCOPED_TRACE(command);
    ShellVariables vars("/h", environment);
    std::vector<bool> got;
    for (const ExpandedWord& w : vars.expand(command)) got.push_back(w.pattern);
    EXPECT_EQ(got, patterns);
  }
}

}  // namespace
}  // namespace tolk::tools::safety
