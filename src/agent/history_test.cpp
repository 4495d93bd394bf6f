/*
 * Tests how a session's history is measured, folded into a summary and repaired for the model API.
 * Small builders make messages of known size or with matching call and result ids, so the tables
 * can place a history exactly on a threshold or a cut inside an exchange. The folding tests rest
 * on the arithmetic that the estimate tests pin down: a quarter of the rendered characters,
 * rounded up, plus 8 a message. The transcript and fallback tests cover the text made from older
 * messages.
 */
#include <gtest/gtest.h>

#include "agent/history.hpp"
#include "core/text.hpp"

namespace tolk::agent {
namespace {

using model::ContentBlock;
using model::Message;
using model::TextBlock;
using model::ToolResultBlock;
using model::ToolUseBlock;

Message user(std::string text) { return Message{"user", std::move(text)}; }
Message assistant(std::string text) { return Message{"assistant", std::move(text)}; }
// One assistant message with a call block for each id; results() builds the user message that
// answers it, and equal ids are what links the two.
Message calls(std::vector<std::string> ids) {
  std::vector<ContentBlock> blocks;
  for (auto& id : ids) blocks.push_back(ToolUseBlock{id, "mac_ping", json{{"host", "x"}}});
  return Message{"assistant", std::move(blocks)};
}
Message results(std::vector<std::string> ids) {
  std::vector<ContentBlock> blocks;
  for (auto& id : ids) blocks.push_back(ToolResultBlock{id, "ok", std::nullopt});
  return Message{"user", std::move(blocks)};
}
// A user message whose estimate is exactly `tokens` (at least 10): "User: " adds 6 chars.
Message user_of_tokens(std::uint64_t tokens) { return user(std::string((tokens - 8) * 4 - 6, 'x')); }

TEST(History, RenderingAndTokenEstimate) {
  Message mixed{"assistant",
                std::vector<ContentBlock>{TextBlock{"Checking."}, ToolUseBlock{"t1", "shell_run", json{{"command", "ls"}}},
                                          ToolResultBlock{"t1", "boom", true}, ToolResultBlock{"t2", "fine", false}}};
  EXPECT_EQ(render_message_for_summary(mixed),
            "Assistant: Checking.\nTool call `shell_run` with input {\"command\":\"ls\"}\nTool error: boom\nTool result: fine");
  EXPECT_EQ(render_message_for_summary(Message{"machine", "note"}), "machine: note");

  struct Row {
    const char* name;
    std::vector<Message> messages;
    // Rounding happens for each message before the sum: the 105 characters of `mixed` give 27 + 8
    // = 35 and the 13 of the machine note give 4 + 8 = 12, together 47. Rounding the joined 118
    // characters once would give 46.
    std::uint64_t tokens;
  } rows[] = {
      {"empty history", {}, 0},
      {"one char rounds up", {user("x")}, 2 + 8},              // "User: x" = 7 chars
      {"exact multiple of four", {user("ab")}, 2 + 8},         // 8 chars
      {"characters, not bytes", {user("\xC3\xA9\xC3\xA9")}, 2 + 8},  // 8 characters, 10 bytes
      {"sum over messages", {user("ab"), assistant("")}, 10 + 3 + 8},  // "Assistant: " = 11
      // 105 characters rendered, as above; "machine: café" is 13 characters, 14 bytes.
      {"blocks count as they are rendered", {mixed, Message{"machine", "caf\xC3\xA9"}}, 35 + 12},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(estimate_messages_tokens(r.messages), r.tokens);
  }
  // A summary gets the same rounding but not the 8 of a message: 5 characters make 2 tokens.
  EXPECT_EQ(estimate_summary_tokens("12345"), 2u);
  EXPECT_EQ(estimate_messages_tokens({user_of_tokens(128000)}), 128000u);
}

TEST(History, ThresholdsAndFoldCounts) {
  auto history = [](std::uint64_t total, std::size_t n) {
    std::vector<Message> m(n - 1, user("x"));  // 10 tokens each
    // The first message takes whatever the small ones leave, so the estimate is exactly `total`:
    // history(128000, 7) is one message of 127940 and six of 10. `n` must be at least 1, and the
    // remainder at least the 10 tokens that user_of_tokens needs.
    m.insert(m.begin(), user_of_tokens(total - 10 * (n - 1)));
    return m;
  };
  struct Row {
    const char* name;
    std::vector<Message> messages;
    std::optional<std::string> summary;
    bool forced;
    // How many of the oldest messages go. An ordinary fold starts at 128000 tokens and keeps 6, a
    // forced one starts at 72000 and keeps 4, so 10 messages give 4 or 6. The 8-character summary
    // adds 2 tokens, which lifts 127998 to the threshold.
    std::size_t folded;
  } rows[] = {
      {"6 messages never", history(500000, 6), std::nullopt, false, 0},
      {"7 at exactly the threshold", history(128000, 7), std::nullopt, false, 1},
      {"7 just below", history(127999, 7), std::nullopt, false, 0},
      {"summary counts without the per-message 8", history(127998, 7), std::string(8, 's'), false, 1},
      {"forced at 72000 keeps 4", history(72000, 10), std::nullopt, true, 6},
      {"forced just below", history(71999, 10), std::nullopt, true, 0},
      {"unforced same history keeps 6", history(128000, 10), std::nullopt, false, 4},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(fold_count(r.messages, r.summary, r.forced), r.folded);
  }
}

TEST(History, FoldNeverSeparatesAToolCallFromItsResult) {
  struct Row {
    const char* name;
    std::vector<Message> messages;
    std::size_t wanted;
    // The cut may end up lower than wanted, but in no row higher. With calls t1 and t2 at index 1
    // and the result of t2 at index 4, a cut at 3 would keep that result without its call, so it
    // drops to 1.
    std::size_t cut;
  } rows[] = {
      {"plain messages cut where asked", {user("a"), assistant("b"), user("c"), assistant("d")}, 2, 2},
      {"result first in the kept part moves the cut to its call",
       {user("a"), calls({"t1"}), results({"t1"}), assistant("d"), user("e")}, 2, 1},
      {"cut right after a complete exchange stays",
       {user("a"), calls({"t1"}), results({"t1"}), assistant("d"), user("e")}, 3, 3},
      {"chained exchanges move back one step only",
       {user("a"), calls({"t1"}), results({"t1"}), calls({"t2"}), results({"t2"}), assistant("f")}, 4, 3},
      {"a result naming an older call pulls the cut back to that call",
       {user("a"), calls({"t1", "t2"}), results({"t1"}), user("x"), results({"t2"}), assistant("z")}, 3, 1},
      {"no whole exchange below the cut folds nothing", {calls({"t1"}), results({"t1"}), user("c")}, 1, 0},
      {"an orphan result does not hold the cut", {user("a"), assistant("b"), results({"zz"}), user("d")}, 2, 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(whole_exchange_cut(r.messages, r.wanted), r.cut);
  }

  // Through fold_count: the newest 6 start with a result, so the fold stops before its call.
  std::vector<Message> m = {user_of_tokens(130000), calls({"t1"}), results({"t1"}), assistant("a"),
                            user("b"),              assistant("c"), user("d"),       assistant("e")};
  // Eight messages minus the kept 6 ask for a cut at 2, where the result of t1 stands; its call at
  // 1 must stay with it, so one message is folded.
  EXPECT_EQ(fold_count(m, std::nullopt, false), 1u);
}

TEST(History, TranscriptCutsPiecesAndKeepsTheNewestWithinBudget) {
  std::vector<Message> m = {user(std::string(2000, 'o')), assistant("middle"), user("newest")};
  std::string all = summarized_transcript(m, 48000);
  // A piece is cut at 1500 characters with its "User: " label counted, hence 1494 letters, and the
  // three dots come on top.
  EXPECT_EQ(all, "User: " + std::string(1494, 'o') + "...\n\nAssistant: middle\n\nUser: newest");

  // "User: newest" (12) + "Assistant: middle" (17) = 29 fit; the 1503-character piece does not.
  EXPECT_EQ(summarized_transcript(m, 29), "Assistant: middle\n\nUser: newest");
  // One less than the sum drops the older piece whole instead of shortening it. Separators are not
  // charged to the budget: the text accepted at 29 is 31 characters long.
  EXPECT_EQ(summarized_transcript(m, 28), "User: newest");
  EXPECT_EQ(summarized_transcript(m, 0), "");
  // A cut never splits a character.
  // A cut never splits a character: the 1500th character is two bytes long.
  std::string wide = std::string(1493, 'a') + "\xC3\xA9" + std::string(10, 'b');
  EXPECT_EQ(summarized_transcript({user(wide)}, 48000), "User: " + std::string(1493, 'a') + "\xC3\xA9...");
}

TEST(History, FallbackSummary) {
  const std::string notice =
      "## Pending / watch-outs\n- Older session history was trimmed after automatic compression failed. Use the most "
      "recent verbatim turns for exact details.";
  EXPECT_EQ(char_count(notice), 149u);
  EXPECT_EQ(fallback_context_summary(std::nullopt, "  \n "), notice);
  EXPECT_EQ(fallback_context_summary(std::string("   "), ""), notice);
  EXPECT_EQ(fallback_context_summary(std::string("  old facts \n"), "User: hi\n"),
            "old facts\n\n" + notice + "\n\n## Recent older context excerpt\nUser: hi");
  // The excerpt is the last 1600 characters, so the 100 older letters fall away.
  std::string transcript = std::string(100, 'a') + std::string(1600, 'b');
  EXPECT_EQ(fallback_context_summary(std::nullopt, transcript),
            notice + "\n\n## Recent older context excerpt\n" + std::string(1600, 'b'));
}

TEST(History, RepairDropsWhatTheMessagesApiRejects) {
  struct Row {
    const char* name;
    std::vector<Message> messages;
    std::vector<Message> repaired;
    // Removals are counted by cause, and a message left with no blocks adds to `empty`: an
    // unanswered call that was alone in its message counts once as unanswered and once for the
    // message it emptied.
    std::size_t unanswered, orphans, empty;
  } rows[] = {
      {"whole exchanges stay", {user("a"), calls({"t1"}), results({"t1"}), assistant("b")},
       {user("a"), calls({"t1"}), results({"t1"}), assistant("b")}, 0, 0, 0},
      {"a call left without results (dead loop) goes", {user("a"), calls({"t1"}), user("again")},
       {user("a"), user("again")}, 1, 0, 1},
      {"only the unanswered call of two goes", {calls({"t1", "t2"}), results({"t2"})},
       {calls({"t2"}), results({"t2"})}, 1, 0, 0},
      {"a result without its call goes", {user("a"), results({"t9"}), assistant("b")},
       {user("a"), assistant("b")}, 0, 1, 1},
      {"a call answered two messages later is no pair", {calls({"t1"}), user("x"), results({"t1"})},
       {user("x")}, 1, 1, 2},
      {"blank text and empty messages go",
       {user("  "), Message{"assistant", std::vector<ContentBlock>{TextBlock{""}, TextBlock{"kept"}}}, user("q")},
       {Message{"assistant", std::vector<ContentBlock>{TextBlock{"kept"}}}, user("q")}, 0, 0, 2},
      {"a message of no blocks goes", {user("a"), Message{"assistant", std::vector<ContentBlock>{}}},
       {user("a")}, 0, 0, 1},
      {"a call from the user answered by the assistant is no pair",
       {Message{"user", std::vector<ContentBlock>{ToolUseBlock{"t1", "x", json::object()}}},
        Message{"assistant", std::vector<ContentBlock>{ToolResultBlock{"t1", "r", std::nullopt}}}, user("q")},
       {user("q")}, 1, 1, 2},
      {"a result answers only the call of its own id", {calls({"t1"}), results({"t2"}), assistant("b")},
       {assistant("b")}, 1, 1, 2},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Asked before the repair, which edits the messages in place; afterwards the answer would
    // describe the repaired list.
    const bool needed = needs_repair_for_api(r.messages);
    HistoryRepair repair = repair_for_api(r.messages);
    EXPECT_EQ(needed, repair.changed());
    EXPECT_EQ(r.messages, r.repaired);
    EXPECT_EQ(repair.unanswered_calls, r.unanswered);
    EXPECT_EQ(repair.orphan_results, r.orphans);
    EXPECT_EQ(repair.empty_parts, r.empty);
  }
}

}  // namespace
}  // namespace tolk::agent
