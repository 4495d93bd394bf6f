#pragma once
// The pre-execution decision: before any tool runs, the organisation's fleet rules and the
// command safety gates settle whether the call is refused, held back by a gate, or may
// proceed, and at which approval tier. Fleet rules come first (a block refuses outright;
// require-approval and auto-approve set the tier, and the gates still run after them), then
// the gates of "shell_run" and "mac_move_file". Every other tool proceeds at its tier.
//
// Pure: reads its arguments only, changes nothing, never fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "policy/fleet_policy.hpp"
#include "tolk-tools/deletion_gate.hpp"
#include "tolk-tools/types.hpp"

namespace tolk::harness {

inline constexpr std::string_view kFleetBlockText =
    "Action blocked by fleet policy. Contact your IT administrator.";

// Which gate held a call back: the shell safety gate (deletion and hard limits), the
// protected-resource or trash-route gate, or the persistence gate.
enum class GateFamily : std::uint8_t { Safety, Resource, Effect };

struct Refuse {
  std::string text;
  bool operator==(const Refuse&) const = default;
};

struct Gated {
  std::string label;    // the refusal kind or the gate's tag
  std::string subject;  // the command line, or "{source} -> {destination}"
  std::string message;  // the gate's own text for the model
  GateFamily gate = GateFamily::Safety;
  bool operator==(const Gated&) const = default;
};

struct Proceed {
  tools::SafetyTier tier = tools::SafetyTier::ReadOnly;
  bool is_deletion = false;  // only a shell command the gate library reads as a deletion
  bool operator==(const Proceed&) const = default;
};

using PreExecDecision = std::variant<Refuse, Gated, Proceed>;

// The Trash folders handed to the trash-route gates, and whether those gates run at all
// (only while the server policy activates "mac_move_to_trash").
struct TrashRouting {
  std::vector<std::string> roots;
  bool active = false;
};

[[nodiscard]] PreExecDecision decide_pre_exec(std::string_view tool_name, const json& input, tools::SafetyTier tier,
                                              const policy::FleetPolicy* fleet,
                                              const tools::safety::InspectedSet& inspected, std::string_view home,
                                              const TrashRouting& trash);

// Whether the call changes the machine, judged from its tier: ReadOnly never, NeedsApproval
// always; at SafeAction a shell command only when it is state-changing, "write_secret" and
// "write_knowledge" never, every other tool always.
[[nodiscard]] bool changes_the_machine(std::string_view tool_name, const json& input, tools::SafetyTier tier);

// A move counts as one between volumes unless both paths are absolute, free of ".." segments
// and on the same volume root.
[[nodiscard]] bool crosses_volumes(std::string_view source, std::string_view destination);
// "/volumes/<name>" (slashes collapsed, lower-cased) for a path on a mounted volume, else "/".
[[nodiscard]] std::string volume_root(std::string_view path);

}  // namespace tolk::harness
