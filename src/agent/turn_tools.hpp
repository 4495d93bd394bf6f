#pragma once
// The rules a reply's tool calls pass before anything runs, and the texts the turn answers a
// broken rule with: a tool that shows something to the user (a "ui_*" card or an app-bearing
// tool) must be the reply's only call; three rule breaks in one turn end it with the repair
// card; three replies in a row with the same calls end it as a dead loop. Pure, except for
// `ProtocolRepair`, which also queues one telemetry event per attempt.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model/types.hpp"
#include "agent/turn_reply.hpp"

namespace tolk::agent {

inline constexpr std::string_view kAppRuleRefusal =
    "Policy guard: a tool that renders an app ends the turn, so call exactly one of them and nothing else. "
    "Re-issue that single call on its own.";
inline constexpr std::string_view kCardRuleRefusal =
    "Policy guard: do not mix ui_* tools with other tools or multiple ui_* tools in one turn. Use exactly one "
    "ui_* tool call as the final response step.";
inline constexpr std::string_view kRepeatedIdRefusal =
    "Protocol error: several tool calls in one reply carried the same id, so none of them was run. Give every "
    "call its own id and send the calls again.";
inline constexpr std::string_view kDeadLoopNotice =
    "I noticed I was repeating the same steps without making progress, so I've stopped. Could you try "
    "rephrasing your request, or let me know what specific result you're looking for?";
inline constexpr std::string_view kCancelledCall = "Cancelled by user.";
inline constexpr std::string_view kStoppedByUser = "[INFO] Stopped by user.";
// The result of a call the turn stopped before running (a dead loop), so the next request
// still pairs every tool_use with a tool_result.
inline constexpr std::string_view kNotRunCall =
    "Not run: the turn stopped because the same tool calls kept repeating.";
inline constexpr int kRepairGiveUpAttempt = 3;
inline constexpr int kStaleChecklistRepeats = 2;
inline constexpr std::size_t kDeadLoopRepeats = 3;
inline constexpr std::size_t kSignatureSummaryBytes = 200;

[[nodiscard]] std::string invalid_card_refusal(std::string_view error_message);
[[nodiscard]] std::string failed_call_result(std::string_view error_message);
// {"kind":"info","summary":...} with the repair reason.
[[nodiscard]] std::string repair_card(std::string_view reason);
[[nodiscard]] std::string stale_checklist_card();

[[nodiscard]] bool is_card_call(std::string_view name);

// Which way a reply with tool calls goes; the first rule that applies decides.
enum class CallRoute { AppRuleBreak, CardRuleBreak, CardPath, DeadLoopCheck };
// `app_bearing` tells whether a call names an offered tool that declares a UI resource.
[[nodiscard]] CallRoute route_calls(const std::vector<ToolCall>& calls,
                                    const std::function<bool(const ToolCall&)>& app_bearing);

// "name:compact-input" per call, sorted bytewise, joined with "|".
[[nodiscard]] std::string call_signature(const std::vector<ToolCall>& calls);
// The signature cut to at most 200 bytes, never inside a character.
[[nodiscard]] std::string signature_summary(std::string_view signature);

// The signatures of one turn's replies.
class DeadLoopDetector {
 public:
  // Records a reply's signature; true when it makes three equal ones in a row.
  [[nodiscard]] bool record(std::string signature);

 private:
  std::vector<std::string> signatures_;
};

// A user message holding one result per call, in call order, all with the same text.
[[nodiscard]] model::Message results_for_all(const std::vector<ToolCall>& calls, std::string_view text,
                                             bool is_error);
[[nodiscard]] model::ToolResultBlock tool_result(std::string id, std::string text, bool is_error);
[[nodiscard]] model::Message results_message(std::vector<model::ToolResultBlock> results);

// When the history ends with an assistant entry whose calls have no results (a turn that
// stopped before running them), the results message that answers each of them with
// `kNotRunCall` as an error; none otherwise. Without it the next request would carry calls
// the backend rejects as unanswered.
[[nodiscard]] std::optional<model::Message> results_for_unanswered_calls(const std::vector<model::Message>& history);

// The turn's protocol repair: counts rule breaks of every kind together.
class ProtocolRepair {
 public:
  ProtocolRepair(std::filesystem::path data_dir, std::string session_id);
  // Queues the "ui_protocol_repair" event; the repair card once the third attempt is reached.
  [[nodiscard]] std::optional<std::string> repair(std::string_view reason);
  [[nodiscard]] int attempts() const { return attempts_; }

 private:
  std::filesystem::path data_dir_;
  std::string session_id_;
  int attempts_ = 0;
};

}  // namespace tolk::agent
