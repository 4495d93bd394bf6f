// The previous-run report: at every start, how the previous run ended, told to the backend
// with one "app_lifecycle" event. An event the outbox cannot take is parked in
// "app_session.pending.jsonl" (at most 50) and queued again, first, at a later start.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "consumer/app_session.hpp"
#include "consumer/crash_report.hpp"
#include "consumer/event_outbox.hpp"
#include "consumer/redact.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace tolk::consumer::app_session {

namespace fs = std::filesystem;

namespace {

// At each start the record left by the last run is read, sorted into one exit class with its
// evidence, and queued as an event. Parked events are queued again before that, so older reports
// go ahead of the new one, and an event that cannot be queued joins the parked file. The new run's
// record is begun last, once the old one has been read and reported. All state between runs lives
// in files in the data directory.
constexpr std::int64_t kPanicWindowMs = 120'000;
constexpr std::int64_t kInstallerChurnMs = 30'000;
constexpr std::size_t kParkedMax = 50;

std::int64_t non_negative(std::int64_t v) { return v < 0 ? 0 : v; }

// Subtracts in 128 bits and clamps, because times read from a file can be far apart enough to
// overflow: INT64_MAX minus -1 gives INT64_MAX instead of undefined behaviour.
std::int64_t difference(std::int64_t a, std::int64_t b) {
  __int128 d = static_cast<__int128>(a) - b;
  if (d > INT64_MAX) return INT64_MAX;
  if (d < INT64_MIN) return INT64_MIN;
  return static_cast<std::int64_t>(d);
}

bool only_white_space(std::string_view s) { return trim(s).empty(); }

// Queues every parked event again, oldest first; what the outbox still cannot take stays.
void replay_parked(const fs::path& dir) {
  const fs::path path = dir / kPendingFile;
  auto text = read_file(path);
  // A file that is missing or not valid UTF-8 is left as it is.
  if (!text || !is_valid_utf8(*text)) return;
  std::vector<std::string> kept;
  std::string_view rest = *text;
  while (!rest.empty()) {
    // A last line without a newline still counts: the search gives npos, and substr then takes all
    // that remains.
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (only_white_space(line)) continue;
    auto event = event_outbox::parse_event_line(line);
    // A line that cannot be parsed is not kept, so it disappears when the file is removed or
    // rewritten below.
    if (!event) continue;
    // The original text is kept, not a newly written form of the event, so a line that waits
    // through several starts does not change.
    if (!event_outbox::enqueue(dir, *event)) kept.emplace_back(line);
  }
  std::error_code ec;
  if (kept.empty()) {
    fs::remove(path, ec);
    return;
  }
  std::string out;
  for (const auto& l : kept) out += l + "\n";
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(out.data(), 1, out.size(), f);
    std::fclose(f);
  }
}

// Rewrites the whole file through a temporary path, with the new event at the end. An event that
// cannot be turned into a line is logged but not stored.
void park(const fs::path& dir, const LoggedEvent& event) {
  log_line("telemetry", "could not queue app_lifecycle \u2014 parked for the next launch");
  auto line = event_outbox::event_line(event);
  if (!line) return;
  const fs::path path = dir / kPendingFile;
  std::vector<std::string> pieces;
  if (auto text = read_file(path); text && is_valid_utf8(*text)) {
    for (auto piece : split(*text, '\n'))
      if (!only_white_space(piece)) pieces.emplace_back(piece);
  }
  if (pieces.size() >= kParkedMax) {
    log_line("telemetry", std::to_string(pieces.size()) + " lifecycle events already parked \u2014 dropping the oldest");
    // Keeps the newest 49 so that the new line makes 50. With 50 parked one is erased, and with 53
    // four are.
    pieces.erase(pieces.begin(), pieces.end() - static_cast<std::ptrdiff_t>(kParkedMax - 1));
  }
  std::string out;
  for (const auto& p : pieces) out += p + "\n";
  out += *line + "\n";
  (void)write_atomic_via(path, path.string() + ".tmp", out);
}

}  // namespace

// The first match wins, in this order: recorded exit, crash, panic near the end, update, then
// restart or kill. A panic or update that was noted but did not decide the class still leaves a
// flag in the evidence.
PreviousRun classify(const AppSession& prev, const ClassifyInput& in) {
  // Negative when the clock was set back during the run. The evidence shows 0 then, while the
  // installer check further down uses the raw value and so takes it as a short run.
  const std::int64_t uptime = difference(prev.last_heartbeat_ms, prev.started_at_ms);
  // An unknown boot id on either side counts as no change, so such a run ends up as "killed", not
  // "system_restart".
  const bool boot_changed =
      !in.current_boot_id.empty() && !prev.boot_id.empty() && in.current_boot_id != prev.boot_id;

  PreviousRun r;
  json& ev = r.evidence;
  ev = json::object();
  ev["previous_session_id"] = prev.session_id;
  ev["previous_app_version"] = prev.app_version;
  ev["downtime_ms"] = non_negative(difference(in.now_ms, prev.last_heartbeat_ms));
  ev["uptime_ms"] = non_negative(uptime);
  ev["boot_changed"] = boot_changed;

  // A. The run recorded its end.
  if (prev.exit) {
    if (prev.exit->detail) ev["exit_detail"] = redact(*prev.exit->detail);
    if (prev.exit->reason == "update_relaunch") {
      r.exit_class = "update_relaunch";
    } else if (prev.exit->reason == "quit") {
      r.exit_class = "clean_quit";
    } else {
      ev["exit_reason"] = prev.exit->reason;
      r.exit_class = "unknown";
    }
    return r;
  }

  // B. It did not.
  if (in.find_crash) {
    if (auto crash = in.find_crash()) {
      ev["crash"] = std::move(*crash);
      r.exit_class = "crash";
      return r;
    }
  }
  if (prev.last_panic) {
    std::int64_t gap = difference(prev.last_heartbeat_ms, prev.last_panic->at_ms);
    // INT64_MIN is ruled out first because it has no positive counterpart for llabs. With the last
    // heartbeat at 1,000,000 ms, a panic at 900,000 is 100,000 away and decides the class; one at
    // 850,000 is 150,000 away and is only noted as earlier.
    bool near = gap == INT64_MIN ? false : std::llabs(gap) <= kPanicWindowMs;
    if (near) {
      if (prev.last_panic->detail) ev["exit_detail"] = redact(*prev.last_panic->detail);
      r.exit_class = "panic";
      return r;
    }
    ev["earlier_panic"] = true;
  }
  if (prev.update_pending) {
    // A different version now running shows that the announced update was applied, however long
    // the old run lasted.
    if (prev.app_version != in.current_version) {
      ev["update_announced_at_ms"] = prev.update_pending->at_ms;
      r.exit_class = "update_relaunch";
      return r;
    }
    // The version is the same, but a run that ended within 30 seconds is still put down to the
    // installer: 29,999 ms counts and 30,000 does not.
    if (uptime < kInstallerChurnMs) {
      ev["update_announced_at_ms"] = prev.update_pending->at_ms;
      ev["installer_churn"] = true;
      r.exit_class = "update_relaunch";
      return r;
    }
    ev["update_announced_not_applied"] = true;
  }
  r.exit_class = boot_changed ? "system_restart" : "killed";
  return r;
}

std::optional<PreviousRun> report_previous(const fs::path& dir, std::string_view app_version,
                                           std::string_view process_name) {
  replay_parked(dir);

  std::optional<PreviousRun> result;
  // Without a record, as on a first start, nothing is reported and the result is empty, but the
  // new record is still begun.
  if (auto prev = read_session(dir)) {
    ClassifyInput in;
    in.now_ms = epoch_ms_or_zero();
    in.current_boot_id = current_boot_id();
    in.current_version = std::string(app_version);
    const AppSession& p = *prev;
    // Captures by reference, which holds because the search is called only inside classify(),
    // while the old record is still alive.
    in.find_crash = [&] {
      return crash_report::find_for(process_name, p.last_heartbeat_ms, p.pid, p.started_at_ms);
    };
    result = classify(p, in);

    // A copy, so the class and the current version go into the event only and the returned
    // evidence stays as classify() made it.
    json data = result->evidence;
    data["class"] = result->exit_class;
    data["app_version"] = std::string(app_version);
    auto event = LoggedEvent::now("app_lifecycle", std::nullopt, std::move(data));
    if (!event_outbox::enqueue(dir, event)) park(dir, event);
  }

  (void)begin(dir, app_version);
  return result;
}

}  // namespace tolk::consumer::app_session
