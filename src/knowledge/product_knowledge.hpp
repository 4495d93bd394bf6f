#pragma once
// The agent tool "product_knowledge": the current product facts (version, plans and prices,
// account, FAQ) fetched from the backend and rendered as one plain-text brief the model
// quotes. It never fails as a call: every failure is a result with an "error" code.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "tolk-tools/tool.hpp"

namespace tolk::knowledge {

struct PkPricingOption {
  std::string name;
  std::string price;
  std::string unit;
  std::string detail;
};

struct PkFaq {
  std::string q;
  std::string a;
};

struct ProductKnowledge {
  std::optional<std::string> version;
  std::optional<std::string> pricing_header;
  std::vector<PkPricingOption> pricing;
  std::optional<std::string> pricing_note;
  std::vector<PkFaq> faq;
  std::optional<std::string> client_header;
  std::vector<std::string> client_facts;
  std::optional<std::string> account_header;
  std::vector<std::string> account_facts;
};

// The backend's answer, read strictly (a key twice, a wrong type or a missing required key
// throws tolk::Error); unknown keys are skipped.
ProductKnowledge parse_product_knowledge(std::string_view body);
std::string render_brief(const ProductKnowledge& pk);

class ProductKnowledgeTool final : public tools::Tool {
 public:
  std::string_view name() const override { return "product_knowledge"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  tools::ToolResult execute(const nlohmann::json& input) const override;
};

}  // namespace tolk::knowledge
