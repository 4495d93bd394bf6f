/*
 * Checks the steps between a model reply and the tools: the text ceiling, the split into texts and
 * calls, the trace texts and the closing texts for empty replies. The functions are pure, so each
 * test builds a reply by hand and compares the whole output. Trace texts are compared as exact
 * strings, which fixes key order and escaping along with the values.
 */
#include "agent/turn_reply.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/text.hpp"

namespace tolk::agent {
namespace {

using model::Response;
using model::TextBlock;
using model::ToolUseBlock;
using model::UnknownBlock;

Response reply_of(std::vector<model::ResponseBlock> blocks) {
  Response r;
  r.content = std::move(blocks);
  return r;
}

std::string marker() { return std::string(kTruncationMarker); }

TEST(ReplyClamp, CeilingByCharacters) {
  struct Case {
    const char* name;
    Response reply;
    std::vector<std::optional<std::string>> kept;
    std::size_t original, kept_chars, truncated, dropped;
  };
  const std::string big(40000, 'a');
  // Exactly the ceiling: the block is kept whole and leaves a budget of zero for the blocks after
  // it.
  const std::string full(32768, 'b');
  // 32767 ASCII and then two-byte characters: the cut lands after exactly one of them.
  const std::string wide = std::string(32767, 'c') + "\u00e9\u00e9\u00e9";
  // In the exact-fit case the ten characters find no budget and become the marker, and the last
  // block, coming after it, becomes nullopt: 32768 + 10 + 1 = 32779 original, two dropped. An
  // empty text costs nothing and stays as an empty string, unlike a tool block, which has no entry
  // text. In the wide case 32767 + 3 = 32770 characters came in and one accented letter fits.
  const std::vector<Case> cases = {
      {"one oversized block", reply_of({TextBlock{big}}), {std::string(32768, 'a') + "\n\n" + marker()}, 40000,
       32768, 1, 0},
      {"exact fit, then marker alone, then nothing",
       reply_of({TextBlock{full}, TextBlock{"0123456789"}, TextBlock{"x"}}),
       {full, marker(), std::nullopt},
       32779,
       32768,
       0,
       2},
      {"tool blocks keep no text", reply_of({ToolUseBlock{"t1", "x", json::object()}, UnknownBlock{}, TextBlock{""}}),
       {std::nullopt, std::nullopt, std::string()}, 0, 0, 0, 0},
      {"cut never splits a character", reply_of({TextBlock{wide}}),
       {std::string(32767, 'c') + "\u00e9" + "\n\n" + marker()}, 32770, 32768, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto clamp = clamp_reply_text(c.reply);
    EXPECT_EQ(clamp.kept, c.kept);
    EXPECT_EQ(clamp.original_chars, c.original);
    EXPECT_EQ(clamp.kept_chars, c.kept_chars);
    EXPECT_EQ(clamp.blocks_truncated, c.truncated);
    EXPECT_EQ(clamp.blocks_dropped, c.dropped);
  }
}

TEST(ReplyClamp, SplitKeepsOrderAndFullToolInputs) {
  // About three times the ceiling, to show that only text blocks are measured and a tool input is
  // never cut.
  const json input = {{"path", std::string(100000, 'p')}};
  const auto reply = reply_of({TextBlock{"a"}, ToolUseBlock{"t1", "read", input}, UnknownBlock{}, TextBlock{"b"}});
  const auto split = split_reply(reply, clamp_reply_text(reply));
  // The unknown block between them goes into neither list.
  EXPECT_EQ(split.texts, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(split.calls.size(), 1u);
  EXPECT_EQ(split.calls[0], (ToolCall{"t1", "read", input}));

  // Two keys reserved for the harness, written here by the model; just the command may survive the
  // split.
  json elevated = {{"command", "ls"}, {"__harness_elevate__", true}, {"__harness_attributed_elevation__", true}};
  const auto asked = reply_of({ToolUseBlock{"t2", "shell_run", elevated}});
  EXPECT_EQ(split_reply(asked, clamp_reply_text(asked)).calls[0].input, (json{{"command", "ls"}}));
}

TEST(ReplyTexts, TraceRowsAndEmptyTurns) {
  EXPECT_EQ(trace_request_text({"d1"}, 3, {"a", "b"}),
            R"({"deferred":["d1"],"message_count":3,"tool_count":2,"tools":["a","b"]})");
  EXPECT_NE(empty_turn_text(std::string("max_tokens")).find("length limit"), std::string::npos);
  // Every stop reason other than "max_tokens", a missing one included, shares the general text.
  EXPECT_EQ(empty_turn_text(std::nullopt), empty_turn_text(std::string("end_turn")));
  EXPECT_TRUE(empty_turn_text(std::nullopt).starts_with("That reply came back empty"));
  EXPECT_EQ(stop_reason_text(std::nullopt), "none");

  Response reply;
  // One word occurs both inside a text and as an input value, and the input has a key `type` like
  // the blocks themselves. The second scrubber therefore has to hide values and keys at several
  // depths.
  reply.content = {TextBlock{"key hunter2 here"}, ToolUseBlock{"t1", "read", json{{"path", "hunter2"}, {"type", 1}}}};
  reply.id = "m";
  reply.usage = {5, 6};
  // With nothing to hide the reply is written directly, and unset fields still appear, as null or
  // as empty strings.
  EXPECT_EQ(trace_response_text(reply, SecretScrubber()),
            R"({"content":[{"text":"key hunter2 here","type":"text"},{"id":"t1","input":{"path":"hunter2","type":1},)"
            R"("name":"read","type":"tool_use"}],"id":"m","model":null,"role":"","stop_reason":null,"type":"",)"
            R"("usage":{"input_tokens":5,"output_tokens":6}})");
  // A secret spelt like a key hides that key too, wherever the sorted object then puts it.
  EXPECT_EQ(trace_response_text(reply, SecretScrubber({"hunter2", "type"})),
            R"({"[redacted]":"","content":[{"[redacted]":"text","text":"key [redacted] here"},{"[redacted]":"tool_use",)"
            R"("id":"t1","input":{"[redacted]":1,"path":"[redacted]"},"name":"read"}],"id":"m","model":null,)"
            R"("role":"","stop_reason":null,"usage":{"input_tokens":5,"output_tokens":6}})");
}

}  // namespace
}  // namespace tolk::agent
