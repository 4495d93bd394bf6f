#pragma once
// Staging and clearing server documents for the "tolksurface" scheme.
#include "commands/dispatcher.hpp"

namespace tolk::commands::consumer {

CommandAnswer surface_document_stage(const Context& ctx, const Args& args);
CommandAnswer surface_document_clear(const Context& ctx, const Args& args);

}  // namespace tolk::commands::consumer
