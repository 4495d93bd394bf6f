/*
 * Stores model exchanges and telemetry events as journal rows and reads the exchanges back, either
 * as shortened previews across all sessions or as the whole texts of one session. Both writers
 * make their own random id and take the time from the application clock. Database work runs inside
 * with_context, so an error names the stage that failed. Nothing here takes a lock: a caller using
 * the shared connection must already hold it.
 */
#include "journal/traces.hpp"

#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace tolk::journal {

namespace {

// The limit counts characters, not bytes, so 300 two-byte letters (600 bytes) stay whole. A
// shorter byte size after cutting is the sign that something was dropped, and only then are the
// dots added.
std::string preview(std::string_view text) {
  std::string_view cut = cut_chars(text, kTracePreviewChars);
  if (cut.size() == text.size()) return std::string(text);
  return std::string(cut) + "...";
}

}  // namespace

std::string save_llm_trace(Db& db, std::string_view session_id, std::string_view request,
                           std::string_view response) {
  std::string id = uuid_v4();
  std::string now = rfc3339(clock().now());
  with_context("Failed to insert LLM trace", [&] {
    db.prepare_kept(
          "INSERT INTO llm_traces (id, session_id, timestamp, request, response) "
          "VALUES (?1, ?2, ?3, ?4, ?5)")
        .bind(1, id)
        .bind(2, session_id)
        .bind(3, now)
        .bind(4, request)
        .bind(5, response)
        .run();
  });
  return id;
}

std::vector<TracePreview> get_recent_traces(Db& db, std::int64_t limit) {
  // Timestamps are compared as text: within one second "00+00:00" sorts before "00.500+00:00"
  // because '+' precedes '.'. In SQLite a negative limit means no limit.
  Stmt st = with_context("Failed to prepare get_recent_traces", [&] {
    return db.prepare(
        "SELECT timestamp, request, response FROM llm_traces ORDER BY timestamp DESC LIMIT ?1");
  });
  with_context("Failed to query traces", [&] { st.bind(1, limit); });
  return with_context("Failed to collect traces", [&] {
    std::vector<TracePreview> out;
    while (st.step()) out.push_back({st.text(0), preview(st.text(1)), preview(st.text(2))});
    return out;
  });
}

std::vector<TraceExchange> get_llm_traces_for_session(Db& db, std::string_view session_id) {
  // rowid settles rows saved at the same instant; without it a conversation could come back out of
  // order. An unknown session gives an empty list.
  Stmt st = with_context("Failed to prepare get_llm_traces_for_session", [&] {
    return db.prepare(
        "SELECT request, response FROM llm_traces WHERE session_id = ?1 "
        "ORDER BY timestamp ASC, rowid ASC");
  });
  with_context("Failed to query trace responses", [&] { st.bind(1, session_id); });
  return with_context("Failed to collect trace responses", [&] {
    std::vector<TraceExchange> out;
    while (st.step()) out.push_back({st.text(0), st.text(1)});
    return out;
  });
}

// The data is stored as given, without checking that it parses. Repeated identical events stay
// separate rows, each under a new id.
void record_telemetry_event(Db& db, std::string_view event_type, std::string_view data) {
  std::string id = uuid_v4();
  std::string now = rfc3339(clock().now());
  with_context("Failed to record telemetry event", [&] {
    db.prepare(
          "INSERT INTO telemetry_events (id, event_type, data, timestamp) "
          "VALUES (?1, ?2, ?3, ?4)")
        .bind(1, id)
        .bind(2, event_type)
        .bind(3, data)
        .bind(4, now)
        .run();
  });
}

}  // namespace tolk::journal
