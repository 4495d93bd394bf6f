#pragma once
// The agent tool "web_fetch": one web page by URL, as text for the model (HTML converted).
// It reaches arbitrary servers and sends no identity. Redirects are followed one hop at a
// time, and every connection (the first and each redirect target) is refused when its
// resolved address is on this machine or a private, link-local or multicast network, so
// a page cannot point the tool at the user's own network. Failures are ordinary results
// with an "error" code in the data.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "tolk-tools/tool.hpp"

namespace tolk::knowledge {

struct WebFetchLimits {
  std::chrono::milliseconds timeout{30'000};
  int max_redirects = 5;
  std::size_t body_limit = 524'288;
  std::size_t text_limit = 100'000;
  std::size_t wrap_width = 100;
  // Lets loopback addresses through (never the other refused ranges). Set only by tests,
  // which serve their pages on 127.0.0.1.
  bool allow_loopback = false;
};

// Whether the tool may connect to this numeric address ("10.0.0.1", "fe80::1").
bool is_fetchable_address(std::string_view address, bool allow_loopback);

class WebFetchTool final : public tools::Tool {
 public:
  WebFetchTool() = default;
  explicit WebFetchTool(WebFetchLimits limits) : limits_(limits) {}

  std::string_view name() const override { return "web_fetch"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  std::optional<std::string> input_error(const nlohmann::json& input) const override;
  // Throws only for a missing URL.
  tools::ToolResult execute(const nlohmann::json& input) const override;

 private:
  WebFetchLimits limits_;
};

}  // namespace tolk::knowledge
