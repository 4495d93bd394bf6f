#include "agent/turn_cards.hpp"

#include <exception>

#include "agent/turn_tools.hpp"
#include "cards/card_payload.hpp"
#include "cards/harness_actions.hpp"
#include "core/error.hpp"

namespace tolk::agent {

CardBuild build_card(std::string_view name, const json& input, bool cta_offered, const ScanRefRewriter& rewrite_refs) {
  json used = input;
  if ((name == "ui_done" || name == "ui_view") && !cta_offered) {
    if (auto stripped = cards::strip_model_authored_cta(input)) used = std::move(*stripped);
  }
  CardBuild out;
  try {
    const std::string payload = cards::ui_payload_from_tool_call(name, used);
    auto rewritten = rewrite_refs(name, payload);
    out.kind = CardBuildKind::Shown;
    out.payload = std::move(rewritten.payload);
    out.result_text = rewritten.note ? to_compact(*rewritten.note)
                                     : to_compact(json{{"kind", "rendered"}, {"tool", std::string(name)}});
  } catch (const cards::StaleScanChecklist& e) {
    out.kind = CardBuildKind::StaleChecklist;
    out.error = e.message();
    out.result_text = e.message();
  } catch (const Error& e) {
    out.kind = CardBuildKind::Invalid;
    out.error = e.message();
    out.result_text = invalid_card_refusal(e.message());
  } catch (const std::exception& e) {
    out.kind = CardBuildKind::Invalid;
    out.error = e.what();
    out.result_text = invalid_card_refusal(e.what());
  }
  return out;
}

}  // namespace tolk::agent
