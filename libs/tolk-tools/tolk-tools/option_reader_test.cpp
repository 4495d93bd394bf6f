#include "tolk-tools/option_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolk::tools::safety {
namespace {

// A program in the getopt_long manner: `-n`, `-r`, `-k VALUE`, `-o[VALUE]`; `--output` is one
// of its writing options, and `--out-of-order` and `--outline` are reading ones sharing its
// prefix.
constexpr OptionList kProgram{
    .flags = "nr",
    .valued = "k",
    .optional = "o",
    .longs = "numeric reverse key= out-of-order outline color?",
    .denied = "output",
    .counts = true,
};

struct ReadRow {
  std::vector<std::string> args;
  // "" when the reading fails; else the options read, each `name` or `name=value`, then `|`
  // and the operands.
  std::string read;
};

std::string shown(const std::optional<ReadArguments>& r) {
  if (!r) return "";
  std::string out;
  for (const ReadOption& o : r->options) out += o.name + (o.value ? "=" + *o.value : "") + " ";
  out += "|";
  for (const std::string& x : r->operands) out += " " + x;
  return out;
}

TEST(OptionReader, ReadsAsGetoptLongAndRefusesWhatItCannotPlace) {
  const std::vector<ReadRow> rows{
      // Bundles, attached and separate values, counts.
      {{"-rn", "f"}, "r n | f"},
      {{"-nk2", "f"}, "n k=2 | f"},
      {{"-k", "-r", "f"}, "k=-r | f"},
      {{"-o", "f"}, "o | f"},
      {{"-ofile", "f"}, "o=file | f"},
      {{"-20r"}, "#=20 r |"},
      {{"-x"}, ""},
      {{"-nx"}, ""},
      {{"-k"}, ""},
      // Long options: `=value` or the next word; an optional value only with `=`.
      {{"--key=2", "--key", "3"}, "key=2 key=3 |"},
      {{"--color", "f"}, "color | f"},
      {{"--color=never"}, "color=never |"},
      {{"--numeric=1"}, ""},
      // Abbreviations: a unique prefix, an exact name before longer ones, never a prefix that
      // could mean a denied option or more than one.
      {{"--num", "--rev"}, "numeric reverse |"},
      {{"--outl"}, "outline |"},
      {{"--out-"}, "out-of-order |"},
      {{"--outp=f"}, ""},
      {{"--output=f"}, ""},
      {{"--out"}, ""},
      {{"--o"}, ""},
      {{"--unknown"}, ""},
      // `--` ends the options; options after operands still count; `-` is an operand.
      {{"f", "-r"}, "r | f"},
      {{"--", "-x", "--output"}, "| -x --output"},
      {{"-", "-n"}, "n | -"},
  };
  for (const ReadRow& row : rows) {
    std::string joined;
    for (const std::string& a : row.args) joined += a + " ";
    SCOPED_TRACE(joined);
    EXPECT_EQ(shown(read_options(row.args, kProgram)), row.read);
  }
}

// Where each operand stands among the arguments, for a caller that must tell apart operands
// of the same text (a value is no operand).
TEST(OptionReader, OperandPositions) {
  const auto read = read_options(std::vector<std::string>{"-k", "x", "x", "-n", "--", "-r"}, kProgram);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->operands, (std::vector<std::string>{"x", "-r"}));
  EXPECT_EQ(read->operand_at, (std::vector<std::size_t>{2, 5}));
}

TEST(OptionReader, StopsAtTheFirstOperandAndReadsOneDashNamesWhereTheProgramDoes) {
  constexpr OptionList kShellLike{.flags = "ce", .stops_at_operand = true};
  EXPECT_EQ(shown(read_options(std::vector<std::string>{"-ec", "ls", "-i"}, kShellLike)), "e c | ls -i");
  constexpr OptionList kOneDash{.flags = "x", .longs = "cmd= safe", .denied = "init", .one_dash_longs = true,
                                .exact_longs = true};
  EXPECT_EQ(shown(read_options(std::vector<std::string>{"-cmd", ".tables", "--safe", "-x", "db"}, kOneDash)),
            "cmd=.tables safe x | db");
  EXPECT_EQ(shown(read_options(std::vector<std::string>{"-init", "f"}, kOneDash)), "");
  EXPECT_EQ(shown(read_options(std::vector<std::string>{"--sa"}, kOneDash)), "");  // exact names only
}

}  // namespace
}  // namespace tolk::tools::safety
