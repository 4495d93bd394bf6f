#pragma once
// The two dialogs a tool call can wait on: the approval request before a call at tier
// NeedsApproval runs, and the once-per-installation privacy notice before the first call
// that reads places macOS guards with privacy permissions.
//
// Both put a one-shot answer channel into the shared pending-approvals map under a fresh id,
// emit a frontend event naming the id, and wait for the approve or deny command to answer
// through the map. The promise kept here: only an answer "yes" that arrives in time lets a
// call run. A "no", a closed channel (the entry was replaced or dropped), a cancelled turn and
// a time-out all deny; once the wait is over the id is gone from the map, so a late answer
// finds nothing to answer and never reaches the call.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "harness/call_context.hpp"
#include "harness/scan_store.hpp"

namespace tolk::harness {

enum class ApprovalOutcome { Approved, Denied, TimedOut };

// What a call changes, named for the dialog from its input by one table keyed by tool name:
// the file of a secret write, the app of a cache clearing, the items of a startup switch,
// both paths of a move, the paths of a removal, ... Empty for a tool that is not in the table
// or an input that names nothing; a value that is not text is left out.
[[nodiscard]] std::vector<std::string> approval_targets(std::string_view tool_name, const json& parameters);

// What a check reads or reaches, said in the dialog of a call whose input carries no reason of
// its own: the host and the port of a network check ("Checks whether http://127.0.0.1:8080/
// answers: host 127.0.0.1, port 8080."), the predicate and the time span of a log read, the
// file or the app of a crash-report read. None for every other tool.
[[nodiscard]] std::optional<std::string> approval_reach(std::string_view tool_name, const json& parameters);

// The decision's own reason for asking, shown apart from the model's reason: its text, and
// whether it is the notice that no box can be had (the same for every call of a conversation,
// so the frontend shows it whole once and short after that).
struct ApprovalNotice {
  std::string text;
  bool no_box = false;
};

// The payload of "approval-request", keys in this order; "targets" (approval_targets), "rows",
// "notice" and "notice_kind" ("no_box") left out when empty.
[[nodiscard]] ojson approval_request_payload(std::string_view approval_id, std::string_view tool_name,
                                             std::string_view description, const json& parameters,
                                             std::string_view reason, bool elevates,
                                             const std::vector<ApprovalRow>& rows, const ApprovalNotice& notice = {});

// Opens the approval dialog and waits for its answer. Throws tolk::Error "Failed to emit
// approval-request event" when the request cannot be shown (nothing stays pending then).
[[nodiscard]] ApprovalOutcome request_approval(const ToolCallContext& ctx, std::string_view tool_name,
                                               std::string_view description, const json& parameters,
                                               std::string_view reason, const std::vector<ApprovalRow>& rows,
                                               bool elevates, const ApprovalNotice& notice = {});

// Shows the privacy notice and waits for it; whatever the answer, afterwards the notice
// counts as shown (flag set, marker file written) unless it could not be emitted at all.
void tcc_inform_once(const ToolCallContext& ctx);

// Whether the call calls for the privacy notice: every "disk_audit"; a "shell_run" whose
// command reads the Desktop, Documents or Downloads folder.
[[nodiscard]] bool tool_reads_tcc(std::string_view tool_name, const json& input, std::string_view home);

// The approve and deny commands: removes the id from the map and sends the answer. False
// when nothing is pending under that id (answered, timed out or never asked).
bool answer_pending(PendingApprovals& pending, std::string_view approval_id, bool approve);

// A "shell_run" call whose command takes the administrator route: the shell tool's own
// reading of a leading `sudo` (any white space after it, no-break spaces included).
[[nodiscard]] bool command_elevates(std::string_view tool_name, const json& input);
// Whether the run will need administrator rights, for the dialog's "elevates".
[[nodiscard]] bool approval_elevates(const ToolCallContext& ctx, std::string_view tool_name, const json& input,
                                     bool elevate_requested, const std::vector<ApprovalRow>& rows);

}  // namespace tolk::harness
