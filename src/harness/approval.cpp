#include "harness/approval.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "tolk-tools/privacy_locations.hpp"
#include "tolk-tools/shell_read.hpp"
#include "tolk-tools/shell_scanner.hpp"

namespace tolk::harness {

namespace {

constexpr std::string_view kTccMarkerFile = "tcc_headsup_shown";
// How often a wait looks at the cancel flag.
constexpr std::chrono::milliseconds kCancelPoll{50};

json id_payload(std::string_view id) { return json{{"approval_id", id}}; }

// Registers a fresh id with its channel.
std::pair<std::string, std::future<bool>> open_dialog(PendingApprovals& pending) {
  std::string id = uuid_v4();
  std::promise<bool> promise;
  auto future = promise.get_future();
  std::lock_guard lock(pending.mu);
  pending.senders.insert_or_assign(id, std::move(promise));
  return {std::move(id), std::move(future)};
}

void forget(PendingApprovals& pending, const std::string& id) {
  std::lock_guard lock(pending.mu);
  pending.senders.erase(id);
}

enum class Wait { Yes, No, Closed, Expired };

// Waits for the answer until the limit, or until the turn is cancelled: the user who stopped
// the turn said no to what it was about to do, so a cancel answers as a denial. The caller
// removes the id afterwards, whatever happened.
Wait wait_answer(const ToolCallContext& ctx, std::future<bool>& answer) {
  const auto deadline = std::chrono::steady_clock::now() + ctx.limits.approval_timeout;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Wait::Expired;
    auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, kCancelPoll);
    if (answer.wait_for(slice) == std::future_status::ready) {
      try {
        return answer.get() ? Wait::Yes : Wait::No;
      } catch (const std::future_error&) {
        return Wait::Closed;
      }
    }
    if (ctx.cancel && ctx.cancel->load()) return Wait::No;
  }
}

// The item itself (a link is not followed) belongs to someone else.
bool owned_by_another_user(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return st.st_uid != ::geteuid();
}

}  // namespace

ojson approval_request_payload(std::string_view approval_id, std::string_view tool_name, std::string_view description,
                               const json& parameters, std::string_view reason, bool elevates,
                               const std::vector<ApprovalRow>& rows) {
  ojson p = ojson::object();
  p["approval_id"] = approval_id;
  p["tool_name"] = tool_name;
  p["description"] = description;
  p["parameters"] = ojson::parse(parameters.dump());
  p["reason"] = reason;
  p["elevates"] = elevates;
  if (!rows.empty()) {
    ojson list = ojson::array();
    for (const auto& r : rows) {
      ojson row = ojson::object();
      row["id"] = r.id;
      row["name"] = r.name;
      row["folder"] = r.folder;
      row["size"] = r.size ? ojson(*r.size) : ojson(nullptr);
      row["destination"] = r.destination;
      list.push_back(std::move(row));
    }
    p["rows"] = std::move(list);
  }
  return p;
}

ApprovalOutcome request_approval(const ToolCallContext& ctx, std::string_view tool_name, std::string_view description,
                                 const json& parameters, std::string_view reason,
                                 const std::vector<ApprovalRow>& rows, bool elevates) {
  auto [id, answer] = open_dialog(ctx.pending_approvals);
  ojson payload = approval_request_payload(id, tool_name, description, parameters, reason, elevates, rows);
  if (!ctx.events.emit("approval-request", json::parse(payload.dump()))) {
    forget(ctx.pending_approvals, id);
    throw Error("Failed to emit approval-request event");
  }
  Wait w = wait_answer(ctx, answer);
  // Gone from the map before anything else: an answer from now on finds nothing to answer.
  forget(ctx.pending_approvals, id);
  switch (w) {
    case Wait::Yes: return ApprovalOutcome::Approved;
    case Wait::No: return ApprovalOutcome::Denied;
    case Wait::Closed: return ApprovalOutcome::TimedOut;
    case Wait::Expired: break;
  }
  ctx.events.emit_debug("approval_timeout",
                        "Approval for " + std::string(tool_name) + " timed out after 5 minutes",
                        json{{"approval_id", id}, {"tool_name", tool_name}});
  (void)ctx.events.emit("approval-timeout", id_payload(id));
  return ApprovalOutcome::TimedOut;
}

void tcc_inform_once(const ToolCallContext& ctx) {
  auto [id, answer] = open_dialog(ctx.pending_approvals);
  if (!ctx.events.emit("tcc-access-notice", id_payload(id))) {
    forget(ctx.pending_approvals, id);
    return;
  }
  Wait w = wait_answer(ctx, answer);
  forget(ctx.pending_approvals, id);
  if (w != Wait::Yes) (void)ctx.events.emit("tcc-access-cancel", id_payload(id));
  ctx.tcc_headsup_flag.store(true);
  if (!ctx.data_dir.empty()) {
    std::ofstream marker(ctx.data_dir / kTccMarkerFile, std::ios::binary | std::ios::trunc);
  }
}

bool tool_reads_tcc(std::string_view tool_name, const json& input, std::string_view home) {
  if (tool_name == "disk_audit") return true;
  if (tool_name != "shell_run") return false;
  auto command = get_string(input, "command");
  return command && command->size() <= tools::safety::kMaxCommandBytes &&
         tools::tcc::command_touches_tcc(*command, home, true) != nullptr;
}

bool answer_pending(PendingApprovals& pending, std::string_view approval_id, bool approve) {
  std::promise<bool> sender;
  {
    std::lock_guard lock(pending.mu);
    auto it = pending.senders.find(std::string(approval_id));
    if (it == pending.senders.end()) return false;
    sender = std::move(it->second);
    pending.senders.erase(it);
  }
  sender.set_value(approve);
  return true;
}

bool command_elevates(std::string_view tool_name, const json& input) {
  if (tool_name != "shell_run") return false;
  // The shell tool's own reader, so the route, the dialog and "Approve all" agree.
  const auto command = get_string(input, "command");
  return command && tools::safety::is_sudo_command(*command);
}

bool approval_elevates(const ToolCallContext& ctx, std::string_view tool_name, const json& input,
                       bool elevate_requested, const std::vector<ApprovalRow>& rows) {
  if (elevate_requested || command_elevates(tool_name, input)) return true;
  if (tool_name == "mac_move_to_trash" && input.is_object()) {
    auto it = input.find("paths");
    if (it != input.end() && it->is_array()) {
      for (const auto& p : *it) {
        if (!p.is_string()) continue;
        const auto path = p.get<std::string>();
        if (owned_by_another_user(path) && ctx.hooks.volume_has_trash && ctx.hooks.volume_has_trash(path)) {
          return true;
        }
      }
    }
  }
  for (const auto& r : rows) {
    if (r.destination == "admin") return true;
  }
  return false;
}

}  // namespace tolk::harness
