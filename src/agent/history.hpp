#pragma once
// The pure parts of keeping a conversation's history fit for the model: the rough token
// estimate and thresholds that decide when older messages are folded into a summary, where
// the fold may cut, the transcript the summary is made from, the local fallback summary,
// and the repair that keeps a history acceptable to a Messages-API backend.
//
// Character counts here are counts of Unicode scalar values, not bytes.
//
// Two promises the Messages API relies on, kept by this file:
//  - a fold never separates a tool call from its result: the cut moves back until every
//    result the kept messages carry answers a call that is kept too;
//  - `repair_for_api` gives a history in which every tool call is answered by a result in
//    the next message, every result answers a call of the message before, and no message
//    or text block is empty.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model/types.hpp"

namespace tolk::agent {

// The limits of history compression; a test may shorten them.
struct CompressionLimits {
  std::size_t min_messages = 6;         // at or below this, never compressed
  std::uint64_t threshold = 128000;     // estimated tokens that start a compression
  std::uint64_t forced_threshold = 72000;
  std::size_t keep = 6;                 // newest messages kept verbatim
  std::size_t forced_keep = 4;
  std::size_t transcript_budget = 48000;  // characters sent for summarising
  std::size_t piece_chars = 1500;         // each message cut to this many characters
  std::size_t fallback_excerpt_chars = 1600;
};

// "User: …", "Assistant: …", or the role itself as the label; block content rendered block by
// block, joined with "\n".
std::string render_message_for_summary(const model::Message& message);

// For every message ceil(c / 4) + 8, with c the characters of its rendering.
std::uint64_t estimate_messages_tokens(const std::vector<model::Message>& messages);

// ceil(c / 4) for the characters of a summary (no per-message 8).
std::uint64_t estimate_summary_tokens(std::string_view summary);

// The newest messages that fit `budget` characters, each cut to `piece_chars` characters
// plus "...", oldest first, joined with "\n\n".
std::string summarized_transcript(const std::vector<model::Message>& messages, std::size_t budget,
                                  std::size_t piece_chars = CompressionLimits{}.piece_chars);

// The trimmed previous summary, the fixed watch-out notice, then an excerpt of the last
// characters of the transcript, joined with "\n\n".
std::string fallback_context_summary(const std::optional<std::string>& previous_summary, std::string_view transcript,
                                     std::size_t excerpt_chars = CompressionLimits{}.fallback_excerpt_chars);

// How many of the oldest messages to fold now; 0 when the history is not due, or when no cut
// at a whole exchange exists.
std::size_t fold_count(const std::vector<model::Message>& messages, const std::optional<std::string>& summary,
                       bool forced, const CompressionLimits& limits = {});

// The largest cut at or below `wanted` that keeps every tool call with its result.
std::size_t whole_exchange_cut(const std::vector<model::Message>& messages, std::size_t wanted);

// What `repair_for_api` had to change.
struct HistoryRepair {
  std::size_t unanswered_calls = 0;   // tool calls without a result in the next message
  std::size_t orphan_results = 0;     // results without their call in the message before
  std::size_t empty_parts = 0;        // empty text blocks and messages left without content
  bool changed() const { return unanswered_calls + orphan_results + empty_parts > 0; }
  // "2 unanswered tool calls, 1 orphan tool result, 0 empty parts dropped"
  std::string describe() const;
};

// Drops what a Messages-API backend would reject (see the contract above), keeping order.
HistoryRepair repair_for_api(std::vector<model::Message>& messages);

// True when `repair_for_api` would change `messages`: a history that needs nothing is sent as
// it is, without a copy to repair.
bool needs_repair_for_api(const std::vector<model::Message>& messages);

}  // namespace tolk::agent
