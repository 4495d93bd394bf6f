#pragma once
// The tool router owns every agent tool of the application and is the one source of the
// capability names announced to the server policy and of the tool definitions sent to the
// model. Built once at start-up, then shared read-only (no lock: nothing changes it), so its
// tools must tolerate concurrent calls.
//
// `OfferedTools` records what one model request actually showed the model, so that the
// harness can refuse a call of a tool that was not offered or whose schema is not loaded.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "model_wire/types.hpp"
#include "tolk-tools/tool.hpp"

namespace tolk::harness {

// The capability that lets the model attach a call-to-action to a done card itself.
inline constexpr std::string_view kDoneCtaCapability = "ui_done_cta";

class ToolRouter {
 public:
  // Appends one tool; only during start-up.
  void register_tool(std::unique_ptr<tools::Tool> tool);

  // Every registered tool's name in registration order, then "ui_done_cta". Duplicates stay.
  std::vector<std::string> policy_caps() const;

  // The definitions offered to the model, in registration order: never "find_tools" (the
  // deferred-tool catalog supplies its own), the sixteen gated tools only when activated,
  // and "ui_done" without its "cta" property unless "ui_done_cta" is activated. Built once
  // for each set of activated gated tools and shared from then on: every turn asks.
  std::shared_ptr<const std::vector<model_wire::ToolDef>> model_tool_definitions(
      const std::vector<std::string>& activated) const;

  // The first registered tool of that name, or null.
  const tools::Tool* find(std::string_view name) const;
  const std::vector<std::unique_ptr<tools::Tool>>& tools() const { return tools_; }
  // Each registered tool's definition, in registration order. Built once at registration:
  // every turn needs them twice, and a tool's name, description and schema never change.
  const std::vector<model_wire::ToolDef>& tool_definitions() const { return defs_; }

 private:
  struct Offered {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<const std::vector<model_wire::ToolDef>>> by_activation;
  };

  std::vector<std::unique_ptr<tools::Tool>> tools_;
  std::vector<model_wire::ToolDef> defs_;
  std::unique_ptr<Offered> offered_ = std::make_unique<Offered>();
};

// The definition the router builds for one tool.
model_wire::ToolDef tool_def(const tools::Tool& tool);

enum class OfferStatus { Offered = 0, Catalogued = 1, NotOffered = 2 };

// The names offered in one model request, and the deferred names listed but not offered.
class OfferedTools {
 public:
  static OfferedTools from_defs(const std::vector<model_wire::ToolDef>& defs);
  // Replaces the catalogued set with the catalog's names that were not offered.
  OfferedTools with_catalog(const std::vector<model_wire::ToolDef>& catalog) &&;

  [[nodiscard]] OfferStatus offer(std::string_view name) const;
  const std::unordered_set<std::string>& offered() const { return offered_; }

 private:
  std::unordered_set<std::string> offered_;
  std::unordered_set<std::string> catalogued_;
};

}  // namespace tolk::harness
