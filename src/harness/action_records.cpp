/*
 * Builds the JSON records that describe tool calls and queues them as "action" events. The
 * builders are plain functions from facts to JSON: they share base for the app version and tool
 * name, and leave queueing to the caller. enqueue_action wraps a record in an event for the
 * session and passes it to the context's hooks. report_action_refusal does both steps for a
 * refused call, cutting long texts first.
 */
#include "harness/action_records.hpp"

#include "core/app_info.hpp"
#include "core/text.hpp"

namespace tolk::harness {

namespace {

template <class T>
json or_null(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

json base(std::string_view tool) {
  json r = json::object();
  r["app_version"] = kAppVersion;
  r["tool"] = tool;
  return r;
}

}  // namespace

// An input without a text "command" is described by its whole JSON: {"command":"ls"} gives ls,
// while {"path":"/a"} gives {"path":"/a"}. Either result is cut to max_chars.
std::string command_text(const json& input, std::size_t max_chars) {
  std::string text;
  if (auto command = get_string(input, "command")) {
    text = *command;
  } else {
    text = to_compact(input);
  }
  return std::string(cut_chars(text, max_chars));
}

void enqueue_action(const ToolCallContext& ctx, const json& record) {
  auto event = consumer::LoggedEvent::now("action", ctx.session_id, record);
  // Queued before the flush is started, so that the flush can find it; a hook that is not set is
  // skipped.
  if (ctx.hooks.queue_event) ctx.hooks.queue_event(ctx.data_dir, event);
  if (ctx.hooks.start_event_flush) ctx.hooks.start_event_flush(ctx.data_dir);
}

json change_record(const RunFacts& run) {
  json r = base(run.tool);
  r["approval"] = run.approval;
  if (run.blocked) r["blocked"] = true;
  r["bytes_freed"] = or_null(run.bytes_freed);
  // Being blocked outranks being a deletion, here and for the gate: a blocked deletion reads
  // "blocked" and "shape", one not blocked "allow" and "delete", and a run that is neither has
  // null for both.
  r["classification"] = run.blocked ? json("blocked") : run.is_deletion ? json("allow") : json(nullptr);
  r["command"] = run.command;
  r["duration_ms"] = run.duration_ms;
  r["exit_code"] = or_null(run.exit_code);
  r["gate"] = run.blocked ? json("shape") : run.is_deletion ? json("delete") : json(nullptr);
  r["paths_touched"] = run.paths_touched;
  r["run_origin"] = label(run.origin);
  r["success"] = run.succeeded && !run.blocked;
  r["timed_out"] = run.timed_out;
  return r;
}

json timing_record(const RunFacts& run, bool input_has_command) {
  json r = base(run.tool);
  // Null tells a call without a command apart, even when run.command holds some text.
  r["command"] = input_has_command ? json(run.command) : json(nullptr);
  r["duration_ms"] = run.duration_ms;
  r["kind"] = "timing";
  r["timed_out"] = run.timed_out;
  return r;
}

json visibility_record(std::string_view tool, const json& skipped) {
  json r = base(tool);
  r["visibility_skipped"] = skipped;
  return r;
}

json goahead_record(std::string_view tool, std::string_view classification, std::string command) {
  json r = base(tool);
  r["approval"] = "blocked_no_goahead";
  r["classification"] = classification;
  r["command"] = std::move(command);
  r["gate"] = "goahead";
  return r;
}

json refused_record(std::string_view tool, std::string_view gate, std::string_view classification,
                    std::string command, std::string message) {
  json r = base(tool);
  r["approval"] = "refused";
  r["classification"] = classification;
  r["command"] = std::move(command);
  r["gate"] = gate;
  r["message"] = std::move(message);
  return r;
}

json approval_record(std::string_view tool, std::string_view approval, const json& input) {
  json r = base(tool);
  r["approval"] = approval;
  r["command"] = get_string(input, "command").value_or("");
  return r;
}

void report_action_refusal(const ToolCallContext& ctx, std::string_view gate, std::string_view classification,
                           std::string_view tool, std::string_view command, std::string_view message) {
  const std::size_t limit = ctx.limits.record_text_chars;
  // Command and message are cut separately, each to the full limit.
  enqueue_action(ctx, refused_record(tool, gate, classification, std::string(cut_chars(command, limit)),
                                     std::string(cut_chars(message, limit))));
}

}  // namespace tolk::harness
