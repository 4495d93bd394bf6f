#pragma once
// The debug steps a turn reports, built apart from their emission so that their summaries and
// details stay one definition: each gives the event type, the summary with its blanks filled
// and the detail object (keys sorted on the wire). Previews count characters, never bytes.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model/types.hpp"
#include "agent/turn_reply.hpp"
#include "core/json.hpp"

namespace tolk::agent {

struct DebugStep {
  std::string event_type;
  std::string summary;
  json detail;
  bool operator==(const DebugStep&) const = default;
};

[[nodiscard]] DebugStep llm_request_step(std::size_t message_count, std::size_t tool_count,
                                         std::string_view user_message);
[[nodiscard]] DebugStep context_retry_step(std::string_view session_id, std::size_t message_count);
[[nodiscard]] DebugStep llm_response_step(const model::Response& reply, const std::vector<std::string>& texts,
                                          std::size_t tool_calls);
[[nodiscard]] DebugStep clamped_step(const model::Response& reply, const ReplyClamp& clamp,
                                     std::size_t tool_inputs_replaced);
[[nodiscard]] DebugStep empty_turn_step(const model::Response& reply, int attempt);
[[nodiscard]] DebugStep dead_loop_step(std::string_view signature);
[[nodiscard]] DebugStep stale_checklist_step(std::string_view refusal, int attempt);
// The steps of one tool call carry the call's own id ("id"), so whoever shows the call's end
// pairs it with that call and no other, however alike their wording.
[[nodiscard]] DebugStep tool_call_step(std::string_view id, std::string_view name, const json& input,
                                       std::string_view tier);
[[nodiscard]] DebugStep find_tools_step(std::string_view id, std::string_view answer,
                                        const std::vector<std::string>& loaded);
[[nodiscard]] DebugStep tool_error_step(std::string_view id, std::string_view name, std::string_view error);
// `end` is how the call ended for the person (a word of `step_end.hpp`: "done", "declined", ...).
[[nodiscard]] DebugStep tool_result_step(std::string_view id, std::string_view name, bool refused,
                                         std::string_view output, std::string_view end = "done");
[[nodiscard]] DebugStep app_rendered_step(std::string_view name, std::string_view resource_uri);

}  // namespace tolk::agent
