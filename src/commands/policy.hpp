#pragma once
// The server policy's values for the frontend: its remote flags and its translation bundles,
// read from the cached policy when it is valid for the router's capabilities. Both run in
// place, never fail and take no lock; without a valid policy they answer {} and null.
#include "commands/dispatcher.hpp"

namespace tolk::commands::consumer {

CommandAnswer policy_remote_flags(const Context& ctx, const Args& args);
CommandAnswer policy_i18n_bundles(const Context& ctx, const Args& args);

}  // namespace tolk::commands::consumer
