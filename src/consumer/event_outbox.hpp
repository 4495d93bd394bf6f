#pragma once
// The event outbox: the durable queue of telemetry events, "event_outbox.jsonl" in the data
// directory, one compact JSON event per line, oldest first, at most 500 events. Producers
// queue with `enqueue`; `flush` delivers the queue to the backend in the background, log
// events to "/events/log" and track events to "/events/track", strictly one at a time.
//
// The promises:
// - Nothing queued is lost to a crash or a kill. An event leaves the file only after the
//   backend took it (or rejected it for good): the flusher sends from a snapshot and
//   removes each delivered event under the file lock right after its answer, so a process
//   that dies mid-flush sends again at most the one event whose answer it was handling.
// - Events queued while a flush sends are neither sent by that pass nor lost.
// - At most one flush runs in the process; a flush asked for meanwhile is served by it.
// - These are operational events (lifecycle, previous run, session end, tool actions,
//   machine context): they are queued and sent whatever the telemetry preference says,
//   which governs only the frontend's tracked events and product analytics.
// - No event carries a home path, an e-mail address, a secret or a file's content: every
//   text is scrubbed (`wire_data`) when queued and again when sent.
// Every read-modify-write of the file holds one process-wide lock, never across a request.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "consumer/logged_event.hpp"
#include "core/json.hpp"

namespace tolk::consumer::event_outbox {

inline constexpr const char* kOutboxFile = "event_outbox.jsonl";
inline constexpr std::size_t kOutboxCap = 500;

// --- The line format ---

// {"event_type":..,"conversation_id":..,"data":..,"endpoint":"log"|"track","occurred_at_ms":..}
// without its line end; keys inside `data` in ascending byte order. None when the event
// cannot be serialised (a text that is not UTF-8).
std::optional<std::string> event_line(const LoggedEvent& event);
// One line by the reading rules: a trailing "\r" is dropped; "event_type" a string and
// "data" any value are required; "conversation_id" and "occurred_at_ms" may be missing or
// null; "endpoint" is "log" when missing; other keys are ignored; a key twice, another type
// or another endpoint make the line invalid. None for an invalid or blank line.
std::optional<LoggedEvent> parse_event_line(std::string_view line);

// --- The file ---

// The queued events in file order; what cannot be read is left out. Never fails.
std::vector<LoggedEvent> read_all(const std::filesystem::path& data_dir);
// Replaces the whole file through "event_outbox.jsonl.tmp" and a rename; true when the
// rename succeeded. Events that cannot be serialised are left out.
bool write_all(const std::filesystem::path& data_dir, const std::vector<LoggedEvent>& events);
// Appends a scrubbed copy of the event, dropping the oldest beyond 500. True when the file
// now holds it.
bool enqueue(const std::filesystem::path& data_dir, const LoggedEvent& event);

// The data as it may leave the machine: every text redacted (home paths, e-mail-like
// words), the values of members whose names mark a secret or a file's content replaced by
// "[redacted]", and such members inside texts that hold JSON, "Bearer" credentials and
// `name=value` secrets masked too. Applying it twice changes nothing.
json wire_data(const json& data);

// --- The flusher ---

// Delivers the queue; returns when every request for this directory it took was served,
// or at once when another flusher is running (which then serves this request too).
void flush(const std::filesystem::path& data_dir);
// One pass over the queue. False when it stopped early: no identity, or an event the
// backend could not take now (it and those behind it stay queued).
bool flush_once(const std::filesystem::path& data_dir);

void request_flush(const std::filesystem::path& data_dir);
bool take_request(const std::filesystem::path& data_dir);
bool request_pending(const std::filesystem::path& data_dir);

}  // namespace tolk::consumer::event_outbox
