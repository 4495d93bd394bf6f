#pragma once
// The machine facts the frontend shows.
#include "commands/dispatcher.hpp"

namespace tolk::commands::diagnosis {

// The cached machine context as a JSON object (keys in ascending order, absent values as
// null), or null before the first gather or when the cache is damaged. Never gathers.
CommandAnswer get_machine_context(const Context& ctx, const Args& args);

}  // namespace tolk::commands::diagnosis
