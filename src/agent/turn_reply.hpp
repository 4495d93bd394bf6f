#pragma once
// What a turn does with one model reply before any tool runs: the text ceiling (a reply never
// puts more than `kReplyCeilingChars` characters of model text, plus the marker at most once,
// into the history or the answer), the split into reply texts and tool calls, the request
// text of its trace row, and the two texts a turn ends with after repeated empty replies.
// Everything here is pure; the turn itself owns the session, the database and the events.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model/types.hpp"
#include "core/json.hpp"
#include "core/secret_scrub.hpp"

namespace tolk::agent {

inline constexpr std::size_t kReplyCeilingChars = 32768;
inline constexpr std::string_view kTruncationMarker = "[Tolk truncated an oversized model response here.]";
// Empty replies repeated before the turn gives up.
inline constexpr int kEmptyReplyRepeats = 2;

// The clamp of one reply: one entry per content block, in order; only surviving text blocks
// have a kept text.
struct ReplyClamp {
  std::vector<std::optional<std::string>> kept;
  std::size_t original_chars = 0;
  std::size_t kept_chars = 0;
  std::size_t blocks_truncated = 0;
  std::size_t blocks_dropped = 0;
  bool truncated = false;
};

// Counts characters (scalar values), never cuts inside one; the budget is per reply.
[[nodiscard]] ReplyClamp clamp_reply_text(const model::Response& reply,
                                          std::size_t ceiling = kReplyCeilingChars);

struct ToolCall {
  std::string id;
  std::string name;
  json input;
  bool operator==(const ToolCall&) const = default;
};

// Reply texts (kept texts in order) and tool calls (inputs as the model sent them, without the
// keys only the harness may set).
struct ReplySplit {
  std::vector<std::string> texts;
  std::vector<ToolCall> calls;
};
[[nodiscard]] ReplySplit split_reply(const model::Response& reply, const ReplyClamp& clamp);

// The request text of a turn's trace row: {"deferred","message_count","tool_count","tools"}
// in that order, compact.
[[nodiscard]] std::string trace_request_text(const std::vector<std::string>& deferred, std::size_t message_count,
                                             const std::vector<std::string>& tool_names);
// The reply as it came, compact, with every stored secret hidden in its texts and inputs;
// empty when it cannot be written.
[[nodiscard]] std::string trace_response_text(const model::Response& reply, const SecretScrubber& scrub);

// The answer of a turn that ended after the third empty reply in a row.
[[nodiscard]] std::string empty_turn_text(const std::optional<std::string>& stop_reason);

// "none" stands in for a missing stop reason in summaries.
[[nodiscard]] std::string stop_reason_text(const std::optional<std::string>& stop_reason);

}  // namespace tolk::agent
