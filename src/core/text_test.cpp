/*
 * Checks the text helpers with tables of inputs and expected results, many of them at the edges
 * where a byte rule and a character rule differ. Inputs mix characters of one to four bytes with
 * deliberately malformed sequences, written as hex escapes. One shared mixed string serves the
 * boundary, cutting, counting and code point tests, so its byte layout is fixed by an assertion
 * before the index tables rely on it.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

namespace tolk {
namespace {

// The expected replacement character; repeating it in a row shows how many separate invalid parts
// the decoder should find.
const std::string R = "\uFFFD";

// The number of replacements tells where decoding resumes. E2 82 is a good start cut short and
// gives one, while in E0 80 AF the second byte is already refused after E0, so each of the three
// bytes gets its own.
TEST(DecodeLossyTest, InvalidSequencesBecomeOneReplacementPerMaximalSubpart) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  // Some literals are split in two, as in "a\xFF" "b", because a hex escape takes in all hex
  // digits that follow it and "b" is one.
  const std::vector<Case> cases = {
      {"ascii", "plain", "plain"},
      {"valid multi-byte", "\u00e9\u20ac\U0001F600", "\u00e9\u20ac\U0001F600"},
      {"stray byte", "a\xFF" "b", "a" + R + "b"},
      {"lone continuation", "\x80", R},
      {"two-byte lead at the end", "a\xC3", "a" + R},
      {"three-byte sequence cut short", "\xE2\x82", R},
      {"cut short before ascii", "\xE2\x82x", R + "x"},
      {"four-byte sequence cut short", "\xF0\x9F\x98", R},
      {"overlong slash", "\xC0\xAF", R + R},
      {"overlong three-byte", "\xE0\x80\xAF", R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"F5 lead", "\xF5\x80", R + R},
      {"nul is valid", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_lossy(c.in), c.out) << c.name;
    // Text is valid exactly when decoding leaves it unchanged, so the expected validity is derived
    // from the table instead of being listed again.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.name;
    // Repaired output must itself pass validation, whatever went in.
    EXPECT_TRUE(is_valid_utf8(decode_lossy(c.in))) << c.name;
  }
}

// "a" é € 😀: characters start at bytes 0, 1, 3 and 6 of 10.
const std::string kMixed = "a\u00e9\u20ac\U0001F600";

TEST(CharBoundaryTest, FloorCeilAndByteCuts) {
  // Stops the test here if the string's layout changes, since the indexes below would then mean
  // nothing.
  ASSERT_EQ(kMixed.size(), 10u);
  const std::vector<std::size_t> boundaries = {0, 1, 3, 6, 10};
  // Runs one step past the size: 10 is a boundary as the end of the text, 11 is not.
  for (std::size_t i = 0; i <= 11; ++i) {
    bool expected = std::find(boundaries.begin(), boundaries.end(), i) != boundaries.end();
    EXPECT_EQ(is_char_boundary(kMixed, i), expected) << i;
  }
  struct Case {
    std::size_t at, floor, ceil;
    std::string cut;
  };
  // Index 5 is inside the three-byte euro sign, which spans bytes 3 to 5, so it floors to 3 and
  // ceils to 6. Indexes 7 and 9 are inside the final four-byte character, whose ceiling is the end
  // of the text.
  const std::vector<Case> cases = {
      {0, 0, 0, ""},
      {1, 1, 1, "a"},
      {2, 1, 3, "a"},
      {3, 3, 3, "a\u00e9"},
      {5, 3, 6, "a\u00e9"},
      {7, 6, 10, "a\u00e9\u20ac"},
      {9, 6, 10, "a\u00e9\u20ac"},
      {10, 10, 10, kMixed},
      {99, 10, 10, kMixed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(floor_char_boundary(kMixed, c.at), c.floor) << c.at;
    EXPECT_EQ(ceil_char_boundary(kMixed, c.at), c.ceil) << c.at;
    EXPECT_EQ(cut_bytes(kMixed, c.at), c.cut) << c.at;
  }
}

TEST(CharCountTest, CountsAndCutsByScalarValue) {
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(char_count(kMixed), 4u);
  // A limit of zero cuts before the first character, while limits at or above the count return the
  // full text.
  EXPECT_EQ(cut_chars(kMixed, 0), "");
  EXPECT_EQ(cut_chars(kMixed, 2), "a\u00e9");
  EXPECT_EQ(cut_chars(kMixed, 3), "a\u00e9\u20ac");
  EXPECT_EQ(cut_chars(kMixed, 4), kMixed);
  EXPECT_EQ(cut_chars(kMixed, 40), kMixed);
  // A combining accent is a character of its own.
  EXPECT_EQ(char_count("e\u0301"), 2u);
  // Long texts are counted eight bytes at a time; every byte but 10xxxxxx starts one.
  std::string seven;
  // Seven copies make 70 bytes: eight full words and a six-byte tail, with characters lying across
  // word edges. Seven times four characters gives 28.
  for (int i = 0; i < 7; ++i) seven += kMixed;
  // In the second row nine of 13 bytes are continuation bytes, six in the first word and three in
  // the tail, which leaves 4. The third row has none, so its count equals its 13 bytes although
  // the text is malformed.
  const struct {
    const char* name;
    std::string text;
    std::size_t chars;
  } longer[] = {
      {"characters across eight-byte words", seven, 28},
      {"stray continuation bytes", "ab\x80\x80\x80\x80\x80\x80\x80\x80\xBF" "cd", 4},
      {"lead bytes of any kind", "\xFF\xFE\xC0\xC1" "abcdefgh\xE2", 13},
  };
  for (const auto& row : longer) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(char_count(row.text), row.chars);
  }
  EXPECT_EQ(to_code_points(kMixed), (std::u32string{U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}));
  // The round trip holds for valid text; the malformed byte in the next check comes back as U+FFFD
  // and couldn't be restored.
  EXPECT_EQ(from_code_points(to_code_points(kMixed)), kMixed);
  EXPECT_EQ(to_code_points("a\xFF"), (std::u32string{U'a', U'\uFFFD'}));
}

TEST(CaseMappingTest, FullUnicodeMappingInTheRootLocale) {
  // The sharp s and the "fi" ligature each become two letters, so a character-by-character mapping
  // of equal length would fail here.
  const std::vector<std::pair<std::string, std::string>> upper = {
      {"stra\u00dfe", "STRASSE"},
      {"i", "I"},  // no Turkish dotted capital outside a Turkish locale
      {"\u00e9t\u00e9", "\u00c9T\u00c9"},
      {"\uFB01", "FI"},
      {"", ""},
  };
  for (const auto& [in, out] : upper) EXPECT_EQ(to_upper(in), out) << in;
  // The Greek row needs context: the last capital sigma must become the final form U+03C2. The
  // last row shows a malformed byte being replaced on the way through the mapping.
  const std::vector<std::pair<std::string, std::string>> lower = {
      {"HELLO World", "hello world"},
      {"\u0130", "i\u0307"},  // capital dotted I keeps its dot as a combining mark
      {"I", "i"},             // and the plain capital I is a plain i
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},  // final sigma
      {"\u00c9COLE", "\u00e9cole"},
      {"A\xFF", "a" + R},
  };
  for (const auto& [in, out] : lower) EXPECT_EQ(to_lower(in), out) << in;
  // The accented capital stays as it is while the ASCII letters after it change, which sets this
  // function apart from to_lower.
  EXPECT_EQ(ascii_lower("\u00c9COLE"), "\u00c9cole");
  EXPECT_TRUE(starts_with_ci_ascii("SUDO rm", "sudo"));
  // A text shorter than the prefix can't match, even when it agrees as far as it goes.
  EXPECT_FALSE(starts_with_ci_ascii("su", "sudo"));
}

TEST(WhiteSpaceTest, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, both, start, end;
  };
  // The wide space, U+0085, U+00A0 and the line separators take several bytes, so trimming from
  // the end has to find where each one starts. The last row keeps 0xFF as content while the spaces
  // around it go.
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {" \t\n\r\v\f", "", "", ""},
      {"\u3000x\u3000", "x", "x\u3000", "\u3000x"},
      {"\u0085x\u00a0", "x", "x\u00a0", "\u0085x"},
      {"\u2028 a b \u2029", "a b", "a b \u2029", "\u2028 a b"},
      {"\u200bx\ufeff", "\u200bx\ufeff", "\u200bx\ufeff", "\u200bx\ufeff"},  // not White_Space
      {" \xFF ", "\xFF", "\xFF ", " \xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.both) << c.in;
    EXPECT_EQ(trim_start(c.in), c.start) << c.in;
    EXPECT_EQ(trim_end(c.in), c.end) << c.in;
  }
  EXPECT_TRUE(is_whitespace(U'\u3000'));
  EXPECT_TRUE(is_whitespace(U'\u0085'));
  EXPECT_FALSE(is_whitespace(U'\u200b'));
}

TEST(CharClassTest, LettersAndDigitsOfAnyScript) {
  // Covers letters without case, digits of another script, a fraction and a Roman numeral. The
  // combining accent U+0301 is false: it is neither alphabetic nor numeric by itself.
  const std::vector<std::pair<char32_t, bool>> cases = {
      {U'a', true},         {U'Z', true},        {U'7', true},
      {U'\u00e9', true},    {U'\u4e2d', true},   {U'\u0663', true},  // Arabic-Indic three
      {U'\u00bd', true},    {U'\u216b', true},   {U'\u0416', true},
      {U'_', false},        {U'-', false},       {U' ', false},
      {U'\u20ac', false},   {U'\U0001F600', false}, {U'\u0301', false},
  };
  for (const auto& [cp, expected] : cases)
    EXPECT_EQ(is_alphanumeric(cp), expected) << static_cast<std::uint32_t>(cp);
  EXPECT_TRUE(is_alphabetic(U'\u4e2d'));
  EXPECT_FALSE(is_alphabetic(U'7'));
  // A fraction counts as numeric though it isn't a decimal digit, so a true result doesn't mean
  // the character can be parsed as one.
  EXPECT_TRUE(is_numeric(U'\u00bd'));
  EXPECT_FALSE(is_numeric(U'x'));
}

TEST(SplitTest, LinesAndSeparators) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(lines(""), V{});
  EXPECT_EQ(lines("a"), V{"a"});
  EXPECT_EQ(lines("a\n"), V{"a"});
  // A lone line feed ends one empty line, whereas empty text has no lines.
  EXPECT_EQ(lines("\n"), V{""});
  EXPECT_EQ(lines("a\n\nb"), (V{"a", "", "b"}));
  // The first '\r' belongs to a line ending and goes; the last has no '\n' after it and stays.
  EXPECT_EQ(lines("a\r\nb\r"), (V{"a", "b\r"}));
  EXPECT_EQ(split("a,,b", ','), (V{"a", "", "b"}));
  // Unlike lines(), split gives one empty piece for empty text and keeps the empty piece after a
  // trailing separator.
  EXPECT_EQ(split("", ','), V{""});
  EXPECT_EQ(split("a,", ','), (V{"a", ""}));
  using S = std::vector<std::string>;
  EXPECT_EQ(join(S{}, ", "), "");
  EXPECT_EQ(join(S{"", "b"}, ", "), ", b");  // an empty first item still gets its separator
  EXPECT_EQ(join(S{"a", "", "c"}, "/"), "a//c");
}

TEST(SearchTest, ContainsAndOneOf) {
  EXPECT_TRUE(contains("rm -rf /", "-rf"));
  EXPECT_TRUE(contains("x", ""));
  EXPECT_FALSE(contains("", "x"));
  EXPECT_FALSE(contains("RM", "rm"));
  EXPECT_TRUE(one_of("cp", {"mv", "cp"}));
  EXPECT_FALSE(one_of("CP", {"mv", "cp"}));
  // An empty set matches nothing, not even empty text.
  EXPECT_FALSE(one_of("", {}));
}

TEST(PercentDecodeTest, EscapesBecomeBytesAndBrokenOnesStay) {
  struct Case {
    std::string_view in, out;
  };
  // Covers both digit cases, escapes cut off by the end of the text, and "%zz", whose digits
  // aren't hex. In "%41%" the complete escape is decoded and the lone sign after it survives.
  const Case cases[] = {
      {"a%20b", "a b"},       {"%2Fetc%2fpasswd", "/etc/passwd"}, {"%", "%"},
      {"%4", "%4"},           {"%zz", "%zz"},                     {"100%", "100%"},
      {"%C3%A9", "\xC3\xA9"}, {"%41%", "A%"},                     {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(Text, DecimalTextsTakeAPlusAndNothingElse) {
  EXPECT_EQ(parse_decimal_u64("0"), 0u);
  EXPECT_EQ(parse_decimal_u64("+7"), 7u);
  EXPECT_EQ(parse_decimal_u64("18446744073709551615"), UINT64_MAX);
  // The first entry is one above the largest 64-bit value. A second plus sign, a leading space and
  // trailing letters are refused too, with no partial result.
  for (const char* bad : {"18446744073709551616", "", "+", "-1", " 1", "1a", "++1", "7s"})
    EXPECT_EQ(parse_decimal_u64(bad), std::nullopt) << bad;
}

TEST(DebugQuotedTest, EscapesWhatWouldBreakALogLine) {
  EXPECT_EQ(debug_quoted("plain"), "\"plain\"");
  // The space after \x7f keeps the compiler from reading the "ca" of the next word as further hex
  // digits. The accented letter is expected unescaped.
  EXPECT_EQ(debug_quoted("a \"b\"\\c\n\r\t\x01\x7f caf\u00e9"),
            "\"a \\\"b\\\"\\\\c\\n\\r\\t\\u{1}\\u{7f} caf\u00e9\"");
}

}  // namespace
}  // namespace tolk
