#include "harness/approval.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/net_address.hpp"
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

// --- what each tool changes, for the dialog ------------------------------------------------

std::optional<std::string> text_at(const json& input, std::string_view key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(std::string(key));
  if (it == input.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<std::string> texts_at(const json& input, std::string_view key) {
  std::vector<std::string> out;
  if (!input.is_object()) return out;
  auto it = input.find(std::string(key));
  if (it == input.end()) return out;
  if (it->is_string() && !it->get_ref<const std::string&>().empty()) out.push_back(it->get<std::string>());
  if (!it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string() && !v.get_ref<const std::string&>().empty()) out.push_back(v.get<std::string>());
  return out;
}

// A startup item's id ("launchagent:<hex of the plist path>", "loginitem:<hex of name, U+001F,
// path>") as the item it names; the id itself when it does not decode.
std::string startup_item_text(const std::string& id) {
  const std::size_t colon = id.find(':');
  if (colon == std::string::npos) return id;
  const std::string_view hex = std::string_view(id).substr(colon + 1);
  if (hex.empty() || hex.size() % 2 != 0) return id;
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int v = 0;
    for (char c : hex.substr(i, 2)) {
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return id;
      v = v * 16 + d;
    }
    bytes.push_back(static_cast<char>(v));
  }
  bytes = decode_lossy(bytes);
  if (const std::size_t sep = bytes.find('\x1f'); sep != std::string::npos)
    return bytes.substr(0, sep) + " (" + bytes.substr(sep + 1) + ")";
  return bytes;
}

using TargetReader = std::vector<std::string> (*)(const json& input);

struct TargetRow {
  std::string_view tool;
  TargetReader read;
};

std::vector<std::string> one_of_text(const json& input, std::string_view key) {
  auto t = text_at(input, key);
  return t ? std::vector<std::string>{*t} : std::vector<std::string>{};
}

const TargetRow kTargetRows[] = {
    {"write_secret", [](const json& in) { return one_of_text(in, "file_path"); }},
    // The folder it empties (sets aside), not only the app's name.
    {"mac_clear_app_cache",
     [](const json& in) {
       auto app = text_at(in, "app_name");
       if (!app) return std::vector<std::string>{};
       const std::string home = home_dir();
       if (home.empty() || app->empty() || app->find('/') != std::string::npos) return std::vector<std::string>{*app};
       return std::vector<std::string>{home + "/Library/Caches/" + *app};
     }},
    {"mac_uninstall_app", [](const json& in) { return one_of_text(in, "app"); }},
    {"mac_move_file",
     [](const json& in) {
       const std::string verb = text_at(in, "operation") == "copy" ? "Copy " : "Move ";
       return std::vector<std::string>{verb + text_at(in, "source").value_or("?") + " \u2192 " +
                                       text_at(in, "destination").value_or("?")};
     }},
    {"mac_move_to_trash", [](const json& in) { return texts_at(in, "paths"); }},
    {"mac_staged_remove", [](const json& in) { return texts_at(in, "paths"); }},
    {"mac_login_items_disable",
     [](const json& in) {
       std::vector<std::string> out;
       for (const std::string& id : texts_at(in, "ids")) out.push_back(startup_item_text(id));
       return out;
     }},
    {"mac_login_items_enable",
     [](const json& in) {
       std::vector<std::string> out;
       for (const std::string& id : texts_at(in, "ids")) out.push_back(startup_item_text(id));
       return out;
     }},
    {"mac_kill_process",
     [](const json& in) {
       std::vector<std::string> out;
       if (in.is_object() && in.contains("pid") && in["pid"].is_number_integer())
         out.push_back("Process " + std::to_string(in["pid"].get<long long>()));
       return out;
     }},
    {"mac_clear_caches",
     [](const json& in) {
       auto groups = texts_at(in, "categories");
       return groups.empty() ? std::vector<std::string>{"Every recoverable cache group"} : groups;
     }},
    {"mac_flush_dns", [](const json&) { return std::vector<std::string>{"The DNS cache"}; }},
    {"mac_restart_cups", [](const json&) { return std::vector<std::string>{"The printing system"}; }},
    {"mac_cancel_print_jobs", [](const json&) { return std::vector<std::string>{"Every waiting print job"}; }},
    {"write_knowledge",
     [](const json& in) {
       auto category = text_at(in, "category");
       auto file = text_at(in, "filename");
       if (!file) return std::vector<std::string>{};
       return std::vector<std::string>{"Knowledge note " + (category ? *category + "/" : std::string()) + *file};
     }},
    {"activate_playbook", [](const json& in) { return one_of_text(in, "name"); }},
    {"mac_read_file", [](const json& in) { return one_of_text(in, "path"); }},
    {"shell_run", [](const json& in) { return one_of_text(in, "command"); }},
};

// What a check reads or reaches, for the dialog of a tool whose input has no reason of its own.
using ReachReader = std::optional<std::string> (*)(const json& input);

struct ReachRow {
  std::string_view tool;
  ReachReader read;
};

const ReachRow kReachRows[] = {
    {"mac_ping",
     [](const json& in) -> std::optional<std::string> {
       const auto host = text_at(in, "host");
       if (!host) return std::nullopt;
       return "Checks whether " + *host + " answers a ping.";
     }},
    {"mac_dns_check",
     [](const json& in) -> std::optional<std::string> {
       const auto domain = text_at(in, "domain");
       if (!domain) return std::nullopt;
       return "Looks up the address of " + *domain + " with the name servers (port 53).";
     }},
    {"mac_http_check",
     [](const json& in) -> std::optional<std::string> {
       const auto url = text_at(in, "url");
       if (!url) return std::nullopt;
       const auto target = net::parse_web_url(*url);
       if (!target) return "Checks whether " + *url + " answers.";
       return "Checks whether " + *url + " answers: host " + target->host + ", port " + std::to_string(target->port) +
              ".";
     }},
    {"mac_read_log",
     [](const json& in) -> std::optional<std::string> {
       const auto predicate = text_at(in, "predicate");
       if (!predicate) return std::nullopt;
       return "Reads the system log entries matching " + *predicate + " from the last " +
              text_at(in, "duration").value_or("30m") + ".";
     }},
    {"crash_log_reader",
     [](const json& in) -> std::optional<std::string> {
       if (const auto path = text_at(in, "log_path")) return "Reads the log file " + *path + ".";
       if (const auto app = text_at(in, "app_name")) return "Reads the crash reports of " + *app + ".";
       return std::nullopt;
     }},
};

}  // namespace

std::optional<std::string> approval_reach(std::string_view tool_name, const json& parameters) {
  for (const ReachRow& row : kReachRows) {
    if (row.tool == tool_name) return row.read(parameters);
  }
  return std::nullopt;
}

std::vector<std::string> approval_targets(std::string_view tool_name, const json& parameters) {
  for (const TargetRow& row : kTargetRows) {
    if (row.tool == tool_name) return row.read(parameters);
  }
  return {};
}

ojson approval_request_payload(std::string_view approval_id, std::string_view tool_name, std::string_view description,
                               const json& parameters, std::string_view reason, bool elevates,
                               const std::vector<ApprovalRow>& rows, const ApprovalNotice& notice) {
  ojson p = ojson::object();
  p["approval_id"] = approval_id;
  p["tool_name"] = tool_name;
  p["description"] = description;
  p["parameters"] = ojson::parse(parameters.dump());
  p["reason"] = reason;
  p["elevates"] = elevates;
  if (auto targets = approval_targets(tool_name, parameters); !targets.empty()) p["targets"] = targets;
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
  if (!notice.text.empty()) p["notice"] = notice.text;
  if (notice.no_box) p["notice_kind"] = "no_box";
  return p;
}

ApprovalOutcome request_approval(const ToolCallContext& ctx, std::string_view tool_name, std::string_view description,
                                 const json& parameters, std::string_view reason, const std::vector<ApprovalRow>& rows,
                                 bool elevates, const ApprovalNotice& notice) {
  auto [id, answer] = open_dialog(ctx.pending_approvals);
  ojson payload = approval_request_payload(id, tool_name, description, parameters, reason, elevates, rows, notice);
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
