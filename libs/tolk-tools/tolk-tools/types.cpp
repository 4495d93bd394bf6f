#include "tolk-tools/types.hpp"

namespace tolk::tools {

std::string_view to_string(SafetyTier t) {
  switch (t) {
    case SafetyTier::ReadOnly: return "ReadOnly";
    case SafetyTier::SafeAction: return "SafeAction";
    case SafetyTier::NeedsApproval: return "NeedsApproval";
  }
  return "ReadOnly";
}

std::optional<SafetyTier> safety_tier_from_string(std::string_view s) {
  if (s == "ReadOnly") return SafetyTier::ReadOnly;
  if (s == "SafeAction") return SafetyTier::SafeAction;
  if (s == "NeedsApproval") return SafetyTier::NeedsApproval;
  return std::nullopt;
}

}  // namespace tolk::tools
