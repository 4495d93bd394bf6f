/*
 * Builds one turn's machine description by copying the run's base payload and replacing the parts
 * that change between turns.
 */
#include "agent/machine_payload.hpp"

#include "core/text.hpp"
#include "core/time.hpp"
#include "machine/system_snapshot.hpp"

namespace tolk::agent {

model::MachineContextPayload for_turn_at(const model::MachineContextPayload& base,
                                         const std::optional<std::string>& locale,
                                         const std::optional<std::string>& seed_context,
                                         const std::optional<model::TurnFacts>& turn) {
  model::MachineContextPayload p = base;
  p.locale = locale;
  // A seed context that is present but empty still yields an origin; absence alone clears it.
  p.origin = seed_context ? std::optional(model::OnboardingScanOrigin{*seed_context}) : std::nullopt;
  p.turn = turn;
  return p;
}

model::TurnFacts turn_facts_now() {
  model::TurnFacts facts;
  std::string uptime = machine::gather_uptime();
  // Trimming only decides whether the uptime counts as blank; the text is stored untrimmed.
  if (!trim(uptime).empty()) facts.uptime = std::move(uptime);
  facts.today = format_local(clock().now(), "%Y-%m-%d (%A)");
  return facts;
}

}  // namespace tolk::agent
