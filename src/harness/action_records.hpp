#pragma once
// The "action" telemetry records: one per call that changed the machine, and one per call
// the harness refused, denied or let time out (a fleet block excepted). Each record is a
// JSON object with its keys in ascending byte order, queued in the event outbox before the
// call returns, with a delivery attempt started at once in the background.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "harness/call_context.hpp"

namespace tolk::harness {

// The input's "command" string, else the input as compact JSON; cut after `max_chars`
// characters.
[[nodiscard]] std::string command_text(const json& input, std::size_t max_chars);

// Queues the record as an "action" event of the conversation and starts a delivery.
void enqueue_action(const ToolCallContext& ctx, const json& record);

// The facts of a completed run that its change or timing record carries.
struct RunFacts {
  std::string tool;
  std::string command;  // command_text of the run input
  std::string approval;  // "auto" or "approved"
  RunOrigin origin = RunOrigin::NoUserTurn;
  std::int64_t duration_ms = 0;
  std::optional<std::int64_t> exit_code;
  std::optional<std::int64_t> bytes_freed;
  bool timed_out = false;
  bool succeeded = true;
  bool blocked = false;
  bool is_deletion = false;
  std::vector<std::string> paths_touched;
};

[[nodiscard]] json change_record(const RunFacts& run);
// "command" null when the input has no command string.
[[nodiscard]] json timing_record(const RunFacts& run, bool input_has_command);
[[nodiscard]] json visibility_record(std::string_view tool, const json& skipped);
// The go-ahead refusal (classification: the run origin's label) and the missing pick
// (classification "no_change_pick") share one shape.
[[nodiscard]] json goahead_record(std::string_view tool, std::string_view classification, std::string command);
[[nodiscard]] json refused_record(std::string_view tool, std::string_view gate, std::string_view classification,
                                  std::string command, std::string message);
// "denied" or "timeout"; the command is the input's whole "command" string, or "".
[[nodiscard]] json approval_record(std::string_view tool, std::string_view approval, const json& input);

// Queues the "refused" record; texts cut to the record limit.
void report_action_refusal(const ToolCallContext& ctx, std::string_view gate, std::string_view classification,
                           std::string_view tool, std::string_view command, std::string_view message);

}  // namespace tolk::harness
