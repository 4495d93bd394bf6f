/*
 * Estimates the size of a conversation, decides how many of its oldest messages to fold into a
 * summary, prepares the text for that summary, and removes content that would break the pairing of
 * tool calls and results. fold_count ties the first steps together: it compares the estimate with
 * a threshold, then lets whole_exchange_cut move the cut to a place that splits no pair. Nothing
 * is remembered between calls, and only repair_for_api changes the messages it is given. Two pairs
 * of functions must be changed together: summary_chars with render_message_for_summary, and
 * needs_repair_for_api with repair_for_api.
 */
#include "agent/history.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "core/json.hpp"
#include "core/text.hpp"

namespace tolk::agent {

namespace {

// Goes into every fallback summary, so that summary has content even when there is no earlier
// summary and no transcript.
constexpr std::string_view kFallbackNotice =
    "## Pending / watch-outs\n- Older session history was trimmed after automatic compression failed. Use the most "
    "recent verbatim turns for exact details.";

// Rounds up in integer arithmetic: 0 gives 0, 1 to 4 give 1, and 5 gives 2.
std::uint64_t quarter_up(std::size_t chars) { return (chars + 3) / 4; }

std::string render_block(const model::ContentBlock& block) {
  if (const auto* t = std::get_if<model::TextBlock>(&block)) return t->text;
  if (const auto* u = std::get_if<model::ToolUseBlock>(&block))
    return "Tool call `" + u->name + "` with input " + to_compact(u->input);
  // Whatever is neither text nor a call must be a result; std::get throws for any further kind of
  // block, so a new kind needs its own branch here and in block_chars.
  const auto& r = std::get<model::ToolResultBlock>(block);
  return (r.is_error.value_or(false) ? "Tool error: " : "Tool result: ") + r.content;
}

// Null when the content is a plain string. The pointer leads into the message itself and is valid
// only while that content stays in place.
const std::vector<model::ContentBlock>* blocks_of(const model::Message& m) {
  return std::get_if<std::vector<model::ContentBlock>>(&m.content);
}

std::vector<std::string> call_ids(const model::Message& m) {
  std::vector<std::string> ids;
  if (const auto* blocks = blocks_of(m))
    for (const auto& b : *blocks)
      if (const auto* u = std::get_if<model::ToolUseBlock>(&b)) ids.push_back(u->id);
  return ids;
}

std::vector<std::string> result_ids(const model::Message& m) {
  std::vector<std::string> ids;
  if (const auto* blocks = blocks_of(m))
    for (const auto& b : *blocks)
      if (const auto* r = std::get_if<model::ToolResultBlock>(&b)) ids.push_back(r->tool_use_id);
  return ids;
}

bool blank(std::string_view text) { return trim(text).empty(); }

}  // namespace

namespace {

// Mirrors render_block branch by branch. A change to the wording there must be made here too, or
// the estimate drifts from the text it stands for.
std::size_t block_chars(const model::ContentBlock& block) {
  if (const auto* t = std::get_if<model::TextBlock>(&block)) return char_count(t->text);
  if (const auto* u = std::get_if<model::ToolUseBlock>(&block))
    return char_count("Tool call `") + char_count(u->name) + char_count("` with input ") +
           compact_char_count(u->input);
  const auto& r = std::get<model::ToolResultBlock>(block);
  return char_count(r.is_error.value_or(false) ? "Tool error: " : "Tool result: ") + char_count(r.content);
}

// The characters of `render_message_for_summary(message)`, counted without writing it: the
// estimate runs before every request, over the whole history.
std::size_t summary_chars(const model::Message& message) {
  // 4 and 9 are the lengths of "User" and "Assistant", and the 2 added next is for the colon and
  // space. A user message "hi" counts 4 + 2 + 2 = 8, the length of "User: hi".
  std::size_t n = message.role == "user" ? 4 : message.role == "assistant" ? 9 : char_count(message.role);
  n += 2;
  if (const auto* text = std::get_if<std::string>(&message.content)) return n + char_count(*text);
  const auto& blocks = std::get<std::vector<model::ContentBlock>>(message.content);
  // Each block after the first adds one character for the newline that joins it to the one before.
  for (std::size_t i = 0; i < blocks.size(); ++i) n += (i ? 1 : 0) + block_chars(blocks[i]);
  return n;
}

}  // namespace

std::string render_message_for_summary(const model::Message& message) {
  std::string label = message.role == "user" ? "User" : message.role == "assistant" ? "Assistant" : message.role;
  std::string content;
  if (const auto* text = std::get_if<std::string>(&message.content)) {
    content = *text;
  } else {
    const auto& blocks = std::get<std::vector<model::ContentBlock>>(message.content);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (i) content += '\n';
      content += render_block(blocks[i]);
    }
  }
  return label + ": " + content;
}

std::uint64_t estimate_messages_tokens(const std::vector<model::Message>& messages) {
  std::uint64_t total = 0;
  // Rounding is done per message, before adding 8: the 8 characters of "User: hi" give 2 + 8 = 10
  // tokens.
  for (const auto& m : messages) total += quarter_up(summary_chars(m)) + 8;
  return total;
}

std::uint64_t estimate_summary_tokens(std::string_view summary) { return quarter_up(char_count(summary)); }

std::string summarized_transcript(const std::vector<model::Message>& messages, std::size_t budget,
                                  std::size_t piece_chars) {
  std::vector<std::string> kept;
  std::size_t used = 0;
  // Starts from the newest message so that the budget goes to recent context first.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    std::string piece = render_message_for_summary(*it);
    std::size_t chars = char_count(piece);
    if (chars > piece_chars) {
      piece = std::string(cut_chars(piece, piece_chars)) + "...";
      // The three dots count as well, so a 2000-character piece cut at 1500 uses 1503 of the
      // budget.
      chars = piece_chars + 3;
    }
    // Stops at the first piece that does not fit instead of trying older, shorter ones, which
    // keeps the transcript free of gaps. If even the newest piece is too long, the result is
    // empty.
    if (used + chars > budget) break;
    used += chars;
    kept.push_back(std::move(piece));
  }
  std::string out;
  // The pieces were collected newest first; this second reversal puts them back in reading order.
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (!out.empty()) out += "\n\n";
    out += *it;
  }
  return out;
}

std::string fallback_context_summary(const std::optional<std::string>& previous_summary, std::string_view transcript,
                                     std::size_t excerpt_chars) {
  std::vector<std::string> parts;
  if (previous_summary && !blank(*previous_summary)) parts.emplace_back(trim(*previous_summary));
  parts.emplace_back(kFallbackNotice);
  std::size_t chars = char_count(transcript);
  std::string_view tail = transcript;
  if (chars > excerpt_chars) {
    // Measures the bytes of the characters to leave out, so the excerpt begins at a character
    // boundary even in multi-byte text. With 2000 characters and a limit of 1600, the first 400
    // are skipped.
    std::size_t skip = cut_chars(transcript, chars - excerpt_chars).size();
    tail = transcript.substr(skip);
  }
  if (!blank(tail)) parts.push_back("## Recent older context excerpt\n" + std::string(trim(tail)));
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += "\n\n";
    out += p;
  }
  return out;
}

std::size_t whole_exchange_cut(const std::vector<model::Message>& messages, std::size_t wanted) {
  // Each result paired with the newest earlier message that made its call.
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t j = 0; j < messages.size(); ++j) {
    for (const auto& id : result_ids(messages[j])) {
      // Runs from j - 1 down to 0 without the unsigned index wrapping, and not at all for the
      // first message. Stopping at the first match picks the nearest call if an id was used more
      // than once. A result without any earlier call forms no pair and does not hold back the cut.
      for (std::size_t i = j; i-- > 0;) {
        auto calls = call_ids(messages[i]);
        if (std::find(calls.begin(), calls.end(), id) != calls.end()) {
          pairs.emplace_back(i, j);
          break;
        }
      }
    }
  }
  std::size_t cut = std::min(wanted, messages.size());
  // Moving the cut for one pair can split another, so passes repeat until nothing moves. With
  // pairs (1, 4) and (3, 6) and a wanted cut of 5, the first pass moves it to 3 for the second
  // pair, and the next pass to 1 for the first pair. The cut only ever decreases, so the loop
  // ends.
  for (bool moved = true; moved && cut > 0;) {
    moved = false;
    for (const auto& [call, result] : pairs) {
      // Messages before `cut` are folded and the rest kept, so this is true when the call would be
      // folded and its result kept.
      if (call < cut && cut <= result) {
        cut = call;
        moved = true;
      }
    }
  }
  return cut;
}

std::size_t fold_count(const std::vector<model::Message>& messages, const std::optional<std::string>& summary,
                       bool forced, const CompressionLimits& limits) {
  const std::size_t n = messages.size();
  if (n <= limits.min_messages) return 0;
  std::uint64_t estimate = estimate_messages_tokens(messages);
  if (summary) estimate += estimate_summary_tokens(*summary);
  // An estimate equal to the threshold is already enough to fold.
  if (estimate < (forced ? limits.forced_threshold : limits.threshold)) return 0;
  std::size_t keep = forced ? limits.forced_keep : limits.keep;
  // Also keeps the unsigned subtraction below from wrapping.
  if (keep >= n) return 0;
  // `keep` is a minimum. With 20 messages and 6 to keep, the wanted cut is 14; if message 14 holds
  // the result of a call in message 13, the cut becomes 13 and seven are kept.
  return whole_exchange_cut(messages, n - keep);
}

std::string HistoryRepair::describe() const {
  return std::to_string(unanswered_calls) + " unanswered tool calls, " + std::to_string(orphan_results) +
         " orphan tool results, " + std::to_string(empty_parts) + " empty parts dropped";
}

namespace {

// Calls answered by a result in the very next message; a call or result outside such a pair
// (wrong role, missing partner) is dropped.
std::vector<std::set<std::string>> answered_calls(const std::vector<model::Message>& messages) {
  // One set per message, empty where nothing was answered, so that repair_for_api can look up a
  // message and the one before it by index.
  std::vector<std::set<std::string>> answered(messages.size());
  for (std::size_t m = 0; m + 1 < messages.size(); ++m) {
    if (messages[m].role != "assistant" || messages[m + 1].role != "user") continue;
    auto calls = call_ids(messages[m]);
    auto results = result_ids(messages[m + 1]);
    for (const auto& id : calls)
      if (std::find(results.begin(), results.end(), id) != results.end()) answered[m].insert(id);
  }
  return answered;
}

}  // namespace

// Returns at the first thing repair_for_api would drop. Any new rule there needs its counterpart
// here, or a history in need of repair would be reported as sound.
bool needs_repair_for_api(const std::vector<model::Message>& messages) {
  // The same pairs as `answered_calls`, looked up in place: this runs before every request,
  // and a sound history, the usual one, is read to its end.
  const auto pair_at = [&](std::size_t m) {
    return m + 1 < messages.size() && messages[m].role == "assistant" && messages[m + 1].role == "user";
  };
  const auto holds = [](const model::Message& m, auto matches) {
    const auto* blocks = blocks_of(m);
    return blocks && std::any_of(blocks->begin(), blocks->end(), matches);
  };
  for (std::size_t m = 0; m < messages.size(); ++m) {
    const auto* blocks = blocks_of(messages[m]);
    if (!blocks) {
      if (blank(std::get<std::string>(messages[m].content))) return true;
      continue;
    }
    if (blocks->empty()) return true;
    for (const auto& b : *blocks) {
      if (const auto* u = std::get_if<model::ToolUseBlock>(&b)) {
        const bool answered = pair_at(m) && holds(messages[m + 1], [&](const model::ContentBlock& x) {
          const auto* r = std::get_if<model::ToolResultBlock>(&x);
          return r && r->tool_use_id == u->id;
        });
        if (!answered) return true;
      } else if (const auto* r = std::get_if<model::ToolResultBlock>(&b)) {
        // A result in the first message has nothing before it and therefore counts as an orphan.
        const bool called = m > 0 && pair_at(m - 1) && holds(messages[m - 1], [&](const model::ContentBlock& x) {
          const auto* c = std::get_if<model::ToolUseBlock>(&x);
          return c && c->id == r->tool_use_id;
        });
        if (!called) return true;
      } else if (blank(std::get<model::TextBlock>(b).text)) {
        return true;
      }
    }
  }
  return false;
}

HistoryRepair repair_for_api(std::vector<model::Message>& messages) {
  HistoryRepair repair;
  // Taken before anything is erased. Calls and results are both judged by this one table, so the
  // two halves of a pair are kept or dropped together.
  const std::vector<std::set<std::string>> answered = answered_calls(messages);
  for (std::size_t m = 0; m < messages.size(); ++m) {
    auto* blocks = std::get_if<std::vector<model::ContentBlock>>(&messages[m].content);
    // Plain string content has no blocks to filter; blank strings are removed in the last step.
    if (!blocks) continue;
    const std::set<std::string> none;
    const std::set<std::string>& own_calls = answered[m];
    const std::set<std::string>& previous_calls = m > 0 ? answered[m - 1] : none;
    std::erase_if(*blocks, [&](const model::ContentBlock& b) {
      if (const auto* u = std::get_if<model::ToolUseBlock>(&b)) {
        bool drop = !own_calls.count(u->id);
        // Adding the bool counts 1 for a dropped block and 0 for a kept one.
        repair.unanswered_calls += drop;
        return drop;
      }
      if (const auto* r = std::get_if<model::ToolResultBlock>(&b)) {
        bool drop = !previous_calls.count(r->tool_use_id);
        repair.orphan_results += drop;
        return drop;
      }
      bool drop = blank(std::get<model::TextBlock>(b).text);
      repair.empty_parts += drop;
      return drop;
    });
  }
  // Has to come after the block pass: that pass can leave a message empty, and erasing messages
  // sooner would shift the indexes into `answered`. A message whose only block was an unanswered
  // call is counted twice, once as the call and once as an empty part.
  std::erase_if(messages, [&](const model::Message& m) {
    bool empty = std::visit(
        [](const auto& c) {
          if constexpr (std::is_same_v<std::decay_t<decltype(c)>, std::string>) {
            return blank(c);
          } else {
            return c.empty();
          }
        },
        m.content);
    repair.empty_parts += empty;
    return empty;
  });
  return repair;
}

}  // namespace tolk::agent
