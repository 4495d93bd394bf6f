/*
 * Checks how long command output is cut, marked and saved, both in one call and through a spool
 * fed in pieces, along with size formatting, the error-stream tail and console decoding. For a cut
 * text, split_bounded takes the result apart and budget_for derives from its notice how many bytes
 * head and tail may share. The fixture points "dir:tmp" at a temporary folder, where the spill
 * files are then expected. Spill names carry a process-wide counter, so a test has to work out the
 * expected name just before the call that spills.
 */
#include "platform/bounded_output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "core/fs.hpp"
#include "core/sys_paths.hpp"
#include "core/text.hpp"
#include "platform/console_text.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::platform {
namespace {

namespace fs = std::filesystem;
using tolk::testing::TempDir;
using tolk::testing::write_file;

// Stands in the notice in place of the path and search hints when no spill file could be created;
// the comparison is word for word.
const std::string kLostNote =
    "The omitted middle could not be saved to disk, so it is gone \u2014 narrow the command and "
    "re-run to see it.";

// The four pieces of a cut text: head, marker, tail and the closing notice.
struct Pieces {
  std::string head, marker, tail, notice;
};

// Works inwards from the end: the notice is found first, then the marker in what is left before
// it. The checks are EXPECT because ASSERT cannot be used in a function that returns a value; if
// the notice is missing, substr throws and the test fails there.
Pieces split_bounded(const std::string& out) {
  Pieces p;
  // The last match is taken, so the same phrase inside the output itself would not be mistaken for
  // the notice.
  std::size_t notice_at = out.rfind("\n\n[PARTIAL OUTPUT. ");
  EXPECT_NE(notice_at, std::string::npos);
  p.notice = out.substr(notice_at);
  std::string body = out.substr(0, notice_at);
  std::size_t a = body.find("\n\n\u2026 ");
  std::size_t b = body.find(" \u2026\n\n", a);
  EXPECT_NE(a, std::string::npos);
  EXPECT_NE(b, std::string::npos);
  p.head = body.substr(0, a);
  p.marker = body.substr(a + 2, b + 4 - (a + 2));  // " …" is 4 bytes
  // The separator " …" plus two line feeds is 4 + 2 = 6 bytes, so the tail starts 6 bytes after b.
  p.tail = body.substr(b + 6);
  return p;
}

// The bytes left for head and tail together: the cap, less the marker reserve, less the notice.
// The notice contains the spill path twice or more, so a longer folder name leaves less room for
// output.
std::size_t budget_for(const Pieces& p) { return 16384 - 256 - p.notice.size(); }

std::size_t count(const std::string& s, char c) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), c)); }

// Sets both timestamps to now minus the age; a negative age gives a time in the future. A symbolic
// link gets the new time itself, not the file it points at.
void set_age(const fs::path& p, std::chrono::seconds age) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age.count();
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Both members are constructed before the constructor body runs, so the folder exists by the time
// its path is registered. They are destroyed in reverse order, the folder before paths_.
class BoundToolOutputTest : public ::testing::Test {
 protected:
  BoundToolOutputTest() { sys_paths::set("dir:tmp", tmp_.path().string()); }
  const fs::path& dir() const { return tmp_.path(); }
  // Sorted because directory iteration has no fixed order.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Reads the counter without advancing it, so the result holds only until the next spill attempt.
  // Call it right before the call whose file name is to be checked.
  std::string next_spill_path(std::string_view label) const {
    return (dir() / ("tolk-output-" + std::string(label) + "-" + std::to_string(::getpid()) + "-" +
                     std::to_string(spill::SEQ.load()) + ".txt"))
        .string();
  }

 private:
  sys_paths::Scoped paths_;
  TempDir tmp_;
};

// The cap is inclusive: 16384 bytes pass unchanged. The old file is 7 hours (25200 s) of age, past
// the 21600 s limit, so it would be gone if a clean-up had run.
TEST_F(BoundToolOutputTest, AtTheCapTheTextComesBackUntouchedAndNoFileIsTouched) {
  write_file(dir() / "tolk-output-old", "x");
  set_age(dir() / "tolk-output-old", std::chrono::hours(7));
  const std::string text(16384, 'a');
  BoundedOutput r = bound_tool_output(text, "shell_run");
  EXPECT_EQ(r.text, text);
  EXPECT_FALSE(r.spill_path);
  EXPECT_EQ(entries(), std::vector<std::string>{"tolk-output-old"});  // no clean-up below the cap
  EXPECT_EQ(bound_tool_output("", "x").text, "");
}

TEST_F(BoundToolOutputTest, OneByteOverTheCapIsCutAndSpilledWhole) {
  const std::string text = std::string(16384, 'a') + "b";
  const std::string expected_path = next_spill_path("shell_run");
  BoundedOutput r = bound_tool_output(text, "shell_run");
  ASSERT_TRUE(r.spill_path);
  EXPECT_EQ(*r.spill_path, expected_path);
  EXPECT_EQ(read_file(*r.spill_path), text);
  struct stat st;
  ASSERT_EQ(::lstat(r.spill_path->c_str(), &st), 0);
  // The mask 07777 also covers the set-id and sticky bits, so the mode must be exactly 0600. With
  // lstat, a link at that path would fail the regular-file check below.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  EXPECT_LE(r.text.size(), 16384u);
  Pieces p = split_bounded(r.text);
  const std::string& path = *r.spill_path;
  EXPECT_EQ(p.notice,
            "\n\n[PARTIAL OUTPUT. The COMPLETE output is saved at " + path +
                " \u2014 SEARCH it rather than reading it whole (`grep -n <pattern> " + path +
                "`, or `sed -n '5000,5200p' " + path +
                "` for a specific range). `mac_read_file` shows only the first 500 lines, so it "
                "will NOT give you the rest. Do NOT treat this view as complete: the omitted "
                "middle may hold the answer, and an absence here is not evidence of absence.]");
  // A single line of one-byte characters can be cut at any byte, so the budget is used up exactly.
  EXPECT_EQ(p.head.size() + p.tail.size(), budget_for(p));
}

TEST_F(BoundToolOutputTest, OneLongLineIsCutInsideTheLine) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += static_cast<char>('a' + i % 26);
  BoundedOutput r = bound_tool_output(text, "read_log");
  Pieces p = split_bounded(r.text);
  // The head gets a quarter of the budget, rounded down, and the tail gets the rest, as the next
  // check shows.
  EXPECT_EQ(p.head.size(), budget_for(p) / 4);
  EXPECT_EQ(p.head.size() + p.tail.size(), budget_for(p));
  EXPECT_TRUE(text.starts_with(p.head));
  EXPECT_TRUE(text.ends_with(p.tail));
  // With no line feed to count, the marker speaks of a line and gives sizes only. The total is
  // 100000 / 1024 = 97.66, shown as 98KB.
  EXPECT_EQ(p.marker, "\u2026 " + format_size(100000 - p.head.size() - p.tail.size()) +
                          " omitted from the middle of this line (98KB total) \u2026");
}

// 2000 lines of 20 bytes make 40000, well over the cap. Cuts fall on line boundaries here, so head
// and tail may stay below the budget and no exact sum is checked.
TEST_F(BoundToolOutputTest, ManyLinesKeepWholeLinesAtBothEnds) {
  std::string text;
  for (int i = 0; i < 2000; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "line %04d ---------\n", i);  // 20 bytes
    text += line;
  }
  ASSERT_EQ(text.size(), 40000u);
  BoundedOutput r = bound_tool_output(text, "shell_run");
  Pieces p = split_bounded(r.text);
  ASSERT_TRUE(text.starts_with(p.head));
  ASSERT_TRUE(text.ends_with(p.tail));
  EXPECT_EQ(text[p.head.size()], '\n');  // the head stops just before a line feed
  EXPECT_EQ(text[text.size() - p.tail.size() - 1], '\n');  // the tail starts a line
  EXPECT_TRUE(p.tail.starts_with("line "));
  // The head lacks the line feed of its last line, hence the + 1; the tail ends with one, so its
  // line feeds equal its lines.
  const std::size_t shown = (count(p.head, '\n') + 1) + count(p.tail, '\n');
  EXPECT_EQ(p.marker, "\u2026 " + std::to_string(2000 - shown) + " line(s) / " +
                          format_size(40000 - p.head.size() - p.tail.size()) +
                          " omitted of 39KB total \u2026");
}

// 20000 characters of two bytes form one line of 40000 bytes, so the cut has to fall inside the
// line. Where the budget would end in mid-character, the cut must move to a boundary, so only the
// upper limit on the size is checked.
TEST_F(BoundToolOutputTest, TwoByteCharactersAreNeverSplit) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "\u00e9";
  BoundedOutput r = bound_tool_output(text, "shell_run");
  Pieces p = split_bounded(r.text);
  EXPECT_TRUE(is_valid_utf8(p.head));
  EXPECT_TRUE(is_valid_utf8(p.tail));
  EXPECT_TRUE(is_valid_utf8(r.text));
  EXPECT_GT(p.head.size(), 0u);
  EXPECT_GT(p.tail.size(), 0u);
  EXPECT_LE(r.text.size(), 16384u);
}

TEST_F(BoundToolOutputTest, InvalidBytesAreReplacedNeverDropped) {
  struct Case {
    const char* name;
    std::string text;
    bool cut;
  };
  std::string lines;
  // Each line holds two bytes that can never occur in UTF-8. The text comes to 26890 bytes, so it
  // is over the cap even before U+FFFD, three bytes long, takes their place.
  for (int i = 0; i < 2000; ++i) lines += "entry \xFF\xFE " + std::to_string(i) + "\n";
  const std::vector<Case> cases = {
      {"short output", "ok \xFF done", false},
      {"stray continuation bytes only", std::string(20000, '\x80'), true},
      {"a Latin-1 line", std::string(17000, '\xE9'), true},
      {"lines with bad bytes", lines, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedOutput r = bound_tool_output(c.text, "shell_run");
    EXPECT_TRUE(is_valid_utf8(r.text));
    EXPECT_LE(r.text.size(), 16384u);
    if (!c.cut) {
      EXPECT_EQ(r.text, "ok \uFFFD done");
      EXPECT_FALSE(r.spill_path);
      continue;
    }
    Pieces p = split_bounded(r.text);
    EXPECT_NE(p.head.find("\uFFFD"), std::string::npos);
    EXPECT_NE(p.tail.find("\uFFFD"), std::string::npos);
    // The spill keeps the bytes as they came, for tools that read them raw.
    ASSERT_TRUE(r.spill_path);
    EXPECT_EQ(read_file(*r.spill_path), c.text);
  }
}

// The labels differ, so the last check compares only what follows the final dash, the number and
// ".txt". An empty spill_path would be unequal to either name.
TEST_F(BoundToolOutputTest, ConsecutiveSpillsTakeConsecutiveNumbers) {
  const std::string text(20000, 'z');
  const std::string first = next_spill_path("shell_run");
  BoundedOutput a = bound_tool_output(text, "shell_run");
  const std::string second = next_spill_path("shell_stderr");
  BoundedOutput b = bound_tool_output(text, "shell_stderr");
  EXPECT_EQ(a.spill_path, first);
  EXPECT_EQ(b.spill_path, second);
  EXPECT_NE(first.substr(first.rfind('-')), second.substr(second.rfind('-')));
}

// Runs in a fresh process of its own, so these really are the first spills of a process.
TEST(SpillSequenceDeathTest, TheFirstTwoSpillsOfAProcessAreNumberedZeroAndOne) {
  // The threadsafe style starts the test binary anew for the child. A plain fork would inherit the
  // counter as earlier tests left it, and the numbers would not start at 0.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [] {
    TempDir tmp;
    sys_paths::Scoped paths;
    sys_paths::set("dir:tmp", tmp.path().string());
    const std::string text(20000, 'q');
    const std::string stem = tmp.path().string() + "/tolk-output-shell_run-" + std::to_string(::getpid());
    // && runs the left call to its end first, so it takes number 0 and the right one number 1.
    return bound_tool_output(text, "shell_run").spill_path == stem + "-0.txt" &&
           bound_tool_output(text, "shell_run").spill_path == stem + "-1.txt";
  };
  // body() returns before _Exit is called, so its temporary folder is already cleaned up by its
  // destructor; _Exit itself would run no destructors.
  EXPECT_EXIT(std::_Exit(body() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(BoundToolOutputTest, SpillCleanupRemovesOnlyOldSpillFilesOfThisUser) {
  const fs::path outside = dir() / "outside";
  fs::create_directory(outside);
  write_file(outside / "victim", "keep me");
  // The link's target is as old as the link, so its age would not save it if the clean-up followed
  // the link.
  set_age(outside / "victim", std::chrono::hours(7));

  struct Entry {
    std::string name;
    std::chrono::seconds age;
    bool kept;
  };
  // The ages lie on both sides of the 21600 s limit: 21660 s goes, 5 hours (18000 s) stays, and so
  // does a time one hour ahead.
  const std::vector<Entry> files = {
      {"tolk-output-shell_run-1-0.txt", std::chrono::hours(7), false},
      {"tolk-output-x", std::chrono::seconds(21600 + 60), false},
      {"tolk-output-young.txt", std::chrono::hours(5), true},
      {"tolk-outputX-old.txt", std::chrono::hours(7), true},  // not the prefix with its dash
      {"tolk-output", std::chrono::hours(7), true},
      {"other-old.txt", std::chrono::hours(7), true},
      {"tolk-output-future.txt", -std::chrono::hours(1), true},
  };
  for (const auto& f : files) {
    write_file(dir() / f.name, "old");
    set_age(dir() / f.name, f.age);
  }
  // A link named like a spill file: the link goes, the file it points at stays.
  fs::create_symlink(outside / "victim", dir() / "tolk-output-link");
  set_age(dir() / "tolk-output-link", std::chrono::hours(7));
  // A folder named like a spill file is left alone.
  fs::create_directory(dir() / "tolk-output-folder");
  set_age(dir() / "tolk-output-folder", std::chrono::hours(7));
  // Another user's file is left alone (only checkable where we may hand files away).
  write_file(dir() / "tolk-output-foreign", "theirs");
  // Handing a file away normally needs root. Where it fails, the file still belongs to this user
  // and counts as an ordinary old spill, so its survival is checked only when lchown succeeded.
  const bool foreign = ::lchown((dir() / "tolk-output-foreign").c_str(), 65534, 65534) == 0;
  set_age(dir() / "tolk-output-foreign", std::chrono::hours(7));

  // One byte over the cap is enough to spill, and it is the spill that starts the clean-up.
  BoundedOutput r = bound_tool_output(std::string(16385, 'a'), "shell_run");
  ASSERT_TRUE(r.spill_path);

  for (const auto& f : files) EXPECT_EQ(fs::exists(dir() / f.name), f.kept) << f.name;
  // is_symlink looks at the link itself; exists would follow it and report on the victim.
  EXPECT_FALSE(fs::is_symlink(dir() / "tolk-output-link"));
  EXPECT_EQ(read_file(outside / "victim"), "keep me");
  EXPECT_TRUE(fs::is_directory(dir() / "tolk-output-folder"));
  if (foreign) {
    EXPECT_TRUE(fs::exists(dir() / "tolk-output-foreign"));
  }
  EXPECT_TRUE(fs::exists(*r.spill_path));
}

TEST_F(BoundToolOutputTest, AnUnwritableFolderStillGivesABoundedText) {
  // This folder is never created, so no spill file can be opened in it.
  sys_paths::set("dir:tmp", (dir() / "missing").string());
  BoundedOutput r = bound_tool_output(std::string(50000, 'a'), "shell_run");
  EXPECT_FALSE(r.spill_path);
  EXPECT_LE(r.text.size(), 16384u);
  Pieces p = split_bounded(r.text);
  EXPECT_EQ(p.notice, "\n\n[PARTIAL OUTPUT. " + kLostNote +
                          " Do NOT treat this view as complete: the omitted middle may hold the "
                          "answer, and an absence here is not evidence of absence.]");
  EXPECT_EQ(p.head.size() + p.tail.size(), budget_for(p));
}

TEST_F(BoundToolOutputTest, AnExistingNameIsNeverWrittenThrough) {
  write_file(dir() / "victim", "keep me");
  // A plain file and a link under the names of the next two spills.
  const std::string plain = next_spill_path("shell_run");
  write_file(plain, "already here");
  BoundedOutput a = bound_tool_output(std::string(20000, 'a'), "shell_run");
  EXPECT_FALSE(a.spill_path);
  EXPECT_NE(a.text.find(kLostNote), std::string::npos);
  EXPECT_EQ(read_file(plain), "already here");

  // The failed attempt has used up its number all the same, so this name differs from the plain
  // file's and the link can be created.
  const std::string link = next_spill_path("shell_run");
  fs::create_symlink(dir() / "victim", link);
  BoundedOutput b = bound_tool_output(std::string(20000, 'b'), "shell_run");
  EXPECT_FALSE(b.spill_path);
  EXPECT_EQ(read_file(dir() / "victim"), "keep me");
}

// A spooled output reads as the same output bounded whole, whatever pieces it came in, and
// its spill file holds it byte for byte.
TEST_F(BoundToolOutputTest, ASpooledOutputReadsAsTheWholeOutputBounded) {
  std::string lines_text;
  for (int i = 0; lines_text.size() < 300'000; ++i) lines_text += "line " + std::to_string(i) + "\n";
  std::string accented;
  while (accented.size() < 40'000) accented += "\u00e9\u00e8 ";
  struct Row {
    std::string name, text;
    std::size_t piece;
  };
  // The piece sizes vary how the spool is fed: 4096 fills it to exactly 16384 in four appends,
  // while 65536 takes "one over" in a single one. The accented text repeats a group of 5 bytes, so
  // pieces of 1001 end inside characters; the first stops after one byte of a two-byte letter.
  const std::vector<Row> rows = {
      {"short", "hello\n", 3},
      {"at the bound", std::string(kMaxToolOutputBytes, 'a'), 4096},
      {"one over", std::string(kMaxToolOutputBytes + 1, 'b'), 65536},
      {"many lines", lines_text, 7},
      {"many lines in pipe reads", lines_text, 65536},
      {"two-byte characters", accented, 1001},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Both spill names take the same length, so both texts have the same room.
    spill::SEQ = 100;
    OutputSpool spool("spool", 1 << 30);
    for (std::size_t at = 0; at < row.text.size(); at += row.piece)
      EXPECT_TRUE(spool.append(std::string_view(row.text).substr(at, row.piece)));
    BoundedOutput spooled = spool.finish();
    spill::SEQ = 100;
    BoundedOutput whole = bound_tool_output(row.text, "whole");
    ASSERT_EQ(spooled.spill_path.has_value(), whole.spill_path.has_value());
    // Without a path on either side there is no file name to swap, so the texts must match as they
    // are.
    if (!whole.spill_path) {
      EXPECT_EQ(spooled.text, whole.text);
      continue;
    }
    std::string expected = whole.text;
    // The two notices differ only in the path, so the spool's path is put in for the other. The
    // labels differ, so a replaced path never matches the search again and the loop ends.
    for (std::size_t at; (at = expected.find(*whole.spill_path)) != std::string::npos;)
      expected.replace(at, whole.spill_path->size(), *spooled.spill_path);
    EXPECT_EQ(spooled.text, expected);
    EXPECT_EQ(read_file(*spooled.spill_path), row.text);
  }
}

TEST_F(BoundToolOutputTest, ASpoolKeepsNothingPastItsCap) {
  OutputSpool spool("capped", 100'000);
  const std::string chunk(30'000, 'y');
  std::vector<bool> answers;
  for (int i = 0; i < 5; ++i) answers.push_back(spool.append(chunk));
  // Three chunks make 90000 bytes. The fourth is kept only up to the cap, 10000 of its 30000
  // bytes, and already answers false; the fifth adds nothing.
  EXPECT_EQ(answers, (std::vector<bool>{true, true, true, false, false}));
  EXPECT_TRUE(spool.reached_cap());
  EXPECT_EQ(spool.size(), 100'000u);
  BoundedOutput out = spool.finish();
  ASSERT_TRUE(out.spill_path);
  EXPECT_EQ(fs::file_size(*out.spill_path), 100'000u);

  // A spool whose output is not shown leaves no file behind.
  OutputSpool dropped("dropped", 1 << 20);
  // 30000 bytes are more than the spool holds in memory, so a spill file exists by now and discard
  // has something to remove.
  EXPECT_TRUE(dropped.append(chunk));
  dropped.discard();
  EXPECT_EQ(entries(), std::vector<std::string>{fs::path(*out.spill_path).filename().string()});
}

// Kilobytes are rounded to the nearest whole number and megabytes to one decimal. The last case is
// 10.05 MB and a fraction more, which has to round up to 10.1MB.
TEST(FormatSizeTest, UnitsAndRounding) {
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {0, "0B"},          {512, "512B"},         {1023, "1023B"},       {1024, "1KB"},
      {17 * 1024, "17KB"}, {40000, "39KB"},      {100000, "98KB"},      {1048576, "1.0MB"},
      {2621440, "2.5MB"}, {10 * 1048576 + 52429, "10.1MB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(format_size(n), text) << n;
}

TEST(TailStderrTest, KeepsTheLastTenLinesAndAtMost800Bytes) {
  auto numbered = [](int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
    return s;
  };
  // Expected only when something was dropped; losing just the final line feed does not count, as
  // the ten-line case shows.
  const std::string prefix = "\u2026(earlier stderr trimmed)\n";
  std::string e_line;
  for (int i = 0; i < 1000; ++i) e_line += "\u00e9";
  struct Case {
    std::string name, in, out;
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"five lines", numbered(5), "line 1\nline 2\nline 3\nline 4\nline 5"},
      {"ten lines", numbered(10), numbered(10).substr(0, numbered(10).size() - 1)},
      {"eleven lines", numbered(11), prefix + numbered(11).substr(7, numbered(11).size() - 8)},
      {"crlf", "a\r\nb\r\n", "a\nb"},
      {"no final line feed", "a\nb", "a\nb"},
      {"one long line", std::string(1200, 'a') + std::string(800, 'b'), prefix + std::string(800, 'b')},
      {"cut inside a character", e_line + "x", prefix + e_line.substr(1202) + "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(tail_stderr(c.in), c.out) << c.name;
  EXPECT_EQ(tail_stderr(e_line + "x").size(), prefix.size() + 799);
}

TEST(DecodeConsoleTest, ValidTextIsKeptAndBadBytesBecomeReplacementCharacters) {
  // The length 8 is given because a plain literal would end at the NUL. The two bytes E2 82 are
  // the start of one unfinished character, so they become one U+FFFD, not two.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc\xFF", "abc\uFFFD"},
      {"caf\u00e9 \u2014 \U0001F600", "caf\u00e9 \u2014 \U0001F600"},
      {"a\xC3", "a\uFFFD"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
      {"\xE2\x82x", "\uFFFDx"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(console_text::decode_console(in), out);
}

}  // namespace
}  // namespace tolk::platform
