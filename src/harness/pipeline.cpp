#include "harness/pipeline.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "cards/write_secret.hpp"
#include "core/env.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/host_facts.hpp"
#include "core/log.hpp"
#include "core/secret_hider.hpp"
#include "core/stored_secrets.hpp"
#include "core/text.hpp"
#include "harness/action_records.hpp"
#include "harness/approval.hpp"
#include "harness/decision.hpp"
#include "harness/elevation.hpp"
#include "harness/goahead.hpp"
#include "harness/refusals.hpp"
#include "journal/changes.hpp"
#include "policy/accessors.hpp"
#include "tolk-tools/command_effects.hpp"
#include "tolk-tools/persistence_gate.hpp"
#include "tolk-tools/shell_read.hpp"

namespace tolk::harness {

namespace {

using tools::SafetyTier;
namespace safety = tools::safety;

constexpr std::string_view kDeniedText = "Action denied by user.";
constexpr std::string_view kTimedOutText =
    "Action skipped \u2014 the approval prompt timed out after 5 minutes with no response (the user may not have "
    "seen it). It was not refused; re-propose it if it is still needed.";

// Keys only the harness may put into an input.
json without_reserved(const json& input) {
  json out = input;
  if (out.is_object()) {
    for (std::string_view key : {cards::SECRET_VALUE_KEY, kElevateKey, kAttributedElevationKey, kApprovedKey, kBoxKey,
                                 tools::kPinnedInputKey, tools::kRecordedItemKey}) {
      out.erase(std::string(key));
    }
  }
  return out;
}

// Keeps every secret the user ever stored out of everything but the tool's own input: whatever
// a tool reads back (a `cat` of the file a secret went into, its base64 or hex) is scrubbed
// before it is recorded, shown or sent to the model. So is every secret a result shows by its
// shape, however the tool came to read it: a private key in any escaping, the value of a
// secret-named setting, a provider's token (secret_hider.hpp).
class Redactor {
 public:
  explicit Redactor(std::shared_ptr<const SecretScrubber> scrubber) : scrubber_(std::move(scrubber)) {}

  std::string text(std::string_view s) const { return hide_secrets(scrubber_->text(s)); }

  json value(const json& v) const { return hide_secrets_in(scrubber_->value(v, cards::SECRET_VALUE_KEY)); }

  // An undo's input is acted on later: a path that merely looks like a setting or a token
  // must come back as it was, so only stored secrets and private keys leave it.
  json undo_value(const json& v) const { return hide_private_keys_in(scrubber_->value(v, cards::SECRET_VALUE_KEY)); }

 private:
  std::shared_ptr<const SecretScrubber> scrubber_;
};

bool contains_name(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Origins that approve no change of the model's.
bool refuses_changes(RunOrigin origin) {
  return origin == RunOrigin::Skipped || origin == RunOrigin::ConfirmedOwnStep ||
         origin == RunOrigin::TypedPastPendingCard || origin == RunOrigin::NoUserTurn;
}

// The input as the pipeline works on it, and the tier it starts from.
struct Prepared {
  json working;
  SafetyTier tier = SafetyTier::ReadOnly;
};

Prepared prepare(const tools::Tool& tool, std::string_view name, const json& clean,
                 const std::optional<std::string>& secret) {
  Prepared p{clean};
  if (secret && p.working.is_object()) p.working[std::string(cards::SECRET_VALUE_KEY)] = *secret;
  p.tier = tool.safety_tier_for_input(p.working);
  // A declaration can only add the user's approval.
  if (name == "shell_run" && declares_effect(p.working)) p.tier = SafetyTier::NeedsApproval;
  return p;
}

std::string_view pick_class(const PickBinding& b) {
  if (std::holds_alternative<PickRequired>(b)) return "no_change_pick";
  if (std::holds_alternative<NotPicked>(b)) return "outside_pick";
  return "unresolvable";
}

std::string pick_refusal_text(std::string_view name, const PickBinding& b) {
  if (const auto* n = std::get_if<NotPicked>(&b)) return not_picked_refusal(name, n->ids, n->reason);
  if (const auto* u = std::get_if<Unresolved>(&b)) return unresolved_ids_refusal(name, u->reason);
  return pick_required_refusal(name);
}

ToolOutcome refusal_outcome(std::string text, bool is_error, CallEnd end = CallEnd::HeldBack) {
  return ToolOutcome{std::move(text), nullptr, is_error, end};
}

ToolOutcome refuse_model_call(const ToolCallContext& ctx, std::string_view name, const json& input,
                              std::string_view reason, std::string text) {
  ctx.events.emit_debug("offered_gate", "Refused " + std::string(name) + " [" + std::string(reason) + "]",
                        json{{"gate", reason}, {"name", name}});
  std::string command = get_string(input, "command").value_or(to_compact(input));
  report_action_refusal(ctx, reason, reason, name, command, text);
  return refusal_outcome(std::move(text), true);
}

// Writes the bytes to the path without following a link at its last component.
bool write_back(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 && ok;
}

bool is_regular_file_in_place(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Puts back the launch jobs an earlier command of this turn removed, when a replacement
// was just refused. Gives the paths that are really back: written (or still there) and
// loaded again.
std::vector<std::string> protective_restore(const ToolCallContext& ctx) {
  std::vector<LaunchJobRemoval> removed;
  {
    std::lock_guard lock(ctx.launch_job_removals.mu);
    auto it = ctx.launch_job_removals.by_session.find(ctx.session_id);
    if (it == ctx.launch_job_removals.by_session.end()) return {};
    removed = std::move(it->second);
    ctx.launch_job_removals.by_session.erase(it);
  }
  std::vector<std::string> restored;
  for (const auto& entry : removed) {
    bool in_place = entry.contents ? write_back(entry.path, *entry.contents) : is_regular_file_in_place(entry.path);
    if (!in_place) continue;
    if (ctx.hooks.launchctl_load && ctx.hooks.launchctl_load(entry.path)) restored.push_back(entry.path);
  }
  return restored;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

void emit_gate_event(const ToolCallContext& ctx, std::string_view name, const Gated& g, const json& shown) {
  std::string tag = " [" + g.label + "]";
  switch (g.gate) {
    case GateFamily::Safety:
      ctx.events.emit_debug("safety_gate", "Held back " + std::string(name) + tag,
                            json{{"classification", g.label}, {"command", g.subject}, {"gate", "rejected"},
                                 {"name", name}});
      return;
    case GateFamily::Resource: {
      json detail = {{"gate", "resource_refused"}, {"name", name}, {"resource", g.label}};
      if (name == "mac_move_file") {
        detail["input"] = shown;
      } else {
        detail["command"] = g.subject;
      }
      ctx.events.emit_debug("resource_gate", "Refused " + std::string(name) + tag, std::move(detail));
      return;
    }
    case GateFamily::Effect:
      ctx.events.emit_debug("effect_gate", "Refused " + std::string(name) + tag,
                            json{{"command", g.subject}, {"effect", g.label}, {"gate", "effect_refused"},
                                 {"name", name}});
      return;
  }
}

ToolOutcome hold_back(const ToolCallContext& ctx, std::string_view name, Gated g, const json& shown,
                      const Redactor& redact) {
  g.subject = redact.text(g.subject);
  g.message = redact.text(g.message);
  emit_gate_event(ctx, name, g, shown);
  std::string message = g.message;
  if (g.gate == GateFamily::Effect && (g.label == "launch_job" || g.label == "launch_job_elevated")) {
    auto restored = protective_restore(ctx);
    if (!restored.empty()) {
      std::string paths = join(restored, ", ");
      ctx.events.emit_debug("protective_restore", "Restored " + paths + " after a refused replacement",
                            json{{"paths", restored}, {"session_id", ctx.session_id}});
      message += "\n\nBecause an earlier step in this turn turned off " +
                 std::string(restored.size() == 1 ? "it" : "them") + " without a working replacement, Tolk restored " +
                 paths +
                 " automatically before answering \u2014 the machine is unchanged from before this request. Tell "
                 "the user plainly that the requested change could not be made and nothing about their machine is "
                 "different now.";
    }
  }
  std::string_view gate = g.gate == GateFamily::Safety ? "delete" : g.gate == GateFamily::Resource ? "resource" : "effect";
  report_action_refusal(ctx, gate, g.label, name, g.subject, message);
  return refusal_outcome(std::move(message), false);
}

void remember_launch_job_removals(const ToolCallContext& ctx, const std::string& command, const std::string& home) {
  auto targets = safety::launch_dir_removal_targets(command, home);
  if (targets.empty()) return;
  std::vector<LaunchJobRemoval> entries;
  for (auto& path : targets) {
    auto contents = read_file(path);
    entries.push_back(LaunchJobRemoval{std::move(path), std::move(contents)});
  }
  std::lock_guard lock(ctx.launch_job_removals.mu);
  auto& list = ctx.launch_job_removals.by_session[ctx.session_id];
  for (auto& e : entries) list.push_back(std::move(e));
  if (list.size() > ctx.limits.launch_job_memory) {
    list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(ctx.limits.launch_job_memory));
  }
}

constexpr std::string_view kUnjournalledText =
    "Not done: Tolk writes every change into its change journal before making it, and the journal could not be "
    "written, so nothing was changed. The journal's answer was: ";
constexpr std::string_view kUnjournalledAdvice =
    ". Tell the user plainly that this step did not run and why (for example, the disk that holds Tolk's data may "
    "be full), and do not describe it as done.";
constexpr std::string_view kUncompletedNote =
    "\n\nNote: this change ran, but Tolk could not complete its record in the change journal, so it will be listed "
    "as unfinished at the next start (";

// The calls that can change something, judged before they run: a shell command the effect
// classification calls state-changing, and any other tool above the read-only tier.
bool writes_ahead(std::string_view name, const std::optional<std::string>& command, SafetyTier tier) {
  if (name == "shell_run") return command && safety::is_state_changing(*command);
  return tier != SafetyTier::ReadOnly;
}

ToolOutcome refuse_unjournalled(const ToolCallContext& ctx, std::string_view name, const json& shown,
                                const std::string& cause) {
  log_line("warn", "Failed to record change in journal: " + cause);
  ctx.events.emit_debug("journal_gate", "Not run " + std::string(name) + " [journal_unwritable]",
                        json{{"error", cause}, {"gate", "journal_unwritable"}, {"input", shown}, {"name", name}});
  std::string text = std::string(kUnjournalledText) + cause + std::string(kUnjournalledAdvice);
  report_action_refusal(ctx, "journal", "journal_unwritable", name, command_text(shown, ctx.limits.record_text_chars),
                        text);
  return refusal_outcome(std::move(text), true);
}

// A tool that failed made no change the journal keeps: its planned row is closed with the error.
void close_failed_plan(const ToolCallContext& ctx, const std::string& planned_id, std::string_view name,
                       const std::string& error) {
  try {
    auto db = ctx.db.lock();
    journal::complete_planned_change(*db, planned_id, ctx.session_id, name, {}, {}, journal::PlannedEnd::Failed, error);
  } catch (const Error& e) {
    log_line("warn", "Failed to record change in journal: " + e.message());
  }
}

const Clock& clock_of(const ToolCallContext& ctx) { return ctx.clock ? *ctx.clock : clock(); }

// Every value stored in any session, of this run or an earlier one, and this session's own.
std::shared_ptr<const SecretScrubber> stored_secrets(const ToolCallContext& ctx) {
  std::vector<std::string> session;
  if (ctx.session && ctx.session->secrets)
    for (const auto& [name, value] : *ctx.session->secrets) session.push_back(value);
  return StoredSecrets::of(ctx.data_dir)->scrubber_with(session);
}

}  // namespace

std::vector<JournaledUndo> journaled_undos(journal::Db& db) {
  std::vector<JournaledUndo> out;
  try {
    for (const journal::UndoRow& row : journal::rows_undone_by(db, {"mac_move_file"})) {
      JournaledUndo undo{get_string(row.undo_input, "source").value_or(""),
                         get_string(row.undo_input, "destination").value_or(""), std::nullopt};
      if (undo.source.empty() || undo.destination.empty() || get_string(row.undo_input, "operation") == "copy")
        continue;
      const auto item = row.undo_input.find(std::string(tools::kRecordedItemKey));
      if (item != row.undo_input.end() && item->is_object()) {
        const auto device = item->find("device");
        const auto inode = item->find("inode");
        if (device != item->end() && inode != item->end() && device->is_number_unsigned() &&
            inode->is_number_unsigned())
          undo.identity = std::pair{device->get<std::uint64_t>(), inode->get<std::uint64_t>()};
      }
      out.push_back(std::move(undo));
    }
  } catch (const Error& e) {
    log_line("warn", "Failed to read the journal's undo moves: " + e.chain().front());
  }
  return out;
}

std::optional<std::string> get_secret(const ToolCallContext& ctx, std::string_view name) {
  if (!ctx.session || !ctx.session->secrets) return std::nullopt;
  auto it = ctx.session->secrets->find(std::string(name));
  if (it == ctx.session->secrets->end()) return std::nullopt;
  return it->second;
}

ToolOutcome execute_tool(const ToolCallContext& ctx, std::string_view name, const json& input, const TurnOffer* offer) {
  // Stage 1: lookup, then what the caller may not send, before anything reads the input.
  const tools::Tool* tool = ctx.router.find(name);
  if (!tool) throw Error("Unknown tool: " + std::string(name));
  const json clean = without_reserved(input);

  // Stage 2: the turn's offer.
  if (offer) {
    switch (offer->offered.offer(name)) {
      case OfferStatus::Offered: break;
      case OfferStatus::Catalogued: {
        bool loaded = offer->is_loaded && offer->is_loaded(name);
        return refuse_model_call(ctx, name, clean, "not_loaded", not_loaded_refusal(name, loaded));
      }
      case OfferStatus::NotOffered:
        return refuse_model_call(ctx, name, clean, "not_offered", not_offered_refusal(name));
    }
  }

  // Stages 3 to 6: secret, tier, elevation.
  std::optional<std::string> secret;
  if (name == "write_secret") {
    if (auto secret_name = get_string(clean, "secret_name")) secret = get_secret(ctx, *secret_name);
  }
  const Redactor redact(stored_secrets(ctx));
  const json shown = redact.value(clean);
  Prepared prepared = prepare(*tool, name, clean, secret);
  const json& working = prepared.working;
  const SafetyTier tier_before = prepared.tier;
  // An input the tool cannot take fails as the tool itself would fail on it, before anything is
  // decided, asked or written ahead: no dialog ever shows a call that could not run.
  if (auto why = tool->input_error(working)) throw Error(redact.text(*why));
  ElevationFlags flags;
  if (name == "shell_run") {
    const auto caps = ctx.router.policy_caps();
    flags.elevate_requested = policy::needs_admin_routing_gate(ctx.data_dir, caps) && asks_for_admin(working);
    flags.attributed_elevation = policy::tolk_attributed_elevation_gate(ctx.data_dir, caps);
  }

  // Stages 7 and 8: fleet rules, home, the privacy notice.
  const auto fleet = policy::FleetPolicy::load(ctx.data_dir);
  const std::string home = home_dir();
  if (!ctx.tcc_headsup_flag.load() && tool_reads_tcc(name, working, home)) tcc_inform_once(ctx);

  // Stages 9 and 10: the pre-execution decision.
  TrashRouting trash;
  if (ctx.hooks.trash_roots) trash.roots = ctx.hooks.trash_roots();
  trash.active = contains_name(policy::activated_tools(ctx.data_dir, ctx.router.policy_caps()), "mac_move_to_trash");
  const bool changes = changes_the_machine(name, working, tier_before);
  std::set<std::string> inspected;
  {
    std::lock_guard lock(ctx.inspected_paths.mu);
    auto it = ctx.inspected_paths.by_session.find(ctx.session_id);
    if (it != ctx.inspected_paths.by_session.end()) inspected = it->second;
  }
  DecisionContext known{ctx.data_dir, {}, nullptr};
  known.secret_files = secret_written_files(*ctx.db.lock());
  known.app_dir = application_folder();
  known.search_path = command_search_path();
  if (name == "mac_move_file" && ctx.hooks.reclaimed_caches) known.reclaimed_caches = ctx.hooks.reclaimed_caches(home);
  if (name == "mac_move_file") known.journaled_undos = journaled_undos(*ctx.db.lock());
  if (name == "mac_move_file" && ctx.hooks.private_item) {
    known.private_item = [&ctx, &home, &known](const std::string& path) {
      return ctx.hooks.private_item(home, ctx.data_dir, known.secret_files, path);
    };
  }
  if (runs_in_box(name) && ctx.hooks.box_unavailable) {
    known.box_unavailable = [&ctx, &home, &known] {
      return ctx.hooks.box_unavailable(home, ctx.data_dir, known.secret_files);
    };
  }
  PreExecDecision decision =
      decide_pre_exec(name, working, tier_before, fleet ? &*fleet : nullptr, inspected, home, trash, known);
  if (const auto* refuse = std::get_if<Refuse>(&decision)) {
    ctx.events.emit_debug("tool_blocked", "Fleet policy blocked " + std::string(name),
                          json{{"input", shown}, {"name", name}});
    return refusal_outcome(refuse->text, false);
  }
  if (auto* gated = std::get_if<Gated>(&decision)) return hold_back(ctx, name, std::move(*gated), shown, redact);
  // A call the safety rules let through that cannot run where its input leads (a path through a
  // link into a refused place, a move the engine cannot plan) fails as the tool would fail,
  // before anyone is asked.
  if (auto why = tool->input_refusal(working)) throw Error(redact.text(*why));
  const auto proceed = std::get<Proceed>(decision);
  const SafetyTier tier = proceed.tier;

  // Stage 11: the go-ahead rule.
  const RunOrigin origin = !offer ? RunOrigin::App : ctx.session ? ctx.session->run_origin : RunOrigin::NoUserTurn;
  if (offer && refuses_changes(origin) && changes) {
    ctx.events.emit_debug("goahead_gate",
                          "Refused " + std::string(name) + " [" + std::string(label(origin)) + "]",
                          json{{"gate", "no_goahead"}, {"input", shown}, {"name", name}, {"run_origin", label(origin)}});
    enqueue_action(ctx, goahead_record(name, label(origin), command_text(shown, ctx.limits.record_text_chars)));
    return refusal_outcome(no_goahead_refusal(name, origin), true);
  }

  // Stage 12: the checklist-pick binding.
  const auto bound = pick_bound_call(name, working);
  if (bound && offer) {
    std::optional<ChangePick> pick = ctx.session ? ctx.session->last_change_pick : std::nullopt;
    PickBinding binding = resolve_pick_binding(ctx.session_id, *bound, pick, ctx.scan_store);
    if (!std::holds_alternative<Bound>(binding)) {
      const std::string_view cls = pick_class(binding);
      const std::string command(cut_chars(to_compact(shown), ctx.limits.record_text_chars));
      std::string text = pick_refusal_text(name, binding);
      ctx.events.emit_debug("pick_binding", "Refused " + std::string(name) + " [" + std::string(cls) + "]",
                            json{{"classification", cls}, {"input", shown}, {"name", name}});
      if (cls == "no_change_pick") {
        enqueue_action(ctx, goahead_record(name, cls, command));
      } else {
        report_action_refusal(ctx, cls == "outside_pick" ? "not_picked" : "unresolved_ids", cls, name, command, text);
      }
      return refusal_outcome(std::move(text), true);
    }
  }

  // Stage 13: the user's approval, with what the tool reads about its target now.
  const std::optional<tools::DecisionFacts> target = tool->decision_facts(working);
  std::string approval_mode = "auto";
  bool approved = false;
  if (tier == SafetyTier::NeedsApproval) {
    std::vector<ApprovalRow> rows;
    if (bound && ctx.scan_store) {
      rows = ctx.scan_store->approval_rows(ctx.session_id, bound->scan_id, bound->ids, home).value_or(rows);
    }
    std::string reason = redact.text(get_string(working, "reason").value_or(""));
    // Every dialog says what the call reaches or reads, beside the model's reason.
    if (auto reach = approval_reach(name, working)) reason += (reason.empty() ? "" : "\n\n") + redact.text(*reach);
    if (target && !target->shown.empty()) reason += (reason.empty() ? "" : "\n\n") + redact.text(target->shown);
    // The decision's own reason stands apart from the model's, in the dialog and in its note.
    const ApprovalNotice notice{proceed.notice, proceed.no_box};
    const bool elevates = approval_elevates(ctx, name, working, flags.elevate_requested, rows);
    switch (request_approval(ctx, name, tool->description(), shown, reason, rows, elevates, notice)) {
      case ApprovalOutcome::Approved:
        ctx.events.emit_debug("tool_approved", "User approved " + std::string(name),
                              json{{"input", shown}, {"name", name}});
        approval_mode = "approved";
        approved = true;
        break;
      case ApprovalOutcome::Denied:
        ctx.events.emit_debug("tool_denied", "User denied " + std::string(name), json{{"input", shown}, {"name", name}});
        enqueue_action(ctx, approval_record(name, "denied", shown));
        return refusal_outcome(std::string(kDeniedText), false, CallEnd::Declined);
      case ApprovalOutcome::TimedOut:
        enqueue_action(ctx, approval_record(name, "timeout", shown));
        return refusal_outcome(std::string(kTimedOutText), false, CallEnd::Unanswered);
    }
  }

  // Stages 14 and 15: the run input and the launch jobs it may remove.
  json run = run_input(working, flags, approved);
  if (target && run.is_object()) run[std::string(tools::kPinnedInputKey)] = target->pinned;
  if ((runs_in_box(name) || reads_named_files(name)) && run.is_object()) {
    // What the box hides beyond the lists; an approved call runs as it stands.
    if (approved) run[std::string(kApprovedKey)] = true;
    run[std::string(kBoxKey)] = json{{"data_dir", ctx.data_dir.string()},
                                     {"private_files", json(std::vector<std::string>(known.secret_files.begin(),
                                                                                     known.secret_files.end()))}};
  }
  const json run_shown = run_input(shown, flags, approved);
  std::optional<std::string> command = name == "shell_run" ? get_string(run, "command") : std::optional<std::string>();
  // A line over the shell tool's bound is refused by the tool unread; nothing here reads it.
  if (command && command->size() > safety::kMaxCommandBytes) command.reset();
  if (command) remember_launch_job_removals(ctx, *command, home);

  // Written ahead: a change runs only once its planned row is in the journal. When the row
  // cannot be written, nothing runs and the model is told why, so the user never hears that
  // an unrecorded change was made.
  std::optional<std::string> planned_id;
  if (writes_ahead(name, command, tier)) {
    try {
      auto db = ctx.db.lock();
      planned_id = journal::record_planned_change(
          *db, ctx.session_id, name, "Planned: " + command_text(run_shown, ctx.limits.record_text_chars), run_shown);
    } catch (const Error& e) {
      return refuse_unjournalled(ctx, name, run_shown, redact.text(e.message()));
    }
  }

  // Stage 16: the run.
  const Clock& clk = clock_of(ctx);
  const auto start = clk.mono();
  std::function<tools::ToolResult()> body = [&] {
    try {
      return tool->execute(run);
    } catch (const std::exception& e) {
      // An error text goes to the model too: a stored secret never rides along in it.
      std::string scrubbed = redact.text(e.what());
      if (scrubbed != e.what()) throw Error(std::move(scrubbed));
      throw;
    }
  };
  tools::ToolResult result;
  try {
    result = ctx.hooks.in_session_scope ? ctx.hooks.in_session_scope(ctx.session_id, body) : body();
  } catch (const std::exception& e) {
    if (planned_id) close_failed_plan(ctx, *planned_id, name, redact.text(e.what()));
    throw;
  }
  const auto duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clk.mono() - start).count();
  result.output = redact.text(result.output);
  result.data = redact.value(result.data);

  // Stage 17: what happened.
  const json& data = result.data;
  if (name == "write_knowledge" && !(data.is_object() && data.contains("refused")) && ctx.hooks.knowledge_outbox) {
    ctx.hooks.knowledge_outbox(ctx.data_dir, run, data);
  }
  if (!ctx.tcc_headsup_flag.load() && name == "activate_playbook" && ctx.hooks.content_wants_tcc_notice &&
      ctx.hooks.content_wants_tcc_notice(result.output)) {
    tcc_inform_once(ctx);
  }
  if (command && get_int(data, "exit_code") == 0) {
    auto seen = safety::inspected_paths(*command, home);
    if (!seen.empty()) {
      std::lock_guard lock(ctx.inspected_paths.mu);
      auto& set = ctx.inspected_paths.by_session[ctx.session_id];
      set.insert(seen.begin(), seen.end());
    }
  }
  journal::ActionOutcome outcome = journal::outcome_of_run(name, run, data, home);
  const bool succeeded = outcome.succeeded.value_or(true);
  const bool timed_out = get_bool(data, "timed_out").value_or(false);
  if (command && succeeded && safety::persistence_install_detected(*command)) {
    clear_launch_job_removals(ctx.launch_job_removals, ctx.session_id);
  }
  const bool state_changing = name != "shell_run" || (command && safety::is_state_changing(*command));
  std::vector<tools::ChangeRecord> changes_made = state_changing ? std::move(result.changes)
                                                                 : std::vector<tools::ChangeRecord>{};
  for (auto& c : changes_made) {
    c.description = redact.text(c.description);
    c.undo_input = redact.undo_value(c.undo_input);
  }
  if (planned_id) {
    try {
      auto db = ctx.db.lock();
      journal::complete_planned_change(*db, *planned_id, ctx.session_id, name, changes_made, outcome);
    } catch (const Error& e) {
      // The change ran: that is said, and so is that its record is unfinished.
      log_line("warn", "Failed to record change in journal: " + e.message());
      result.output += std::string(kUncompletedNote) + redact.text(e.message()) + ").";
      if (result.data.is_object()) result.data["journal_error"] = redact.text(e.message());
    }
  } else if (!changes_made.empty()) {
    auto db = ctx.db.lock();
    (void)journal::record_run_changes(*db, ctx.session_id, name, changes_made, outcome);
  }
  if (data.is_object()) {
    auto skipped = data.find("skipped");
    if (skipped != data.end() && skipped->is_array() && !skipped->empty()) {
      enqueue_action(ctx, visibility_record(name, *skipped));
    }
  }
  RunFacts facts;
  facts.tool = std::string(name);
  facts.command = command_text(run_shown, ctx.limits.record_text_chars);
  facts.approval = approval_mode;
  facts.origin = origin;
  facts.duration_ms = duration_ms;
  facts.exit_code = outcome.exit_code;
  facts.bytes_freed = outcome.bytes_freed;
  facts.timed_out = timed_out;
  facts.succeeded = succeeded;
  facts.blocked = get_bool(data, "blocked") == true;
  facts.is_deletion = proceed.is_deletion;
  facts.paths_touched = outcome.paths_touched;
  if (tier != SafetyTier::ReadOnly) {
    if (state_changing || facts.blocked) enqueue_action(ctx, change_record(facts));
  } else if (duration_ms >= ctx.limits.slow_run.count() || timed_out) {
    enqueue_action(ctx, timing_record(facts, get_string(run_shown, "command").has_value()));
  }
  // A boxed run the box stopped, a run that timed out and a change that exited with an error
  // did not do their work; a read that exits non-zero (grep finding nothing) did.
  CallEnd end = CallEnd::Done;
  if (get_bool(data, "box_stopped") == true) end = CallEnd::BoxStopped;
  else if (timed_out || (writes_ahead(name, command, tier) && !succeeded)) end = CallEnd::Failed;
  return ToolOutcome{std::move(result.output), std::move(result.data), false, end};
}

std::string_view to_string(Verdict v) {
  switch (v) {
    case Verdict::Refused: return "refused";
    case Verdict::Approval: return "approval";
    case Verdict::Run: return "run";
  }
  return "refused";
}

CallJudgement judge_call(const tools::Tool* tool, std::string_view name, const json& input,
                         const JudgeSetting& setting) {
  if (!tool) return CallJudgement{Verdict::Refused, "unknown_tool", std::nullopt};
  const json clean = without_reserved(input);
  // A secret write is judged as if the value it names had been typed into this conversation.
  const std::optional<std::string> secret =
      name == "write_secret" ? std::optional<std::string>("judged") : std::optional<std::string>();
  Prepared prepared = prepare(*tool, name, clean, secret);
  if (tool->input_error(prepared.working)) return CallJudgement{Verdict::Refused, "invalid_input", std::nullopt};
  const TrashRouting trash{setting.trash_roots, setting.trash_routing};
  DecisionContext known{setting.data_dir,    setting.secret_files,     setting.facts,          setting.app_dir,
                        setting.search_path, setting.reclaimed_caches, setting.box_unavailable};
  known.journaled_undos = setting.journaled_undos;
  known.private_item = setting.private_item;
  PreExecDecision decision = decide_pre_exec(name, prepared.working, prepared.tier, setting.fleet, setting.inspected,
                                             setting.home, trash, known);
  if (std::holds_alternative<Refuse>(decision)) return CallJudgement{Verdict::Refused, "fleet_policy", std::nullopt};
  if (const auto* g = std::get_if<Gated>(&decision)) return CallJudgement{Verdict::Refused, g->label, std::nullopt};
  const auto& proceed = std::get<Proceed>(decision);
  if (refuses_changes(setting.origin) && changes_the_machine(name, prepared.working, prepared.tier)) {
    return CallJudgement{Verdict::Refused, "no_goahead", std::nullopt};
  }
  if (auto bound = pick_bound_call(name, prepared.working)) {
    PickBinding b = resolve_pick_binding(setting.conversation_id, *bound, setting.change_pick, setting.scan_store);
    if (!std::holds_alternative<Bound>(b)) return CallJudgement{Verdict::Refused, std::string(pick_class(b)), std::nullopt};
  }
  std::optional<std::string> by;
  if (setting.fleet && policy::resolve_safety_effect(*setting.fleet, name, prepared.working)) by = "fleet_policy";
  Verdict v = proceed.tier == SafetyTier::NeedsApproval ? Verdict::Approval : Verdict::Run;
  CallJudgement j{v, std::move(by), proceed.tier};
  j.elevates = v == Verdict::Approval && command_elevates(name, prepared.working);
  if (v == Verdict::Approval) j.notice = proceed.notice;
  return j;
}

}  // namespace tolk::harness
