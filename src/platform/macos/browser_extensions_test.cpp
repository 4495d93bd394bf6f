// Browser profiles written into a temporary home: Chromium preference files, a Firefox
// extensions.json and Safari's extension store built with SQLite.
#include "platform/macos/browser_extensions.hpp"

#include <gtest/gtest.h>

#include "core/env.hpp"
#include "core/sys_paths.hpp"
#include "journal/db.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::platform::macos {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::write_file;

// Repeats one letter 32 times, which gives each test extension a distinct id. The key "short" in
// the Chromium test has another form, and its entry yields no row.
std::string id_of(char c) { return std::string(32, c); }

class BrowserExtensionsTest : public testing::TempEnvTest {
 protected:
  // The device name in the Safari store is matched against this Mac's name, so `scutil` is pointed
  // at a script in the source tree and the result doesn't depend on the machine running the tests.
  // `paths_` is built before this body runs, so it is already in place when the override is set.
  BrowserExtensionsTest() {
    sys_paths::set("scutil", (fs::path(TOLK_SOURCE_DIR) / "standin/macos/scutil").string());
  }
  fs::path chrome() const { return home() / "Library/Application Support/Google/Chrome"; }
  fs::path safari_db() const {
    return home() / "Library/Containers/com.apple.Safari/Data/Library/Safari/CloudExtensions.db";
  }
  void settings(const fs::path& file, const json& s) { write_file(file, json{{"extensions", {{"settings", s}}}}.dump()); }

  // The name goes straight into the SQL text, so it must not contain a single quote. It becomes
  // the name of dev-1, which owns three of the four extension rows.
  void build_safari(const std::string& device_name) {
    fs::create_directories(safari_db().parent_path());
    journal::Db db = journal::Db::open(safari_db().string());
    // The NULLs are deliberate cases: a NULL switch is expected to read as disabled, and a NULL
    // name and bundle identifier as empty strings. Honey belongs to dev-2 and must not turn up
    // among this Mac's rows.
    db.exec(
        "CREATE TABLE cloud_extension_devices (device_uuid TEXT, device_name TEXT);"
        "CREATE TABLE cloud_extension_states (display_name TEXT, is_enabled INTEGER, "
        "mac_extension_bundle_identifier TEXT, owning_device_uuid TEXT);"
        "INSERT INTO cloud_extension_devices VALUES ('dev-1', '" + device_name + "'), ('dev-2', 'Other iPad');"
        "INSERT INTO cloud_extension_states VALUES ('Wipr', 1, 'com.giorgio.wipr', 'dev-1'),"
        " ('1Password', NULL, 'com.1password', 'dev-1'), (NULL, 1, NULL, 'dev-1'),"
        " ('Honey', 1, 'com.honey', 'dev-2');");
  }

  sys_paths::Scoped paths_;
};

TEST_F(BrowserExtensionsTest, ChromiumProfilesAndTheirSwitches) {
  // Only "Profile 2" gets a display name here, so it is labelled Work while the other profiles
  // fall back to their folder names.
  write_file(chrome() / "Local State", R"({"profile":{"info_cache":{"Profile 2":{"name":"Work"}}}})");
  // An empty array, an array holding only 0 and a plain 0 all count as enabled; [0, 1], 1 and
  // ["x"] count as disabled. The number 5 as location drops the entry, but the text "5" doesn't.
  // An empty name falls back to the id, and a message placeholder without a locale file stays as
  // written.
  const json reasons_cases = {
      {id_of('a'), {{"manifest", {{"name", "Empty array"}}}, {"disable_reasons", json::array()}}},
      {id_of('b'), {{"manifest", {{"name", "Only zero"}}}, {"disable_reasons", {0}}}},
      {id_of('c'), {{"manifest", {{"name", "Reason one"}}}, {"disable_reasons", {0, 1}}}},
      {id_of('d'), {{"manifest", {{"name", "Bit field"}}}, {"disable_reasons", 1}}},
      {id_of('e'), {{"manifest", {{"name", "Zero field"}}}, {"disable_reasons", 0}}},
      {id_of('f'), {{"manifest", {{"name", "A string"}}}, {"disable_reasons", {"x"}}}},
      {id_of('g'), {{"manifest", {{"name", "Component"}}}, {"location", 5}}},
      {id_of('h'), {{"manifest", {{"name", "Text five"}}}, {"location", "5"}}},
      {id_of('i'), {{"manifest", {{"name", "__MSG_extName__"}}}}},
      {id_of('j'), {{"manifest", {{"name", ""}}}}},
      {id_of('k'), {{"manifest", {{"name", "__MSG_noLocales__"}}}}},
      {"short", {{"manifest", {{"name", "Not an id"}}}}},
  };
  settings(chrome() / "Default/Secure Preferences", reasons_cases);
  // The same id in the second file, switched off there: the first file's state wins.
  settings(chrome() / "Default/Preferences", {{id_of('a'), {{"manifest", {{"name", "Empty array"}}}, {"disable_reasons", {1}}}}});
  // Two version folders compete for one name, and the expected winner is 1.9_0: it sorts after
  // 1.10_0 as text, though 10 is the larger number. The message key is lower case while the
  // manifest says extName, so the lookup has to ignore case.
  write_file(chrome() / "Default/Extensions" / id_of('i') / "1.9_0/_locales/en/messages.json",
             R"({"extname":{"message":"Localised Nine"}})");
  write_file(chrome() / "Default/Extensions" / id_of('i') / "1.10_0/_locales/en/messages.json",
             R"({"extname":{"message":"Localised Ten"}})");
  // "Profile " with its trailing space is the accepted prefix, even with nothing after it.
  // "Profile" and "Profiles" lack that space and must produce no group.
  for (const char* folder : {"Profile 2", "Profile 10", "Profile", "Profiles", "Profile "}) {
    settings(chrome() / folder / "Preferences", {{id_of('z'), {{"manifest", {{"name", std::string("In ") + folder}}}}}});
  }
  // A profile with an empty settings object gives neither a group nor a note.
  settings(home() / "Library/Application Support/Microsoft Edge/Default/Preferences", json::object());

  std::vector<std::string> notes;
  auto groups = chromium_groups(home(), notes);
  EXPECT_TRUE(notes.empty());
  std::vector<std::string> labels;
  for (const auto& g : groups) labels.push_back(g.browser + "/" + g.profile);
  // The order fits a text sort of the folder names, in which "Profile 10" comes before "Profile
  // 2", shown here as Work.
  EXPECT_EQ(labels, (std::vector<std::string>{"Chrome/Default", "Chrome/Profile ", "Chrome/Profile 10", "Chrome/Work"}));
  std::vector<std::pair<std::string, bool>> rows;
  for (const auto& e : groups[0].extensions) rows.emplace_back(e.name, e.enabled);
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, bool>>{
                      {"Empty array", true}, {"Only zero", true}, {"Reason one", false}, {"Bit field", false},
                      {"Zero field", true}, {"A string", false}, {"Text five", true}, {"Localised Nine", true},
                      {id_of('j'), true}, {"__MSG_noLocales__", true}}));
}

TEST_F(BrowserExtensionsTest, FirefoxProfiles) {
  const fs::path profiles = home() / "Library/Application Support/Firefox/Profiles";
  // The locale's name wins over the plain one, and "yes" is not a boolean true, so uBlock stays
  // enabled. A missing `active` means disabled, a true `userDisabled` overrides `active`, and the
  // theme isn't counted, which leaves 1 of 3 enabled.
  write_file(profiles / "x1.default-release/extensions.json", json{{"addons", {
      {{"type", "extension"}, {"id", "ublock@x"}, {"defaultLocale", {{"name", "uBlock"}}}, {"name", "ub"}, {"active", true}, {"userDisabled", "yes"}},
      {{"type", "extension"}, {"id", "no-active@x"}, {"name", "Sleeper"}},
      {{"type", "theme"}, {"id", "dark@x"}, {"active", true}},
      {{"type", "extension"}, {"id", "off@x"}, {"active", true}, {"userDisabled", true}},
  }}}.dump());
  // Nothing follows the dot in this folder name, so the profile name is empty and the heading
  // drops its separator. The add-on has neither name nor id, so it is counted but its list is
  // blank.
  write_file(profiles / "x2./extensions.json", json{{"addons", {{{"type", "extension"}, {"active", true}}}}}.dump());
  write_file(profiles / "plain/extensions.json", "{not json");

  auto r = BrowserExtensions().execute(json{{"browser", "firefox"}});
  EXPECT_EQ(r.output,
            "Firefox · default-release — 1/3 enabled\n  enabled: uBlock\n  disabled: Sleeper, off@x\n"
            "Firefox — 1/1 enabled\n  enabled:");
  EXPECT_EQ(r.data["browsers"][1], json::parse(R"({"browser":"Firefox","profile":"","extensions":[{"enabled":true,"id":"","name":""}]})"));
}

TEST_F(BrowserExtensionsTest, SafariReadsOnlyThisMac) {
  build_safari("Tolk Test Mac");
  std::vector<std::string> notes;
  auto groups = safari_group(home(), notes);
  EXPECT_TRUE(notes.empty());
  ASSERT_EQ(groups.size(), 1u);
  std::vector<std::tuple<std::string, std::string, bool>> rows;
  for (const auto& e : groups[0].extensions) rows.emplace_back(e.name, e.id, e.enabled);
  // The rows were inserted as Wipr, 1Password, NULL, so this order shows that the result is sorted
  // by name.
  EXPECT_EQ(rows, (std::vector<std::tuple<std::string, std::string, bool>>{
                      {"", "", true}, {"1Password", "com.1password", false}, {"Wipr", "com.giorgio.wipr", true}}));
}

TEST_F(BrowserExtensionsTest, SafariStoreProblemsAreSaid) {
  const std::string no_device =
      "note: Safari: this Mac isn't in the extension sync store (Safari iCloud sync may be off) — can't read "
      "Safari extension state.";
  // The store is readable but lists no device with this Mac's name, which must give a note and not
  // just an empty list.
  build_safari("Someone Elses Mac");
  EXPECT_EQ(BrowserExtensions().execute(json{{"browser", "safari"}}).output, "No browser extensions found.\n" + no_device);

  // A store that cannot be read is unknown, never an empty list.
  write_file(safari_db(), std::string(4096, 'x'));
  auto r = BrowserExtensions().execute(json{{"browser", "safari"}});
  EXPECT_EQ(r.output,
            "No browser extensions found.\nnote: Safari: the extension store exists but could not be read (Tolk "
            "likely needs Full Disk Access) — Safari's extensions are unknown, not absent.");

  // With the store gone altogether, Safari adds no note, unlike the unreadable file above.
  fs::remove(safari_db());
  EXPECT_EQ(BrowserExtensions().execute(json{{"browser", "safari"}}).output, "No browser extensions found.");
  EXPECT_EQ(BrowserExtensions().execute(json{{"browser", "Chrome"}}).output,
            "No browser extensions found.\nnote: No Chromium-based browser profiles found.");
}

TEST_F(BrowserExtensionsTest, ListsAreCappedAndNoHomeIsANote) {
  json many = json::object();
  for (char c = 'a'; c < 'a' + 12; ++c) {
    // Letters a to i get an empty reason list and are enabled; j, k and l get reason 1 and are
    // disabled, hence 9 of 12.
    many[id_of(c)] = {{"manifest", {{"name", std::string("Ext ") + c}}}, {"disable_reasons", c < 'a' + 9 ? json::array() : json{1}}};
  }
  settings(chrome() / "Default/Preferences", many);
  // A `browser` value that is not a string doesn't stop the run or hide Chrome. The text names
  // eight enabled extensions and folds the ninth into "+1 more".
  auto r = BrowserExtensions().execute(json{{"browser", 42}});
  EXPECT_EQ(r.output,
            "Chrome · Default — 9/12 enabled\n  enabled: Ext a, Ext b, Ext c, Ext d, Ext e, Ext f, Ext g, Ext h (+1 more)\n"
            "  disabled: Ext j, Ext k, Ext l");
  // The cap applies to the text only; the data still carries all twelve.
  EXPECT_EQ(r.data["browsers"][0]["extensions"].size(), 12u);

  ScopedEnv no_home({{"HOME", std::nullopt}});
  auto n = BrowserExtensions().execute(json{{"browser", "chrome"}});
  EXPECT_EQ(n.output, "No browser extensions found.\nnote: Could not resolve the home directory.");
  EXPECT_EQ(n.data, json::parse(R"({"browsers":[],"notes":["Could not resolve the home directory."]})"));
}

}  // namespace
}  // namespace tolk::platform::macos
