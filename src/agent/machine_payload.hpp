#pragma once
// The structured machine description of one turn: the run's base payload (gathered once at
// start-up and never changed) with this turn's locale, onboarding origin and date/uptime.
#include <optional>
#include <string>

#include "agent/model/types.hpp"

namespace tolk::agent {

// A copy of `base` whose locale, origin (an onboarding scan with the seed context as its
// findings, or none) and turn facts are replaced; schema, machine, snapshot and playbooks
// stay as in the base.
model::MachineContextPayload for_turn_at(const model::MachineContextPayload& base,
                                         const std::optional<std::string>& locale,
                                         const std::optional<std::string>& seed_context,
                                         const std::optional<model::TurnFacts>& turn);

// This moment's uptime (absent when it is blank) and local date, "%Y-%m-%d (%A)".
model::TurnFacts turn_facts_now();

}  // namespace tolk::agent
