/*
 * Keeps changed and deleted notes in a file with one JSON record per line, and sends them to the
 * backend in batches. A tool's write or a delete becomes an OutgoingNote, is appended under the
 * file lock, and a detached flush is started. The flush works on a snapshot, picks a credential,
 * posts batch after batch until one fails, and then removes the delivered notes from the file as
 * it is by then. The lock guards only file access, so notes can be queued during a request, and a
 * separate flag keeps flushes from overlapping.
 */
#include "consumer/knowledge_outbox.hpp"

#include <atomic>
#include <mutex>

#include "backend/credentials.hpp"
#include "consumer/device_binding.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/tasks.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "knowledge/knowledge.hpp"
#include "knowledge/note_sync.hpp"

namespace tolk::consumer {

namespace fs = std::filesystem;

// The same form serves the file and the request body, so a changed key affects both the backend
// and the lines already queued, which parse_outgoing_note must still read.
ojson to_json(const OutgoingNote& n) {
  ojson o = ojson::object();
  o["compartment"] = n.compartment;
  o["doc_id"] = n.doc_id;
  o["body_md"] = n.body_md;
  if (n.content_hash) o["content_hash"] = *n.content_hash;
  if (n.mtime) o["mtime"] = *n.mtime;
  if (n.deleted) o["deleted"] = true;
  return o;
}

std::optional<OutgoingNote> parse_outgoing_note(std::string_view line) {
  json v;
  try {
    v = parse_strict(line);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!v.is_object()) return std::nullopt;
  OutgoingNote n;
  // All three texts must be present, though they may be empty: a tombstone has an empty body_md.
  for (auto [key, out] : {std::pair{"compartment", &n.compartment}, {"doc_id", &n.doc_id}, {"body_md", &n.body_md}}) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  if (auto it = v.find("content_hash"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    n.content_hash = it->get<std::string>();
  }
  if (auto it = v.find("mtime"); it != v.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    // 9223372036854775808 is parsed as unsigned and would turn negative in the signed conversion
    // below, so it is refused first.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::nullopt;
    n.mtime = it->get<std::int64_t>();
  }
  // Unlike the hash and the time, a null here makes the whole line invalid, because null is not a
  // boolean.
  if (auto it = v.find("deleted"); it != v.end()) {
    if (!it->is_boolean()) return std::nullopt;
    n.deleted = it->get<bool>();
  }
  return n;
}

// Gives nullopt on success. Every exception becomes a failure of kind Other, so the caller needs
// no handler and can keep the batch queued.
std::optional<SyncFailure> sync_knowledge(const std::optional<std::string>& device_token,
                                          const backend::ConsumerAuth& credential, const std::vector<OutgoingNote>& batch) {
  try {
    ojson docs = ojson::array();
    for (const auto& n : batch) docs.push_back(to_json(n));
    ojson body = ojson::object();
    body["docs"] = std::move(docs);
    auto req = HttpRequest::post(backend::base_url() + "/knowledge/sync");
    req.json(to_compact(body));
    if (device_token) req.header("X-Device-Token", *device_token);
    backend::apply_auth(req, credential);
    auto resp = backend::client().send(req);
    // The status alone is not enough: if reading or parsing the reply throws, the outer catch
    // reports a failure and the notes count as undelivered.
    if (resp.is_success()) {
      (void)parse_strict_record(backend::read_body_capped(resp, backend::kBodyCeiling), {});
      return std::nullopt;
    }
    std::optional<std::string> code;
    // An error reply need not be JSON; if it cannot be parsed, the code stays empty and the status
    // text describes the failure.
    try {
      code = get_string(parse_strict_record(backend::read_body_capped(resp, backend::kBodyCeiling), {}), "error");
    } catch (const std::exception&) {
    }
    if (code == "device_not_bound") return SyncFailure{SyncFailureKind::NotBound, *code};
    if (code == "invalid_device_token") return SyncFailure{SyncFailureKind::InvalidToken, *code};
    return SyncFailure{SyncFailureKind::Other, "knowledge sync failed: " + resp.status_text()};
  } catch (const std::exception& e) {
    return SyncFailure{SyncFailureKind::Other, e.what()};
  }
}

namespace knowledge_outbox {

namespace {

// Guards the file only: every read-modify-write and every snapshot, never a request.
std::mutex g_file_lock;
std::atomic<bool> g_flushing{false};

fs::path outbox_path(const fs::path& dir) { return dir / kOutboxFile; }

// The caller must hold g_file_lock, as the mutex is not recursive and the public functions take it
// themselves.
std::vector<OutgoingNote> read_unlocked(const fs::path& dir) {
  std::vector<OutgoingNote> out;
  auto bytes = read_file(outbox_path(dir));
  if (!bytes || !is_valid_utf8(*bytes)) return out;
  for (std::string_view piece : split(*bytes, '\n')) {
    if (trim(piece).empty()) continue;
    if (auto n = parse_outgoing_note(piece)) out.push_back(std::move(*n));
  }
  return out;
}

void write_unlocked(const fs::path& dir, const std::vector<OutgoingNote>& records) {
  std::string buf;
  for (const auto& n : records) {
    // Skips a note with invalid text so that the other notes can still be written.
    if (!is_valid_utf8(n.compartment) || !is_valid_utf8(n.doc_id) || !is_valid_utf8(n.body_md) ||
        (n.content_hash && !is_valid_utf8(*n.content_hash)))
      continue;
    buf += to_compact(to_json(n));
    buf += '\n';
  }
  // A lost rewrite would lose queued changes or send delivered ones again: it is said aloud.
  if (auto ec = write_atomic_via(outbox_path(dir), dir / kOutboxTempFile, buf))
    log_line("warn", "knowledge outbox: could not write " + outbox_path(dir).string() + ": " + ec.message());
}

// Clears the flag on every way out of flush, early returns and exceptions included; otherwise no
// later flush could run.
struct FlushingReset {
  ~FlushingReset() { g_flushing.store(false); }
};

}  // namespace

// An empty body marks the note as deleted, so a written note without content and a tombstone come
// out alike.
OutgoingNote outgoing(std::string_view category, std::string_view name, std::string body, std::int64_t mtime_ms) {
  std::string category_slug = knowledge::slugify(category);
  OutgoingNote n;
  n.compartment = category_slug == "devices" || category_slug == "preferences" ? "profile" : "case";
  n.doc_id = category_slug + "/" + knowledge::slugify(name);
  n.deleted = body.empty();
  n.body_md = std::move(body);
  n.mtime = mtime_ms;
  return n;
}

// The category comes from the tool's input but the name from the path actually written:
// "x/router.md" loses its ending and gives "router". An empty path gives no name and so no record.
std::optional<OutgoingNote> note_from_write_input(const json& input, std::string_view written_path,
                                                  std::int64_t mtime_ms) {
  auto category = get_string(input, "category");
  auto content = get_string(input, "content");
  if (!category || !content) return std::nullopt;
  std::string_view cat = trim(*category);
  std::string_view path = trim(written_path);
  if (path.ends_with(".md")) path.remove_suffix(3);
  std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  if (cat.empty() || name.empty()) return std::nullopt;
  return outgoing(cat, name, std::move(*content), mtime_ms);
}

// Resolves the path by its text alone, without touching the disk, since the note may already be
// gone. "a/./b/../c.md" keeps a and c and is accepted; "a/b/c.md" has three parts and is refused.
std::optional<OutgoingNote> tombstone_from_path(std::string_view relative, std::int64_t mtime_ms) {
  std::string_view path = trim(relative);
  if (path.ends_with(".md")) path.remove_suffix(3);
  std::vector<std::string_view> kept;
  for (std::string_view piece : split(path, '/')) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      // A ".." with nothing left to remove would climb above the notes directory, so the path is
      // refused.
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
      continue;
    }
    kept.push_back(piece);
  }
  if (kept.size() != 2) return std::nullopt;
  return outgoing(kept[0], kept[1], std::string(), mtime_ms);
}

std::vector<OutgoingNote> read_all(const fs::path& data_dir) {
  std::lock_guard lock(g_file_lock);
  return read_unlocked(data_dir);
}

void write_all(const fs::path& data_dir, const std::vector<OutgoingNote>& records) {
  std::lock_guard lock(g_file_lock);
  write_unlocked(data_dir, records);
}

// The lock is held from the read to the write; otherwise two callers could start from the same
// list and one note would be lost.
void enqueue(const fs::path& data_dir, const OutgoingNote& record) {
  std::lock_guard lock(g_file_lock);
  auto records = read_unlocked(data_dir);
  records.push_back(record);
  if (records.size() > kOutboxCap)
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(records.size() - kOutboxCap));
  write_unlocked(data_dir, records);
}

bool enqueue_delete(const fs::path& data_dir, std::string_view relative, std::int64_t mtime_ms) {
  auto tombstone = tombstone_from_path(relative, mtime_ms);
  if (!tombstone) return false;
  enqueue(data_dir, *tombstone);
  return true;
}

std::size_t queued_len(const fs::path& data_dir) { return read_all(data_dir).size(); }

// Reads the file again instead of writing back the snapshot, so notes queued during the requests
// survive. Each delivered note removes one equal record at most, so an identical note queued
// meanwhile stays, and one already pushed out by the cap is simply not found.
void drop_delivered(const fs::path& data_dir, const std::vector<OutgoingNote>& delivered) {
  std::lock_guard lock(g_file_lock);
  auto records = read_unlocked(data_dir);
  for (const auto& d : delivered) {
    auto it = std::find(records.begin(), records.end(), d);
    if (it != records.end()) records.erase(it);
  }
  write_unlocked(data_dir, records);
}

void flush(const fs::path& data_dir) {
  if (g_flushing.exchange(true)) return;
  // Declared only after the flag was won, so a caller that returns above does not clear the flag
  // of the running flush.
  FlushingReset reset;
  try {
    auto snapshot = read_all(data_dir);
    if (snapshot.empty()) return;

    std::optional<std::string> session;
    // An unreadable session counts as none, and the device id is tried instead.
    try {
      session = backend::get_session_token(data_dir);
    } catch (const std::exception&) {
    }
    std::optional<std::string> device_id;
    try {
      device_id = backend::ensure_device_id(data_dir);
    } catch (const std::exception&) {
    }
    if (!session && !device_id) return;
    const backend::ConsumerAuth credential = session ? backend::ConsumerAuth::session(*session) : backend::ConsumerAuth::device(*device_id);

    MachineProof proof = cached_machine_proof(data_dir);
    std::optional<std::string> device_token;
    // Without a session the notes can be sent only with a device token, so no binding means no
    // attempt. With a session the token stays empty and its header is not sent.
    if (!session) {
      device_token = ensure_binding(data_dir, *device_id, proof);
      if (!device_token) return;
    } else {
      machine_headers::ensure_signed_in_binding(data_dir);
    }

    std::vector<OutgoingNote> delivered;
    for (std::size_t start = 0; start < snapshot.size(); start += kBatchSize) {
      auto first = snapshot.begin() + static_cast<std::ptrdiff_t>(start);
      // The last batch takes just what remains, which keeps the end iterator inside the snapshot.
      std::vector<OutgoingNote> batch(first, first + static_cast<std::ptrdiff_t>(
                                                         std::min(kBatchSize, snapshot.size() - start)));
      auto failure = sync_knowledge(device_token, credential, batch);
      if (failure) {
        // The backend does not know this binding, so the stored token is deleted and a later flush
        // does not send it again.
        if (failure->kind == SyncFailureKind::NotBound) backend::delete_device_token(data_dir);
        // Later batches are not tried, which keeps the order: if the second of three fails, only
        // the first is removed from the file.
        break;
      }
      delivered.insert(delivered.end(), batch.begin(), batch.end());
    }
    if (!delivered.empty()) drop_delivered(data_dir, delivered);
  } catch (...) {
    // The flush only stops sending; what was not delivered stays queued.
  }
}

void start_flush(const fs::path& data_dir) {
  // The path is captured by value because the detached task can outlive the caller's reference.
  spawn_detached("tolk-knowledge-flush", [data_dir] { flush(data_dir); });
}

// Gives the written note and, when the result names a path it was folded from, a tombstone for
// that path with the same time.
std::vector<OutgoingNote> written_note_records(const json& input, const json& result_data, std::int64_t mtime_ms) {
  std::vector<OutgoingNote> out;
  auto record = note_from_write_input(input, get_string(result_data, "path").value_or(""), mtime_ms);
  if (!record) return out;
  out.push_back(std::move(*record));
  if (auto folded = get_string(result_data, "folded_from"))
    if (auto tombstone = tombstone_from_path(*folded, mtime_ms)) out.push_back(std::move(*tombstone));
  return out;
}

void queue_written_note(const fs::path& data_dir, const json& input, const json& result_data) {
  // A clock set before 1970 would give a negative time, so 0 is the lowest value used.
  auto records = written_note_records(input, result_data, std::max<std::int64_t>(0, now_ms()));
  if (records.empty()) return;
  // Everything is queued before the flush starts, so its snapshot can include the note and its
  // tombstone.
  for (const auto& r : records) enqueue(data_dir, r);
  start_flush(data_dir);
}

// Hands the knowledge code two callbacks, so it can queue a delete and start a flush through the
// NoteSync interface.
void install_note_sync() {
  knowledge::NoteSync sync;
  sync.enqueue_delete = [](const fs::path& data_dir, std::string_view relative, std::int64_t ms) {
    return enqueue_delete(data_dir, relative, ms);
  };
  sync.start_flush = [](const fs::path& data_dir) { start_flush(data_dir); };
  (void)knowledge::install_note_sync(std::move(sync));
}

}  // namespace knowledge_outbox

}  // namespace tolk::consumer
