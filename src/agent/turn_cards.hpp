#pragma once
// The card path of a turn: one "ui_*" call, alone in its reply, becomes the payload the user
// sees, or a refusal the model gets back. A call-to-action the model may not author is taken
// out first unless the turn offers the button; checklist references are rebound through the
// caller's rewriter, which alone knows the session.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cards/checklist_rewrite.hpp"
#include "core/json.hpp"

namespace tolk::agent {

// The activated tool that lets the model author a card's button itself.
inline constexpr std::string_view kDoneCtaCapability = "ui_done_cta";

// NotOffered: a registered card tool this pass did not offer; `result_text` is the harness's
// refusal.
enum class CardBuildKind { Shown, StaleChecklist, Invalid, NotOffered };

struct CardBuild {
  CardBuildKind kind = CardBuildKind::Invalid;
  std::string payload;      // Shown: the card payload
  std::string result_text;  // Shown: the tool result; otherwise the refusal for the model
  std::string error;        // StaleChecklist and Invalid: the builder's message
};

using ScanRefRewriter = std::function<cards::RewrittenCard(std::string_view tool_name, std::string_view payload)>;

[[nodiscard]] CardBuild build_card(std::string_view name, const json& input, bool cta_offered,
                                   const ScanRefRewriter& rewrite_refs);

}  // namespace tolk::agent
