#pragma once
// Which commands a page may call. The application's own commands (plain snake_case
// names) go straight to the dispatcher; the shell's plugin commands ("plugin:<plugin>|<cmd>")
// pass this table first. The table is resolved at build time and never changes.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolk::host {

enum class ExecutionContext { Local, Remote };

struct Grant {
  ExecutionContext context = ExecutionContext::Local;
  std::vector<std::string> windows;   // glob patterns of window labels
  std::vector<std::string> webviews;  // glob patterns of webview labels
  std::optional<std::string> scope;   // a per-command scope reference; none here
};

struct UrlScope {
  std::vector<std::string> allow;  // glob patterns of "url"
  std::vector<std::string> deny;
};

struct PermissionTable {
  std::map<std::string, std::vector<Grant>> allowed;  // full command name -> grants
  std::map<std::string, std::vector<Grant>> denied;
  std::map<std::string, UrlScope> global_scopes;  // by plugin
  bool app_commands_use_table = false;
};

// The resolved table of this build: 99 plugin commands for the window "main", the opener's
// URL scope, nothing denied.
const PermissionTable& permission_table();

// The plugins a call may reach: the nine core plugins and the four the application
// registers.
const std::set<std::string, std::less<>>& known_plugins();

// Where a call comes from.
struct CallOrigin {
  std::string window;   // label of the calling window
  std::string webview;  // label of the calling web view
  bool local = false;   // the page was served from the embedded frontend
};

// A call that may go on.
struct AppCommandRoute {
  std::string name;
};
struct PluginCommandRoute {
  std::string plugin;
  std::string command;
  std::vector<Grant> grants;  // the grants that apply, handed to the plugin
};
using CommandRoute = std::variant<AppCommandRoute, PluginCommandRoute>;

struct CommandCheck {
  std::optional<CommandRoute> route;  // set when the call may go on
  std::string error;                  // the refusal text otherwise
  bool ok() const { return route.has_value(); }
};

// The check run for every command call, in order: split a "plugin:" name, the denied map,
// the allowed map against the origin ("Command {} not allowed by ACL"), then the plugin
// ("plugin {} not found"). A name without the prefix is an application command.
CommandCheck check_command(const PermissionTable& table, std::string_view name,
                           const CallOrigin& origin,
                           const std::set<std::string, std::less<>>& registered_plugins);

// The opener's scope: the URL must match an allow pattern, no deny pattern, and no
// application may be named. Absent when allowed, else "Not allowed to open url <url>".
std::optional<std::string> check_open_url(const PermissionTable& table, std::string_view url,
                                          const std::optional<std::string>& with);

// Glob match where "*" is any run of characters and "?" any one character.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace tolk::host
