#pragma once
// The card action table: the one-tap actions a card's `cta` button may carry. It is the one
// place that names the actions, the capability under which their button is offered, what
// the model is told about each, and whether the model may author the button at all. The
// `ui_done` and `ui_view` schemas, the done and complete builders and the conversation loop
// all read it; every list and text derived from it follows table order.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tolk::cards {

struct HarnessAction {
  std::string_view action;                      // the value of `cta.action`
  std::optional<std::string_view> surface;      // capability name that offers the button
  std::optional<std::string_view> offer_hint;   // when to offer it (goes into cta_description)
  std::optional<std::string_view> description;  // what it does (the `cta.action` description)
  std::span<const std::string_view> platforms;  // where it exists; nothing filters on it
  bool server_composed = false;                 // the server builds the button; never the model
  // The action only brings the user to the last step, which they take themselves (Empty the
  // Trash). Declared with the row; nothing reads it yet.
  bool user_finishes = false;
};

namespace detail {
inline constexpr std::array<std::string_view, 1> kMacOnly = {"macos"};
inline constexpr std::array<std::string_view, 3> kDesktop = {"macos", "windows", "linux"};
}  // namespace detail

inline constexpr std::array<HarnessAction, 3> HARNESS_ACTIONS = {{
    {"system_restart", "ui_done_cta",
     "'system_restart' \u2014 offer it when a restart is the remaining fix (high uptime + "
     "swap/memory pressure the caches can't touch).",
     "'system_restart' gracefully restarts the Mac; the user gets macOS's own save-your-work "
     "confirm.",
     detail::kMacOnly, false, false},
    {"open_trash", "ui_done_cta",
     "'open_trash' \u2014 offer it when you put files in the Trash (an uninstall or a big-file "
     "cleanup) so the user is one click from Empty; you can NEVER empty the Trash yourself, so "
     "never claim you did and never say space was 'freed' until they empty it.",
     "'open_trash' opens the real Finder Trash window (with its Empty button) \u2014 use after "
     "moving anything to the Trash.",
     detail::kMacOnly, false, true},
    {"resume_handoff", "ui_done_cta", std::nullopt,
     "'resume_handoff' starts a fresh conversation that picks up from your saved handoff note "
     "\u2014 attach it ONLY when you are wrapping up a capped conversation and have just "
     "written the handoff note (the harness directive tells you when).",
     detail::kDesktop, false, false},
}};

// The row whose `action` is exactly `action` (byte for byte, no trimming).
[[nodiscard]] const HarnessAction* find_harness_action(std::string_view action);

// The description of a schema's `cta` object: prefix, the offer hint of every row the model
// may author that has one, suffix, joined with single spaces (empty parts keep theirs).
[[nodiscard]] std::string cta_description(std::string_view prefix, std::string_view suffix);

// True when the model may author a `cta` with this action: a row matches and the server does
// not compose it. Case-sensitive, untrimmed.
[[nodiscard]] bool is_model_authored(std::string_view action);

// The `enum` of `cta.action`: the actions the model may author, in table order.
[[nodiscard]] std::vector<std::string> cta_action_list();
// The description of `cta.action`: those rows' descriptions joined with single spaces.
[[nodiscard]] std::string cta_action_description();

// The payload without its `cta` when that `cta` carries an action the model authors; nothing
// when there is no such `cta` (not an object, no `cta` object, no string `action`, no row, or
// a server-composed row). The argument is never changed. The conversation loop applies it to
// `ui_done` and `ui_view` input when the turn does not offer the button.
[[nodiscard]] std::optional<json> strip_model_authored_cta(const json& payload);

}  // namespace tolk::cards
