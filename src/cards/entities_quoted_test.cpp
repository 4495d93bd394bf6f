/*
 * Checks the entity decoder and quoted_literal with tables of input and expected output, plus one
 * nested JSON document. Rows whose two sides are equal pin text that must stay untouched, and each
 * failing row prints its input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cards/entities.hpp"
#include "cards/quoted.hpp"

namespace tolk::cards {
namespace {

// Limits are pinned from both sides: seven decimal digits give "A" while eight stay as text. 55296
// is 0xD800, the first surrogate, and 1114112 is 0x110000, one past the last code point.
TEST(DecodeEntitiesTest, KnownReferencesOnePass) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"Tom &amp; Jerry", "Tom & Jerry"},
      {"&lt;b&gt;", "<b>"},
      {"&quot;x&quot; &apos;x&apos;", "\"x\" 'x'"},
      {"&nbsp;&hellip;&rsquo;&lsquo;&ldquo;&rdquo;&ndash;&mdash;",
       "\u00A0\u2026\u2019\u2018\u201C\u201D\u2013\u2014"},
      {"&#65;&#x41;&#X41;&#0000065;&#x000041;", "AAAAA"},
      {"&#00000065;", "&#00000065;"},
      {"&#x0000041;", "&#x0000041;"},
      {"&#128512;&#x1F600;", "\U0001F600\U0001F600"},
      {"&#9;&#10;&#160;", "\t\n\u00A0"},
      {"&#13;&#0;&#127;&#159;&#55296;&#1114112;", "&#13;&#0;&#127;&#159;&#55296;&#1114112;"},
      {"&#;&#x;&;&#+65;&#-1;&#xG1;&LT;&copy;", "&#;&#x;&;&#+65;&#-1;&#xG1;&LT;&copy;"},
      {"a &", "a &"},
      {"a & b", "a & b"},
      {"&unknown;", "&unknown;"},
      {"&unknownname;", "&unknownname;"},
      {"&amp &lt;", "&amp <"},
      {"&amp;lt;", "&lt;"},
      {"&\u00E9\u00E9\u00E9\u00E9\u00E9;",
       "&\u00E9\u00E9\u00E9\u00E9\u00E9;"},  // ten bytes, no name
      {"&#x\u00E9;", "&#x\u00E9;"},
      {"no references", "no references"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(decode_entities(in), out) << in;
}

// The skip covers a whole value, so the array under "qr_data" and the object under the nested
// "secret_name" keep their references, while "t" beside it decodes.
TEST(DecodeEntitiesTest, DeepWalkSkipsSecretNameAndQrData) {
  const json in =
      json::parse(R"({"secret_name":"a&amp;b","label":"a&amp;b","qr_data":["&amp;",{"x":"&amp;"}],
    "&amp;":[1,true,null,2.5,{"secret_name":{"deep":"&amp;"},"t":"&lt;"}],"n":[["&gt;"]]})");
  const json before = in;
  EXPECT_EQ(decode_entities_deep(in),
            json::parse(R"({"secret_name":"a&amp;b","label":"a&b","qr_data":["&amp;",{"x":"&amp;"}],
    "&amp;":[1,true,null,2.5,{"secret_name":{"deep":"&amp;"},"t":"<"}],"n":[[">"]]})"));
  EXPECT_EQ(in, before);
  EXPECT_EQ(decode_entities_deep(json("&amp;")), json("&"));
  EXPECT_EQ(decode_entities_deep(json(nullptr)), json(nullptr));
}

// The row with a NUL passes its length, since a plain literal would end there. A precomposed
// U+00E9 prints as it is, but the combining mark U+0301 after "e" is escaped.
TEST(QuotedLiteralTest, EscapesWhatDoesNotPrint) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"net", "\"net\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\0x", 2), "\"\\0x\""},
      {"\x01\x7F", "\"\\u{1}\\u{7f}\""},
      {"e\u0301", "\"e\\u{301}\""},  // combining mark
      {"\u200B\u2028\u00A0 ", "\"\\u{200b}\\u{2028}\\u{a0} \""},
      {"caf\u00E9 \u2014 \U0001F600 'q'", "\"caf\u00E9 \u2014 \U0001F600 'q'\""},
      {"\U000E0001\uE000", "\"\\u{e0001}\\u{e000}\""},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(quoted_literal(in), out) << in;
}

}  // namespace
}  // namespace tolk::cards
