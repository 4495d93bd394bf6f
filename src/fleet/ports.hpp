#pragma once
// What the fleet code needs of parts that live elsewhere, as narrow interfaces those parts
// implement: the agent's playbook list (rescanned after the check-in rewrote fleet
// playbooks) and the health check (re-run by a remediation's verification). Until a part
// registers its side, the fleet code goes without it: no rescan, no verification.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tolk::fleet {

class PlaybookRegistryHandle {
 public:
  virtual ~PlaybookRegistryHandle() = default;
  // Rescans the playbook folders under the list's write lock and, still holding it, calls
  // `after` with the number of playbooks now known. False, without a rescan, when the lock
  // is unusable (an earlier holder failed while holding it).
  virtual bool reload(const std::function<void(std::size_t)>& after) = 0;
};

// The health check as the fleet runs it: the score's JSON text, or "null" when no score came
// out; throws tolk::Error with the health check's own text. It stores the score and starts
// the check-in itself, as every health check does.
struct HealthCheckPort {
  std::function<std::string()> run;
};

// Emits an event to every window of the frontend; false when it could not be delivered.
using EmitEvent = std::function<bool(std::string_view event, const json& payload)>;

}  // namespace tolk::fleet
