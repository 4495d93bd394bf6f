#pragma once
// The knowledge outbox: the durable queue of changes to the user's knowledge notes on their
// way to the backend's cloud journal, "knowledge_outbox.jsonl" in the data directory, one
// compact JSON record per line, oldest first, at most 500 records.
//
// The promises:
// - A change leaves the queue only after the backend accepted the batch that carried it:
//   `flush` sends from a snapshot and then removes exactly the records equal to delivered
//   ones, so a note changed again while its older record was on the way stays queued.
// - Sending stops at the first rejected batch; what was not accepted waits for a later
//   flush. A flush never reports, logs or throws.
// - One flush at a time in the process: a flush asked for meanwhile returns at once.
// - The file is always whole: it is rewritten through "knowledge_outbox.jsonl.tmp" and a
//   rename, under one process-wide lock never held across a request. A rewrite that fails
//   keeps the old file and says so on standard error.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/client.hpp"
#include "core/json.hpp"

namespace tolk::consumer {

// One queued change of a note, and one element of the sync request.
struct OutgoingNote {
  std::string compartment;  // "profile" for devices and preferences, else "case"
  std::string doc_id;       // "{category slug}/{name slug}"
  std::string body_md;      // empty in a tombstone
  std::optional<std::string> content_hash;
  std::optional<std::int64_t> mtime;  // ms since the epoch
  bool deleted = false;               // exactly when the body is empty
  bool operator==(const OutgoingNote&) const = default;
};

// The record as a queue line and a request element: keys in field order, `content_hash`
// and `mtime` only when present, `deleted` only when true.
ojson to_json(const OutgoingNote& note);
// One queue line; none when it is not one readable record (a key twice, a required key
// missing, a value of another type). Unknown keys are ignored.
std::optional<OutgoingNote> parse_outgoing_note(std::string_view line);

enum class SyncFailureKind { NotBound, InvalidToken, Other };
struct SyncFailure {
  SyncFailureKind kind;
  std::string message;
};

// POST "{base}/knowledge/sync" {"docs":[...]} with "X-Device-Token" when given and the
// credential's identity headers. None on success (a 2xx whose body is JSON); otherwise the
// failure: "device_not_bound" and "invalid_device_token" error codes have kinds of their own,
// anything else is "knowledge sync failed: {status}" or the transport's message.
[[nodiscard]] std::optional<SyncFailure> sync_knowledge(const std::optional<std::string>& device_token,
                                                        const backend::ConsumerAuth& credential,
                                                        const std::vector<OutgoingNote>& batch);

namespace knowledge_outbox {

inline constexpr const char* kOutboxFile = "knowledge_outbox.jsonl";
inline constexpr const char* kOutboxTempFile = "knowledge_outbox.jsonl.tmp";
inline constexpr std::size_t kOutboxCap = 500;
inline constexpr std::size_t kBatchSize = 100;

// --- Records ---
OutgoingNote outgoing(std::string_view category, std::string_view name, std::string body, std::int64_t mtime_ms);
// The record of a `write_knowledge` call: the category from the tool's input (trimmed), the
// name from the written file, the content unchanged. None without both.
std::optional<OutgoingNote> note_from_write_input(const json& input, std::string_view written_path,
                                                  std::int64_t mtime_ms);
// The tombstone of a note path relative to the knowledge folder; none unless the path comes
// down to exactly "category/name".
std::optional<OutgoingNote> tombstone_from_path(std::string_view relative, std::int64_t mtime_ms);

// --- The queue ---
std::vector<OutgoingNote> read_all(const std::filesystem::path& data_dir);
void write_all(const std::filesystem::path& data_dir, const std::vector<OutgoingNote>& records);
void enqueue(const std::filesystem::path& data_dir, const OutgoingNote& record);
bool enqueue_delete(const std::filesystem::path& data_dir, std::string_view relative, std::int64_t mtime_ms);
std::size_t queued_len(const std::filesystem::path& data_dir);
void drop_delivered(const std::filesystem::path& data_dir, const std::vector<OutgoingNote>& delivered);

// --- Delivery ---
void flush(const std::filesystem::path& data_dir);
// `flush` on a detached thread of its own.
void start_flush(const std::filesystem::path& data_dir);

// The records of a saved `write_knowledge` call (its result data without "refused"): the
// written note ("path" of the data), then the tombstone of a note the write merged away
// ("folded_from"). None when the write makes no record of the note.
std::vector<OutgoingNote> written_note_records(const json& input, const json& result_data, std::int64_t mtime_ms);
// Queues those records and starts one flush; nothing at all without a record.
void queue_written_note(const std::filesystem::path& data_dir, const json& input, const json& result_data);

// Connects the knowledge base's deletions to this queue (start-up).
void install_note_sync();

}  // namespace knowledge_outbox

}  // namespace tolk::consumer
