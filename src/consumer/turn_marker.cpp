#include "consumer/turn_marker.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "consumer/app_session.hpp"
#include "consumer/event_outbox.hpp"
#include "consumer/logged_event.hpp"
#include "core/app_info.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"

namespace tolk::consumer::turn_marker {

namespace fs = std::filesystem;

namespace {

fs::path marker_path(const fs::path& dir) { return dir / kMarkerFile; }

void remove_marker(const fs::path& dir) {
  std::error_code ec;
  fs::remove(marker_path(dir), ec);
}

}  // namespace

std::string marker_text(const TurnMarker& m) {
  // Written at every turn's start, in the file's key order.
  std::string out = R"({"conversation_id":)";
  append_json_string(out, m.conversation_id);
  out += R"(,"started_at_ms":)";
  out += std::to_string(m.started_at_ms);
  out += R"(,"app_version":)";
  append_json_string(out, m.app_version);
  out += R"(,"pid":)";
  out += std::to_string(m.pid);
  out += '}';
  return out;
}

std::optional<TurnMarker> parse_marker(std::string_view text) {
  try {
    json v = parse_strict(text);
    if (!v.is_object()) return std::nullopt;
    auto conversation = get_string(v, "conversation_id");
    auto started = get_int(v, "started_at_ms");
    auto version = get_string(v, "app_version");
    auto pid = v.find("pid");
    if (!conversation || !started || !version || pid == v.end() || !pid->is_number_unsigned() ||
        pid->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
      return std::nullopt;
    return TurnMarker{*conversation, *started, *version, static_cast<std::uint32_t>(pid->get<std::uint64_t>())};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void arm(const fs::path& dir, std::string_view conversation_id) {
  TurnMarker m{std::string(conversation_id), app_session::epoch_ms_or_zero(), kAppVersion,
               static_cast<std::uint32_t>(::getpid())};
  fs::path target = marker_path(dir);
  // Written at every turn's start; it only has to outlive this process, not the machine.
  (void)write_atomic_via(target, target.string() + ".tmp", marker_text(m), /*flush=*/false);
}

std::optional<TurnMarker> read(const fs::path& dir) {
  auto text = read_file(marker_path(dir));
  if (!text) return std::nullopt;
  return parse_marker(*text);
}

bool process_alive(std::uint32_t pid) {
  // An id beyond the platform's range names no single process; signalling it would reach
  // a process group instead.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

std::optional<TurnMarker> recover_with_cause(const fs::path& dir, const std::optional<Cause>& cause) {
  auto marker = read(dir);
  if (!marker) {
    remove_marker(dir);
    return std::nullopt;
  }
  const bool own_id = marker->pid == static_cast<std::uint32_t>(::getpid());
  if (!own_id && process_alive(marker->pid)) return std::nullopt;  // another instance's turn

  std::int64_t now = app_session::epoch_ms_or_zero();
  __int128 gap = static_cast<__int128>(now) - marker->started_at_ms;
  json detail = json::object();
  detail["gap_ms"] = gap > 0 ? static_cast<std::int64_t>(std::min<__int128>(gap, INT64_MAX)) : 0;
  detail["detected_at_launch"] = true;
  if (cause) {
    detail["exit_class"] = cause->exit_class;
    detail["exit_evidence"] = cause->exit_evidence;
  }
  LoggedEvent event{"session_end",
                    marker->conversation_id,
                    json{{"reason", "process_died"}, {"detail", std::move(detail)}, {"app_version", marker->app_version}},
                    Endpoint::Log,
                    marker->started_at_ms};
  if (!event_outbox::enqueue(dir, event)) {
    log_line("telemetry", "could not queue process_died; keeping the marker to retry");
    return std::nullopt;
  }
  remove_marker(dir);
  return marker;
}

}  // namespace tolk::consumer::turn_marker
