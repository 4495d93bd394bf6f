#include "platform/macos/registry.hpp"

#include "platform/macos/browser_extensions.hpp"
#include "platform/macos/crash_logs.hpp"
#include "platform/macos/disk_audit.hpp"
#include "platform/macos/process_snapshot.hpp"
#include "platform/macos/shell_run.hpp"
#include "platform/macos/system_info.hpp"

namespace tolk::platform::macos {

namespace {

template <class T>
std::unique_ptr<tools::Tool> make_stateless(const std::optional<std::filesystem::path>&) {
  return std::make_unique<T>();
}

std::unique_ptr<tools::Tool> make_disk_audit(const std::optional<std::filesystem::path>& database) {
  return std::make_unique<DiskAudit>(database);
}

// The one place the order is kept. A row whose tool is built names its maker; the rest wait.
// Tools built with the database: mac_performance_diagnose takes database_folder(database),
// disk_audit the database path itself.
constexpr std::array<MacToolRow, kMacToolCount> kTable = {{
    {"mac_network_info", nullptr},
    {"mac_ping", nullptr},
    {"mac_dns_check", nullptr},
    {"mac_http_check", nullptr},
    {"mac_flush_dns", nullptr},
    {"mac_printer_list", nullptr},
    {"mac_print_queue", nullptr},
    {"mac_cancel_print_jobs", nullptr},
    {"mac_restart_cups", nullptr},
    {"mac_system_info", &make_stateless<MacSystemInfo>},
    {"mac_process_list", nullptr},
    {"mac_disk_usage", &make_stateless<MacDiskUsage>},
    {"mac_kill_process", nullptr},
    {"mac_clear_caches", nullptr},
    {"mac_performance_diagnose", nullptr},
    {"mac_process_snapshot", &make_stateless<MacProcessSnapshot>},
    {"browser_extensions", &make_stateless<BrowserExtensions>},
    {"mac_app_list", nullptr},
    {"mac_app_logs", nullptr},
    {"mac_app_support_ls", nullptr},
    {"mac_clear_app_cache", nullptr},
    {"mac_move_file", nullptr},
    {"mac_move_to_trash", nullptr},
    {"mac_uninstall_app", nullptr},
    {"mac_staged_remove", nullptr},
    {"mac_login_items_list", nullptr},
    {"mac_login_items_disable", nullptr},
    {"mac_login_items_enable", nullptr},
    {"mac_system_summary", nullptr},
    {"mac_read_file", nullptr},
    {"mac_read_log", nullptr},
    {"shell_run", &make_stateless<ShellRun>},
    {"wifi_scan", nullptr},
    {"disk_audit", &make_disk_audit},
    {"crash_log_reader", &make_stateless<CrashLogReader>},
}};

}  // namespace

const std::array<MacToolRow, kMacToolCount>& mac_tool_table() { return kTable; }

void register_tools(std::vector<std::unique_ptr<tools::Tool>>& tools,
                    const std::optional<std::filesystem::path>& database) {
  for (const auto& row : kTable) {
    if (row.make) tools.push_back(row.make(database));
  }
}

std::optional<std::filesystem::path> database_folder(const std::optional<std::filesystem::path>& database) {
  if (!database || !database->has_relative_path()) return std::nullopt;
  std::filesystem::path folder = database->parent_path();
  if (folder.empty()) return std::nullopt;
  return folder;
}

}  // namespace tolk::platform::macos
