#pragma once
// What enters a session's history is what the model sees on every later request. These pure
// functions keep three things out of it: oversized tool inputs, the fields only the harness
// sets (elevation markers, a call-to-action the model may not author), and the bulky data of
// an app view. They never fail: text that cannot be parsed passes unchanged.
//
// Objects that are rewritten come back with their members sorted by key, as every JSON
// object of this system is written.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/model/types.hpp"
#include "core/json.hpp"

namespace tolk::agent {

inline constexpr std::size_t kHistoryToolInputChars = 32768;
inline constexpr std::size_t kAppPayloadBytes = 524288;

// For "ui_done", the input without "cta" unless its "action" is one the model may author;
// every other tool's input unchanged.
json strip_composed_cta(std::string_view tool_name, const json& input);

// Without "__harness_elevate__" and "__harness_attributed_elevation__" (objects only).
json strip_reserved_harness_fields(const json& input);

// The input, or (clamped = true) a placeholder naming the tool when its compact JSON is
// longer than 32768 characters.
std::pair<json, bool> clamp_tool_input_for_history(std::string_view tool_name, const json& input);

// A stored assistant payload without a "cta" the model may not author.
std::string strip_cta_from_stored_payload(std::string_view role, std::string_view content);
// A stored assistant app payload without its "data".
std::string strip_app_data_from_stored_payload(std::string_view role, std::string_view content);

// The stored payload of a tool that rendered an app view, {"data","kind":"app",
// "resource_uri","tool_name"}; none for empty data or a payload over 524288 bytes.
std::optional<std::string> app_payload(std::string_view resource_uri, std::string_view tool_name, const json& data);

// Drops the turn's user message and everything after it. The message is found by what it
// is, the newest equal entry, never by a position: the pass's compression may have folded
// older entries away since the turn began. When no entry equals it, nothing is dropped: the
// message is gone already (folded into the summary), and guessing where it stood could only
// erase history that the user still needs.
void rollback_refused_user_message(std::vector<model::Message>& messages, const model::Message& user_message);

}  // namespace tolk::agent
