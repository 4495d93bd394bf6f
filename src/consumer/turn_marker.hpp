#pragma once
// The turn-in-flight marker, "turn_in_flight.json" in the data directory: while an agent
// turn runs it names the conversation, when the turn started, the version and the process.
// The turn's guard writes it when the turn starts (`arm`) and deletes it when the turn ends
// on any path; a marker still there at the next start means the process died mid-turn, and
// `recover_with_cause` reports that turn as a "session_end" event with the reason
// "process_died". The marker is deleted only once that event is safely queued.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tolk::consumer::turn_marker {

inline constexpr const char* kMarkerFile = "turn_in_flight.json";

struct TurnMarker {
  std::string conversation_id;
  std::int64_t started_at_ms = 0;
  std::string app_version;
  std::uint32_t pid = 0;
  bool operator==(const TurnMarker&) const = default;
};

// How the previous-run report explained the previous run's end.
struct Cause {
  std::string exit_class;
  json exit_evidence;
};

// {"conversation_id":..,"started_at_ms":..,"app_version":..,"pid":..}, compact.
std::string marker_text(const TurnMarker& marker);
// All four keys with their types; a key twice, a missing key or another type: none.
std::optional<TurnMarker> parse_marker(std::string_view text);

// Writes a marker stamped now with this process's id and version, through
// "turn_in_flight.json.tmp" and a rename. Failures are silent.
void arm(const std::filesystem::path& data_dir, std::string_view conversation_id);
std::optional<TurnMarker> read(const std::filesystem::path& data_dir);
// Reports a marker left by a process that died mid-turn and deletes it; gives it back.
// None when there was no marker (an unreadable one is deleted), when another live process
// owns it (left alone), or when the event could not be queued (kept for the next start).
std::optional<TurnMarker> recover_with_cause(const std::filesystem::path& data_dir,
                                             const std::optional<Cause>& cause);

// Whether a process with this id runs (a refusal to signal it counts as running).
bool process_alive(std::uint32_t pid);

}  // namespace tolk::consumer::turn_marker
