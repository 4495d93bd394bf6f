/*
 * Pins down the exact bytes the JSON writers produce, what each reader accepts or refuses, the
 * depth limit and the typed lookups. The first tests fix to_compact against literal text; the
 * appending writer and the character counter are then compared with to_compact, so they depend on
 * that anchor. Reader tests send one table of texts through the throwing and the optional forms,
 * since both must agree on every row. The depth tests build their input with nested and run the
 * recursive work through on_small_stack.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <limits>

#include "core/error.hpp"
#include "core/text.hpp"

namespace tolk {
namespace {

TEST(JsonWriteTest, CompactAndPrettyForSortedAndOrderedValues) {
  // A braced pair whose first item is a string becomes an object member, while {1, 2} becomes an
  // array. The keys are given as b, a, c so that sorted and written order differ in the output.
  json sorted = {{"b", 1}, {"a", {1, 2}}, {"c", json::object()}};
  ojson ordered;
  ordered["b"] = 1;
  ordered["a"] = ojson::array({1, 2});
  ordered["c"] = ojson::object();

  EXPECT_EQ(to_compact(sorted), R"({"a":[1,2],"b":1,"c":{}})");
  EXPECT_EQ(to_compact(ordered), R"({"b":1,"a":[1,2],"c":{}})");
  EXPECT_EQ(to_pretty(sorted), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1,\n  \"c\": {}\n}");
  EXPECT_EQ(to_pretty(ordered), "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2\n  ],\n  \"c\": {}\n}");
  EXPECT_EQ(to_compact(json("caf\u00e9 \u2014")), "\"caf\u00e9 \u2014\"");  // no \u escapes
  EXPECT_EQ(to_compact(json("tab\t\"q\"")), R"("tab\t\"q\"")");
}

TEST(JsonWriteTest, InvalidUtf8InAStringIsReplacedNotThrown) {
  // 0xFF can begin no UTF-8 sequence, and the 0xC3 below promises a second byte that never comes.
  // Each costs exactly one U+FFFD, and the text before it is kept.
  EXPECT_EQ(to_compact(json("ab\xFF")), "\"ab\uFFFD\"");
  EXPECT_EQ(to_pretty(ojson{{"k", "\xC3"}}), "{\n  \"k\": \"\uFFFD\"\n}");
}

// The appending writer must give the very bytes of the whole-text writer, broken UTF-8
// included: a request's integrity hash is taken over them.
TEST(JsonWriteTest, AppendingGivesTheBytesOfTheWholeText) {
  // The non-empty start shows that the writer adds to what `out` already holds instead of
  // replacing it.
  auto same = [](const auto& v) {
    std::string out = "prefix";
    append_compact(out, v);
    return out == "prefix" + to_compact(v);
  };
  // Checks the string alone, then as both key and value of an object, because keys are escaped
  // too.
  auto same_string = [&](const std::string& s) {
    std::string out = "prefix";
    append_json_string(out, s);
    return out == "prefix" + to_compact(json(s)) && same(json{{s, s}});
  };

  // Every string of one and two bytes.
  for (int a = 0; a < 256; ++a) {
    // -1 means no second byte, so the one-byte strings run through the same loop: 256 * 257 =
    // 65,792 strings in all.
    for (int b = -1; b < 256; ++b) {
      std::string s(1, static_cast<char>(a));
      if (b >= 0) s += static_cast<char>(b);
      ASSERT_TRUE(same_string(s)) << a << " " << b;
    }
  }
  // The edges of three- and four-byte sequences, whole, cut short and followed by text.
  for (int lead : {0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5}) {
    // Continuation bytes run from 0x80 to 0xBF, and this range overshoots both ends. It also
    // crosses the narrower limits some leads have: 0xE0 needs at least 0xA0, 0xED at most 0x9F,
    // 0xF0 at least 0x90 and 0xF4 at most 0x8F.
    for (int second = 0x70; second < 0xD0; ++second) {
      // 0x00 and 0x22 need escaping themselves, so they show that a broken sequence does not
      // swallow the character after it.
      for (int third : {0x00, 0x22, 0x7F, 0x80, 0xBF, 0xC0}) {
        for (int fourth : {-1, 0x41, 0x80, 0xBF}) {
          std::string s = "x";
          s += static_cast<char>(lead);
          s += static_cast<char>(second);
          s += static_cast<char>(third);
          if (fourth >= 0) s += static_cast<char>(fourth);
          ASSERT_TRUE(same_string(s)) << lead << " " << second << " " << third << " " << fourth;
          // The first three bytes are "x", the lead and the second byte, so the text ends in the
          // middle of a sequence.
          ASSERT_TRUE(same_string(s.substr(0, 3)));
        }
      }
    }
  }
  // Each byte and each sequence at every place of a longer text, where bytes are taken by eights.
  for (int c = 0; c < 256; ++c) {
    // 24 bytes are three groups of eight, so the odd byte visits every offset within a first, a
    // middle and a last group.
    for (std::size_t at = 0; at < 24; ++at) {
      std::string s(24, 'a');
      s[at] = static_cast<char>(c);
      ASSERT_TRUE(same_string(s)) << c << " at " << at;
    }
  }
  // The last three are broken: two are cut short, and ED A0 80 encodes a surrogate, which UTF-8
  // forbids.
  for (std::string seq : {"\u00e9", "\u20ac", "\U0001F600", "\xE2\x82", "\xF0\x9F\x98", "\xED\xA0\x80"}) {
    for (std::size_t at = 0; at < 20; ++at) {
      // Inserting moves the sequence across the group edges: at 6, the four-byte emoji fills bytes
      // 6 to 9 and straddles the edge at 8.
      std::string s(20, 'b');
      s.insert(at, seq);
      ASSERT_TRUE(same_string(s)) << at;
    }
  }
  ASSERT_TRUE(same_string("caf\u00e9 \u2014 \U0001F600 \u007f \uFFFF \U0010FFFF tab\t\"q\"\\ end"));

  // Covers the integer extremes, the sign of -0.0 and NaN, which JSON cannot express and the
  // library writes as null. The last member has a broken key and a control character as its value.
  const json values = {
      {"null", nullptr},
      {"bools", {true, false}},
      {"ints", {0, -1, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()}},
      {"floats", {0.1, -0.0, 1e300, 2.5e-8, 3.0, std::numeric_limits<double>::quiet_NaN()}},
      {"nested", {{"z", json::array()}, {"a", json::object()}, {"m", {{"k\n\"", {1, {2, {3}}}}}}}},
      {"\u00e9\xFF", "\x01"},
  };
  EXPECT_TRUE(same(values));
  ojson ordered;
  ordered["z"] = 1;
  ordered["a"] = ojson::array({ojson::object(), "x"});
  EXPECT_TRUE(same(ordered));
  // JSON text has no binary type, so no reader yields this value; code can still build one, and
  // the library writes it as an object.
  EXPECT_TRUE(same(json::binary({1, 2, 3})));
}

TEST(JsonStrictReadTest, AcceptsOneValueWithOptionalWhiteSpace) {
  // The key "x" appears in several sibling objects. That is no duplicate, because keys are
  // compared only within one object.
  EXPECT_EQ(parse_strict(R"( {"a": {"x": 1}, "b": {"x": 2}, "c": [{"x": 1}, {"x": 2}]} )"),
            json::parse(R"({"a":{"x":1},"b":{"x":2},"c":[{"x":1},{"x":2}]})"));
  EXPECT_EQ(parse_strict("[]\n"), json::array());
  EXPECT_EQ(parse_strict("\"s\""), json("s"));
  EXPECT_EQ(to_compact(parse_strict_ordered(R"({"z":1,"a":2,"m":{"y":1,"b":2}})")),
            R"({"z":1,"a":2,"m":{"y":1,"b":2}})");
}

TEST(JsonStrictReadTest, RejectsDuplicatesAndTrailingText) {
  // The row with the closed nested object needs the outer object's keys to be remembered while an
  // inner one is read. The empty key counts like any other.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"duplicate at the top", R"({"a":1,"a":2})"},
      {"duplicate one level down", R"({"o":{"k":1,"k":1}})"},
      {"duplicate deep in an array", R"({"l":[1,{"x":{"y":[{"d":1,"e":2,"d":3}]}}]})"},
      {"duplicate after a nested object closed", R"({"a":{"b":1},"a":2})"},
      {"the empty key twice", R"({"":1,"":2})"},
      {"trailing value", "{} {}"},
      {"trailing word", R"({"a":1} x)"},
      {"trailing comma", R"({"a":1,})"},
      {"empty", ""},
      {"comment", "{} // note"},
      {"single quotes", "{'a':1}"},
      {"invalid UTF-8 in a string", "[\"ab\xFF\"]"},
      {"truncated UTF-8 in a key", "{\"\xC3\":1}"},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_THROW(parse_strict(text), Error) << name;
    EXPECT_THROW(parse_strict_ordered(text), Error) << name;
    EXPECT_FALSE(try_parse_strict(text)) << name;
    EXPECT_FALSE(try_parse_strict_ordered(text)) << name;
  }
  // The message names the first key read twice, in either reader.
  const std::vector<std::pair<std::string, std::string>> named = {
      {R"({"o":{"k":1,"k":1}})", "k"},
      {R"({"l":[{"x":{"d":1,"e":2,"d":3}}],"l":0})", "d"},
      {R"({"a":{"b":1},"a":2,"c":{"c":1,"c":2}})", "a"},
      {R"({"":1,"":{"x":1,"x":2}})", ""},
      {R"({"t":1,"t":2,"t":3})", "t"},
  };
  // In the second text "d" repeats inside the list before the outer "l" does, so "d" is named. In
  // the fourth the empty key is reported as soon as it is read again, before the repeated "x" in
  // its value.
  for (const auto& [text, key] : named) {
    const std::string want = "duplicate key \"" + key + "\"";
    // The unary plus turns each lambda into a plain function pointer; without it the two would
    // have different types and could not share one list.
    for (auto read : {+[](std::string_view t) { (void)parse_strict(t); },
                      +[](std::string_view t) { (void)parse_strict_ordered(t); }}) {
      // Stays empty when nothing is thrown, so a text that is wrongly accepted fails the
      // comparison below.
      std::string got;
      try {
        read(text);
      } catch (const Error& e) {
        got = e.what();
      }
      EXPECT_EQ(got, want) << text;
    }
  }
}

TEST(JsonCompactCount, CountsTheCharactersOfTheCompactText) {
  const std::string odd = std::string("q\" b\\ \b\f\n\r\t \x01\x1F\x7F nul ") + '\0' + " \xC3\xA9\xF0\x9F\x98\x80";
  const std::vector<json> values = {
      nullptr, true, false, 0, -1, std::int64_t{-9223372036854775807 - 1}, std::uint64_t{18446744073709551615u},
      2.5, -0.0, 1e300, "", odd, "bad \xFF\xC3( bytes", json::array(), json::object(),
      json::array({1, "a", nullptr, json::array({json::object()})}),
      json{{"limit", 15}, {odd, {{"", odd}, {"k\xFE", 1.25}}}, {"list", {true, false}}},
  };
  // The expected number comes from writing the whole text and counting it. For "bad \xFF\xC3(
  // bytes" that is 15: two quotes, eleven plain characters and two replacements.
  for (const auto& v : values) EXPECT_EQ(compact_char_count(v), char_count(to_compact(v))) << to_compact(v);
}

TEST(JsonStrictRecordTest, RepeatsCountOnlyInTheNamedObjects) {
  // The list's array lives as long as this variable, so it can be passed to every call below.
  const std::initializer_list<std::string_view> records = {"", "/artifact", "/rules/*"};
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // empty: reads
  };
  // Naming "/artifact" does not extend to "/artifact/flags", so the map there may repeat keys. The
  // key "a/rtifact" would be spelt "/a~1rtifact" in a path, which is not listed.
  const std::vector<Case> cases = {
      {"repeat at the top", R"({"a":1,"a":2})", "duplicate key \"a\""},
      {"repeat in a named child", R"({"artifact":{"v":1,"v":2}})", "duplicate key \"v\""},
      {"repeat in a list element", R"({"rules":[{"t":1},{"t":1,"t":2}]})", "duplicate key \"t\""},
      {"repeat in a free map", R"({"artifact":{"flags":{"x":true,"x":false}}})", ""},
      {"repeat in a map inside a list element", R"({"rules":[{"c":{"k":1,"k":2}}]})", ""},
      {"repeat under a key that is not a record", R"({"other":{"v":1,"v":2}})", ""},
      {"a key spelt like a path is still one step", R"({"a/rtifact":{"v":1,"v":2}})", ""},
      {"trailing text", R"({"a":1} 2)", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    try {
      (void)parse_strict_record(c.text, records);
    } catch (const Error& e) {
      got = e.what();
    }
    // "*" accepts whatever message the error has, as long as one was thrown.
    if (std::string(c.error) == "*") EXPECT_FALSE(got.empty());
    else EXPECT_EQ(got, c.error);
  }
  // Where repeats are allowed, the last one wins.
  EXPECT_EQ(parse_strict_record(R"({"artifact":{"flags":{"x":true,"x":false}}})", records),
            json::parse(R"({"artifact":{"flags":{"x":false}}})"));
}

TEST(JsonLenientReadTest, LastDuplicateWinsAndSyntaxErrorsAreAbsent) {
  EXPECT_EQ(parse_lenient(R"({"a":1,"a":2})"), json({{"a", 2}}));
  // Leniency covers repeated keys only: cut-off text, trailing text and empty input still give no
  // value.
  EXPECT_FALSE(parse_lenient("{"));
  EXPECT_FALSE(parse_lenient("{} x"));
  EXPECT_FALSE(parse_lenient(""));
}

// `levels` arrays or objects inside one another around a 1.
std::string nested(std::size_t levels, bool objects) {
  // Two levels of objects give {"k":{"k":1}}, and zero levels give a bare 1. The result has no
  // white space, so it equals its own compact form.
  std::string open = objects ? "{\"k\":" : "[", close = objects ? "}" : "]";
  std::string out;
  for (std::size_t i = 0; i < levels; ++i) out += open;
  out += "1";
  for (std::size_t i = 0; i < levels; ++i) out += close;
  return out;
}

// The smallest thread stack the application meets (a secondary thread on macOS). Frames of a
// build under AddressSanitizer are many times larger, so such a build grants them the room.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kSmallStack = 16 * 512 * 1024;
#else
// Spread over 256 levels, 512 KiB leaves at most 2 KiB of stack for each level of recursion.
constexpr std::size_t kSmallStack = 512 * 1024;
#endif

// Runs `fn` on a thread with that stack.
void on_small_stack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kSmallStack), 0);
  pthread_t t;
  // pthread_create takes a plain void*, so const is cast away; the function is only called, never
  // changed.
  auto* call = const_cast<std::function<void()>*>(&fn);
  ASSERT_EQ(pthread_create(&t, &attr, [](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  }, call), 0);
  pthread_attr_destroy(&attr);
  pthread_join(t, nullptr);
}

TEST(JsonDepthTest, BothReadersRefuseNestingPastTheLimitWithAClearError) {
  for (bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    EXPECT_NO_THROW(parse_strict(nested(kMaxJsonDepth, objects)));
    EXPECT_NO_THROW(parse_strict_ordered(nested(kMaxJsonDepth, objects)));
    EXPECT_TRUE(parse_lenient(nested(kMaxJsonDepth, objects)));
    // One level more, and far more (the size that used to overflow a writer's stack).
    for (std::size_t levels : {kMaxJsonDepth + 1, std::size_t{100'000}}) {
      std::string text = nested(levels, objects);
      for (auto read : {+[](std::string_view t) { (void)parse_strict(t); },
                        +[](std::string_view t) { (void)parse_strict_ordered(t); }}) {
        try {
          read(text);
          ADD_FAILURE() << levels << " levels were accepted";
        } catch (const Error& e) {
          // The number is spelt out here, so a change of kMaxJsonDepth has to be matched in this
          // line.
          EXPECT_EQ(e.message(), "JSON nested deeper than 256 levels");
        }
      }
      EXPECT_FALSE(parse_lenient(text)) << levels;
    }
  }
  // Depth counts arrays and objects alike, and closed ones give their level back.
  std::string mixed = "[" + nested(kMaxJsonDepth - 1, true) + "," + nested(kMaxJsonDepth - 1, false) + "]";
  // The outer array is level 1 and each child adds 255, which makes 256. A counter that was not
  // lowered on closing would reach 511 and refuse this text.
  EXPECT_NO_THROW(parse_strict(mixed));
  // One object around 256 arrays makes 257 levels, one too many.
  EXPECT_THROW(parse_strict("{\"a\":" + nested(kMaxJsonDepth, false) + "}"), Error);
}

TEST(JsonDepthTest, EverythingAcceptedIsWrittenAndCopiedOnASmallStack) {
  for (bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    const std::string text = nested(kMaxJsonDepth, objects);
    std::string compact, pretty, ordered;
    on_small_stack([&] {
      // The values live and die inside this function, so their recursive destruction runs on the
      // small stack as well. Only the strings leave it, to be compared on the test's own thread.
      json v = parse_strict(text);
      json copy = v;
      compact = to_compact(copy);
      pretty = to_pretty(*parse_lenient(text));
      ordered = to_compact(parse_strict_ordered(text));
    });
    EXPECT_EQ(compact, text);
    EXPECT_EQ(ordered, text);
    // Indentation and line feeds can only add bytes, so comparing lengths is enough here.
    EXPECT_EQ(pretty.size() > text.size(), true);
  }
}

TEST(JsonLookupTest, TypedGettersNeverThrow) {
  json v = json::parse(R"({"s":"x","b":true,"i":-3,"u":18446744073709551615,"f":1.5,"n":null})");
  // Comparing an optional with a plain value also checks presence, because an absent one equals no
  // value.
  EXPECT_EQ(get_string(v, "s"), "x");
  EXPECT_EQ(get_bool(v, "b"), true);
  EXPECT_EQ(get_int(v, "i"), -3);
  EXPECT_FALSE(get_int(v, "u"));  // does not fit
  // A fraction is absent rather than cut to 1.
  EXPECT_FALSE(get_int(v, "f"));
  EXPECT_FALSE(get_string(v, "b"));
  EXPECT_FALSE(get_bool(v, "s"));
  // A stored null is treated as another type, not as an empty string.
  EXPECT_FALSE(get_string(v, "n"));
  EXPECT_FALSE(get_string(v, "missing"));
  // The array holds "s" as an element, but it has no keys to look up.
  EXPECT_FALSE(get_string(json::array({"s"}), "s"));
  EXPECT_FALSE(get_int(json(5), "i"));
}

}  // namespace
}  // namespace tolk
