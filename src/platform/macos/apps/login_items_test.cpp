// The startup-item inventory and ids, on fixed System Events and plutil output through the
// fake runner and real LaunchAgents folders in a temporary HOME.
#include "platform/macos/apps/login_items.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/sys_paths.hpp"
#include "platform/macos/apps/login_items_switch.hpp"
#include "tests/support/fake_process.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::platform::macos::login_items {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeAnswer;
using testing::FakeProcessRunner;

class LoginItemsTest : public testing::TempEnvTest {
 protected:
  LoginItemsTest() { sys_paths::set("dir:library", (root() / "Library").string()); }
  std::string error_of(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const Error& e) {
      return e.message();
    }
    ADD_FAILURE() << "no error";
    return "";
  }
  void plist(const fs::path& path, const std::string& json_text) {
    testing::write_file(path, "<plist/>");
    fake_.on("plutil", {"-convert", "json", "-o", "-", path.string()}, {json_text});
  }

  sys_paths::Scoped paths_;
  FakeProcessRunner fake_;
  ScopedProcessRunner scoped_{fake_};
};

TEST_F(LoginItemsTest, NamesAndAppleOwnership) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"  Slack\thelper ", "Slack helper"}, {"a\x01\x7f" "b", "a b"}, {"\xc2\x85x\xc2\xa0y", "x y"},
      {" \t ", "(unnamed startup item)"},  {"", "(unnamed startup item)"},
  };
  for (const auto& [raw, shown] : names) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(display_name(raw), shown);
  }
  struct Owned {
    std::string name;
    std::optional<std::string> program;
    bool apple;
  };
  const std::vector<Owned> owned = {
      {"com.apple.foo", std::nullopt, true},       {"COM.APPLE.Foo", std::nullopt, true},
      {"LoginWindow", std::nullopt, true},         {"com.apple", std::nullopt, false},
      {"com.apple", "/System/Library/x", true},    {"com.example", "/system/x", false},
      {"com.example", "/Applications/x", false},
  };
  for (const auto& o : owned) {
    SCOPED_TRACE(o.name);
    EXPECT_EQ(is_apple_owned(o.name, o.program ? std::optional<std::string_view>(*o.program) : std::nullopt), o.apple);
  }
}

TEST_F(LoginItemsTest, IdsRoundTripAndOddIdsGiveNothing) {
  EXPECT_EQ(hex_encode("/a"), "2f61");
  EXPECT_EQ(login_item_id("A", "/b"), "loginitem:411f2f62");
  const auto login = parse_id(login_item_id("Slack", "/Applications/Slack.app"));
  ASSERT_TRUE(login && std::holds_alternative<LoginItemId>(*login));
  EXPECT_EQ(std::get<LoginItemId>(*login).name, "Slack");
  EXPECT_EQ(std::get<LoginItemId>(*login).path, "/Applications/Slack.app");
  const auto upper = parse_id("launchagent:2F61");
  ASSERT_TRUE(upper && std::holds_alternative<LaunchdId>(*upper));
  EXPECT_EQ(std::get<LaunchdId>(*upper).path, "/a");
  EXPECT_EQ(std::get<LaunchdId>(*upper).kind, "launch_agent");
  EXPECT_EQ(std::get<LaunchdId>(*parse_id(launchd_id("launch_daemon", "/x"))).kind, "launch_daemon");
  for (const std::string bad : {"loginitem:6162", "launchagent:2F7", "launchagent:", "launch_agent:2f", "2f61",
                                "launchagent:zz", "launchagent:ff"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_id(bad));
  }
}

TEST_F(LoginItemsTest, IdsArgument) {
  const std::string a = "launchagent:2F61", b = "launchagent:2F62";
  const std::vector<std::pair<json, std::string>> errors = {
      {json::object(), "Missing required parameter: ids (array of item ids)"},
      {{{"ids", a}}, "Missing required parameter: ids (array of item ids)"},
      {{{"ids", json::array({a, 1})}}, "every entry in `ids` must be a string"},
      {{{"ids", json::array({"", "  "})}}, "ids must be a non-empty array of item ids"},
  };
  for (const auto& [input, text] : errors) {
    SCOPED_TRACE(input.dump());
    EXPECT_EQ(error_of([&] { (void)parse_ids_arg(input); }), text);
  }
  json many = json::array({a});
  for (int i = 0; i < 250; ++i) many.push_back("");
  EXPECT_EQ(error_of([&] { (void)parse_ids_arg({{"ids", many}}); }),
            "Too many items in one call (251 > 250) \u2014 split the batch");
  many.erase(many.size() - 1);
  EXPECT_EQ(parse_ids_arg({{"ids", many}}), std::vector<std::string>{a});
  EXPECT_EQ(parse_ids_arg({{"ids", {" " + b + " ", a, b, a + " "}}}), (std::vector<std::string>{b, a}));
}

TEST_F(LoginItemsTest, LoginItemListing) {
  fake_.on("osascript", {"-e", std::string(login_items_script())},
           {"Slack\t/Applications/Slack.app \r\nno tab line\nZoom\tx\ty\n\t\nSlack\t/Applications/Slack.app\n"});
  const auto read = read_login_items();
  ASSERT_TRUE(std::holds_alternative<std::vector<LoginItemRow>>(read));
  const auto& rows = std::get<std::vector<LoginItemRow>>(read);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].path, "/Applications/Slack.app");
  EXPECT_EQ(rows[0].id, rows[3].id);
  EXPECT_EQ(id_counts(rows).at(rows[0].id), 2u);
  EXPECT_EQ(rows[1].name, "Zoom");
  EXPECT_EQ(rows[1].path, "x\ty");
  EXPECT_EQ(rows[2].name, "(unnamed startup item)");
  EXPECT_EQ(rows[2].path, "");

  const std::vector<std::pair<FakeAnswer, std::string>> failures = {
      {{"", "execution error: Not authorized (-1743)", 1}, "login items (Automation permission)"},
      {{.spawn_error = true}, "osascript spawn failed: "},
  };
  for (const auto& [answer, text] : failures) {
    FakeProcessRunner fake;
    fake.on_any("osascript", answer);
    ScopedProcessRunner scoped(fake);
    const auto r = read_login_items();
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_TRUE(std::get<std::string>(r).starts_with(text));
  }
}

TEST_F(LoginItemsTest, InventoryAndSummary) {
  fake_.on_any("osascript", {"", "", 1});
  const fs::path user = home() / "Library" / "LaunchAgents";
  const fs::path agents = root() / "Library" / "LaunchAgents";
  const fs::path daemons = root() / "Library" / "LaunchDaemons";
  plist(user / "com.example.sync.plist", R"({"Label":"com.example.sync","ProgramArguments":["/opt/x"]})");
  plist(user / "no-label.plist", R"({"Program":"/System/Library/x"})");
  plist(agents / "blank.plist", R"({"Label":"  ","ProgramArguments":[]})");
  plist(agents / "com.apple.thing.plist", R"({"Label":"com.apple.thing"})");
  plist(agents / "broken.plist", "not json");
  plist(agents / "twice.plist", R"({"Label":"com.example.a","Label":"com.example.b"})");
  testing::write_file(agents / "x.PLIST", "");
  testing::write_file(agents / "readme.txt", "");
  fs::create_directories(daemons / "folder.plist");
  fake_.on("plutil", {"-convert", "json", "-o", "-", (daemons / "folder.plist").string()}, {"", "not a file", 1});
  plist(daemons / "com.example.helper.plist", R"({"Label":"com.example.helper"})");

  const auto r = MacLoginItems().execute(json::object());
  EXPECT_EQ(r.output,
            "Found 5 startup items: 0 login items, 4 user/system LaunchAgents, 1 system LaunchDaemons. 3 are "
            "third-party (safe to review). Could not read: login items (Automation permission) (permission needed "
            "\u2014 the count above is incomplete). 3 plist(s) could not be parsed and were skipped (the count is "
            "incomplete).");
  std::vector<std::string> names;
  for (const auto& row : r.data.at("rows")) names.push_back(row.at("name").get<std::string>() + "|" + row.at("kind").get<std::string>() +
                                                            "|" + (row.at("safe_to_disable").get<bool>() ? "safe" : "apple"));
  EXPECT_EQ(names, (std::vector<std::string>{"(unnamed startup item)|launch_agent|safe", "com.apple.thing|launch_agent|apple",
                                             "com.example.sync|launch_agent|safe", "no-label|launch_agent|apple",
                                             "com.example.helper|launch_daemon|safe"}));
  EXPECT_EQ(r.data.at("count"), 5);
  EXPECT_EQ(r.data.at("rows").at(2).at("id"), launchd_id("launch_agent", (user / "com.example.sync.plist").string()));
  EXPECT_EQ(r.data.at("rows").at(2).dump().substr(0, 6), R"({"id":)");
  auto incomplete = r.data.at("incomplete").get<std::vector<std::string>>();
  std::sort(incomplete.begin(), incomplete.end());
  EXPECT_EQ(incomplete, (std::vector<std::string>{(agents / "broken.plist").string(), (agents / "twice.plist").string(),
                                                  (daemons / "folder.plist").string()}));
  EXPECT_EQ(MacLoginItems().ui_resource_uri(), std::optional<std::string_view>("ui://tolk/login-items"));
  for (const auto& call : fake_.calls()) {
    EXPECT_TRUE(call.timeout.has_value()) << call.program;
    EXPECT_TRUE(call.max_output.has_value()) << call.program;
  }
}

TEST_F(LoginItemsTest, EmptyMacAndNoHome) {
  fake_.on_any("osascript", {"\n"});
  ScopedEnv no_home({{"HOME", std::nullopt}});
  EXPECT_EQ(home_or_tmp(), "/tmp");
  EXPECT_EQ(launchd_dirs("/tmp").front().first, "/tmp/Library/LaunchAgents");
  const auto r = MacLoginItems().execute(json::object());
  EXPECT_TRUE(r.output.starts_with("Found 0 startup items: 0 login items, 0 user/system LaunchAgents, 0 system "
                                   "LaunchDaemons. 0 are third-party (safe to review)."))
      << r.output;
}

TEST_F(LoginItemsTest, PlistRefusalsAndSetAsideNames) {
  const std::string home = "/Users/u";
  const std::string lib = root().string() + "/Library";
  struct Case {
    std::string path, kind;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"/Users/u/Library/LaunchAgents/a.plist", "launch_agent", std::nullopt},
      {lib + "/LaunchAgents/a.plist", "launch_agent", std::nullopt},
      {lib + "/LaunchDaemons/a.plist", "launch_daemon", std::nullopt},
      {"a.plist", "launch_agent", "a.plist is not an absolute path"},
      {lib + "/LaunchDaemons/a.plist", "launch_agent", lib + "/LaunchDaemons/a.plist is not in a startup directory Tolk manages"},
      {"/Users/u/Library/LaunchAgents/sub/a.plist", "launch_agent",
       "/Users/u/Library/LaunchAgents/sub/a.plist is not in a startup directory Tolk manages"},
      {"/System/Library/LaunchDaemons/a.plist", "launch_daemon",
       "/System/Library/LaunchDaemons/a.plist is not in a startup directory Tolk manages"},
      {"/Users/u/Library/LaunchAgents/.plist", "launch_agent", std::nullopt},
      {"/Users/u/Library/LaunchAgents/plist", "launch_agent", "/Users/u/Library/LaunchAgents/plist does not name a .plist file"},
      {"/Users/u/Library/LaunchAgents/a.PLIST", "launch_agent", "/Users/u/Library/LaunchAgents/a.PLIST does not name a .plist file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(plist_refusal(c.path, c.kind, home), c.refusal);
  }
  EXPECT_EQ(staged_path(home, "launchagent", "2f61"), "/Users/u/Library/.tolk_login_items/launchagent__2f61.plist");
}

}  // namespace
}  // namespace tolk::platform::macos::login_items
