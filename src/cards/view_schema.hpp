#pragma once
// The `ui_view` input schema shown to the model, and the schema of one view block placed
// under its `blocks`. Most of the protocol's rules are told to the model here, in words; the
// validator (view_payload.hpp, view_outcome.hpp) enforces them with the same vocabulary
// constants. The cta texts and action list come from the card action table, the `live`
// enums from LIVE_SOURCES. Each call builds a fresh, equal value.
#include "core/json.hpp"

namespace tolk::cards {

[[nodiscard]] json view_input_schema();
[[nodiscard]] json block_schema();

}  // namespace tolk::cards
