#pragma once
// The model's wire records live below the agent, where the tool harness reads them too; the
// agent and its model client name them as their own.
#include "model_wire/types.hpp"

namespace tolk::agent::model {
using namespace ::tolk::model_wire;
}  // namespace tolk::agent::model
