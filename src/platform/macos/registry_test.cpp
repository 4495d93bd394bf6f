#include "platform/macos/registry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolk::platform::macos {
namespace {

// The order the router holds and offers the macOS tools in.
const std::vector<std::string_view> kOrder = {
    "mac_network_info", "mac_ping", "mac_dns_check", "mac_http_check", "mac_flush_dns",
    "mac_printer_list", "mac_print_queue", "mac_cancel_print_jobs", "mac_restart_cups",
    "mac_system_info", "mac_process_list", "mac_disk_usage", "mac_kill_process", "mac_clear_caches",
    "mac_performance_diagnose", "mac_process_snapshot", "browser_extensions", "mac_app_list",
    "mac_app_logs", "mac_app_support_ls", "mac_clear_app_cache", "mac_move_file", "mac_move_to_trash",
    "mac_uninstall_app", "mac_staged_remove", "mac_login_items_list", "mac_login_items_disable",
    "mac_login_items_enable", "mac_system_summary", "mac_read_file", "mac_read_log", "shell_run",
    "wifi_scan", "disk_audit", "crash_log_reader",
};

class EarlierTool final : public tools::Tool {
 public:
  std::string_view name() const override { return "earlier"; }
  std::string_view description() const override { return ""; }
  nlohmann::json input_schema() const override { return nlohmann::json::object(); }
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  tools::ToolResult execute(const nlohmann::json&) const override { return {}; }
};

TEST(MacToolRegistryTest, BuiltToolsJoinInTableOrderBehindWhatIsThere) {
  std::vector<std::string_view> table;
  std::vector<std::string> built = {"earlier"};
  for (const auto& row : mac_tool_table()) {
    table.push_back(row.name);
    if (row.make) built.emplace_back(row.name);
  }
  EXPECT_EQ(table, kOrder);

  for (const auto& database : {std::optional<std::filesystem::path>("/data/journal.db"),
                               std::optional<std::filesystem::path>()}) {
    SCOPED_TRACE(database ? database->string() : "no database");
    std::vector<std::unique_ptr<tools::Tool>> tools;
    tools.push_back(std::make_unique<EarlierTool>());
    register_tools(tools, database);
    std::vector<std::string> names;
    for (const auto& t : tools) names.emplace_back(t->name());
    EXPECT_EQ(names, built);
    for (const auto& t : tools) {
      if (t->name() != "mac_login_items_list") {
        EXPECT_EQ(t->ui_resource_uri(), std::nullopt) << t->name();
      }
    }
  }
  EXPECT_NE(std::find(built.begin(), built.end(), "shell_run"), built.end());
}

TEST(MacToolRegistryTest, TheDatabaseFolder) {
  using P = std::optional<std::filesystem::path>;
  EXPECT_EQ(database_folder(P("/data/app/journal.db")), P("/data/app"));
  EXPECT_EQ(database_folder(P("/journal.db")), P("/"));
  EXPECT_EQ(database_folder(P("/")), std::nullopt);
  EXPECT_EQ(database_folder(P("journal.db")), std::nullopt);
  EXPECT_EQ(database_folder(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tolk::platform::macos
