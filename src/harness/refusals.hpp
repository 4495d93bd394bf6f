#pragma once
// The texts the model receives when the harness's own rules stop a call: a tool that was not
// offered or not loaded this turn, a change without the customer's go-ahead, a removal
// outside the customer's checklist pick. Each is one line of compact JSON with its keys in
// ascending byte order and "ran" false, so the model always reads that nothing ran, why, and
// what to do next. Pure builders; none fails.
#include <string>
#include <string_view>
#include <vector>

#include "harness/session_state.hpp"

namespace tolk::harness {

[[nodiscard]] std::string not_offered_refusal(std::string_view tool);
// `loaded`: the call loaded the tool's schema, so the model can call it again now.
[[nodiscard]] std::string not_loaded_refusal(std::string_view tool, bool loaded);
// The reason names how the turn started ("skipped", "confirmed_own_step",
// "typed_past_pending_card"); every other origin gets the general reason.
[[nodiscard]] std::string no_goahead_refusal(std::string_view tool, RunOrigin origin);
[[nodiscard]] std::string pick_required_refusal(std::string_view tool);
[[nodiscard]] std::string not_picked_refusal(std::string_view tool, const std::vector<std::string>& outside_pick,
                                             std::string_view reason);
[[nodiscard]] std::string unresolved_ids_refusal(std::string_view tool, std::string_view reason);

}  // namespace tolk::harness
