#pragma once
// The macOS part of the agent's tool list: `register_tools` appends the macOS tools in one
// fixed order, which is the order the router holds and offers them in. The order lives in
// one table (registry.cpp); a tool joins at its own row when it is built, so the tools
// already present keep their relative order. The list is only appended to.
#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "tolk-tools/tool.hpp"

namespace tolk::platform::macos {

inline constexpr std::size_t kMacToolCount = 35;

using MakeTool = std::unique_ptr<tools::Tool> (*)(const std::optional<std::filesystem::path>& database);

struct MacToolRow {
  std::string_view name;
  MakeTool make;  // null while the tool is not built yet
};

// Every macOS tool in registration order.
const std::array<MacToolRow, kMacToolCount>& mac_tool_table();

// Appends each built tool of the table, in order, behind what `tools` already holds.
// `database` is the journal database file, when there is one.
void register_tools(std::vector<std::unique_ptr<tools::Tool>>& tools,
                    const std::optional<std::filesystem::path>& database);

// The folder holding the database file: none without a path, or for a path without a parent
// (a bare root or a bare file name).
std::optional<std::filesystem::path> database_folder(const std::optional<std::filesystem::path>& database);

}  // namespace tolk::platform::macos
