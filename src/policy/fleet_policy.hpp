#pragma once
// The fleet's rules: "fleet_policy.json" in the data directory, written by the dashboard
// check-in and read afresh for every tool call. `resolve_safety_effect` gives the strictest
// effect among the "safety" rules that cover a tool call, whatever their order.
//
// Loading is lenient about keys it does not know and strict about values: one malformed rule
// (a missing type, selector or effect, a defined key twice, a value of the wrong type) makes
// the whole file unreadable, and loading then gives none, silently, as if there were no
// rules. Saving replaces the file whole (write_atomic), so a tool call never reads half a
// file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tolk::policy {

inline constexpr const char* kFleetPolicyFile = "fleet_policy.json";

// In rising strictness.
enum class SafetyEffect { AutoApprove, RequireApproval, Block };

struct PolicyRule {
  std::string type;                // only "safety" rules take part
  std::string selector;            // "*", an exact tool name, or a prefix ending in "*"
  std::string effect;              // "block", "require_approval", "auto_approve"; else inert
  std::optional<json> condition;   // an object; only "command_pattern" is read

  bool operator==(const PolicyRule&) const = default;
};

struct FleetPolicy {
  std::uint32_t version = 0;  // the dashboard's; kept, never interpreted
  std::vector<PolicyRule> rules;

  bool operator==(const FleetPolicy&) const = default;

  // The rules of "fleet_policy.json", or none when it is missing or unreadable.
  static std::optional<FleetPolicy> load(const std::filesystem::path& data_dir);
  // Replaces the file; throws tolk::Error with the system's error text, nothing added.
  void save(const std::filesystem::path& data_dir) const;
};

// The file's text as a policy; throws tolk::Error with the reason.
FleetPolicy parse_fleet_policy(std::string_view text);
// Pretty-printed, keys in declared order ("condition" null when absent, its own keys in byte
// order), no newline at the end.
std::string fleet_policy_text(const FleetPolicy& policy);

// The strictest effect of the "safety" rules whose selector covers `tool_name` and whose
// condition holds for `input`; none when no such rule has a known effect. Never fails.
[[nodiscard]] std::optional<SafetyEffect> resolve_safety_effect(const FleetPolicy& policy, std::string_view tool_name,
                                                                const json& input);

}  // namespace tolk::policy
