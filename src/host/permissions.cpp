/*
 * Decides whether a page's command call or a URL to open may go on. The per-plugin lists are
 * expanded once, on first use, into a table keyed by full command name, and both checks read
 * whatever table they are handed. A plugin call is matched by exact name, then by origin, then
 * against the registered plugins, and ends as a route or a refusal text. Passing that check for
 * the opener says nothing about the URL, which has its own scope and its own check.
 */
#include "host/permissions.hpp"

#include <utility>

namespace tolk::host {

namespace {

// The commands the application's one capability grants, by plugin. Every one of them comes
// from a plugin's default set, except "start_dragging" and "set_webview_zoom", which the
// capability adds by name.
const std::vector<std::pair<std::string, std::vector<std::string>>>& granted_by_plugin() {
  // Each pair becomes one exact key in the table. A plugin added here must also be in the
  // registered set given to check_command, or its granted calls end in "not found".
  static const std::vector<std::pair<std::string, std::vector<std::string>>> list = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version",
        "shell_version"}},
      {"deep-link", {"get_current"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
        "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"process", {"exit", "restart"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "set_webview_zoom", "webview_position",
        "webview_size"}},
      {"window",
       {"available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
        "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
        "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
        "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
        "scale_factor", "start_dragging", "theme", "title"}},
  };
  return list;
}

PermissionTable build_table() {
  PermissionTable t;
  const Grant main_window{ExecutionContext::Local, {"main"}, {}, std::nullopt};
  // The key must equal the name a caller sends, since lookup is by whole string: "window" and
  // "title" give "plugin:window|title".
  for (const auto& [plugin, commands] : granted_by_plugin())
    for (const auto& c : commands) t.allowed["plugin:" + plugin + "|" + c] = {main_window};
  t.global_scopes["opener"] = UrlScope{{"mailto:*", "tel:*", "http://*", "https://*"}, {}};
  t.app_commands_use_table = false;
  return t;
}

bool any_match(const std::vector<std::string>& patterns, std::string_view text) {
  for (const auto& p : patterns)
    if (glob_match(p, text)) return true;
  return false;
}

bool grant_applies(const Grant& g, const CallOrigin& origin) {
  // The two sides must agree: a Local grant needs a local origin, and a Remote grant needs one
  // that is not.
  bool context_ok = (g.context == ExecutionContext::Local) == origin.local;
  if (!context_ok) return false;
  // Either label is enough. An empty pattern list matches nothing, so the built grants, which have
  // no webview patterns, rest on the window label alone.
  return any_match(g.windows, origin.window) || any_match(g.webviews, origin.webview);
}

}  // namespace

const PermissionTable& permission_table() {
  static const PermissionTable table = build_table();
  return table;
}

const std::set<std::string, std::less<>>& known_plugins() {
  static const std::set<std::string, std::less<>> plugins = {
      "app",  "event", "image",  "menu",   "path",      "resources", "tray",
      "webview", "window", "opener", "updater", "process", "deep-link"};
  return plugins;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point: linear in practice, no recursion.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star swallows one more character and matching resumes just after
      // it. With "*a*b" on "xxaYYbc", the final c finds the pattern used up, the second star takes
      // it, and b is left over, so the match fails.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up here, so any pattern left must be stars: "main" against "mai" stops at n
  // and fails, while "*" accepts an empty text.
  return p == pattern.size();
}

CommandCheck check_command(const PermissionTable& table, std::string_view name,
                           const CallOrigin& origin,
                           const std::set<std::string, std::less<>>& registered_plugins) {
  constexpr std::string_view prefix = "plugin:";
  CommandCheck out;
  if (name.substr(0, prefix.size()) != prefix) {
    // The application's own commands do not pass the table (no manifest describes them);
    // the dispatcher answers unknown names itself.
    out.route = AppCommandRoute{std::string(name)};
    return out;
  }
  std::string_view rest = name.substr(prefix.size());
  std::size_t bar = rest.find('|');
  // Without a bar this takes the whole rest: "plugin:nothing" gives plugin "nothing" and an empty
  // command. The lookups below still use the full name.
  std::string plugin(rest.substr(0, bar));
  std::string command(bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1));
  const std::string full(name);
  const std::string refused = "Command " + full + " not allowed by ACL";

  // A denied entry refuses only if one of its grants fits this origin; otherwise the call goes on
  // to the allowed map.
  if (auto d = table.denied.find(full); d != table.denied.end()) {
    for (const auto& g : d->second)
      if (grant_applies(g, origin)) {
        out.error = refused;
        return out;
      }
  }
  auto a = table.allowed.find(full);
  if (a == table.allowed.end()) {
    out.error = refused;
    return out;
  }
  std::vector<Grant> applying;
  for (const auto& g : a->second)
    if (grant_applies(g, origin)) applying.push_back(g);
  // The command exists but not for this origin. The text is the same as for an unknown command, so
  // the caller cannot tell the two apart.
  if (applying.empty()) {
    out.error = refused;
    return out;
  }
  // Tested after the grants, so a caller without one gets the ACL refusal even when the plugin is
  // absent.
  if (!registered_plugins.count(plugin)) {
    out.error = "plugin " + plugin + " not found";
    return out;
  }
  out.route = PluginCommandRoute{std::move(plugin), std::move(command), std::move(applying)};
  return out;
}

std::optional<std::string> check_open_url(const PermissionTable& table, std::string_view url,
                                          const std::optional<std::string>& with) {
  const std::string refused = "Not allowed to open url " + std::string(url);
  // Any value refuses, even an empty string, whatever the URL.
  if (with) return refused;
  auto it = table.global_scopes.find("opener");
  if (it == table.global_scopes.end()) return refused;
  // Deny is read first, so a URL matching both lists is refused.
  if (any_match(it->second.deny, url)) return refused;
  if (!any_match(it->second.allow, url)) return refused;
  return std::nullopt;
}

}  // namespace tolk::host
