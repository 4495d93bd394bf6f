/*
 * Keeps a JSON record of the current run in one file, so that the next start can see how this run
 * ended. begin returns the previous run's record and replaces it with a new one. The later calls
 * read, change and rewrite that record under one process-wide lock, and do nothing if there is no
 * readable record, so begin has to come first. Failed writes are ignored.
 */
#include "consumer/app_session.hpp"

#include <unistd.h>

#include <charconv>
#include <limits>
#include <mutex>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/time.h>
#endif

#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "machine/system_snapshot.hpp"

namespace tolk::consumer::app_session {

namespace fs = std::filesystem;

namespace {

// Serialises every read-modify-write of "app_session.json" in the process. The panic hook
// asks whether its own thread holds it, so a panic raised under it does not wait for it.
std::mutex g_file_lock;
// Counted per thread, so a thread can ask about itself without touching the mutex.
thread_local int t_lock_depth = 0;

// The count goes up after the mutex is taken and down before it is released, since the destructor
// body runs before lock_ is destroyed. The mutex is not recursive: a thread that already holds it
// must not create a second FileLock.
class FileLock {
 public:
  FileLock() : lock_(g_file_lock) { ++t_lock_depth; }
  ~FileLock() { --t_lock_depth; }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
};

fs::path session_path(const fs::path& dir) { return dir / kSessionFile; }

// Takes integers only, so 1.0 is refused. An unsigned value above INT64_MAX, such as
// 9223372036854775808, is refused too, where a plain conversion would turn it negative.
std::optional<std::int64_t> as_i64(const json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return v.get<std::int64_t>();
}

// Signed and unsigned integers are stored differently in the JSON value, so each gets its own
// range check: 4294967295 passes, while 4294967296 and -1 give nullopt.
std::optional<std::uint32_t> as_u32(const json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(u);
  }
  auto i = v.get<std::int64_t>();
  if (i < 0 || i > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) return std::nullopt;
  return static_cast<std::uint32_t>(i);
}

// A reading rule broken anywhere makes the whole file unreadable.
struct Unreadable {};

// A key that is present with null passes here and is refused by the type check that follows. The
// reference points into obj, which must outlive it.
const json& required(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw Unreadable{};
  return *it;
}
std::string text_of(const json& v) {
  if (!v.is_string()) throw Unreadable{};
  return v.get<std::string>();
}
std::int64_t time_of(const json& v) {
  auto t = as_i64(v);
  if (!t) throw Unreadable{};
  return *t;
}

// Missing and null both mean no record. Anything else must be an object with a reason and a time,
// or the whole session is unreadable.
std::optional<ExitRecord> exit_record_at(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_object()) throw Unreadable{};
  ExitRecord r;
  r.reason = text_of(required(*it, "reason"));
  r.at_ms = time_of(required(*it, "at_ms"));
  if (auto d = it->find("detail"); d != it->end() && !d->is_null()) r.detail = text_of(*d);
  return r;
}

ojson exit_record_json(const ExitRecord& r) {
  ojson o = ojson::object();
  o["reason"] = r.reason;
  o["at_ms"] = r.at_ms;
  // Left out when absent, which exit_record_at reads back as absent.
  if (r.detail) o["detail"] = *r.detail;
  return o;
}

std::optional<std::pair<std::int64_t, std::int32_t>> kernel_boot_time() {
#if defined(__APPLE__)
  int mib[2] = {CTL_KERN, KERN_BOOTTIME};
  struct timeval tv {};
  size_t size = sizeof tv;
  if (sysctl(mib, 2, &tv, &size, nullptr, 0) != 0) return std::nullopt;
  return std::pair<std::int64_t, std::int32_t>{tv.tv_sec, tv.tv_usec};
#else
  // Linux keeps the boot time in whole seconds; the microseconds read as 0.
  auto text = machine::platform_boot_time();
  if (!text) return std::nullopt;
  std::string_view t = trim(*text);
  std::int64_t secs = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), secs);
  // The number must fill the whole text: "1700000000" is accepted, but "1700000000 s" stops early
  // and is refused.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return std::pair<std::int64_t, std::int32_t>{secs, 0};
#endif
}

// Reads, changes and writes the record under the lock; without a record nothing happens.
// `change` returns false to leave the file untouched.
template <class F>
void update_record(const fs::path& dir, F&& change) {
  // Held from the read to the write, so a change made by another thread in between cannot be lost.
  FileLock lock;
  auto record = read_session(dir);
  if (!record) return;
  if (change(*record)) write_session(dir, *record);
}

}  // namespace

std::int64_t epoch_ms_or_zero() {
  std::int64_t ms = now_ms();
  // A clock set before 1970 gives 0 instead of a negative time.
  return ms < 0 ? 0 : ms;
}

std::string session_text(const AppSession& s) {
  ojson o = ojson::object();
  o["session_id"] = s.session_id;
  o["started_at_ms"] = s.started_at_ms;
  o["pid"] = s.pid;
  o["app_version"] = s.app_version;
  o["boot_id"] = s.boot_id;
  o["last_heartbeat_ms"] = s.last_heartbeat_ms;
  if (s.exit) o["exit"] = exit_record_json(*s.exit);
  if (s.last_panic) o["last_panic"] = exit_record_json(*s.last_panic);
  if (s.update_pending) o["update_pending"] = exit_record_json(*s.update_pending);
  return to_compact(o);
}

// All or nothing: one missing key, wrong type or number out of range gives nullopt, never a partly
// filled session.
std::optional<AppSession> parse_session(std::string_view text) {
  try {
    json v = parse_strict(text);
    if (!v.is_object()) return std::nullopt;
    AppSession s;
    s.session_id = text_of(required(v, "session_id"));
    s.started_at_ms = time_of(required(v, "started_at_ms"));
    auto pid = as_u32(required(v, "pid"));
    if (!pid) return std::nullopt;
    s.pid = *pid;
    s.app_version = text_of(required(v, "app_version"));
    // The one plain field that may be missing; if it is present it must still be text, so null
    // fails.
    if (auto b = v.find("boot_id"); b != v.end()) s.boot_id = text_of(*b);
    s.last_heartbeat_ms = time_of(required(v, "last_heartbeat_ms"));
    s.exit = exit_record_at(v, "exit");
    s.last_panic = exit_record_at(v, "last_panic");
    s.update_pending = exit_record_at(v, "update_pending");
    return s;
  } catch (const Unreadable&) {
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<AppSession> read_session(const fs::path& dir) {
  auto text = read_file(session_path(dir));
  // A missing file, invalid UTF-8 and a broken record all look the same to callers.
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return parse_session(*text);
}

void write_session(const fs::path& dir, const AppSession& session) {
  fs::path target = session_path(dir);
  (void)write_atomic_via(target, target.string() + ".tmp", session_text(session));
}

std::optional<AppSession> begin(const fs::path& dir, std::string_view app_version) {
  FileLock lock;
  // Has to come before the write below, which replaces the same file. An unreadable previous
  // record is returned as nullopt and overwritten.
  auto previous = read_session(dir);
  AppSession s;
  std::int64_t now = epoch_ms_or_zero();
  s.session_id = uuid_v4();
  s.started_at_ms = now;
  s.pid = static_cast<std::uint32_t>(::getpid());
  s.app_version = std::string(app_version);
  s.boot_id = current_boot_id();
  s.last_heartbeat_ms = now;
  write_session(dir, s);
  return previous;
}

void heartbeat(const fs::path& dir) {
  update_record(dir, [](AppSession& s) {
    // Once a run recorded its end, its last sign of life stays at that end.
    if (s.exit) return false;
    s.last_heartbeat_ms = epoch_ms_or_zero();
    return true;
  });
}

void record_exit(const fs::path& dir, std::string_view reason, std::optional<std::string> detail) {
  update_record(dir, [&](AppSession& s) {
    std::int64_t now = epoch_ms_or_zero();
    // A panic is kept apart from the exit and leaves the heartbeat alone, so heartbeats go on and
    // an end can still be recorded afterwards.
    if (reason == "panic") {
      s.last_panic = ExitRecord{"panic", now, std::move(detail)};
      return true;
    }
    if (reason == "quit" && s.exit) return false;  // the first recorded end stays
    // Reasons other than "quit" replace an earlier end. The heartbeat gets the same time as the
    // exit.
    s.last_heartbeat_ms = now;
    s.exit = ExitRecord{std::string(reason), now, std::move(detail)};
    return true;
  });
}

void record_update_intent(const fs::path& dir) {
  update_record(dir, [](AppSession& s) {
    s.update_pending = ExitRecord{"update_relaunch", epoch_ms_or_zero(), std::nullopt};
    return true;
  });
}

void clear_update_intent(const fs::path& dir) {
  update_record(dir, [](AppSession& s) {
    // Returning false saves rewriting the file when there is nothing to clear.
    if (!s.update_pending) return false;
    s.update_pending.reset();
    return true;
  });
}

bool lock_held_by_this_thread() { return t_lock_depth > 0; }

// The microseconds are not padded, so 5 gives ".5" and 500000 gives ".500000". Compare the result
// as whole text, not as a decimal number.
std::string boot_id_text(std::int64_t seconds, std::int32_t microseconds) {
  return std::to_string(seconds) + "." + std::to_string(microseconds);
}

// Empty when the boot time cannot be read, so an empty id means unknown.
std::string current_boot_id() {
  auto t = kernel_boot_time();
  return t ? boot_id_text(t->first, t->second) : std::string();
}

}  // namespace tolk::consumer::app_session
