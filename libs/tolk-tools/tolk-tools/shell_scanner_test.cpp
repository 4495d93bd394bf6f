#include "tolk-tools/shell_scanner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.hpp"

namespace tolk::tools::safety {
namespace {

struct SudoRow {
  std::string command;
  bool is_sudo;       // is_sudo_command
  bool invokes;       // invokes_sudo at depth 0
  std::string strip;  // strip_leading_sudo
};

TEST(ShellScannerTest, WhereSudoSitsInALine) {
  const std::string nbsp = "\u00a0";
  const std::vector<SudoRow> rows = {
      // Leading sudo.
      {"sudo ls", true, true, "ls"},
      {"  \tsudo ls", true, true, "ls"},
      {"sudo", true, true, ""},
      {"sudo" + nbsp + "ls", true, true, "ls"},
      {"sudoedit x", false, false, "sudoedit x"},
      {"echo sudo", false, false, "echo sudo"},
      {"\\sudo ls", false, true, "\\sudo ls"},
      {"sudo -n -E ls -la", true, true, "ls -la"},
      {"sudo -kS rm x", true, true, "rm x"},
      {"sudo -u root ls", true, true, "-u root ls"},
      {"sudo -- ls", true, true, "-- ls"},
      {"sudo - ls", true, true, "- ls"},
      {"sudo -n  ls  -la ", true, true, "ls  -la "},
      {"ls", false, false, "ls"},
      // Part-way: each of these really runs sudo.
      {"cd /tmp && sudo rm x", false, true, "cd /tmp && sudo rm x"},
      {"FOO=1 sudo ls", false, true, "FOO=1 sudo ls"},
      {"time sudo ls", false, true, "time sudo ls"},
      {"env -i PATH=/bin sudo id", false, true, "env -i PATH=/bin sudo id"},
      {"nice -n 10 sudo id", false, true, "nice -n 10 sudo id"},
      {"xargs sudo rm", false, true, "xargs sudo rm"},
      {"/usr/bin/sudo ls", false, true, "/usr/bin/sudo ls"},
      {"echo $(sudo id)", false, true, "echo $(sudo id)"},
      {"echo \"$(sudo id)\"", false, true, "echo \"$(sudo id)\""},
      {"echo `sudo id`", false, true, "echo `sudo id`"},
      {"eval 'sudo id'", false, true, "eval 'sudo id'"},
      {"bash -x -c 'sudo id'", false, true, "bash -x -c 'sudo id'"},
      {"/bin/sh -c \"ls; sudo id\"", false, true, "/bin/sh -c \"ls; sudo id\""},
      {"cat <<EOF\n$(sudo id)\nEOF", false, true, "cat <<EOF\n$(sudo id)\nEOF"},
      {"cat <<-EOF\n\t`sudo id`\n\tEOF\necho done", false, true, "cat <<-EOF\n\t`sudo id`\n\tEOF\necho done"},
      {"if true; then sudo id; fi", false, true, "if true; then sudo id; fi"},
      {"(sudo id)", false, true, "(sudo id)"},
      {"ls | sudo tee /x", false, true, "ls | sudo tee /x"},
      {"ls\nsudo id", false, true, "ls\nsudo id"},
      {"cat <<< $(sudo id)", false, true, "cat <<< $(sudo id)"},
      // Mentions that run nothing.
      {"grep 'sudo' /var/log/x", false, false, "grep 'sudo' /var/log/x"},
      {"echo 'sudo id'", false, false, "echo 'sudo id'"},
      {"echo \"sudo id\"", false, false, "echo \"sudo id\""},
      {"# sudo id", false, false, "# sudo id"},
      {"ls # ; sudo id", false, false, "ls # ; sudo id"},
      {"cat <<'EOF'\n$(sudo id)\nEOF", false, false, "cat <<'EOF'\n$(sudo id)\nEOF"},
      {"cat <<\\EOF\n$(sudo id)\nEOF", false, false, "cat <<\\EOF\n$(sudo id)\nEOF"},
      {"cat <<EOF\nsudo id\nEOF", false, false, "cat <<EOF\nsudo id\nEOF"},
      {"find . -exec sudo rm {} \\;", false, false, "find . -exec sudo rm {} \\;"},
      {"echo $((1+2)) sudo", false, false, "echo $((1+2)) sudo"},
      {"echo $'sudo\\' id'", false, false, "echo $'sudo\\' id'"},
      {"pseudo ls", false, false, "pseudo ls"},
      {"bash -c", false, false, "bash -c"},
      {"", false, false, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(debug_quoted(r.command));
    EXPECT_EQ(is_sudo_command(r.command), r.is_sudo);
    EXPECT_EQ(invokes_sudo(r.command), r.invokes);
    EXPECT_EQ(strip_leading_sudo(r.command), r.strip);
  }
}

TEST(ShellScannerTest, SegmentsAndTheirWords) {
  using Segs = std::vector<Segment>;
  struct Row {
    std::string command;
    Segs segments;
  };
  const std::vector<Row> rows = {
      {"sudo ls; echo 'a; b'", {{"sudo", "ls"}, {"echo", "a; b"}}},
      {"echo $(sudo id)", {{"sudo", "id"}, {"echo", ""}}},
      {"echo ''", {{"echo", ""}}},
      {"a&&b||c|d&e", {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}}},
      {"echo a\\\nb", {{"echo", "ab"}}},
      {"echo \"a\\\"b\\$c\\x\"", {{"echo", "a\"b$c\\x"}}},
      {"echo x#y #z", {{"echo", "x#y"}}},
      // Bodies are read after the line holding their operators has been closed.
      {"cat <<A <<B\nx\nA\n$(id)\nB\nls", {{"cat"}, {"id"}, {"ls"}}},
      {"cat <<EOF\nno end", {{"cat"}}},
      {"echo $'a\\nb'", {{"echo", "anb"}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(debug_quoted(r.command));
    EXPECT_EQ(shell_segments_at(r.command, 0), r.segments);
  }
}

TEST(ShellScannerTest, BalancedSpansAndBacktickSpans) {
  const std::u32string text = U"a (b) \"c)\" d) e";
  auto [inner, next] = take_balanced(text, 0);
  EXPECT_EQ(inner, U"a (b) \"c)\" d");
  EXPECT_EQ(next, 13u);
  EXPECT_EQ(text[next], U' ');

  auto [open, end] = take_balanced(U"x 'y)", 0);
  EXPECT_EQ(open, U"x 'y)");
  EXPECT_EQ(end, 5u);

  auto [quoted, after] = take_until(U"`id` x", 1);
  EXPECT_EQ(quoted, U"id");
  EXPECT_EQ(after, 4u);
  auto [rest, len] = take_until(U"`id", 1);
  EXPECT_EQ(rest, U"id");
  EXPECT_EQ(len, 3u);
}

TEST(ShellScannerTest, TheWordTest) {
  for (const char* yes : {"sudo", "x sudo y", "/usr/bin/sudo ls", "a;sudo"}) {
    EXPECT_TRUE(contains_sudo_word(yes)) << yes;
  }
  for (const char* no : {"pseudo", "sudo-rs", "x.sudo", "sudoedit", "", "/sudo_x"}) {
    EXPECT_FALSE(contains_sudo_word(no)) << no;
  }
}

// Beyond 32 levels a text is judged by the word test alone: a mere mention then counts.
TEST(ShellScannerTest, DeepNestingFallsBackToTheWordTest) {
  auto nested = [](int levels, const std::string& inner) {
    std::string text = inner;
    for (int i = 0; i < levels; ++i) text = "echo $(" + text + ")";
    return text;
  };
  EXPECT_FALSE(invokes_sudo(nested(31, "echo sudo")));
  EXPECT_TRUE(invokes_sudo(nested(32, "echo sudo")));
  EXPECT_TRUE(invokes_sudo(nested(40, "sudo id")));

  auto evals = [](int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "eval ";
    return text + "echo sudo";
  };
  EXPECT_FALSE(invokes_sudo(evals(31)));
  EXPECT_TRUE(invokes_sudo(evals(32)));
  EXPECT_TRUE(invokes_sudo("echo sudo", kMaxScanDepth));
}

}  // namespace
}  // namespace tolk::tools::safety
