/*
 * Turns the fleet policy from JSON text into a FleetPolicy and back, and picks the effect a tool
 * call gets. Reading passes the text through a strict parse and one RecordReader per rule, and
 * throws at the first bad value; load turns that throw into none. Type and effect strings are kept
 * as they come and are judged only when a tool call is resolved, which works on the parsed rules
 * and touches no file. Writing builds an ordered document and replaces the file atomically.
 */
#include "policy/fleet_policy.hpp"

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "policy/record_reader.hpp"

namespace tolk::policy {

namespace {

std::uint32_t read_version(const json& doc) {
  auto it = doc.find("version");
  // Only absence means 0. A null version is found, is not a number, and so throws below.
  if (it == doc.end()) return 0;
  // A non-negative whole number that fits 32 bits; 1.0, -1 and 2^32 are not.
  // (The reader gives every non-negative whole number as unsigned.)
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= UINT32_MAX)
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  throw Error("invalid \"version\": expected a whole number from 0 to 4294967295");
}

PolicyRule read_rule(const json& obj) {
  RecordReader r(obj, "rule");
  PolicyRule rule;
  rule.type = r.required_text("type");
  rule.selector = r.required_text("selector");
  rule.effect = r.required_text("effect");
  rule.condition = r.optional_object("condition");
  return rule;
}

// "*" alone covers everything; a final "*" makes the rest a prefix; anything else is exact.
bool covers(std::string_view selector, std::string_view tool) {
  if (selector.empty()) return false;
  if (selector == "*") return true;
  // "mac_*" leaves the prefix "mac_", which covers "mac_app_list" and also "mac_" itself.
  if (selector.back() == '*') return tool.starts_with(selector.substr(0, selector.size() - 1));
  return selector == tool;
}

bool applies(const PolicyRule& rule, const json& input) {
  if (!rule.condition) return true;
  auto pattern = rule.condition->find("command_pattern");
  // A pattern that is missing or no string, such as 7 or null, does not narrow the rule: it then
  // applies to every input.
  if (pattern == rule.condition->end() || !pattern->is_string()) return true;
  auto command = get_string(input, "command");
  // A string pattern needs a string command to compare with, so even "*" does not match an input
  // without one.
  if (!command) return false;
  std::string_view p = pattern->get_ref<const std::string&>();
  if (!p.empty() && p.back() == '*') return std::string_view(*command).starts_with(p.substr(0, p.size() - 1));
  return *command == p;
}

std::optional<SafetyEffect> effect_of(std::string_view effect) {
  if (effect == "block") return SafetyEffect::Block;
  if (effect == "require_approval") return SafetyEffect::RequireApproval;
  if (effect == "auto_approve") return SafetyEffect::AutoApprove;
  return std::nullopt;
}

}  // namespace

FleetPolicy parse_fleet_policy(std::string_view text) {
  if (!is_valid_utf8(text)) throw Error("the file is not UTF-8 text");
  // The paths name the document and each rule, where a repeated key is refused. Inside a condition
  // a repeated key is accepted and the last value counts.
  json doc = parse_strict_record(text, {"", "/rules/*"});
  // Built for its check alone: a document that is not an object throws here, before the lookups
  // below could find nothing and give an empty policy.
  RecordReader r(doc, "fleet policy");
  FleetPolicy p;
  p.version = read_version(doc);
  if (auto it = doc.find("rules"); it != doc.end()) {
    if (!it->is_array()) throw Error("invalid \"rules\": expected a list of rules");
    for (const json& rule : *it) p.rules.push_back(read_rule(rule));
  }
  return p;
}

std::string fleet_policy_text(const FleetPolicy& policy) {
  ojson o = ojson::object();
  o["version"] = policy.version;
  ojson rules = ojson::array();
  for (const PolicyRule& r : policy.rules) {
    ojson rule = ojson::object();
    rule["type"] = r.type;
    rule["selector"] = r.selector;
    rule["effect"] = r.effect;
    // Through text, so the condition's keys come out in byte order at every depth.
    rule["condition"] = r.condition ? parse_strict_ordered(to_compact(*r.condition)) : ojson(nullptr);
    rules.push_back(std::move(rule));
  }
  o["rules"] = std::move(rules);
  return to_pretty(o);
}

std::optional<FleetPolicy> FleetPolicy::load(const std::filesystem::path& data_dir) {
  auto bytes = read_file(data_dir / kFleetPolicyFile);
  if (!bytes) return std::nullopt;
  try {
    return parse_fleet_policy(*bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void FleetPolicy::save(const std::filesystem::path& data_dir) const {
  if (auto ec = write_atomic(data_dir / kFleetPolicyFile, fleet_policy_text(*this))) throw Error(ec.message());
}

std::optional<SafetyEffect> resolve_safety_effect(const FleetPolicy& policy, std::string_view tool_name,
                                                  const json& input) {
  std::optional<SafetyEffect> current;
  for (const PolicyRule& rule : policy.rules) {
    if (rule.type != "safety" || !covers(rule.selector, tool_name) || !applies(rule, input)) continue;
    auto effect = effect_of(rule.effect);
    if (!effect) continue;
    // Compares by enum order, so SafetyEffect must stay in rising strictness: AutoApprove followed
    // by Block gives Block, and a later RequireApproval leaves it.
    if (!current || *effect > *current) current = effect;
  }
  return current;
}

}  // namespace tolk::policy
