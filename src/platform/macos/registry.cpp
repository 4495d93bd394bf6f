#include "platform/macos/registry.hpp"

#include "platform/macos/apps/app_info.hpp"
#include "platform/macos/apps/clear_app_cache.hpp"
#include "platform/macos/apps/login_items.hpp"
#include "platform/macos/apps/login_items_switch.hpp"
#include "platform/macos/apps/move_file.hpp"
#include "platform/macos/apps/move_to_trash.hpp"
#include "platform/macos/apps/staged_remove.hpp"
#include "platform/macos/browser_extensions.hpp"
#include "platform/macos/cache_reclaim.hpp"
#include "platform/macos/crash_logs.hpp"
#include "platform/macos/disk_audit.hpp"
#include "platform/macos/network_tools.hpp"
#include "platform/macos/performance_diagnose.hpp"
#include "platform/macos/printer_tools.hpp"
#include "platform/macos/process_snapshot.hpp"
#include "platform/macos/process_tools.hpp"
#include "platform/macos/read_file.hpp"
#include "platform/macos/read_log.hpp"
#include "platform/macos/shell_run.hpp"
#include "platform/macos/system_info.hpp"
#include "platform/macos/system_summary.hpp"
#include "platform/macos/uninstall/scan.hpp"
#include "platform/macos/uninstall/tool.hpp"
#include "platform/macos/wifi_scan.hpp"

namespace tolk::platform::macos {

namespace {

template <class T>
std::unique_ptr<tools::Tool> make_stateless(const std::optional<std::filesystem::path>&) {
  return std::make_unique<T>();
}

std::unique_ptr<tools::Tool> make_performance_diagnose(const std::optional<std::filesystem::path>& database) {
  return std::make_unique<MacPerformanceDiagnose>(database_folder(database));
}

std::unique_ptr<tools::Tool> make_uninstall_app(const std::optional<std::filesystem::path>&) {
  return std::make_unique<uninstall::MacUninstallApp>(&uninstall::scan);
}

std::unique_ptr<tools::Tool> make_clear_caches(const std::optional<std::filesystem::path>& database) {
  return std::make_unique<MacClearCaches>(ReclaimLimits{}, database);
}

std::unique_ptr<tools::Tool> make_login_items_enable(const std::optional<std::filesystem::path>& database) {
  return std::make_unique<login_items::MacLoginItemsEnable>(database);
}

std::unique_ptr<tools::Tool> make_staged_remove(const std::optional<std::filesystem::path>& database) {
  apps::StagedRemoveOptions options;
  options.database = database;
  return std::make_unique<apps::MacStagedRemove>(options);
}

std::unique_ptr<tools::Tool> make_disk_audit(const std::optional<std::filesystem::path>& database) {
  return std::make_unique<DiskAudit>(database);
}

// The one place the order is kept. A row whose tool is built names its maker; the rest wait.
// Tools built with the database: mac_performance_diagnose takes database_folder(database),
// disk_audit, mac_clear_caches, mac_staged_remove and mac_login_items_enable the database path
// itself.
constexpr std::array<MacToolRow, kMacToolCount> kTable = {{
    {"mac_network_info", &make_stateless<MacNetworkInfo>},
    {"mac_ping", &make_stateless<MacPing>},
    {"mac_dns_check", &make_stateless<MacDnsCheck>},
    {"mac_http_check", &make_stateless<MacHttpCheck>},
    {"mac_flush_dns", &make_stateless<MacFlushDns>},
    {"mac_printer_list", &make_stateless<MacPrinterList>},
    {"mac_print_queue", &make_stateless<MacPrintQueue>},
    {"mac_cancel_print_jobs", &make_stateless<MacCancelPrintJobs>},
    {"mac_restart_cups", &make_stateless<MacRestartCups>},
    {"mac_system_info", &make_stateless<MacSystemInfo>},
    {"mac_process_list", &make_stateless<MacProcessList>},
    {"mac_disk_usage", &make_stateless<MacDiskUsage>},
    {"mac_kill_process", &make_stateless<MacKillProcess>},
    {"mac_clear_caches", &make_clear_caches},
    {"mac_performance_diagnose", &make_performance_diagnose},
    {"mac_process_snapshot", &make_stateless<MacProcessSnapshot>},
    {"browser_extensions", &make_stateless<BrowserExtensions>},
    {"mac_app_list", &make_stateless<apps::MacAppList>},
    {"mac_app_logs", &make_stateless<apps::MacAppLogs>},
    {"mac_app_support_ls", &make_stateless<apps::MacAppSupportLs>},
    {"mac_clear_app_cache", &make_stateless<apps::MacClearAppCache>},
    {"mac_move_file", &make_stateless<apps::MacMoveFile>},
    {"mac_move_to_trash", &make_stateless<apps::MacMoveToTrash>},
    {"mac_uninstall_app", &make_uninstall_app},
    {"mac_staged_remove", &make_staged_remove},
    {"mac_login_items_list", &make_stateless<login_items::MacLoginItems>},
    {"mac_login_items_disable", &make_stateless<login_items::MacLoginItemsDisable>},
    {"mac_login_items_enable", &make_login_items_enable},
    {"mac_system_summary", &make_stateless<MacSystemSummary>},
    {"mac_read_file", &make_stateless<MacReadFile>},
    {"mac_read_log", &make_stateless<MacReadLog>},
    {"shell_run", &make_stateless<ShellRun>},
    {"wifi_scan", &make_stateless<WifiScan>},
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
