#pragma once
// The values that travel with every tool call.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::tools {

// Numeric order is the order of increasing caution.
enum class SafetyTier : std::uint8_t { ReadOnly = 0, SafeAction = 1, NeedsApproval = 2 };

std::string_view to_string(SafetyTier t);
std::optional<SafetyTier> safety_tier_from_string(std::string_view s);

// One change a run made; an empty undo_tool means nothing can undo it.
struct ChangeRecord {
  std::string description;
  std::string undo_tool;
  nlohmann::json undo_input;
};

struct ToolResult {
  std::string output;  // goes back to the model as the tool result
  nlohmann::json data = nlohmann::json::object();  // "exit_code", "bytes_freed", "timed_out", "skipped" ...
  std::vector<ChangeRecord> changes;
};

}  // namespace tolk::tools
