#include "consumer/event_outbox.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "backend/client.hpp"
#include "backend/credentials.hpp"
#include "consumer/events.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace tolk::consumer::event_outbox {

namespace fs = std::filesystem;

namespace {

// FILE_LOCK: held from the read to the rename of every rewrite, never across a request.
std::mutex g_file_lock;
// Per directory, how many events `enqueue` has dropped from the front of the file to keep
// the cap. The flusher reads it to know how much of its snapshot the cap already removed.
// Under g_file_lock.
std::map<fs::path, std::uint64_t> g_front_drops;

fs::path outbox_path(const fs::path& dir) { return dir / kOutboxFile; }

const char* endpoint_text(Endpoint e) { return e == Endpoint::Track ? "track" : "log"; }

std::optional<std::int64_t> i64_of(const json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return v.get<std::int64_t>();
}

// What one flush pass took from the file, and how much of it has left the file since.
struct Snapshot {
  std::vector<LoggedEvent> events;
  std::vector<std::string> lines;  // each event's line, to recognise it in the file later
  std::uint64_t drops_at_take = 0;
  std::size_t removed = 0;  // events of the snapshot this flusher took out of the file
  bool lost_track = false;  // the file no longer matches: remove nothing more
};

Snapshot take_snapshot(const fs::path& dir) {
  std::lock_guard lock(g_file_lock);
  Snapshot s;
  s.events = read_all(dir);
  for (const auto& e : s.events) s.lines.push_back(event_line(e).value_or(""));
  s.drops_at_take = g_front_drops[dir];
  return s;
}

// Takes the first `through` events of the snapshot out of the file, those still there. The
// file is the snapshot's tail followed by what was queued since: every change meanwhile
// either appended or dropped from the front. Each removal is checked against the
// snapshot's lines, and an unexpected file is left alone: a duplicate later beats a loss.
void remove_through(const fs::path& dir, Snapshot& s, std::size_t through) {
  std::lock_guard lock(g_file_lock);
  if (s.lost_track) return;
  const std::uint64_t dropped = g_front_drops[dir] - s.drops_at_take;
  const std::size_t gone =
      static_cast<std::size_t>(std::min<std::uint64_t>(s.events.size(), dropped + s.removed));
  if (gone >= through) return;
  const std::size_t k = through - gone;
  auto current = read_all(dir);
  if (current.size() < k) {
    s.lost_track = true;
    return;
  }
  for (std::size_t j = 0; j < k; ++j) {
    if (event_line(current[j]).value_or("") != s.lines[gone + j]) {
      s.lost_track = true;
      return;
    }
  }
  current.erase(current.begin(), current.begin() + static_cast<std::ptrdiff_t>(k));
  // A failed write keeps them in the file; the next removal tries again.
  if (write_all(dir, current)) s.removed += k;
}

std::optional<std::int64_t> age_of(const LoggedEvent& e) {
  auto now = epoch_ms_now();
  if (!now || !e.occurred_at_ms) return std::nullopt;
  return std::max<std::int64_t>(0, *now - *e.occurred_at_ms);
}

// POST "{base}/events/track" {"age_ms", "conversation_id", "detail", "type"}; the reply body is
// not read, and every failure is an outcome.
EventSendOutcome track_event_outcome(const backend::ConsumerAuth& auth, const std::string& event_type,
                                     const std::optional<std::string>& conversation_id,
                                     const std::optional<std::string>& detail, std::optional<std::int64_t> age_ms) {
  try {
    ojson body = ojson::object();
    body["age_ms"] = age_ms ? ojson(*age_ms) : ojson(nullptr);
    body["conversation_id"] = conversation_id ? ojson(*conversation_id) : ojson(nullptr);
    body["detail"] = detail ? ojson(*detail) : ojson(nullptr);
    body["type"] = event_type;
    auto http = backend::client();
    auto req = HttpRequest::post(backend::base_url() + "/events/track");
    req.json(to_compact(body));
    backend::apply_auth(req, auth);
    auto resp = http.send(req);
    return outcome_for_status(resp.status());
  } catch (const std::exception&) {
    return EventSendOutcome::RetryLater;
  }
}

EventSendOutcome send(const backend::ConsumerAuth& auth, const LoggedEvent& e) {
  json data = wire_data(e.data);
  if (e.endpoint == Endpoint::Track) {
    std::optional<std::string> detail;
    if (data.is_string()) detail = data.get<std::string>();
    return track_event_outcome(auth, e.event_type, e.conversation_id, detail, age_of(e));
  }
  return log_event_outcome(auth, e.event_type, e.conversation_id, data, age_of(e));
}

// FLUSHING: one flusher owns the outbox at a time. REQUESTED: the directories whose flush
// was asked for and not yet served, each listed once.
std::atomic<bool> g_flushing{false};
std::mutex g_requested_mu;
std::vector<fs::path> g_requested;

// Gives FLUSHING back however the flusher leaves.
class FlushingRelease {
 public:
  ~FlushingRelease() {
    if (armed_) g_flushing = false;
  }
  void release() {
    g_flushing = false;
    armed_ = false;
  }

 private:
  bool armed_ = true;
};

}  // namespace

// --- The line format ---

std::optional<std::string> event_line(const LoggedEvent& e) {
  // Written in place, in the line's key order; text that is not UTF-8 makes no line, as
  // the strict writer refuses it.
  if (!is_valid_utf8(e.event_type) || (e.conversation_id && !is_valid_utf8(*e.conversation_id))) return std::nullopt;
  std::string data;
  try {
    data = e.data.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(96 + e.event_type.size() + data.size());
  out += R"({"event_type":)";
  append_json_string(out, e.event_type);
  out += R"(,"conversation_id":)";
  if (e.conversation_id) append_json_string(out, *e.conversation_id);
  else out += "null";
  out += R"(,"data":)";
  out += data;
  out += R"(,"endpoint":")";
  out += endpoint_text(e.endpoint);
  out += R"(","occurred_at_ms":)";
  out += e.occurred_at_ms ? std::to_string(*e.occurred_at_ms) : std::string("null");
  out += '}';
  return out;
}

std::optional<LoggedEvent> parse_event_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (trim(line).empty()) return std::nullopt;
  json v;
  try {
    v = parse_strict(line);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!v.is_object()) return std::nullopt;
  LoggedEvent e;
  auto type = v.find("event_type");
  if (type == v.end() || !type->is_string()) return std::nullopt;
  e.event_type = type->get<std::string>();
  auto data = v.find("data");
  if (data == v.end()) return std::nullopt;
  e.data = *data;
  if (auto c = v.find("conversation_id"); c != v.end() && !c->is_null()) {
    if (!c->is_string()) return std::nullopt;
    e.conversation_id = c->get<std::string>();
  }
  if (auto ep = v.find("endpoint"); ep != v.end()) {
    if (*ep == "track") e.endpoint = Endpoint::Track;
    else if (*ep == "log") e.endpoint = Endpoint::Log;
    else return std::nullopt;
  }
  if (auto t = v.find("occurred_at_ms"); t != v.end() && !t->is_null()) {
    e.occurred_at_ms = i64_of(*t);
    if (!e.occurred_at_ms) return std::nullopt;
  }
  return e;
}

// --- The file ---

std::vector<LoggedEvent> read_all(const fs::path& dir) {
  std::vector<LoggedEvent> out;
  auto text = read_file(outbox_path(dir));
  if (!text || !is_valid_utf8(*text)) return out;
  for (auto line : split(*text, '\n'))
    if (auto e = parse_event_line(line)) out.push_back(std::move(*e));
  return out;
}

bool write_all(const fs::path& dir, const std::vector<LoggedEvent>& events) {
  std::string text;
  for (const auto& e : events) {
    if (auto line = event_line(e)) {
      text += *line;
      text += '\n';
    }
  }
  fs::path target = outbox_path(dir);
  // Rewritten with every event, several times a turn: a power cut may cost the queued events
  // (the reader skips what it cannot parse); a crash of this process loses nothing.
  return !write_atomic_via(target, target.string() + ".tmp", text, /*flush=*/false);
}

bool enqueue(const fs::path& dir, const LoggedEvent& event) {
  LoggedEvent copy = event;
  copy.data = wire_data(event.data);
  std::lock_guard lock(g_file_lock);
  auto events = read_all(dir);
  events.push_back(std::move(copy));
  const std::size_t drop = events.size() > kOutboxCap ? events.size() - kOutboxCap : 0;
  events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(drop));
  if (!write_all(dir, events)) return false;
  g_front_drops[dir] += drop;
  return true;
}

// --- The flusher ---

bool flush_once(const fs::path& dir) {
  Snapshot s = take_snapshot(dir);
  if (s.events.empty()) return true;

  auto auth = backend::current_auth(dir).credential();
  if (!auth) return false;

  for (std::size_t i = 0; i < s.events.size(); ++i) {
    const LoggedEvent& e = s.events[i];
    switch (send(*auth, e)) {
      case EventSendOutcome::Delivered:
        break;
      case EventSendOutcome::PermanentRejection:
        log_untagged("event_outbox: dropping permanently rejected event " + e.event_type);
        break;
      case EventSendOutcome::RetryLater:
        return false;  // it and every event behind it stay queued, in order
    }
    remove_through(dir, s, i + 1);
  }
  return true;
}

void request_flush(const fs::path& dir) {
  std::lock_guard l(g_requested_mu);
  if (std::find(g_requested.begin(), g_requested.end(), dir) == g_requested.end()) g_requested.push_back(dir);
}

bool take_request(const fs::path& dir) {
  std::lock_guard l(g_requested_mu);
  auto it = std::find(g_requested.begin(), g_requested.end(), dir);
  if (it == g_requested.end()) return false;
  g_requested.erase(it);
  return true;
}

bool request_pending(const fs::path& dir) {
  std::lock_guard l(g_requested_mu);
  return std::find(g_requested.begin(), g_requested.end(), dir) != g_requested.end();
}

void flush(const fs::path& dir) {
  request_flush(dir);
  for (;;) {
    if (g_flushing.exchange(true)) return;  // the running flusher, or the next call, serves it
    FlushingRelease flushing;
    while (take_request(dir)) {
      if (!flush_once(dir)) return;  // the requests still listed wait for the next call
    }
    flushing.release();
    // A request that arrived between the last take and the release.
    if (!request_pending(dir)) return;
  }
}

}  // namespace tolk::consumer::event_outbox
