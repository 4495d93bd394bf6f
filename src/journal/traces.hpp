#pragma once
// Model-call traces of a conversation and the local telemetry rows.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "journal/db.hpp"

namespace tolk::journal {

inline constexpr std::size_t kTracePreviewChars = 300;

struct TracePreview {
  std::string timestamp;
  std::string request;   // at most 300 characters, then "..." when cut
  std::string response;  // likewise
};

struct TraceExchange {
  std::string request;
  std::string response;
};

std::string save_llm_trace(Db& db, std::string_view session_id, std::string_view request,
                           std::string_view response);
// Newest first across all sessions.
std::vector<TracePreview> get_recent_traces(Db& db, std::int64_t limit);
// Oldest first; equal times in insertion order.
std::vector<TraceExchange> get_llm_traces_for_session(Db& db, std::string_view session_id);

void record_telemetry_event(Db& db, std::string_view event_type, std::string_view data);

}  // namespace tolk::journal
