#pragma once
// The interface every agent tool implements. Tool objects are shared read-only by every
// thread for the life of the application; a tool with mutable state guards it itself.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "tolk-tools/types.hpp"

namespace tolk::tools {

// The reserved input key under which the harness hands a tool back the facts it pinned when
// the call was decided; the harness strips it from every input the model sends.
inline constexpr std::string_view kPinnedInputKey = "__harness_pinned__";
// The reserved key of a change record's undo input under which a tool records what its change
// left (the item's identity, a set-aside file's place and hash). Only the journal's copy is
// ever believed: the harness strips the key from every input a caller sends.
inline constexpr std::string_view kRecordedItemKey = "__recorded_item__";

// What a tool reads about its target when the call is decided: a text the approval dialog
// shows beside the model's reason, and the facts the run must find unchanged.
struct DecisionFacts {
  std::string shown;
  nlohmann::json pinned;
};

class Tool {
 public:
  virtual ~Tool() = default;

  virtual std::string_view name() const = 0;
  virtual std::string_view description() const = 0;
  virtual nlohmann::json input_schema() const = 0;
  virtual SafetyTier safety_tier() const = 0;
  // The frontend view that renders this tool's result, for the few tools that have one.
  virtual std::optional<std::string_view> ui_resource_uri() const { return std::nullopt; }
  // Never fails: an input a rule cannot read gets the tier the rule gives that case.
  virtual SafetyTier safety_tier_for_input(const nlohmann::json& /*input*/) const {
    return safety_tier();
  }
  // Read once when the harness has decided to let the call go ahead (before any approval);
  // the pinned facts come back in the run's input under kPinnedInputKey. Most tools have none.
  virtual std::optional<DecisionFacts> decision_facts(const nlohmann::json& /*input*/) const {
    return std::nullopt;
  }
  // The error a call fails with, before any work, for an input the tool cannot take (a
  // missing field, a number where a path goes): the very text `execute` fails with for it, as
  // `execute` asks this first. The harness asks it before its decision, so such a call is
  // refused without a dialog. Only checks that need no work: no file, program or network.
  [[nodiscard]] virtual std::optional<std::string> input_error(const nlohmann::json& /*input*/) const {
    return std::nullopt;
  }
  // The error a call fails with for where its input leads, found by looking and changing
  // nothing (a path whose folders lead into a refused place, a move that cannot be planned):
  // the very text `execute` fails with for it. The harness asks it once its decision lets the
  // call go ahead, so such a call is refused without a dialog too, while the decision's own
  // refusals keep their reasons. It may read file metadata and list folders; it runs no
  // program and reaches no network.
  [[nodiscard]] virtual std::optional<std::string> input_refusal(const nlohmann::json& /*input*/) const {
    return std::nullopt;
  }
  // Runs the call on the calling thread (the harness runs it on a worker). A refusal is an
  // ordinary result whose output says why; only real failures throw tolk::Error.
  virtual ToolResult execute(const nlohmann::json& input) const = 0;
};

}  // namespace tolk::tools
