#pragma once
// `write_secret`: appends a line holding a credential the user typed into a secure-input
// card to a file, without the model ever seeing the credential. The model names the secret
// by `secret_name`; the harness adds the stored value to this tool's input alone, under
// SECRET_VALUE_KEY, just before the run.
//
// The promise: the value appears only in the file. The output, the data, the change record
// and every error text name the path, never the value or the filled line, and the line's
// buffer is wiped after the write. The file is written only at an absolute path, never
// through a symbolic link at its last component, only when it is a regular file; a new file
// is created 0600 (an existing one keeps its mode and content). A failed write leaves the
// file as it was.
#include <string_view>

#include "tolk-tools/tool.hpp"

namespace tolk::cards {

inline constexpr std::string_view SECRET_VALUE_KEY = "__secret_value__";
inline constexpr std::string_view SECRET_PLACEHOLDER = "{{value}}";

class WriteSecretTool final : public tools::Tool {
 public:
  std::string_view name() const override { return "write_secret"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::SafeAction; }
  std::optional<std::string> input_error(const nlohmann::json& input) const override;
  tools::ToolResult execute(const nlohmann::json& input) const override;
};

}  // namespace tolk::cards
