/*
 * Checks name rules, scanning, seeding, source stamping and catalogue handling on real folders,
 * mostly by comparing the files left behind. The fixture works with two trees: `ship` fills the
 * shipped set and `put` the installed folder, then `seed` or `registry` copies from the first into
 * the second, and `at` and `has` look at the result. Catalogue tests call `registry` first,
 * because `apply_server_catalog` works on an initialised object. Log lines are collected in
 * `logs`, so exact message texts are part of what is tested.
 */
#include "knowledge/playbook_registry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "knowledge/knowledge_test_util.hpp"

namespace tolk::knowledge {
namespace {

namespace fs = std::filesystem;
using tolk::testing::write_file;

// `extra` lands right before the closing delimiter, so it must consist of whole lines ending in a
// newline, such as "source: local\n". Without a source line the playbook counts as bundled, so the
// plain form serves both as a shipped file and as an installed shipped copy.
std::string pb(const std::string& name, const std::string& extra = "", const std::string& body = "## 1. Look\n") {
  return "---\nname: " + name + "\ndescription: Fix " + name + "\n" + extra + "---\n" + body;
}

class PlaybookFolderTest : public test::KnowledgeTest {
 protected:
  PlaybookFolderTest() : sink_([this](const std::string& l) { logs.push_back(l); }) {}

  // Must be the same path that `PlaybookRegistry::init` derives from `kd`, or the helpers would
  // look at a different folder than the registry; the init test compares the two.
  fs::path folder() const { return kd / "playbooks"; }
  fs::path shipped() const { return root() / "shipped"; }
  void put(const std::string& rel, const std::string& text) const { write_file(folder() / rel, text); }
  void ship(const std::string& rel, const std::string& text) const { write_file(shipped() / rel, text); }
  std::string at(const std::string& rel) const { return read("playbooks/" + rel); }
  bool has(const std::string& rel) const { return exists("playbooks/" + rel); }
  void seed() const { seed_bundled(folder(), shipped(), "macos"); }
  PlaybookRegistry registry() const { return PlaybookRegistry::init(kd, shipped()); }
  // Matches a whole log line, not a part of one, so a changed word in a message fails the test.
  bool logged(const std::string& line) const { return std::find(logs.begin(), logs.end(), line) != logs.end(); }

  std::vector<std::string> logs;

 private:
  // Declared after `logs` on purpose of lifetime: members are destroyed in reverse order, so the
  // sink, whose callback appends to `logs`, goes before the vector does.
  ScopedLogSink sink_;
};

TEST(PlaybookNames, SlugAndCatalogNameChecks) {
  for (const char* bad : {"", ".", "..", ".hidden", "a/b", "a\\b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_safe_slug(bad));
  }
  // The explicit length 3 keeps the NUL inside the string; built from a plain literal it would end
  // at "a" and pass as a good name.
  EXPECT_FALSE(is_safe_slug(std::string("a\0b", 3)));
  EXPECT_TRUE(is_safe_slug("wifi.md"));
  // "wifi.md" is a safe slug above but no catalogue name, since the stricter check allows no dot
  // at all.
  for (const char* bad : {"Wifi", "wifi fix", "../wifi", "", "a..b", "wifi.md"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_safe_catalog_name(bad));
  }
  EXPECT_TRUE(is_safe_catalog_name("wifi_2-fix"));
}

TEST(PlaybookNames, SlugForDest) {
  fs::path f = "/k/playbooks";
  EXPECT_EQ(slug_for_dest(f, f / "wifi.md"), "wifi");
  EXPECT_EQ(slug_for_dest(f, f / "setup" / "playbook.md"), "setup");
  // A module file maps to its subfolder's name, not its own, so all files of a folder playbook
  // share one slug.
  EXPECT_EQ(slug_for_dest(f, f / "setup" / "step-2.md"), "setup");
  EXPECT_EQ(slug_for_dest(f, "/k/other/wifi.md"), std::nullopt);
  EXPECT_EQ(slug_for_dest(f, f), std::nullopt);
}

// "wifi" exists as bundled and as local, and the local one wins although its folder has another
// name: the front matter name decides. "twin" comes twice from the same origin, yields one entry
// and logs nothing, hence the single log line. "mixed" is missing from the list because the
// platform text is compared with its case.
TEST_F(PlaybookFolderTest, TheHigherOriginWinsANameAndPlatformsFilter) {
  put("wifi.md", pb("wifi"));
  put("wifi-fix/playbook.md", pb("wifi", "source: local\n"));
  put("twin-a.md", pb("twin"));
  put("twin-b.md", pb("twin"));
  put("win.md", pb("win", "platform: windows\n"));
  put("mac.md", pb("mac", "platform: macos\n"));
  put("mixed.md", pb("mixed", "platform: MacOS\n"));
  put("nodesc.md", "---\nname: nodesc\n---\n");
  put("wifi-fix/step-2.md", pb("module"));

  auto metas = scan_metas(folder(), "macos");
  std::vector<std::string> names;
  for (const auto& m : metas) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"mac", "twin", "wifi"}));
  EXPECT_EQ(metas[2].source, PlaybookSource::Local);
  EXPECT_TRUE(logged("[playbooks] 'wifi' shadowed: local overrides bundled"));
  EXPECT_EQ(logs.size(), 1u);

  // Bundled are wifi, twin-a, twin-b, win, mac and mixed, so the platform does not matter here.
  // Local are wifi-fix/playbook.md and nodesc.md, which lacks a description. The module step-2.md
  // is not counted.
  auto counts = source_counts(folder());
  EXPECT_EQ(counts, (std::map<std::string, std::size_t>{{"bundled", 6}, {"local", 2}}));
}

TEST_F(PlaybookFolderTest, TombstonesReadOnlyAnArrayOfTexts) {
  put(".retired.json", R"({"wifi":true})");
  EXPECT_TRUE(read_tombstones(folder()).empty());
  put(".retired.json", R"(["wifi","wifi","printers"])");
  EXPECT_EQ(read_tombstones(folder()), (std::set<std::string>{"printers", "wifi"}));
  // One entry that is not a text empties the whole result; "wifi" is not kept from the mixed
  // array.
  put(".retired.json", R"(["wifi",3])");
  EXPECT_TRUE(read_tombstones(folder()).empty());
}

// The last two rows have no valid front matter, so they count as the user's and stay. Only the row
// with valid front matter and no foreign source is replaced.
TEST_F(PlaybookFolderTest, SeedingReplacesOnlyShippedCopies) {
  struct Row {
    const char* installed;
    bool replaced;
  } rows[] = {
      {"---\nname: wifi\ndescription: d\nsource: local\n---\nmine", false},
      {"---\nname: wifi\ndescription: d\n---\nold shipped", true},
      {"no front matter", false},
      {"---\nname: wifi\n---\nno description", false},
  };
  ship("wifi.md", pb("wifi"));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.installed);
    put("wifi.md", r.installed);
    seed();
    EXPECT_EQ(at("wifi.md") == pb("wifi"), r.replaced);
  }
}

TEST_F(PlaybookFolderTest, SeedingSkipsNamesPlatformsAndTombstones) {
  ship("printers.md", pb("printers", "platform: windows\n"));
  ship("TEMPLATE.md", pb("template"));
  ship("TODO-wifi.md", pb("todo"));
  ship("_notes.md", pb("notes"));
  ship("setup/playbook.md", pb("setup"));
  ship("setup/step-2.md", "## 1. Module step\n");
  ship("setup/TEMPLATE.md", "kept inside a folder");
  ship("disk.md", pb("disk", "platform: all\n"));
  ship("wifi.md", pb("wifi"));
  ship("wifi/playbook.md", pb("wifi"));
  put("printers.md", pb("printers"));  // an installed shipped copy
  put(".retired.json", R"(["wifi"])");

  seed();
  EXPECT_FALSE(has("printers.md"));
  EXPECT_FALSE(has("TEMPLATE.md"));
  EXPECT_FALSE(has("TODO-wifi.md"));
  EXPECT_FALSE(has("_notes.md"));
  EXPECT_TRUE(has("setup/playbook.md"));
  EXPECT_EQ(at("setup/step-2.md"), "## 1. Module step\n");
  EXPECT_TRUE(has("setup/TEMPLATE.md"));
  EXPECT_TRUE(has("disk.md"));
  EXPECT_FALSE(has("wifi.md"));
  EXPECT_FALSE(has("wifi"));
}

// Modules have no front matter here, so their owner is read from the playbook.md beside them: v2
// replaces v1 while that file is bundled, and v3 is held back once it says local.
TEST_F(PlaybookFolderTest, ModulesFollowTheirPlaybooksOwner) {
  ship("setup/playbook.md", pb("setup", "", "v1"));
  ship("setup/step-2.md", "module v1");
  seed();
  ship("setup/playbook.md", pb("setup", "", "v2"));
  ship("setup/step-2.md", "module v2");
  seed();
  EXPECT_EQ(at("setup/step-2.md"), "module v2");

  // Once the user owns the playbook, its modules are the user's too.
  put("setup/playbook.md", pb("setup", "source: local\n", "mine"));
  ship("setup/step-2.md", "module v3");
  seed();
  EXPECT_EQ(at("setup/step-2.md"), "module v2");
}

TEST_F(PlaybookFolderTest, SeedingNeverWritesThroughALink) {
  ship("wifi.md", pb("wifi"));
  ship("setup/playbook.md", pb("setup"));
  // The target's text reads as a bundled playbook, which seeding may replace in a normal file. It
  // stays unchanged only because the path in the folder is a link.
  write_file(root() / "outside" / "target.md", pb("wifi", "", "outside"));
  fs::create_symlink(root() / "outside" / "target.md", folder() / "wifi.md");
  fs::create_symlink(root() / "outside", folder() / "setup");
  seed();
  EXPECT_EQ(read_file(root() / "outside" / "target.md"), pb("wifi", "", "outside"));
  EXPECT_FALSE(fs::exists(root() / "outside" / "playbook.md"));
}

TEST_F(PlaybookFolderTest, InitSeedsAndListsAndFailsWithoutAFolder) {
  ship("wifi.md", pb("wifi"));
  auto r = registry();
  EXPECT_EQ(r.size(), 1u);
  EXPECT_EQ(r.folder(), folder());

  fs::remove_all(folder());
  write_file(folder(), "a file where the folder should be");
  EXPECT_THROW(PlaybookRegistry::init(kd, shipped()), Error);
}

TEST(PlaybookStamp, SourceLineReplacedOrAdded) {
  EXPECT_EQ(stamp_server_source("---\nname: wifi\ndescription: Fix Wi-Fi\nsource: bundled\n---\nbody\n"),
            "---\nname: wifi\ndescription: Fix Wi-Fi\nsource: server\n---\nbody\n");
  // Leading blanks before the first delimiter are dropped, the CRLF endings of existing lines
  // stay, and the added line ends in a plain newline.
  EXPECT_EQ(stamp_server_source("  ---\r\nname: wifi\r\ndescription: Fix Wi-Fi\n---\nbody"),
            "---\r\nname: wifi\r\ndescription: Fix Wi-Fi\nsource: server\n---\nbody");
  // An indented source line is replaced where it stands and loses its indent.
  EXPECT_EQ(stamp_server_source("---\nname: wifi\n  source: fleet\ndescription: d\n---\n"),
            "---\nname: wifi\nsource: server\ndescription: d\n---\n");
}

TEST_F(PlaybookFolderTest, CatalogueSkipsUnsafeAndMismatchedItems) {
  put("wifi.md", pb("wifi", "source: server\n"));
  auto r = registry();
  r.apply_server_catalog({{"Wifi", pb("Wifi")},
                          {"wifi fix", pb("wifi fix")},
                          {"../wifi", pb("../wifi")},
                          {"", pb("")},
                          {"wifi", pb("wi-fi")},
                          {"wifi_2-fix", pb("wifi_2-fix")}});
  EXPECT_TRUE(logged("[playbooks] skipping server playbook with unsafe name \"../wifi\""));
  EXPECT_TRUE(logged("[playbooks] skipping server playbook with unsafe name \"\""));
  EXPECT_TRUE(logged("[playbooks] skipping server playbook 'wifi': frontmatter name missing or != catalog name"));
  EXPECT_FALSE(has("wifi.md"));
  EXPECT_FALSE(has("Wifi.md"));
  EXPECT_EQ(at("wifi_2-fix.md"), stamp_server_source(pb("wifi_2-fix")));
  EXPECT_EQ(at(".retired.json"), "[]");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r.metas()[0].source, PlaybookSource::Server);
}

TEST_F(PlaybookFolderTest, CatalogueLeavesTheUsersFilesAlone) {
  put("wifi.md", pb("wifi", "source: local\n", "mine"));
  put("vpn.md", pb("vpn", "source: fleet\n", "fleet's"));
  auto r = registry();
  logs.clear();
  // The first item tries to overwrite a local file, the second to delete a fleet file; both
  // origins outrank the server.
  r.apply_server_catalog({{"wifi", pb("wifi")}, {"vpn", "", true}});
  EXPECT_EQ(at("wifi.md"), pb("wifi", "source: local\n", "mine"));
  EXPECT_EQ(at("vpn.md"), pb("vpn", "source: fleet\n", "fleet's"));
  EXPECT_TRUE(logged("[playbooks] tombstone for 'vpn' ignored \xE2\x80\x94 the file on disk is the user's own"));
}

// A folder follows the origin of its playbook.md: "setup" is shipped, so it goes with the user's
// note in it, while "mine" has no playbook and counts as the user's. Its name is still written to
// the tombstone list, because recording a name and deleting its files are separate steps.
TEST_F(PlaybookFolderTest, RetiredNamesGoAndComeBack) {
  ship("wifi.md", pb("wifi"));
  ship("setup/playbook.md", pb("setup"));
  auto r = registry();
  put("setup/notes.md", "user's note inside a shipped folder");
  put("mine/notes.md", "a folder of the user's without a playbook");

  r.apply_server_catalog({{"wifi", "", true}, {"setup", "", true}, {"mine", "", true}});
  EXPECT_FALSE(has("wifi.md"));
  EXPECT_FALSE(has("setup"));
  EXPECT_TRUE(has("mine/notes.md"));
  EXPECT_EQ(at(".retired.json"), "[\n  \"mine\",\n  \"setup\",\n  \"wifi\"\n]");
  EXPECT_TRUE(logged("[playbooks] deleted tombstoned playbook: wifi"));
  EXPECT_TRUE(logged("[playbooks] deleted tombstoned folder playbook: setup"));
  EXPECT_TRUE(logged("[playbooks] tombstone for folder 'mine' ignored \xE2\x80\x94 it is the user's own"));

  // Not seeded again while the tombstone stands ...
  r.apply_server_catalog({{"wifi", "", true}, {"setup", "", true}});
  EXPECT_FALSE(has("wifi.md"));
  // ... and back once the server lifts it.
  r.apply_server_catalog({});
  EXPECT_EQ(at("wifi.md"), pb("wifi"));
  EXPECT_TRUE(has("setup/playbook.md"));
  EXPECT_EQ(at(".retired.json"), "[]");
}

// The server copy has to be removed before the shipped set is seeded again, since seeding replaces
// bundled copies only and would leave a server file in place. The bodies "server" and "shipped"
// show which one is installed.
TEST_F(PlaybookFolderTest, ADroppedServerPlaybookBringsBackTheShippedOne) {
  ship("printers.md", pb("printers", "", "shipped"));
  auto r = registry();
  r.apply_server_catalog({{"printers", pb("printers", "", "server")}, {"scanner", pb("scanner")}});
  EXPECT_EQ(at("printers.md"), stamp_server_source(pb("printers", "", "server")));

  r.apply_server_catalog({{"scanner", pb("scanner")}});
  EXPECT_TRUE(logged("[playbooks] removing retired server playbook: printers"));
  EXPECT_EQ(at("printers.md"), pb("printers", "", "shipped"));
  EXPECT_TRUE(has("scanner.md"));
}

// Without a stored tombstone the next seeding would copy the deleted playbook back, so a failed
// write stops the deletions too. The loop at the end checks that the failed write leaves no
// temporary file behind.
TEST_F(PlaybookFolderTest, UnpersistedTombstonesDeleteNothing) {
  ship("wifi.md", pb("wifi"));
  auto r = registry();
  // A folder at the tombstone file's place makes the rename fail.
  fs::create_directories(folder() / ".retired.json" / "x");
  r.apply_server_catalog({{"wifi", "", true}});
  EXPECT_TRUE(has("wifi.md"));
  EXPECT_TRUE(logged("[playbooks] tombstones not persisted \xE2\x80\x94 skipping deletions this pass"));
  for (const auto& e : fs::directory_iterator(folder()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

}  // namespace
}  // namespace tolk::knowledge
