#pragma once
// `execute_tool`: the single road from a tool call, made by the model or by an app view, to
// the text of its tool_result. No tool runs except through it. In this fixed order:
//   1. the tool is looked up; the turn's offer is checked (model calls only);
//   2. the input is prepared: reserved keys the caller sent ("__secret_value__" and the two
//      elevation keys) are removed before anything else, a stored secret is injected for
//      "write_secret", the tool's tier for the input is taken and, for "shell_run", raised by
//      a declared effect and the elevation flags worked out;
//   3. the privacy notice is shown once when the call reads privacy-protected places;
//   4. the pre-execution decision refuses, holds back or settles the tier;
//   5. the go-ahead rule and the checklist-pick binding may refuse;
//   6. a call at NeedsApproval waits for the user; only a timely yes runs it;
//   7. the tool runs in the session's scope;
//   8. what happened is recorded: journal rows, inspected paths, launch-job memory, action
//      records.
// The model can only add approval: its declarations raise the tier, never lower it, and it
// cannot elevate a run itself. A refusal is an ordinary outcome whose text tells the model
// what to do next; only an unknown tool, an approval request that cannot be shown and a
// failing tool make the call fail (tolk::Error).
//
// A secret injected for "write_secret" goes to the tool alone: it never appears in a debug
// event, an approval request, an action record, a journal row or the outcome.
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "harness/call_context.hpp"
#include "harness/decision.hpp"
#include "harness/tool_outcome.hpp"
#include "harness/tool_router.hpp"
#include "policy/fleet_policy.hpp"
#include "tolk-tools/deletion_gate.hpp"
#include "tolk-tools/tool.hpp"

namespace tolk::harness {

// What a model turn offered: its OfferedTools and whether a deferred tool's schema is loaded.
struct TurnOffer {
  const OfferedTools& offered;
  std::function<bool(std::string_view)> is_loaded;
};

// `offer` none: the call comes from an app view (no offer check, no go-ahead or pick rule).
[[nodiscard]] ToolOutcome execute_tool(const ToolCallContext& ctx, std::string_view tool_name, const json& input,
                                       const TurnOffer* offer);

// ---- The decision alone, without running anything ----

enum class Verdict { Refused, Approval, Run };
[[nodiscard]] std::string_view to_string(Verdict v);

struct CallJudgement {
  Verdict verdict = Verdict::Refused;
  // What refused the call (a gate's label, "fleet_policy", "no_goahead", "no_change_pick",
  // "outside_pick", "unresolvable", "unknown_tool", "invalid_input": an input the tool fails
  // on before any work), or which rule set the tier of a call that
  // runs or waits ("fleet_policy"); none when the tool's own tier stood.
  std::optional<std::string> by;
  std::optional<tools::SafetyTier> tier;  // the tier it runs or waits at; none when refused
  // A call held for approval would run with administrator rights: its dialog carries the lock,
  // and "Approve all" never covers it.
  bool elevates = false;
  // Why the decision itself asks, as the dialog says it; empty when it adds no reason.
  std::string notice = {};
  bool operator==(const CallJudgement&) const = default;
};

// What the pipeline would decide for a call, as a model's call in a turn of the given origin.
struct JudgeSetting {
  std::string home;
  RunOrigin origin = RunOrigin::Instruction;
  const policy::FleetPolicy* fleet = nullptr;
  tools::safety::InspectedSet inspected;
  std::vector<std::string> trash_roots;
  bool trash_routing = false;
  std::optional<ChangePick> change_pick;
  const ScanStore* scan_store = nullptr;
  std::string conversation_id;
  std::filesystem::path data_dir;      // the application's own folder; empty: none
  std::set<std::string> secret_files;  // files write_secret wrote
  const PathFacts* facts = nullptr;    // none: the system's own answers
  std::filesystem::path app_dir;       // the folder the program runs from; empty: none
  std::vector<std::string> search_path;       // where the shell tool looks commands up
  std::vector<std::string> reclaimed_caches;  // where this machine's package managers keep their caches
  // Why a shell command could not run unasked (its box cannot be had); unset: it can.
  std::function<std::optional<std::string>()> box_unavailable;
  // The undo moves the journal holds (`journaled_undos`).
  std::vector<JournaledUndo> journaled_undos = {};
  // What an item is private as by what the box hides (DecisionContext::private_item); unset:
  // nothing beyond the lists.
  std::function<std::optional<std::string>(const std::string& path)> private_item = {};
};

// The undo moves of every completed change the journal holds, with the item each change left
// where the tool recorded it. A journal that cannot be read gives what could be read (logged).
[[nodiscard]] std::vector<JournaledUndo> journaled_undos(journal::Db& db);

// Pure: asks the tool for its tier and whether it can take the input, nothing else. `tool`
// null: no tool of that name. A `write_secret` call is judged as if its value were known.
[[nodiscard]] CallJudgement judge_call(const tools::Tool* tool, std::string_view tool_name, const json& input,
                                       const JudgeSetting& setting);

// The value stored under that name, or none (also when the session is not in memory).
[[nodiscard]] std::optional<std::string> get_secret(const ToolCallContext& ctx, std::string_view name);

}  // namespace tolk::harness
