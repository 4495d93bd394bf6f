/*
 * Decides whether the machine's facts need reporting and, if so, builds the event and records it
 * as made. The path runs from the machine context to its summary, which is compared with the
 * stored state; a due report then rewrites that state before the event is handed back. Callers
 * either queue the event themselves or go through the binding's hooks.
 */
#include "consumer/machine_report.hpp"

#include <limits>

#include "consumer/event_outbox.hpp"
#include "core/fs.hpp"

namespace tolk::consumer::machine_report {

namespace fs = std::filesystem;

std::optional<ReportState> read_state(const fs::path& dir) {
  auto text = read_file(dir / kReportStateFile);
  if (!text) return std::nullopt;
  try {
    json v = parse_strict(*text);
    if (!v.is_object()) return std::nullopt;
    auto summary = v.find("last_summary");
    auto sent = v.find("last_sent_at");
    if (summary == v.end() || !summary->is_string() || sent == v.end() || !sent->is_string()) return std::nullopt;
    ReportState s{summary->get<std::string>(), sent->get<std::string>(), 0};
    // A missing version leaves 0, which is below the complete version and so makes a report due. A
    // version that is negative, fractional or above 4,294,967,295 voids the whole state instead.
    if (auto pv = v.find("payload_version"); pv != v.end()) {
      // The parser keeps every non-negative integer unsigned; anything else is no version.
      if (!pv->is_number_unsigned() || pv->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
      s.payload_version = static_cast<std::uint32_t>(pv->get<std::uint64_t>());
    }
    return s;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void write_state(const fs::path& dir, const ReportState& state) {
  ojson o = ojson::object();
  o["last_summary"] = state.last_summary;
  o["last_sent_at"] = state.last_sent_at;
  o["payload_version"] = state.payload_version;
  fs::path target = dir / kReportStateFile;
  (void)write_atomic_via(target, target.string() + ".tmp", to_pretty(o));
}

bool report_due(const std::optional<ReportState>& state, std::string_view summary, SystemTime now) {
  if (!state || state->last_summary != summary || state->payload_version < kCompletePayloadVersion) return true;
  auto sent = parse_rfc3339(state->last_sent_at);
  if (!sent) return true;
  // Whole seconds, truncated toward zero: a time in the future counts as recent.
  auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *sent).count();
  // The same as an age of at least 2,592,000 seconds: 2,591,999 is not due, 2,592,000 is.
  return age > kReportMaxAgeSecs - 1;
}

std::uint32_t payload_version(const machine::MachineContext& ctx, const std::optional<ReportState>& state) {
  const bool complete =
      ctx.machine_id_source && (ctx.platform != "windows" || (ctx.windows_elevation && ctx.windows_install));
  if (complete) return kCompletePayloadVersion;
  // Keeps what was reached before: after a complete report the version stays 6 even if a later
  // gathering lacks a fact, so that gap alone does not make reports due each time.
  return state ? state->payload_version : 0;
}

json report_data(const machine::MachineContext& ctx, const std::string& summary) {
  json data;
  to_json(data, ctx);
  data.erase("gathered_at");
  data["summary"] = summary;
  return data;
}

std::optional<LoggedEvent> pending_report(const fs::path& dir) {
  auto ctx = machine::MachineContext::load_or_gather(dir);
  std::string summary = ctx.to_compact();
  auto state = read_state(dir);
  const SystemTime now = clock().now();
  // Returns before the state is touched; otherwise each check would renew the time and the 30 days
  // would never run out.
  if (!report_due(state, summary, now)) return std::nullopt;
  auto event = LoggedEvent::now("machine_context", std::nullopt, report_data(ctx, summary));
  write_state(dir, ReportState{summary, rfc3339(now), payload_version(ctx, state)});
  return event;
}

void report_if_changed(const fs::path& dir) {
  // The outbox's result is dropped: the state is already written, so a failed enqueue is not tried
  // again until the next report is due.
  if (auto event = pending_report(dir)) (void)event_outbox::enqueue(dir, *event);
}

MachineReportHooks binding_hooks() {
  MachineReportHooks h;
  h.pending_report = [](const fs::path& dir) { return pending_report(dir); };
  h.enqueue = [](const fs::path& dir, const LoggedEvent& event) { (void)event_outbox::enqueue(dir, event); };
  return h;
}

}  // namespace tolk::consumer::machine_report
