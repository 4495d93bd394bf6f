#pragma once
// The go-ahead rules: the model may inspect the machine freely but change it only after the
// customer gave a go-ahead in the card interface. These functions read how a turn started
// (its run origin) from the turn's interface event, the typed text and the card on screen;
// what kind of answer that card waits for; when a checklist tap is a pick that approves a
// change and which rows it ticked; and whether a removal bound to checklist rows stays
// inside that pick. Pure over their arguments (the pick binding reads the scan store).
//
// "The card on screen" is found one way everywhere: walk the history back past the
// non-assistant messages (noting the tool calls whose results were errors) to the newest
// assistant message; its plain text is the one candidate, or else each of its "ui_*" calls
// whose result was no error, in order, as the card payload the card builder gives (a call
// that does not build is passed over).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model_wire/types.hpp"
#include "core/json.hpp"
#include "harness/scan_store.hpp"
#include "harness/session_state.hpp"

namespace tolk::harness {

using History = std::vector<model_wire::Message>;

// What the card on screen waits for.
enum class PendingButton : std::uint8_t { RunStep = 0, WaitForUser = 1, ApprovingChecklist = 2, Nothing = 3 };

inline constexpr std::string_view kSkipStepText = "Skip this optional step and continue.";

[[nodiscard]] PendingButton payload_button(std::string_view card_text);
[[nodiscard]] PendingButton pending_card_button(const History& history);
// The event's "selected" strings are all labels of the approving checklist on screen.
[[nodiscard]] bool action_is_change_pick(const json* event_value, const History& history);
// `event_type` none: the turn has no interface event.
[[nodiscard]] RunOrigin run_origin(const std::optional<std::string>& event_type, std::string_view user_text,
                                   const History& history, const json* event_value);
[[nodiscard]] std::optional<ChangePick> change_pick(const std::optional<std::string>& event_type,
                                                    const json* event_value, const History& history);

// A "mac_uninstall_app" call with "action" "remove": the rows it acts on.
struct PickBoundCall {
  std::string scan_id;
  std::vector<std::string> ids;
  bool operator==(const PickBoundCall&) const = default;
};
[[nodiscard]] std::optional<PickBoundCall> pick_bound_call(std::string_view tool_name, const json& input);

struct Bound {
  bool operator==(const Bound&) const = default;
};
struct PickRequired {
  bool operator==(const PickRequired&) const = default;
};
struct NotPicked {
  std::vector<std::string> ids;  // outside the pick, in the call's order
  std::string reason;
  bool operator==(const NotPicked&) const = default;
};
struct Unresolved {
  std::string reason;
  bool operator==(const Unresolved&) const = default;
};
using PickBinding = std::variant<Bound, PickRequired, NotPicked, Unresolved>;

inline constexpr std::string_view kOutsidePickReason = "The customer did not tick these on the checklist.";

// `picked` none: no pick this turn.
[[nodiscard]] PickBinding decide_pick_binding(const RowExpansion& expanded, const std::optional<PickedRows>& picked);
// Asks the store (none: no store, every scan counts as unknown).
[[nodiscard]] PickBinding resolve_pick_binding(std::string_view conversation_id, const PickBoundCall& call,
                                               const std::optional<ChangePick>& pick, const ScanStore* store);

}  // namespace tolk::harness
