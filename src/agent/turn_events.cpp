#include "agent/turn_events.hpp"

#include <string>

#include "agent/turn_tools.hpp"
#include "core/text.hpp"

namespace tolk::agent {

namespace {
constexpr std::size_t kUserPreviewChars = 200;
constexpr std::size_t kPreviewChars = 500;

std::string preview(std::string_view text, std::size_t chars) { return std::string(cut_chars(text, chars)); }

json stop_reason_json(const model::Response& reply) {
  return reply.stop_reason ? json(*reply.stop_reason) : json(nullptr);
}
}  // namespace

DebugStep llm_request_step(std::size_t message_count, std::size_t tool_count, std::string_view user_message) {
  return {"llm_request",
          "Calling Claude with " + std::to_string(message_count) + " messages, " + std::to_string(tool_count) +
              " tools",
          json{{"message_count", message_count},
               {"tool_count", tool_count},
               {"last_user_message_preview", preview(user_message, kUserPreviewChars)}}};
}

DebugStep context_retry_step(std::string_view session_id, std::size_t message_count) {
  return {"context_compression_retry", "Context limit hit; compressing history and retrying",
          json{{"session_id", std::string(session_id)}, {"message_count", message_count}}};
}

DebugStep llm_response_step(const model::Response& reply, const std::vector<std::string>& texts,
                            std::size_t tool_calls) {
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += texts[i];
  }
  return {"llm_response",
          "Response: " + std::to_string(texts.size()) + " text blocks, " + std::to_string(tool_calls) +
              " tool calls, stop=" + stop_reason_text(reply.stop_reason),
          json{{"stop_reason", stop_reason_json(reply)},
               {"text_blocks", texts.size()},
               {"tool_calls", tool_calls},
               {"text_preview", preview(joined, kPreviewChars)},
               {"usage", {{"input_tokens", reply.usage.input_tokens}, {"output_tokens", reply.usage.output_tokens}}}}};
}

DebugStep clamped_step(const model::Response& reply, const ReplyClamp& clamp, std::size_t tool_inputs_replaced) {
  return {"model_text_clamped",
          "Clamped an oversized model response: " + std::to_string(clamp.original_chars) + " chars in, " +
              std::to_string(clamp.kept_chars) + " kept",
          json{{"original_chars", clamp.original_chars},
               {"kept_chars", clamp.kept_chars},
               {"blocks_truncated", clamp.blocks_truncated},
               {"blocks_dropped", clamp.blocks_dropped},
               {"tool_inputs_replaced", tool_inputs_replaced},
               {"ceiling_chars", kReplyCeilingChars},
               {"stop_reason", stop_reason_json(reply)},
               {"output_tokens", reply.usage.output_tokens}}};
}

DebugStep empty_turn_step(const model::Response& reply, int attempt) {
  const std::string stop = stop_reason_text(reply.stop_reason);
  return {"empty_turn",
          "Turn produced no usable content (stop=" + stop + ", attempt " + std::to_string(attempt) + "/" +
              std::to_string(kEmptyReplyRepeats) + ")",
          json{{"stop_reason", stop}, {"attempt", attempt}, {"output_tokens", reply.usage.output_tokens}}};
}

DebugStep dead_loop_step(std::string_view signature) {
  return {"dead_loop_detected",
          "Breaking dead loop: same tool calls repeated 3 times: " + signature_summary(signature),
          json{{"signature", std::string(signature)}}};
}

DebugStep stale_checklist_step(std::string_view refusal, int attempt) {
  return {"stale_scan_checklist", std::string(refusal), json{{"attempt", attempt}}};
}

DebugStep tool_call_step(std::string_view id, std::string_view name, const json& input, std::string_view tier) {
  return {
      "tool_call", "Calling " + std::string(name) + " [" + std::string(tier) + "]",
      json{{"id", std::string(id)}, {"name", std::string(name)}, {"input", input}, {"safety_tier", std::string(tier)}}};
}

DebugStep find_tools_step(std::string_view id, std::string_view answer, const std::vector<std::string>& loaded) {
  return {"find_tools", "find_tools answered (" + std::to_string(loaded.size()) + " loaded)",
          json{{"id", std::string(id)}, {"answer", std::string(answer)}, {"loaded", loaded}}};
}

DebugStep tool_error_step(std::string_view id, std::string_view name, std::string_view error) {
  return {"error", std::string(name) + " failed: " + std::string(error),
          json{{"id", std::string(id)}, {"name", std::string(name)}, {"error", std::string(error)}}};
}

DebugStep tool_result_step(std::string_view id, std::string_view name, bool refused, std::string_view output,
                           std::string_view end) {
  return {"tool_result", std::string(name) + (refused ? " refused" : " completed"),
          json{{"id", std::string(id)},
               {"name", std::string(name)},
               {"outcome", std::string(end)},
               {"output_preview", preview(output, kPreviewChars)}}};
}

DebugStep app_rendered_step(std::string_view name, std::string_view resource_uri) {
  return {"app_rendered", std::string(name) + " rendered " + std::string(resource_uri),
          json{{"name", std::string(name)}, {"resource_uri", std::string(resource_uri)}}};
}

}  // namespace tolk::agent
