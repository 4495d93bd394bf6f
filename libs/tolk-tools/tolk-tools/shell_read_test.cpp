#include "tolk-tools/shell_read.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolk::tools::safety {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

struct WordsCase {
  std::string input;
  std::vector<std::string> expected;
};

TEST(ShellRead, TokenizeReadsQuotesEscapesAndWhiteSpace) {
  const std::vector<WordsCase> cases = {
      {R"(echo "a b" 'c d'\ e)", {"echo", "a b", "c d e"}},
      {R"(rm -rf $'/tmp/x')", {"rm", "-rf", "/tmp/x"}},
      {R"(echo $"x y")", {"echo", "x y"}},
      {"echo $HOME", {"echo", "$HOME"}},
      {"echo \"$'x'\"", {"echo", "$'x'"}},
      {"a$", {"a$"}},
      {"a\\", {"a"}},
      {R"("it's")", {"it's"}},
      {R"('say "hi"')", {"say \"hi\""}},
      {R"("a\"b")", {"a\"b"}},
      {R"("a\zb")", {"azb"}},
      {R"('a\b')", {"a\\b"}},
      {"x ''", {"x", ""}},
      {"a\"\"b", {"ab"}},
      {"\"unterminated", {"unterminated"}},
      {"  a \t\n b  ", {"a", "b"}},
      {"a\\ b", {"a b"}},
      {"a;b|c&d>e#f!", {"a;b|c&d>e#f!"}},
      // U+00A0 and U+3000 split words outside quotes, stay inside them.
      {"a\u00a0b\u3000c", {"a", "b", "c"}},
      {"'a\u00a0b'", {"a\u00a0b"}},
      {"\u00e9t\u00e9 x", {"\u00e9t\u00e9", "x"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_THAT(tokenize(c.input), ElementsAreArray(c.expected));
  }
}

TEST(ShellRead, UnfoldContinuations) {
  EXPECT_EQ(unfold_continuations("rm \\\n-rf \\\r\n/x"), "rm -rf /x");
  EXPECT_EQ(unfold_continuations("a\nb"), "a\nb");
  EXPECT_EQ(unfold_continuations("a\\b"), "a\\b");
}

// A here-document given to a program that takes it as data is read as that program's input:
// its plain text inert, an unquoted delimiter's expansions as they stand on the command line.
// Wherever the reading cannot be sure where a body ends, or the body may be a script, the line
// stays as written (and every body line is read as a command).
TEST(ShellRead, HereDocumentsOfDataReadersAreTheirInput) {
  struct Case {
    std::string text;
    std::string inlined;  // empty: the line stays as written
  };
  const std::vector<Case> cases = {
      {"cat <<EOF\nhello\nworld\nEOF", "cat <<< '_'\n"},
      {"sort <<EOF | head\nb\na\nEOF\necho done", "sort <<< '_' | head\necho done"},
      {"cat <<-EOF\n\thello\n\tEOF", "cat <<< '_'\n"},
      {"cat <<'EOF'\n$(rm x)\nEOF", "cat <<< '_'\n"},
      {"cat <<\"EOF\"\n`id`\nEOF", "cat <<< '_'\n"},
      {"cat <<\\EOF\n$HOME\nEOF", "cat <<< '_'\n"},
      {"cat <<'E OF'\nx\nE OF", "cat <<< '_'\n"},
      {"cat <<EOF\nhi $(rm x) `id` ${HOME} $x[1] $1 $((6*7)) \\$(no)\nEOF",
       "cat <<< '_'\"$(rm x)\"'_'\"`id`\"'_'\"${HOME}\"'_'\"$x[1]\"'_'\"$1\"'_'\"$((6*7))\"'_'\n"},
      {"cat <<EOF\n\nEOF", "cat <<< '_'\n"},
      {"cat <<EOF\nEOF\nls", "cat <<< ''\nls"},
      {"cat <<EOF", "cat <<< ''"},
      {"cat <<EOF\nno end", "cat <<< '_'\n"},
      {"cat <<A <<B\na\nA\nb\nB\nls", "cat <<< '_' <<< '_'\nls"},
      {"cat <<EOF; rm x\nbody\nEOF", "cat <<< '_'; rm x\n"},
      {"x=$(cat <<EOF\nhi\nEOF\n)", "x=$(cat <<< '_'\n)"},
      {"cat <<EOF \\\n| sort\nb\nEOF", "cat <<< '_' \\\n| sort\n"},
      // A line zsh could take for the delimiter ends the body, blanks around it or not.
      {"cat <<EOF\nx\n  EOF \nrm y\nEOF", "cat <<< '_'\nrm y\nEOF"},
      {"cat <<EOF > out.txt\nx\nEOF", "cat <<< '_' > out.txt\n"},
      {"tee f <<EOF\nx\nEOF", "tee f <<< '_'\n"},
      {"wc -l <<< x", ""},
      // The body is (or may be) a script, or the program may read a script from its input.
      {"sh <<EOF\nrm x\nEOF", ""},
      {"python3 <<EOF\nprint(1)\nEOF", ""},
      {"cat <<EOF | sh\nrm x\nEOF", ""},
      {"sed -f - <<EOF\ns/a/b/\nEOF", ""},
      {"xargs rm <<EOF\n/x\nEOF", ""},
      // Where the body ends is not sure: a line that zsh may join to the next, a delimiter
      // word with an expansion or a wildcard, an operator in arithmetic or backticks.
      {"cat <<EOF\nE\\\nOF\nrm x\nEOF", ""},
      {"cat <<'EOF'\nx\\\nEOF\nrm y\nEOF", ""},
      {"cat <<$D\nx\n$D", ""},
      {"cat <<E*\nx\nE*", ""},
      {"(( x << 2 ))\nrm y\n2", ""},
      {"echo $(( 1 << 2 ))", ""},
      {"echo `cat <<EOF`\nx\nEOF", ""},
      {"cat <<EOF\n${x\nEOF", ""},
      {"cat <<EOF\n$#x\nEOF", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(here_documents_inline(c.text), c.inlined.empty() ? c.text : c.inlined);
  }
}

TEST(ShellRead, CuttersIgnoreQuotes) {
  struct Case {
    std::string input;
    std::vector<std::string> pipeline, lists, any_shell;
  };
  const std::vector<Case> cases = {
      {"a; b && c || d | e & f",
       {"a", "b", "c", "d", "e & f"},
       {"a", "b", "c", "d | e & f"},
       {"a", "b", "c", "d", "e", "f"}},
      {R"(echo "a;b")", {"echo \"a", "b\""}, {"echo \"a", "b\""}, {"echo \"a", "b\""}},
      {"a &> f", {"a &> f"}, {"a &> f"}, {"a", "> f"}},
      {"a |", {"a"}, {"a |"}, {"a"}},
      {"a\nb", {"a", "b"}, {"a", "b"}, {"a", "b"}},
      {" ; ;", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_THAT(split_pipeline_commands(c.input), ElementsAreArray(c.pipeline));
    EXPECT_THAT(split_lists(c.input), ElementsAreArray(c.lists));
    EXPECT_THAT(split_commands_any_shell(c.input), ElementsAreArray(c.any_shell));
  }
}

std::vector<std::string> texts(const CommandLine& line) {
  std::vector<std::string> out;
  for (const auto& c : line.commands) out.push_back(c.text);
  return out;
}

// The reader cuts where a shell cuts: separators count only outside quotes and escapes,
// groups are opened, substitutions are read as commands of their own, and `#` starts a
// comment only at the start of a word.
TEST(ShellRead, ShellCommandsCutWhereAShellCuts) {
  const std::vector<WordsCase> cases = {
      {R"(rm -rf "/tmp/x;" ~/D)", {R"(rm -rf "/tmp/x;" ~/D)"}},
      {R"(rm a\;b; ls)", {R"(rm a\;b)", "ls"}},
      {"a 'x|y' | b & c && d", {"a 'x|y'", "b", "c", "d"}},
      {"a 'b;c' | d || e && f & g", {"a 'b;c'", "d", "e", "f", "g"}},
      {R"(find /t -exec rm {} \;)", {R"(find /t -exec rm {} \;)"}},
      {"echo 'a|b' > ~/.ssh/k", {"echo 'a|b' > ~/.ssh/k"}},
      {"echo \"a|b\" \\; c", {"echo \"a|b\" \\; c"}},
      {"echo 'a\nb'; c", {"echo 'a\nb'", "c"}},
      {"a |& b", {"a", "b"}},
      {"a &> f; b 2>&1 | c >&2 &", {"a &> f", "b 2>&1", "c >&2"}},
      // Comments.
      {"echo a#b # note; rm x\nls", {"echo a#b", "ls"}},
      {"echo a\\ #b; cp k ~/.ssh/x", {"echo a\\ #b", "cp k ~/.ssh/x"}},
      {"ls # ; rm x", {"ls"}},
      {"echo '#' \"#\" x#y", {"echo '#' \"#\" x#y"}},
      {"ls >#x", {"ls >"}},
      // Groups, and a redirection after a group's close.
      {"(cd /t && rm x) > f", {"cd /t", "rm x", "> f"}},
      {"{ a; b; } && c", {"a", "b", "c"}},
      {"if true; then (rm x); fi", {"if true", "rm x", "fi"}},
      {"((i++)); ! (rm x)", {"i++", "rm x"}},
      {"echo {a,b} } x", {"echo {a,b} } x"}},
      {"f() { rm x; }", {"f() { rm x", "}"}},
      // A `case` pattern's `)` closes no bracket; a command follows it.
      {"case $1 in a) rm x;; (b) ls;; esac; c", {"case $1 in a", "rm x", "b", "ls", "esac", "c"}},
      {"echo $(case a in a) ls;; esac) x", {"echo $(case a in a) ls;; esac) x", "case a in a", "ls", "esac"}},
      // Substitutions, read after the command that holds them.
      {"echo $(rm x) `ls`", {"echo $(rm x) `ls`", "rm x", "ls"}},
      {"echo \"$(a \"b)\" c)\" d", {"echo \"$(a \"b)\" c)\" d", "a \"b)\" c"}},
      {"a $(b $(c)", {"a $(b $(c)", "b $(c)", "c"}},
      {"echo ${x:-$(rm y)}; z", {"echo ${x:-$(rm y)}", "rm y", "z"}},
      {"diff <(ls a) >(tee b)", {"diff <(ls a) >(tee b)", "ls a", "tee b"}},
      {"echo $((1 + $(wc -l < f)))", {"echo $((1 + $(wc -l < f)))", "1 + $(wc -l < f)", "wc -l < f"}},
      {" ; ;", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_THAT(texts(shell_commands(c.input)), ElementsAreArray(c.expected));
  }
}

TEST(ShellRead, ShellCommandsMarkPipesSubstitutionsAndOpenQuotes) {
  const CommandLine line = shell_commands("curl u | sh; echo $(cat f) |& (bash)");
  ASSERT_EQ(line.commands.size(), 5u);
  EXPECT_EQ(line.commands[0], (SimpleCommand{"curl u", false, false}));
  EXPECT_EQ(line.commands[1], (SimpleCommand{"sh", false, true}));
  EXPECT_EQ(line.commands[2], (SimpleCommand{"echo $(cat f)", false, false}));
  EXPECT_EQ(line.commands[3], (SimpleCommand{"cat f", true, false}));
  EXPECT_EQ(line.commands[4], (SimpleCommand{"bash", false, true}));
  EXPECT_FALSE(line.open_quote);
  EXPECT_TRUE(shell_commands("echo 'open; rm x").open_quote);
  EXPECT_TRUE(shell_commands("echo \"open").open_quote);
  EXPECT_THAT(texts(shell_commands("echo 'open; rm x")), ElementsAre("echo 'open; rm x"));

  // Substitutions are read to a fixed depth; deeper ones are reported, not read.
  std::string deep = "rm x";
  for (int i = 0; i < kMaxNesting; ++i) deep = "echo $(" + deep + ")";
  EXPECT_FALSE(shell_commands(deep).too_deep);
  EXPECT_EQ(shell_commands(deep).commands.back().text, "rm x");
  EXPECT_TRUE(shell_commands("echo $(" + deep + ")").too_deep);
  EXPECT_NE(shell_commands("echo $(" + deep + ")").commands.back().text, "rm x");
}

// The body of `$((...))` is still read as commands, marked as arithmetic (a bracket inside it
// too), so a command inside it is seen and plain arithmetic is known for what it is.
TEST(ShellRead, ArithmeticIsMarked) {
  struct Row {
    const char* line;
    std::vector<std::string> arithmetic;  // the texts read as arithmetic
    std::vector<std::string> commands;    // the others
  };
  const std::vector<Row> rows{
      {"echo $((1+2))", {"1+2"}, {"echo $((1+2))"}},
      {"echo $(( (3+4) * 2 ))", {"3+4", "* 2"}, {"echo $(( (3+4) * 2 ))"}},
      {"echo $((2**10)) $(date)", {"2**10"}, {"echo $((2**10)) $(date)", "date"}},
      {"echo $( (ls) )", {}, {"echo $( (ls) )", "ls"}},
      {"(1+2); echo $((1+2))", {"1+2"}, {"1+2", "echo $((1+2))"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    std::vector<std::string> arithmetic, commands;
    for (const SimpleCommand& c : commands_to_judge(r.line, AlsoCut::None).commands)
      (c.arithmetic ? arithmetic : commands).push_back(c.text);
    EXPECT_EQ(arithmetic, r.arithmetic);
    EXPECT_EQ(commands, r.commands);
  }
}

// A second reading for what field splitting may make of a word: `$IFS` is a word break
// wherever it stands bare, and any expansion in the command word may vanish.
TEST(ShellRead, ExpansionsTakenApart) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"security${IFS}delete-keychain", "'security' 'delete-keychain'"},
      {"security$IFS'delete-keychain'", "'security' 'delete-keychain'"},
      {"$X rm -rf /", "'rm' '-rf' '/'"},
      {"${X}rm -rf /tmp >/dev/null", "'rm' '-rf' '/tmp' >'/dev/null'"},
      {"rm${IFS}-rf${IFS}/", "'rm' '-rf' '/'"},
      {"sudo $CMD x", "'sudo' 'x'"},
      {"cp a${IFS}~/.Trash/", "'cp' 'a' '~/.Trash/'"},
      {"{rm,-rf,/}", "'rm' '-rf' '/'"},
      {"x{a,b} c", "'xa' 'xb' 'c'"},
      {"echo {a,b}", std::nullopt},
      {"s${X}ecurity$(true) delete-keychain", "'security' 'delete-keychain'"},
      {"echo \"${IFS}\" $X '$IFS'", std::nullopt},
      {"echo '${IFS}'", std::nullopt},
      {"ls -la", std::nullopt},
  };
  for (const auto& [input, apart] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(expansions_taken_apart(input), apart);
  }
  // The gates judge both readings.
  EXPECT_THAT(texts(commands_to_judge("echo a; $X rm b", AlsoCut::None)),
              ElementsAre("echo a", "$X rm b", "'rm' 'b'"));
  EXPECT_THAT(texts(commands_to_judge("echo 'a;b' & c", AlsoCut::Pipeline)),
              ElementsAre("echo 'a;b'", "c", "echo 'a", "b' & c"));
  EXPECT_THAT(texts(commands_to_judge("rm \\\n-rf x", AlsoCut::None)), ElementsAre("rm -rf x"));
  // A name the line gave a value earlier reads as that value; the reading keeps the word.
  const CommandLine valued = commands_to_judge("x='rm -rf'; export y=ls; $x /tmp/y; $y", AlsoCut::None);
  EXPECT_THAT(texts(valued), ElementsAre("x='rm -rf'", "export y=ls", "$x /tmp/y", "'rm' '-rf' '/tmp/y'", "$y",
                                         "'ls'"));
  EXPECT_EQ(valued.commands[3].expanded_word, "$x");
  EXPECT_EQ(commands_to_judge("rm${IFS}x", AlsoCut::None).commands[1].expanded_word, "rm${IFS}x");
  EXPECT_EQ(commands_to_judge("cp a${IFS}b", AlsoCut::None).commands[1].expanded_word, "");
  EXPECT_TRUE(read_simple_command("$X rm").from_expansion);
  EXPECT_TRUE(read_simple_command("sudo \"$HOME/bin/x\"").from_expansion);
  EXPECT_TRUE(read_simple_command("`which rm` x").from_expansion);
  EXPECT_FALSE(read_simple_command("rm $X").from_expansion);
}

TEST(ShellRead, StripRedirects) {
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{"ls", "-la", "2>", "/dev/null", ">>", "log", "<", "in"}, {"ls", "-la"}},
      {{"cmd", "2>&1"}, {"cmd"}},
      {{"cmd", ">out", "x"}, {"cmd", "x"}},
      {{"cmd", "&>", "f", "y"}, {"cmd", "y"}},
      {{"cat", "<<<", "word", "z"}, {"cat", "z"}},
      {{"cat", "0<in", "z"}, {"cat", "z"}},
      {{"cmd", "2>"}, {"cmd"}},
      {{"cmd", "", "a>b"}, {"cmd", "", "a>b"}},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in.front() + " ...");
    EXPECT_THAT(strip_redirects(in), ElementsAreArray(out));
  }
}

TEST(ShellRead, AssignmentsAndLeaderNormalizing) {
  for (auto t : {"A=1", "_x=", "FOO_2=a=b"}) EXPECT_TRUE(is_assignment(t)) << t;
  for (auto t : {"=1", "1A=2", "A-B=1", "rm", "a.b=1"}) EXPECT_FALSE(is_assignment(t)) << t;

  const std::vector<std::pair<std::string, std::string>> leaders = {
      {"/usr/bin/env", "env"}, {"(rm", "rm"}, {"{", "{"}, {"((", "(("},
      {"dir/", "dir/"},        {"RM", "RM"},  {"./rm", "rm"}, {"{(/bin/rm", "rm"},
  };
  for (const auto& [in, out] : leaders) EXPECT_EQ(normalize_leader(in), out) << in;
}

TEST(ShellRead, LeaderAndArgsSkipsPrefixes) {
  struct Case {
    std::string input;
    std::string leader;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"sudo -u root /bin/rm -rf /tmp/x", "rm", {"-rf", "/tmp/x"}},
      {"FOO=1 BAR=2 rm x", "rm", {"x"}},
      {"timeout -s KILL 10 rm x", "rm", {"x"}},
      {"timeout --signal=KILL -- 5 rm x", "rm", {"x"}},
      {"script -q out.txt rm x", "rm", {"x"}},
      {"script -t 0 out rm x", "rm", {"x"}},
      {"script out", "out", {}},
      {"env -u NAME rm x", "NAME", {"rm", "x"}},
      {"env -i A=1 rm x", "rm", {"x"}},
      {"sudo", "", {}},
      {"Sudo rm x", "rm", {"x"}},
      {"sudo env A=1 nice -n 5 rm x", "rm", {"x"}},
      {"nice -5 rm x", "rm", {"x"}},
      {"exec -a name rm x", "rm", {"x"}},
      {"command -p rm x", "rm", {"x"}},
      {"time -p rm x", "rm", {"x"}},
      {"nohup rm x", "rm", {"x"}},
      {"arch -x86_64 rm x", "rm", {"x"}},
      {"caffeinate -i -t 60 rm x", "rm", {"x"}},
      {"caffeinate - rm x", "-", {"rm", "x"}},
      {"! ( { if rm x", "rm", {"x"}},
      {"/usr/bin/sudo -- rm x", "rm", {"x"}},
      {"sudo -u", "", {}},
      {"rm x 2>/dev/null", "rm", {"x"}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const LeaderAndArgs la = leader_and_args(c.input);
    EXPECT_EQ(la.leader, c.leader);
    EXPECT_THAT(la.args, ElementsAreArray(c.args));
  }
  const Tokens t{"x", "sudo", "-g", "staff", "-E", "rm"};
  EXPECT_EQ(skip_sudo(t, 0), 0u);
  EXPECT_EQ(skip_sudo(t, 1), 5u);
}

TEST(ShellRead, DropGroupClose) {
  const std::vector<WordsCase> cases = {
      {"(rm -rf ~/x)", {"-rf", "~/x"}},
      {"(rm -rf ~/x )", {"-rf", "~/x"}},
      {"((rm x))", {"x"}},
      {"echo $(ls)", {"$(ls)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Tokens args = leader_and_args(c.input).args;
    drop_group_close(args);
    EXPECT_THAT(args, ElementsAreArray(c.expected));
  }
}

TEST(ShellRead, GluedRedirectsAndHereStrings) {
  const std::vector<WordsCase> glued = {
      {"rm>/dev/null", {"rm", ">/dev/null"}},
      {"~/x</dev/null", {"~/x", "</dev/null"}},
      {"2>/dev/null>&2", {"2>/dev/null", ">&2"}},
      {"a2>>h<i", {"a2", ">>h", "<i"}},
      {"<<<echo a>b", {"<<<echo a>b"}},
      {"x<<<y", {"x", "<<<y"}},
      {"2>&1", {"2>&1"}},
      {"&>f", {"&>f"}},
      {">", {">"}},
      {"", {""}},
      {"x", {"x"}},
  };
  for (const auto& c : glued) {
    SCOPED_TRACE(c.input);
    EXPECT_THAT(split_glued_redirects(Tokens{c.input}), ElementsAreArray(c.expected));
  }

  struct Case {
    std::string input;
    std::string leader;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"rm>/dev/null -rf ~/x", "rm", {"-rf", "~/x"}},
      {"rm -rf ~/x</dev/null", "rm", {"-rf", "~/x"}},
      {"(sudo rm -rf /)", "rm", {"-rf", "/"}},
      {"rm -rf ~/x 2>&1", "rm", {"-rf", "~/x"}},
      // A `<` or `>` inside quotes or after a backslash is text, not a redirection.
      {"sh -c 'echo x > ~/.ssh/k'", "sh", {"-c", "echo x > ~/.ssh/k"}},
      {"sh -c \">~/.ssh/k\"", "sh", {"-c", ">~/.ssh/k"}},
      {"echo '>' x\\>y \"2>&1\" a'<'b", "echo", {">", "x>y", "2>&1", "a<b"}},
      {"rm -rf ~/x'>'/dev/null", "rm", {"-rf", "~/x>/dev/null"}},
      {"echo x\"y\">f 2'>'g", "echo", {"xy", "2>g"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const LeaderAndArgs la = read_simple_command(c.input);
    EXPECT_EQ(la.leader, c.leader);
    EXPECT_THAT(la.args, ElementsAreArray(c.args));
  }

  EXPECT_EQ(here_string_script("bash <<< 'rm -rf x'"), "rm -rf x");
  EXPECT_EQ(here_string_script("sudo zsh -s <<<'rm x'"), "rm x");
  EXPECT_EQ(here_string_script("bash 0<<< x"), "x");
  EXPECT_EQ(here_string_script("cat <<< 'rm x'"), std::nullopt);
  EXPECT_EQ(here_string_script("bash <<<"), std::nullopt);
  EXPECT_EQ(here_string_script("bash << EOF"), std::nullopt);
  EXPECT_EQ(here_string_script("bash '<<<' 'rm x'"), std::nullopt);
}

TEST(ShellRead, HasPipe) {
  EXPECT_FALSE(has_pipe("a || b"));
  EXPECT_TRUE(has_pipe("a | b"));
  EXPECT_TRUE(has_pipe("a ||| b"));
  EXPECT_FALSE(has_pipe("a"));
}

TEST(ShellRead, ShellPayloadsAndInterpreterScripts) {
  const std::vector<WordsCase> payloads = {
      {"bash -lc 'rm -rf /tmp/x'", {"rm -rf /tmp/x"}},
      {"bash script.sh", {}},
      {"eval", {""}},
      {"eval -x a '' b", {"a  b"}},
      {"sh -o pipefail -c 'x y'", {"x y"}},
      {"zsh --norc -c -e 'x'", {"x"}},
      {"/bin/BASH -euxc 'x'", {"x"}},
      {"bash -c", {}},
      {"ls -c x", {}},
  };
  for (const auto& c : payloads) {
    SCOPED_TRACE(c.input);
    EXPECT_THAT(shell_payloads(c.input), ElementsAreArray(c.expected));
  }

  struct Case {
    std::string leader;
    std::vector<std::string> args;
    std::optional<std::string> script;
  };
  const std::vector<Case> cases = {
      {"cmd", {"/C", "del", "x"}, "del x"},
      {"cmd.exe", {"/k"}, ""},
      {"cmd", {"dir"}, std::nullopt},
      {"powershell", {"-NoProfile", "-Command", "Format-Volume", "D"}, "Format-Volume D"},
      {"pwsh.exe", {"-EncodedCommand", "ZQBjAGgAbwA="}, "ZQBjAGgAbwA="},
      {"pwsh", {"-File", "x.ps1"}, "x.ps1"},
      {"bash", {"-c", "rm x"}, "rm x"},
      {"bash", {"-ec", "rm x"}, "rm x"},
      {"bash", {"x.sh"}, std::nullopt},
      {"python", {"-c", "x"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leader);
    EXPECT_EQ(interpreter_script(c.leader, c.args), c.script);
  }
}

// Every cluster of short options that carries a `c` hands the shell an inline script, and
// every reader takes it the same way.
TEST(ShellRead, InlineScriptOfEveryOptionCluster) {
  for (const std::string flag : {"-c", "-lc", "-ec", "-xc", "-euxc", "-ce", "-cl", "-ilc"}) {
    SCOPED_TRACE(flag);
    const Tokens args{flag, "rm -rf ~/Documents"};
    EXPECT_EQ(shell_inline_script(args), "rm -rf ~/Documents");
    EXPECT_EQ(interpreter_script("bash", args), "rm -rf ~/Documents");
    EXPECT_THAT(shell_payloads("bash " + flag + " 'rm -rf ~/Documents'"),
                ElementsAre("rm -rf ~/Documents"));
  }
  EXPECT_EQ(shell_inline_script(Tokens{"-e", "script.sh"}), std::nullopt);
  EXPECT_EQ(shell_inline_script(Tokens{"--rcfile", "-l", "x"}), std::nullopt);
}

TEST(ShellRead, DeleteWordsAndXargs) {
  for (auto w : {"rm", "srm", "shred", "rmdir", "unlink"}) EXPECT_TRUE(is_delete_leader(w));
  for (auto w : {"RM", "/bin/rm", "rm.", "mv"}) EXPECT_FALSE(is_delete_leader(w));

  struct Case {
    std::vector<std::string> args;
    std::optional<std::size_t> index;
    bool harmless;
  };
  const std::vector<Case> cases = {
      {{"-0", "-n", "1", "rm"}, 3, false},
      {{"-I", "{}", "sh", "-c", "x"}, 2, false},
      {{"-0"}, std::nullopt, true},
      {{"echo"}, 0, true},
      {{"", "rm"}, 0, true},
      {{"-P", "4", "./rm"}, 2, false},
      {{"eval"}, 0, false},
      {{"xargs", "rm"}, 0, false},
      {{"shred", "-u"}, 0, false},
      {{"grep", "x"}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args.front());
    EXPECT_EQ(xargs_command_index(c.args), c.index);
    EXPECT_EQ(xargs_is_harmless(c.args), c.harmless);
  }

  EXPECT_TRUE(has_xargs_rm("find . | xargs ./rm"));
  EXPECT_TRUE(has_xargs_rm("xargs -I{} rm {}"));
  EXPECT_TRUE(has_xargs_rm("cat l | xargs -0 unlink"));
  EXPECT_FALSE(has_xargs_rm("xargs echo rmdir"));
  EXPECT_FALSE(has_xargs_rm("echo rm | grep x"));
}

TEST(ShellRead, FindReaders) {
  EXPECT_THAT(find_roots(Tokens{"/a", "", "b", "-name", "x"}), ElementsAre("/a", "", "b"));
  EXPECT_THAT(find_roots(Tokens{"/a", "!", "-name", "x"}), ElementsAre("/a"));
  EXPECT_THAT(find_roots(Tokens{"/a", "(", "-name", "x", ")"}), ElementsAre("/a"));
  EXPECT_THAT(find_roots(Tokens{"-L", "/a"}), IsEmpty());

  EXPECT_TRUE(find_args_destructive(Tokens{".", "-name", "x", "-exec", "rm", "{}", ";"}));
  EXPECT_TRUE(find_args_destructive(Tokens{"/t", "-delete"}));
  EXPECT_TRUE(find_args_destructive(Tokens{"/t", "-execdir", "./././unlink", "{}", "+"}));
  EXPECT_FALSE(find_args_destructive(Tokens{"/t", "-exec", "ls", "{}", ";", "-print"}));
  EXPECT_FALSE(find_args_destructive(Tokens{"/t", "-name", "rm"}));

  EXPECT_THAT(find_exec_commands(Tokens{"/t", "-exec", "a", "{}", ";", "-ok", "b", "{}", "+",
                                        "-execdir", "c"}),
              ElementsAre(ElementsAre("a", "{}"), ElementsAre("b", "{}"), ElementsAre("c")));
  // What the shared cutting leaves of `-exec mv a b ';'`: the stray empty word goes; an empty
  // argument before a terminator stays.
  EXPECT_THAT(find_exec_commands(Tokens{"/t", "-exec", "mv", "a", "b", ""}),
              ElementsAre(ElementsAre("mv", "a", "b")));
  EXPECT_THAT(find_exec_commands(Tokens{"/t", "-exec", "rm", "", ";", "-ok", ""}),
              ElementsAre(ElementsAre("rm", "")));
}

// A program that find or xargs runs is read like the same program given on its own: path-
// qualified, behind a wrapper, or inside a shell's inline script.
TEST(ShellRead, FindAndXargsBypassForms) {
  const std::vector<std::vector<std::string>> destructive_find_args = {
      {".", "-ok", "rm", "{}", ";"},
      {".", "-okdir", "rm", "{}", ";"},
      {".", "-exec", "/bin/rm", "{}", ";"},
      {".", "-exec", "/usr/bin/unlink", "{}", "+"},
      {".", "-execdir", "/bin/srm", "{}", "+"},
      {".", "-exec", "sudo", "-u", "root", "rm", "{}", ";"},
      {".", "-exec", "env", "A=1", "nohup", "shred", "-u", "{}", ";"},
      {".", "-exec", "sh", "-c", "rm \"$1\"", "_", "{}", ";"},
      {".", "-exec", "bash", "-ec", "rmdir \"$1\"", "_", "{}", ";"},
      {".", "-exec", "zsh", "-euxc", "ls; unlink $1", "_", "{}", ";"},
      {".", "-exec", "xargs", "rm", ";"},
      {".", "-exec", "find", "{}", "-delete", ";"},
      {".", "-exec", "RM", "{}", ";"},
  };
  for (const auto& args : destructive_find_args) {
    SCOPED_TRACE(args[2] + " " + args[3]);
    EXPECT_TRUE(find_args_destructive(args));
  }
  EXPECT_FALSE(find_args_destructive(Tokens{".", "-exec", "sh", "-c", "ls \"$1\"", "_", "{}", ";"}));

  const std::vector<std::string> xargs_rm = {
      "xargs /bin/rm",         "xargs -0 sudo /bin/rm -f", "xargs env A=1 /usr/bin/unlink",
      "xargs nohup sh -c 'rm \"$@\"' _", "xargs -n1 bash -lc 'shred -u \"$0\"'",
      "sudo xargs -I{} find {} -delete", "XARGS rm", "xargs sudo",
  };
  for (const auto& text : xargs_rm) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(has_xargs_rm(text));
    EXPECT_FALSE(xargs_is_harmless(leader_and_args(text).args));
  }
  EXPECT_TRUE(has_xargs_rm("true & xargs rm"));
  EXPECT_FALSE(has_xargs_rm("xargs sudo ls"));
  EXPECT_TRUE(xargs_is_harmless(leader_and_args("xargs sudo ls").args));
}

TEST(ShellRead, InertPatternCommands) {
  EXPECT_TRUE(is_inert_pattern_command("grep 'a|b' file"));
  EXPECT_TRUE(is_inert_pattern_command("sudo EGREP x"));
  EXPECT_FALSE(is_inert_pattern_command("grep $(cat p) file"));
  EXPECT_FALSE(is_inert_pattern_command("grep `cat p` file"));
  EXPECT_FALSE(is_inert_pattern_command("grep ${P} file"));
  EXPECT_FALSE(is_inert_pattern_command("rg x"));
}

TEST(ShellRead, QuoteWordsReadsBack) {
  const Tokens words{"sh", "-c", "rm 'a b'", "", "it's"};
  EXPECT_THAT(tokenize(quote_words(words)), ElementsAreArray(words));
}

TEST(ShellRead, EffectiveCommandsLookThroughEveryLayer) {
  const auto leaders = [](std::string_view text) {
    std::vector<std::string> out;
    for (const auto& c : effective_commands(text))
      out.push_back(c.program_from_input ? "<input>" : c.leader);
    return out;
  };
  EXPECT_THAT(leaders("sudo bash -ec 'env A=1 /bin/rm x' & ls"),
              ElementsAre("bash", "rm", "ls"));
  EXPECT_THAT(leaders("find /t -exec sh -c 'unlink \"$1\"' _ {} + | xargs nohup shred"),
              ElementsAre("find", "sh", "unlink", "xargs", "shred"));
  EXPECT_THAT(leaders("echo $(rm x) | xargs sudo"), ElementsAre("echo", "rm", "xargs", "<input>"));
  EXPECT_THAT(leaders("eval 'rm x'; cmd /c del y"), ElementsAre("eval", "rm", "cmd", "del"));

  // Nesting stops at a fixed depth instead of running away.
  std::string deep = "rm x";
  for (int i = 0; i < kMaxNesting + 3; ++i) deep = "eval " + quote_words(Tokens{deep});
  EXPECT_EQ(effective_commands(deep).size(), static_cast<std::size_t>(kMaxNesting) + 1);
}

TEST(ShellRead, RunsDelete) {
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"rm", "x"}, true},
      {{"/bin/RM", "x"}, true},
      {{"sudo", "-u", "a", "/usr/bin/unlink", "x"}, true},
      {{"sh", "-c", "find \"$1\" -delete", "_"}, true},
      {{"bash", "-xc", "ls; rmdir x"}, true},
      {{"xargs", "sudo"}, true},
      {{"nohup"}, true},
      {{"ls", "-la"}, false},
      {{"sh", "script.sh"}, false},
      {{"echo", "rm"}, false},
  };
  for (const auto& [words, deletes] : cases) {
    SCOPED_TRACE(words.front());
    EXPECT_EQ(runs_delete(words), deletes);
  }
}

TEST(ShellRead, OutputTargets) {
  using V = std::vector<std::string>;
  EXPECT_EQ(output_redirect_targets(V{"echo", ">", "a", "2>b", "&>>c", "2>&1", "<", "in", ">"}),
            (V{"a", "b", "c", "&1"}));
  EXPECT_EQ(output_redirect_targets(V{"x>y", "a"}), V{});
  EXPECT_EQ(output_redirect_targets(std::string_view("echo x>a '>b' \\>c \">\"d 2> e")),
            (V{"a", "e"}));
  // Whatever the program: redirections, then the files of tee and dd.
  EXPECT_EQ(output_targets("sudo tee -a ~/x ~/y > /dev/null"), (V{"/dev/null", "~/x", "~/y"}));
  EXPECT_EQ(output_targets("dd if=/dev/zero OF=/dev/disk2 bs=1m"), V{"/dev/disk2"});
  EXPECT_EQ(output_targets("security help > ~/.ssh/k"), V{"~/.ssh/k"});
  EXPECT_EQ(input_redirect("python3 < s.py"), InputRedirect::File);
  EXPECT_EQ(input_redirect("bash <<EOF"), InputRedirect::HereDocument);
  EXPECT_EQ(input_redirect("sh 0<<<'ls'"), InputRedirect::HereString);
  EXPECT_EQ(input_redirect("echo '<' x 2>&1"), InputRedirect::None);
}

// A redirection's target keeps how it was written: `$TMPDIR` bare, in double quotes or quoted
// away.
TEST(ShellRead, OutputTargetsWithTheirQuoting) {
  std::vector<std::pair<std::string, std::string>> got;
  for (const ShellWord& w : output_redirect_words("echo x >$TMPDIR/a 2>> \"$TMPDIR\"/b > '$T'/c < in"))
    got.emplace_back(w.text, w.quoting);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"$TMPDIR/a", "111111111"}, {"$TMPDIR/b", "ddddddd11"}, {"$T/c", "0011"}}));
  EXPECT_TRUE(leader_and_args("./ssh -V").by_path);
  EXPECT_FALSE(leader_and_args("ssh -V").by_path);
}

TEST(ShellRead, PathsAndKeys) {
  const std::string h = "/Users/user/";
  const std::vector<std::pair<std::string, std::string>> expand = {
      {"~", "/Users/user"},           {"$HOME", "/Users/user"},   {"${HOME}", "/Users/user"},
      {"~/a", "/Users/user/a"},       {"$HOME/a", "/Users/user/a"},
      {"${HOME}/a", "/Users/user/a"}, {"~user/a", "~user/a"},     {"$HOMER", "$HOMER"},
  };
  for (const auto& [in, out] : expand) EXPECT_EQ(expand_home(in, h), out) << in;
  EXPECT_EQ(expand_home("~/a", ""), "/a");

  const std::vector<std::pair<std::string, std::string>> collapse = {
      {"/a/./b/../c//", "/a/c"}, {"/..", "/"}, {"/", "/"}, {"a/../b", "a/../b"},
  };
  for (const auto& [in, out] : collapse) EXPECT_EQ(collapse_dot_segments(in), out) << in;
  EXPECT_TRUE(has_dot_segment("a/./b"));
  EXPECT_TRUE(has_dot_segment(".."));
  EXPECT_FALSE(has_dot_segment("/a/.b/c."));

  const std::vector<std::pair<std::string, std::string>> keys = {
      {"~/Library/../Documents/", "/users/user/documents"},
      {"/System/Volumes/Data/Users/x", "/users/x"},
      {"/System/Volumes/Data", "/"},
      {"/System/Volumes/DataX", "/system/volumes/datax"},
      {"relative/./x", "relative/./x"},
      {"///", "/"},
      {"", ""},
      {"/\u00c9T\u00c9/", "/\u00e9t\u00e9"},
  };
  for (const auto& [in, out] : keys) EXPECT_EQ(norm(in, h), out) << in;

  EXPECT_TRUE(is_within("/users/user", "/users/user"));
  EXPECT_TRUE(is_within("/users/user/x", "/users/user"));
  EXPECT_FALSE(is_within("/users/user2", "/users/user"));
  EXPECT_FALSE(is_within("/a/bc", "/a/b"));
  EXPECT_TRUE(is_within("/x", "/"));
  EXPECT_FALSE(is_within("x", "/"));

  struct Case {
    std::string path, base;
    bool glob;
  };
  const std::vector<Case> globs = {
      {"~/Library/Caches/*", "~/Library/Caches", true},
      {"/", "/", false},
      {"*.log", "", true},
      {"/a//b/c?/d", "/a/b", true},
      {"a/[x]", "a", true},
      {"/a/b/", "/a/b", false},
  };
  for (const auto& c : globs) {
    const BaseAndGlob bg = base_and_glob(c.path);
    EXPECT_EQ(bg.base, c.base) << c.path;
    EXPECT_EQ(bg.glob, c.glob) << c.path;
  }
}

}  // namespace
}  // namespace tolk::tools::safety
