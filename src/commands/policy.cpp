/*
 * Answers the frontend's questions about the cached policy by passing the data directory and the
 * router's capabilities to the policy accessors, and converts what they find to ordered JSON.
 */
#include "commands/policy.hpp"

#include "app/app_state.hpp"
#include "policy/accessors.hpp"

namespace tolk::commands::consumer {

CommandAnswer policy_remote_flags(const Context& ctx, const Args&) {
  const auto& state = ctx.state<app::AppState>();
  // Starts as an object, so a missing policy gives {} and not null.
  ojson flags = ojson::object();
  if (auto f = tolk::policy::remote_flags(state.app_data_dir, state.policy_caps))
    for (const auto& [name, on] : *f) flags[name] = on;
  return CommandAnswer::success(std::move(flags));
}

CommandAnswer policy_i18n_bundles(const Context& ctx, const Args&) {
  const auto& state = ctx.state<app::AppState>();
  auto bundles = tolk::policy::i18n_bundles(state.app_data_dir, state.policy_caps);
  if (!bundles) return CommandAnswer::success(nullptr);
  // Going through text turns the bundles into the ordered JSON type that an answer carries.
  return CommandAnswer::success(parse_strict_ordered(to_compact(*bundles)));
}

}  // namespace tolk::commands::consumer
