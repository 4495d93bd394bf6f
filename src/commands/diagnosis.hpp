#pragma once
// The machine facts and the quick diagnosis cards the frontend shows.
#include "commands/dispatcher.hpp"

namespace tolk::commands::diagnosis {

// The cached machine context as a JSON object (keys in ascending order, absent values as
// null), or null before the first gather or when the cache is damaged. Never gathers.
CommandAnswer get_machine_context(const Context& ctx, const Args& args);

// The card for the problem word as a JSON text (the frontend parses it). The database lock
// is held only while the cached scan rows are read, never while a probe runs.
CommandAnswer get_diagnosis(const Context& ctx, const Args& args);
// The early slow-Mac card as a JSON text for "slow"; null for any other word, which touches
// nothing.
CommandAnswer get_diagnosis_partial(const Context& ctx, const Args& args);

}  // namespace tolk::commands::diagnosis
