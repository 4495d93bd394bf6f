#pragma once
// What one harnessed tool call gives back to the conversation: the text of the tool_result
// block, the tool's structured data (null for every harness refusal, denial and skip), and
// whether the block is marked as an error.
#include <string>

#include "core/json.hpp"

namespace tolk::harness {

struct [[nodiscard]] ToolOutcome {
  std::string text;
  json data;  // null unless the tool ran
  bool is_error = false;

  bool operator==(const ToolOutcome&) const = default;
};

}  // namespace tolk::harness
