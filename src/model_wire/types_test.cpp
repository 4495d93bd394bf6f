/*
 * Checks the bytes that go to the backend and the replies read back. Small requests are compared
 * with literal JSON; larger or stranger ones are compared with a slower route to the same text,
 * either the sorted tree, a body written without kept texts, or a separate SHA-256 over the
 * finished bytes. Most requests start from `payload` and `turn_request`, which each test copies
 * and then extends. In the kept-texts test the order of steps matters, because one `MessageTexts`
 * lives through all of them.
 */
#include "model_wire/types.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sha256.hpp"
#include "tests/support/errors.hpp"

namespace tolk::model_wire {
namespace {

using tolk::testing::error_of;

// Sets only machine and snapshot facts. Locale, origin, turn and playbooks stay absent, so a test
// that expects them must add them itself.
MachineContextPayload payload() {
  MachineContextPayload p;
  p.machine.platform = "macos";
  p.machine.arch = "aarch64";
  p.machine.model = "Mac14,2";
  p.snapshot.uptime = "3 days";
  return p;
}

// Covers each request block kind, a cached and an uncached system block, and `is_error` both unset
// and false. The literal in the first test depends on these values, so changing one means changing
// that text too.
ApiRequest turn_request() {
  ApiRequest r;
  r.model = "tolk-turn";
  r.max_tokens = 16384;
  r.system = {SystemBlock{"static", "text", CacheControl{}}, SystemBlock{"dynamic", "text", std::nullopt}};
  // The tool input is given with its keys out of order, so sorting is visible. The result for
  // "tu_2" answers no call in this history: the writers do not pair results with calls.
  r.messages = {
      Message{"user", std::string("Mein Mac ist langsam — «warum»?")},
      Message{"assistant", std::vector<ContentBlock>{
                               TextBlock{"Let me look."},
                               ToolUseBlock{"tu_1", "system_summary", json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}},
                           }},
      Message{"user", std::vector<ContentBlock>{ToolResultBlock{"tu_1", "ok", std::nullopt},
                                                ToolResultBlock{"tu_2", "bad", false}}},
  };
  r.tools = {ToolDef{"system_summary", "Read-only summary",
                     json{{"type", "object"}, {"properties", json::object()}}}};
  auto p = payload();
  p.locale = "de";
  // The uptime is absent here, so the turn object must hold "today" alone, with no null.
  p.turn = TurnFacts{std::nullopt, "2024-05-06 (Monday)"};
  p.origin = OnboardingScanOrigin{"disk nearly full"};
  r.machine_context = p;
  return r;
}

// The tool input given as z, then a holding y and b, must come out as {"a":{"b":3,"y":2},"z":1}.
// The unset `is_error` of "tu_1" disappears while the false of "tu_2" is written. "ui_event" ends
// the body because it sorts after "tools".
TEST(ModelTypes, TurnBodySortsKeysAtEveryDepthAndEndsWithTheUiEvent) {
  UiEvent ev{"select", "card-1", json{{"b", 1}, {"a", 2}}};
  const std::string body = write_turn_body(turn_request(), ev);
  EXPECT_EQ(
      body,
      R"~({"machine_context":{"locale":"de","machine":{"arch":"aarch64","model":"Mac14,2","platform":"macos"},)~"
      R"~("origin":{"findings":"disk nearly full","kind":"onboarding_scan"},"schema":1,"snapshot":{"uptime":"3 days"},)~"
      R"~("turn":{"today":"2024-05-06 (Monday)"}},"max_tokens":16384,)~"
      R"~("messages":[{"content":"Mein Mac ist langsam — «warum»?","role":"user"},)~"
      R"~({"content":[{"text":"Let me look.","type":"text"},)~"
      R"~({"id":"tu_1","input":{"a":{"b":3,"y":2},"z":1},"name":"system_summary","type":"tool_use"}],"role":"assistant"},)~"
      R"~({"content":[{"content":"ok","tool_use_id":"tu_1","type":"tool_result"},)~"
      R"~({"content":"bad","is_error":false,"tool_use_id":"tu_2","type":"tool_result"}],"role":"user"}],)~"
      R"~("model":"tolk-turn","system":[{"cache_control":{"type":"ephemeral"},"text":"static","type":"text"},)~"
      R"~({"text":"dynamic","type":"text"}],)~"
      R"~("tools":[{"description":"Read-only summary","input_schema":{"properties":{},"type":"object"},"name":"system_summary"}],)~"
      R"~("ui_event":{"target":"card-1","type":"select","value":{"a":2,"b":1}}})~");
}

// An empty system list is still written as [], whereas empty tools and an absent machine context
// leave no key at all.
TEST(ModelTypes, OptionalMembersAreLeftOut) {
  ApiRequest r;
  r.model = "tolk-turn";
  r.max_tokens = 16384;
  r.messages = {Message{"user", std::string("hi")}};
  EXPECT_EQ(write_turn_body(r, UiEvent::action()),
            R"~({"max_tokens":16384,"messages":[{"content":"hi","role":"user"}],"model":"tolk-turn","system":[],)~"
            R"~("ui_event":{"type":"action"}})~");
  EXPECT_EQ(write_turn_body(r, std::nullopt),
            R"~({"max_tokens":16384,"messages":[{"content":"hi","role":"user"}],"model":"tolk-turn","system":[]})~");

  // With no snapshot fact set, "snapshot" remains as an empty object; only the optional members
  // inside and after it vanish.
  MachineContextPayload bare;
  bare.machine.platform = "macos";
  bare.machine.arch = "x86_64";
  EXPECT_EQ(to_compact(ojson(bare)), R"~({"schema":1,"machine":{"platform":"macos","arch":"x86_64"},"snapshot":{}})~");
}

// The body is written record by record; it must stay the text of the sorted tree, whatever
// the records hold (broken UTF-8, control characters, numbers of every kind, empty parts).
TEST(ModelTypes, TurnBodyIsTheSortedTreesText) {
  // The reference text: the request goes through its `to_json` into a sorted tree and the event is
  // assigned at the top level, so it shares none of the record-by-record writing.
  auto tree_text = [](const ApiRequest& r, const std::optional<UiEvent>& ev) {
    json tree = r;
    if (ev) tree["ui_event"] = *ev;
    return to_compact(tree);
  };
  ApiRequest rich = turn_request();
  // Holds control characters, a lead byte with no continuation after it, and a four-byte character
  // cut after three. The cache type "other" shows that the field is written, not a fixed word.
  rich.system.push_back(SystemBlock{"ctl \x01\x1f\x7f \"q\" \\ \xC3\x28 \xF0\x9F\x98", "text", CacheControl{"other"}});
  // 18446744073709551615 is the largest unsigned 64-bit value, too large for a signed integer and
  // not exact as a double. One object key is itself broken UTF-8, since keys and values both need
  // the same treatment.
  rich.messages.push_back(Message{
      "assistant", std::vector<ContentBlock>{
                       ToolUseBlock{"tu_\xFF", "n\n", json{{"f", 0.1}, {"neg", -3}, {"big", 18446744073709551615ull},
                                                          {"arr", {nullptr, true, 1e300}}, {"\xE2\x82", "k"}}},
                       ToolResultBlock{"tu_\xFF", "", true}, TextBlock{""}}});
  // An empty block list has to stay an array, [], and not turn into an empty string.
  rich.messages.push_back(Message{"user", std::vector<ContentBlock>{}});
  rich.tools.push_back(ToolDef{"", "", json::object()});
  rich.tools.push_back(ToolDef{"q\"\\\x01", "\xC3\x28 \u00e9", json{{"z", {{"b", 1.5}, {"a", nullptr}}}, {"a", "\x7f"}}});
  rich.machine_context->playbooks = json{{"source", "bundled"}, {"n", 2}};
  // A shared tool list sends the text kept with each definition.
  ApiRequest kept = rich;
  // Runs after the last change to the tools, because the kept text is taken from the fields as
  // they are at that moment. `rich` keeps its definitions without it, so both ways of writing a
  // tool are compared.
  for (auto& t : kept.tools) t = written_once(t);
  for (const ApiRequest& r : {rich, kept, ApiRequest{}}) {
    for (const auto& ev : {std::optional<UiEvent>{}, std::optional<UiEvent>{UiEvent{"select", "\t", json{1.5, "\xFE"}}}}) {
      EXPECT_EQ(write_turn_body(r, ev), tree_text(r, ev));
    }
  }
}

// A conversation's kept message texts change nothing in its bodies, turn after turn, however
// its history grows, changes in place, shrinks or moves under a summary.
TEST(ModelTypes, KeptMessageTextsSendTheSameBodies) {
  // `texts` outlives the steps, so each one meets whatever the step before left in it.
  ApiRequest r = turn_request();
  MessageTexts texts;
  auto same = [&](const char* step) {
    SCOPED_TRACE(step);
    // The ref only points into `r`, so it sees the history as it stands at this call. `plain` has
    // no kept texts and therefore writes every message anew.
    const TurnRequestRef plain{r.model, r.max_tokens, r.system, r.messages, r.tools, r.machine_context};
    TurnRequestRef with_texts = plain;
    with_texts.message_texts = &texts;
    const HashedBody kept = write_hashed_turn_body(with_texts, std::nullopt);
    EXPECT_EQ(kept.bytes, write_turn_body(plain, std::nullopt));
    EXPECT_EQ(kept.sha256_hex, sha256_hex(kept.bytes));
  };
  same("first turn");
  // Now each message equals the one kept at its position, so this step exercises reuse where the
  // first exercised writing.
  same("the same history again");
  r.messages.push_back(Message{"assistant", std::vector<ContentBlock>{TextBlock{"q\"\x01\xC3\x28"},
                                                                        ToolUseBlock{"t1", "n", json{{"a", 1}}}}});
  r.messages.push_back(Message{"user", std::vector<ContentBlock>{ToolResultBlock{"t1", "out", std::nullopt}}});
  same("grown");
  // Of five messages this is the one at index 3, and its block 1 is the tool call. Role, ids and
  // block count stay the same, so only a comparison reaching into the input notices; a stale text
  // would still send {"a":1}.
  std::get<ToolUseBlock>(std::get<std::vector<ContentBlock>>(r.messages[r.messages.size() - 2].content)[1]).input =
      json{{"a", 2}};
  same("a call's input changed in place");
  r.messages.back().role = "assistant";
  same("a role changed in place");
  // Every old message moves from position i to i + 1 and meets the text of a different message, so
  // none of those texts may be used.
  r.messages.insert(r.messages.begin(), Message{"user", std::string("Summary of the earlier conversation")});
  same("everything moved one place on");
  // Only the summary remains; texts kept for positions 1 to 5 must not reach the body.
  r.messages.resize(1);
  same("shrunk to one");
  r.messages.clear();
  same("empty");
  // Position 0 is filled again with a message unlike the summary that was there, so an old text
  // for it would show.
  r.messages.push_back(Message{"user", std::string("again")});
  same("grown from nothing");
}

// The hash taken while writing covers exactly the bytes written, however the pieces fall:
// a small body, many records crossing the hasher's pieces, and one record far larger than one.
TEST(ModelTypes, HashedTurnBodyIsTheBodyAndItsDigest) {
  ApiRequest many = turn_request();
  // Lengths run from 300 to 699, about 200,000 bytes in all, so record ends fall at ever-changing
  // offsets within the hasher's pieces.
  for (int i = 0; i < 400; ++i) many.messages.push_back(Message{"user", std::string(300 + i, 'a' + i % 26)});
  many.tools.assign(60, ToolDef{"t", std::string(700, 'd'), json{{"type", "object"}}});
  ApiRequest huge = turn_request();
  huge.messages.push_back(
      Message{"user", std::vector<ContentBlock>{ToolResultBlock{"tu_9", std::string(900'000, 'r'), std::nullopt}}});
  const struct {
    const char* name;
    ApiRequest request;
  } cases[] = {{"small", turn_request()}, {"many records", many}, {"one huge record", huge}, {"empty", ApiRequest{}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& ev : {std::optional<UiEvent>{}, std::optional<UiEvent>{UiEvent::action()}}) {
      // The ref holds references and a view, so the request must outlive it; here `cases` does.
      const TurnRequestRef ref{c.request.model,    c.request.max_tokens, c.request.system,
                               c.request.messages, c.request.tools,      c.request.machine_context};
      const HashedBody body = write_hashed_turn_body(ref, ev);
      // The plain body comes from the `ApiRequest` overload, which ties the two overloads together
      // as well.
      EXPECT_EQ(body.bytes, write_turn_body(c.request, ev));
      EXPECT_EQ(body.sha256_hex, sha256_hex(body.bytes));
    }
  }
}

// "type" comes before "text" in a system block although the struct declares `text` first, so take
// the order from these literals when changing a writer.
TEST(ModelTypes, DirectWriterKeepsDeclarationOrder) {
  ApiRequest r;
  r.model = "tolk-title";
  r.max_tokens = 30;
  r.system = system_text("Title it.");
  r.messages = {Message{"user", std::string("Drucker \"offline\"\n")}};
  EXPECT_EQ(write_meta_body(r),
            R"~({"model":"tolk-title","max_tokens":30,"system":[{"type":"text","text":"Title it."}],)~"
            R"~("messages":[{"role":"user","content":"Drucker \"offline\"\n"}]})~");

  auto p = payload();
  p.locale = "es";
  p.origin = OnboardingScanOrigin{"x"};
  p.turn = TurnFacts{"2 days", "2024-05-06 (Monday)"};
  p.playbooks = json{{"source", "bundled"}};
  EXPECT_EQ(to_compact(ojson(p)),
            R"~({"schema":1,"machine":{"platform":"macos","arch":"aarch64","model":"Mac14,2"},)~"
            R"~("snapshot":{"uptime":"3 days"},"locale":"es","origin":{"kind":"onboarding_scan","findings":"x"},)~"
            R"~("turn":{"uptime":"2 days","today":"2024-05-06 (Monday)"},"playbooks":{"source":"bundled"}})~");
  EXPECT_EQ(to_compact(content_block_ojson(ToolUseBlock{"i", "n", json::object()})),
            R"~({"type":"tool_use","id":"i","name":"n","input":{}})~");
}

// The thinking block keeps slot 0, so later blocks keep their reply positions. Unfamiliar members
// such as "extra" and "more" are ignored rather than refused.
TEST(ModelTypes, ReadsRepliesAndKeepsUnknownBlocksInPlace) {
  const Response r = read_response(
      R"~({"id":"msg_1","type":"message","role":"assistant","model":"m","stop_reason":"tool_use",)~"
      R"~("content":[{"type":"thinking","thinking":"hm","signature":"s"},{"type":"text","text":"Checking.","extra":1},)~"
      R"~({"type":"tool_use","id":"tu","name":"disk","input":{"path":"/"}}],"usage":{"input_tokens":12,"output_tokens":7},"more":[]})~");
  // Stops the test on a wrong count, since the lines below index into the list.
  ASSERT_EQ(r.content.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<UnknownBlock>(r.content[0]));
  EXPECT_EQ(std::get<TextBlock>(r.content[1]).text, "Checking.");
  EXPECT_EQ(std::get<ToolUseBlock>(r.content[2]), (ToolUseBlock{"tu", "disk", json{{"path", "/"}}}));
  EXPECT_EQ(r.id, "msg_1");
  EXPECT_EQ(r.stop_reason, "tool_use");
  EXPECT_EQ(r.usage, (Usage{12, 7}));
  // Writing back loses what the reader dropped: the thinking text and its signature are gone, and
  // only {"type":"Unknown"} marks the place.
  EXPECT_EQ(to_compact(response_json(r)),
            R"~({"content":[{"type":"Unknown"},{"type":"text","text":"Checking."},)~"
            R"~({"type":"tool_use","id":"tu","name":"disk","input":{"path":"/"}}],"id":"msg_1","type":"message",)~"
            R"~("role":"assistant","model":"m","stop_reason":"tool_use","usage":{"input_tokens":12,"output_tokens":7}})~");

  // "content" is the one required member. Missing texts read as empty and missing counts as 0,
  // while `model` and `stop_reason` stay absent and are written as null.
  const Response bare = read_response(R"~({"content":[]})~");
  EXPECT_EQ(bare, Response{});
  EXPECT_EQ(to_compact(response_json(bare)),
            R"~({"content":[],"id":"","type":"","role":"","model":null,"stop_reason":null,)~"
            R"~("usage":{"input_tokens":0,"output_tokens":0}})~");
}

TEST(ModelTypes, SortedReplyTextIsTheSortedTreesText) {
  // The NUL is added as a single character because a C string would end at it.
  const std::string odd = std::string("quote \" back \\ tab \t nul ") + '\0' + " bell \x07 bad \xC3( \xF0\x9F\x98\x80 \u00e9";
  // 4294967295 is the largest count that fits `Usage`. The last reply is built by hand, which puts
  // broken UTF-8 into ids, names and keys without passing through the reader.
  const std::vector<Response> replies = {
      Response{},
      read_response(R"~({"content":[{"type":"thinking","thinking":"x"},{"type":"text","text":"a"},)~"
                    R"~({"type":"tool_use","id":"t1","name":"n","input":{"z":[1,{"b":null,"a":"\u0001"}],"a":2.5}}],)~"
                    R"~("id":"m","type":"message","role":"assistant","model":"x","stop_reason":"end_turn",)~"
                    R"~("usage":{"input_tokens":4294967295,"output_tokens":0}})~"),
      Response{{TextBlock{odd}, ToolUseBlock{odd, odd, json{{odd, odd}}}, UnknownBlock{}, TextBlock{""}},
               odd, odd, odd, odd, std::nullopt, Usage{1, 2}},
  };
  // Converting the ordered tree to `json` sorts its keys at every depth, giving the slow form that
  // the direct writer must match.
  for (const auto& r : replies) EXPECT_EQ(sorted_response_text(r), to_compact(json(response_json(r))));
}

TEST(ModelTypes, UnreadableReplies) {
  struct Case {
    const char* name;
    const char* body;
  };
  // {"content":[]} alone is readable, so each object below fails for the one fault it is named
  // after. 4294967296 is just one above the largest count accepted.
  const std::vector<Case> cases = {
      {"not JSON", "nope"},
      {"trailing text", R"~({"content":[]} x)~"},
      {"not an object", R"~([])~"},
      {"no content", R"~({"id":"x"})~"},
      {"content not an array", R"~({"content":{}})~"},
      {"key twice", R"~({"content":[],"id":"a","id":"b"})~"},
      {"block without type", R"~({"content":[{"text":"x"}]})~"},
      {"type not text", R"~({"content":[{"type":7}]})~"},
      {"text block without text", R"~({"content":[{"type":"text"}]})~"},
      {"tool_use without input", R"~({"content":[{"type":"tool_use","id":"a","name":"b"}]})~"},
      {"tool_use without id", R"~({"content":[{"type":"tool_use","name":"b","input":{}}]})~"},
      {"negative usage", R"~({"content":[],"usage":{"input_tokens":-1}})~"},
      {"usage over 32 bits", R"~({"content":[],"usage":{"output_tokens":4294967296}})~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the presence of an error is checked, not its wording, so messages can change freely.
    EXPECT_NE(error_of([&] { (void)read_response(c.body); }), "<no error>");
  }
}

TEST(ModelTypes, SystemTextIsOneUncachedBlock) {
  EXPECT_EQ(system_text("x"), (std::vector<SystemBlock>{SystemBlock{"x", "text", std::nullopt}}));
  // The absent cache marker must leave no key, not a null.
  const json uncached = SystemBlock{"x", "text", std::nullopt};
  EXPECT_EQ(to_compact(uncached), R"~({"text":"x","type":"text"})~");
}

}  // namespace
}  // namespace tolk::model_wire
