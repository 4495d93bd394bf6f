#pragma once
// What one harnessed tool call gives back to the conversation: the text of the tool_result
// block, the tool's structured data (null for every harness refusal, denial and skip), whether
// the block is marked as an error, and how the call ended as the person is told it afterwards.
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tolk::harness {

// A call that did not do its work is never told as done: the person said no, nobody answered
// the dialog, the box stopped what it tried, the harness held it back, or it ran and failed.
enum class CallEnd { Done, Declined, Unanswered, BoxStopped, HeldBack, Failed };

// The word the frontend reads: "done", "declined", "unanswered", "stopped", "held_back", "failed".
constexpr std::string_view to_string(CallEnd end) {
  switch (end) {
    case CallEnd::Done: return "done";
    case CallEnd::Declined: return "declined";
    case CallEnd::Unanswered: return "unanswered";
    case CallEnd::BoxStopped: return "stopped";
    case CallEnd::HeldBack: return "held_back";
    case CallEnd::Failed: return "failed";
  }
  return "done";
}

struct [[nodiscard]] ToolOutcome {
  std::string text;
  json data;  // null unless the tool ran
  bool is_error = false;
  CallEnd end = CallEnd::Done;

  bool operator==(const ToolOutcome&) const = default;
};

}  // namespace tolk::harness
