#pragma once
// The record of the running application, "app_session.json" in the data directory: when the
// run started, its process, version and boot of the machine, its last sign of life, and how
// it ended (a clean quit, a panic, an announced update). The record outlives its process;
// the next start reads it in `report_previous`, tells the backend how that run ended, and
// replaces it with the record of the new run.
//
// The promises: a reader sees the old record or the new one, never half of one (every write
// goes through "app_session.json.tmp" and a rename); every read-modify-write in the process
// is serialised by one lock; and no operation here fails towards its caller.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "core/panic.hpp"

namespace tolk::consumer::app_session {

inline constexpr const char* kSessionFile = "app_session.json";
inline constexpr const char* kPendingFile = "app_session.pending.jsonl";

struct ExitRecord {
  std::string reason;  // "quit", "panic", "update_relaunch", or what a caller gave
  std::int64_t at_ms = 0;
  std::optional<std::string> detail;
  bool operator==(const ExitRecord&) const = default;
};

struct AppSession {
  std::string session_id;
  std::int64_t started_at_ms = 0;
  std::uint32_t pid = 0;
  std::string app_version;
  std::string boot_id;  // empty when it could not be read
  std::int64_t last_heartbeat_ms = 0;
  std::optional<ExitRecord> exit;            // how the run ended (never a panic)
  std::optional<ExitRecord> last_panic;      // the latest panic of the run
  std::optional<ExitRecord> update_pending;  // the update install the run announced
  bool operator==(const AppSession&) const = default;
};

// The compact JSON text of the file, keys in field order, absent records left out.
std::string session_text(const AppSession& session);
// The record in a text, or none when it breaks a reading rule.
std::optional<AppSession> parse_session(std::string_view text);

// None when the file is missing, not UTF-8 or breaks a rule; prints nothing; no lock.
std::optional<AppSession> read_session(const std::filesystem::path& data_dir);
// Writes the record whole; failures are ignored; no lock.
void write_session(const std::filesystem::path& data_dir, const AppSession& session);

// Starts the record of a new run and gives back the record the file held before.
std::optional<AppSession> begin(const std::filesystem::path& data_dir, std::string_view app_version);
// Marks the run alive now, unless it already recorded its end.
void heartbeat(const std::filesystem::path& data_dir);
// "panic" sets the latest panic; "quit" keeps an end already recorded; any other reason
// records the end. Without a record nothing happens.
void record_exit(const std::filesystem::path& data_dir, std::string_view reason,
                 std::optional<std::string> detail);
// The run is about to be replaced by an update; and the withdrawal when the install failed.
void record_update_intent(const std::filesystem::path& data_dir);
void clear_update_intent(const std::filesystem::path& data_dir);

// True while this thread holds the record's lock: a panic raised there must not wait for it.
bool lock_held_by_this_thread();

// Milliseconds since the epoch, 0 when the clock reads earlier than the epoch.
std::int64_t epoch_ms_or_zero();

// The boot id: the kernel's boot time as "<seconds>.<microseconds>", neither padded
// (5,000 µs give ".5000", 7 µs give ".7"); empty when it cannot be read.
std::string boot_id_text(std::int64_t seconds, std::int32_t microseconds);
std::string current_boot_id();

// --- The previous-run report ---

// How the previous run ended, with its evidence.
struct PreviousRun {
  json evidence;           // "previous_session_id", "previous_app_version", "downtime_ms", ...
  std::string exit_class;  // "clean_quit", "update_relaunch", "unknown", "crash", "panic",
                           // "system_restart", "killed"
};

// What the classification weighs besides the previous record; `find_crash` is asked only
// when the record holds no end.
struct ClassifyInput {
  std::int64_t now_ms = 0;
  std::string current_boot_id;
  std::string current_version;
  std::function<std::optional<json>()> find_crash;
};
[[nodiscard]] PreviousRun classify(const AppSession& previous, const ClassifyInput& input);

// Replays parked reports, classifies the previous run, queues its "app_lifecycle" event
// (parking it when the outbox cannot take it) and begins the record of this run. None when
// there was no readable previous record. Never fails.
std::optional<PreviousRun> report_previous(const std::filesystem::path& data_dir, std::string_view app_version,
                                           std::string_view process_name);

// --- The panic hook ---

inline constexpr std::size_t kPanicDetailChars = 300;

// "<file>:<line> — <message>", redacted, cut to its first 300 characters.
std::string panic_description(const PanicInfo& info);
// Records every later panic of the process as this run's latest panic, then hands it to the
// handler that was in place before; an uncaught exception is reported the same way.
void install_panic_hook(const std::filesystem::path& data_dir);

}  // namespace tolk::consumer::app_session
