/*
 * Checks the permission table and the functions that read it. Most tests use the built table as it
 * stands; two vary the input, one with a smaller plugin set and one with an added denied entry, to
 * reach outcomes the built data cannot give. Refusals are compared as whole strings, so a change
 * of wording fails here too. The expected counts and URL patterns are written out by hand, so a
 * change to the granted lists must be repeated here.
 */
#include "host/permissions.hpp"

#include <gtest/gtest.h>

namespace tolk::host {
namespace {

// An origin the built grants accept: its window label is "main" and it is local. The webview label
// plays no part, because those grants list no webview patterns.
const CallOrigin kMain{"main", "main", true};

struct Case {
  std::string name;
  CallOrigin origin;
  std::string expect;  // "app", "plugin", or the exact error text
};

TEST(Permissions, CheckOrderAndExactErrors) {
  const auto& t = permission_table();
  const auto& plugins = known_plugins();
  const std::vector<Case> cases = {
      {"plugin:window|start_dragging", kMain, "plugin"},
      {"plugin:window|start_dragging", {"settings", "settings", true},
       "Command plugin:window|start_dragging not allowed by ACL"},
      {"plugin:window|set_title", kMain, "Command plugin:window|set_title not allowed by ACL"},
      {"plugin:window|close", kMain, "Command plugin:window|close not allowed by ACL"},
      // A page that did not come from the embedded frontend, even in "main".
      {"plugin:event|listen", {"main", "main", false}, "Command plugin:event|listen not allowed by ACL"},
      {"plugin:opener|open_path", kMain, "Command plugin:opener|open_path not allowed by ACL"},
      {"plugin:deep-link|register", kMain, "Command plugin:deep-link|register not allowed by ACL"},
      {"plugin:updater|check", kMain, "plugin"},
      {"plugin:event|listen", kMain, "plugin"},
      {"plugin:deep-link|get_current", kMain, "plugin"},
      {"plugin:opener|open_url", kMain, "plugin"},
      {"plugin:webview|set_webview_zoom", kMain, "plugin"},
      {"plugin:nothing", kMain, "Command plugin:nothing not allowed by ACL"},
      // Application commands never touch the table, whoever calls.
      {"send_message_v2", kMain, "app"},
      {"send_message_v2", {"other", "other", false}, "app"},
      {"no_such_command", kMain, "app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " from " + c.origin.window);
    CommandCheck r = check_command(t, c.name, c.origin, plugins);
    if (c.expect == "app") {
      // A refused call leaves the route empty, so the test must stop here before reading it.
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(std::get<AppCommandRoute>(*r.route).name, c.name);
    } else if (c.expect == "plugin") {
      ASSERT_TRUE(r.ok()) << r.error;
      const auto& p = std::get<PluginCommandRoute>(*r.route);
      // Joining the split parts again must give back the name that was sent, which shows that
      // nothing was lost at the prefix or the bar.
      EXPECT_EQ("plugin:" + p.plugin + "|" + p.command, c.name);
      ASSERT_EQ(p.grants.size(), 1u);
      EXPECT_EQ(p.grants[0].windows, std::vector<std::string>{"main"});
    } else {
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(r.error, c.expect);
    }
  }
}

TEST(Permissions, AnAllowedCallToAPluginNobodyRegisteredIsNotFound) {
  std::set<std::string, std::less<>> without_updater = known_plugins();
  // Only the local copy loses the plugin. The command is still granted to this origin, so the call
  // passes the ACL and fails at the last step.
  without_updater.erase("updater");
  auto r = check_command(permission_table(), "plugin:updater|check", kMain, without_updater);
  EXPECT_EQ(r.error, "plugin updater not found");
}

TEST(Permissions, DeniedEntriesWinOverGrants) {
  PermissionTable t = permission_table();
  // The allowed entry for this command stays in place, so the refusal can come only from the
  // denied map. The change is made to a copy, which keeps the shared table as it was for other
  // tests.
  t.denied["plugin:window|title"] = {Grant{ExecutionContext::Local, {"*"}, {}, std::nullopt}};
  auto r = check_command(t, "plugin:window|title", kMain, known_plugins());
  EXPECT_EQ(r.error, "Command plugin:window|title not allowed by ACL");
}

TEST(Permissions, TheResolvedTableHoldsExactlyTheGrantedCommands) {
  const auto& t = permission_table();
  // The sum of the per-plugin counts below. A command listed twice under one plugin would collapse
  // into one key and make this fall short.
  EXPECT_EQ(t.allowed.size(), 99u);
  EXPECT_TRUE(t.denied.empty());
  EXPECT_FALSE(t.app_commands_use_table);
  std::map<std::string, int> per_plugin;
  for (const auto& [name, grants] : t.allowed) {
    ASSERT_EQ(grants.size(), 1u) << name;
    EXPECT_EQ(grants[0].context, ExecutionContext::Local);
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].webviews.empty());
    EXPECT_FALSE(grants[0].scope);
    // The prefix "plugin:" is 7 characters long, so the plugin name starts at index 7. In
    // "plugin:tray|new" the bar is at 11, which gives a length of 4 and "tray".
    per_plugin[name.substr(7, name.find('|') - 7)]++;
  }
  const std::map<std::string, int> expected = {
      {"app", 7},       {"deep-link", 1}, {"event", 4},   {"image", 5},   {"menu", 22},
      {"opener", 2},    {"path", 8},      {"process", 2}, {"resources", 1}, {"tray", 11},
      {"updater", 4},   {"webview", 5},   {"window", 27}};
  EXPECT_EQ(per_plugin, expected);
  ASSERT_EQ(t.global_scopes.size(), 1u);
  EXPECT_EQ(t.global_scopes.at("opener").allow,
            (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_TRUE(t.global_scopes.at("opener").deny.empty());
  EXPECT_EQ(known_plugins().size(), 13u);
}

TEST(Permissions, OpenerUrlScope) {
  const auto& t = permission_table();
  for (std::string url : {"https://tolkhq.app/help", "http://example.org", "mailto:help@tolkhq.app", "tel:+15551234"})
    EXPECT_EQ(check_open_url(t, url, std::nullopt), std::nullopt) << url;
  // None of these fits an allow pattern. The upper-case scheme is refused because the glob
  // compares characters exactly.
  for (std::string url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "HTTPS://upper.case", "tolk://fix"})
    EXPECT_EQ(check_open_url(t, url, std::nullopt), "Not allowed to open url " + url) << url;
  // The URL alone would pass the scope, so this refusal comes from naming an application.
  EXPECT_EQ(check_open_url(t, "https://tolkhq.app", std::string("Safari")),
            "Not allowed to open url https://tolkhq.app");
}

TEST(Permissions, GlobMatch) {
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_FALSE(glob_match("main", "mai"));
  EXPECT_TRUE(glob_match("https://*", "https://"));
  // The first star takes "xx" and the second takes "YY".
  EXPECT_TRUE(glob_match("*a*b", "xxaYYb"));
  EXPECT_FALSE(glob_match("*a*b", "xxaYYbc"));
  EXPECT_TRUE(glob_match("m?in", "main"));
  // An empty text skips the matching loop, and the trailing star is then passed over.
  EXPECT_TRUE(glob_match("*", ""));
}

}  // namespace
}  // namespace tolk::host
