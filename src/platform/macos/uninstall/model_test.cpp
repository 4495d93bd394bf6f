/*
 * Pins down the exact text and JSON of a scan, the row lookup and the choice of search folders.
 * The rendering, JSON and lookup tests start from one hand-built sample and change it where a case
 * needs it. The folder tests build real directories and links under a temporary root, and the last
 * one redirects the platform folders there through `sys_paths` before asking for the roots.
 */
#include "platform/macos/uninstall/model.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/sys_paths.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::uninstall {
namespace {

namespace fs = std::filesystem;

// Sets the fields that the tests vary and gives `kind` and `evidence` fixed texts. The optional
// reasons, the label and the identity stay empty, which the JSON test needs to show that keys are
// left out.
Row row(std::string id, Class c, Tier t, std::optional<std::uint64_t> size, bool removable, bool recommended,
        bool admin, std::string path) {
  Row r;
  r.id = std::move(id);
  r.path = std::move(path);
  r.kind = "support";
  r.klass = c;
  r.tier = t;
  r.evidence = "bundle_id";
  r.size_bytes = size;
  r.removable = removable;
  r.recommended = recommended;
  r.needs_admin = admin;
  return r;
}

// One row for each rendered state: r1 recommended, r2 optional, r3 kept. The totals are written by
// hand to agree with the rows: 2048 + 10 = 2058 bytes, as r2 has no size, and r2 is the one row
// that needs admin.
Scan sample() {
  Scan s;
  s.app = AppInfo{"Foo", "/Applications/Foo.app", "com.vendor.foo", std::nullopt, "1.2", false, InstalledVia::Direct};
  s.rows = {row("r1", Class::App, Tier::T1, 2048, true, true, false, "/Applications/Foo.app"),
            row("r2", Class::Settings, Tier::T2, std::nullopt, true, false, true, "/Library/Preferences/foo.plist"),
            row("r3", Class::UserData, Tier::T3, 10, false, false, false, "/Users/u/Library/Application Support/Foo")};
  s.rows[2].demoted = "scan_incomplete";
  s.groups = {{"g:app", {"r1"}}, {"g:settings", {"r2"}}};
  s.totals = {3, 2058, 1};
  s.sizes_complete = false;
  return s;
}

TEST(UninstallModel, HumanBytesAtTheUnitEdges) {
  // The unit is chosen before rounding: 1048575 is one byte short of a megabyte, so it stays in
  // KB, and 1023.999 rounds up to "1024.0 KB". 1610612736 is 1.5 times 1024³.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 bytes"},          {1, "1 bytes"},         {1023, "1023 bytes"},      {1024, "1.0 KB"},
      {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},    {1073741824, "1.0 GB"},    {1610612736, "1.5 GB"}};
  for (const auto& [n, text] : cases) {
    SCOPED_TRACE(n);
    EXPECT_EQ(human_bytes(n), text);
  }
}

TEST(UninstallModel, RendersHeaderStatesAndRowLines) {
  Scan s = sample();
  // The header's 2058 bytes are 2.0098 KB, which one decimal shows as "2.0 KB", the same text as
  // the 2048 bytes of r1.
  EXPECT_EQ(s.render(),
            "Foo (com.vendor.foo) \u2014 3 rows, 2.0 KB, 1 need admin.\n"
            "r1 app T1 2.0 KB recommended /Applications/Foo.app\n"
            "r2 settings T2 ? optional admin /Library/Preferences/foo.plist\n"
            "r3 user_data T3 10 bytes kept /Users/u/Library/Application Support/Foo");

  s.scan_complete = false;
  s.partial_reasons = {"one", "two"};
  s.siblings = {"/a/Foo.app", "/b/Foo.app"};
  // Without rows the notices end the text, which shows that no line break follows the last one.
  // The header still says 3 rows because it quotes the totals.
  s.rows.clear();
  EXPECT_EQ(s.render(),
            "Foo (com.vendor.foo) \u2014 3 rows, 2.0 KB, 1 need admin.\n"
            "Scan incomplete (one; two): only the app itself can be removed.\n"
            "Another copy is installed (/a/Foo.app, /b/Foo.app): only the selected app can be removed.");

  // A default scan is complete and has no siblings, so the blocked notice appears alone.
  Scan blocked;
  blocked.app = s.app;
  blocked.blocked = Blocked{BlockReason::SystemApp, "x is part of macOS."};
  EXPECT_EQ(blocked.render(), "Foo (com.vendor.foo) \u2014 0 rows, 0 bytes, 0 need admin.\nBlocked (SystemApp): x is part of macOS.");
}

TEST(UninstallModel, JsonSortsKeysAndLeavesOutOnlyTheFourRowExtras) {
  Scan s = sample();
  const std::string text = to_json(s).dump();
  // The first quote in the dump opens the first key, so equal positions mean "app" comes first,
  // ahead of "blocked".
  EXPECT_EQ(text.find("\"app\""), text.find('"'));  // first key of the object, sorted
  const json j = to_json(s);
  EXPECT_TRUE(j["blocked"].is_null());
  EXPECT_TRUE(j["vendor_uninstaller"].is_null());
  EXPECT_TRUE(j["app"]["team_id"].is_null());
  EXPECT_EQ(j["app"]["installed_via"], "direct");
  EXPECT_TRUE(j["rows"][1]["size_bytes"].is_null());
  EXPECT_FALSE(j["rows"][0].contains("demoted"));
  EXPECT_FALSE(j["rows"][0].contains("label"));
  EXPECT_FALSE(j["rows"][0].contains("identity"));
  EXPECT_EQ(j["rows"][2]["demoted"], "scan_incomplete");
  EXPECT_EQ(j["rows"][0]["class"], "app");
  EXPECT_EQ(j["rows"][0]["tier"], "t1");
  EXPECT_EQ(j["groups"][1], (json{{"id", "g:settings"}, {"row_ids", {"r2"}}}));
  // Objects compare by content, so the order in which the expected keys are written does not
  // matter.
  EXPECT_EQ(j["totals"], (json{{"bytes", 2058}, {"needs_admin", 1}, {"rows", 3}}));

  s.vendor_uninstaller = VendorUninstaller{std::nullopt, std::nullopt, "ESET", "note"};
  EXPECT_EQ(to_json(s)["vendor_uninstaller"],
            (json{{"note", "note"}, {"path", nullptr}, {"row_id", nullptr}, {"vendor", "ESET"}}));
}

TEST(UninstallModel, RowLookupFindsRowsOnly) {
  Scan s = sample();
  ASSERT_NE(s.row("r2"), nullptr);
  EXPECT_EQ(s.row("r2")->path, "/Library/Preferences/foo.plist");
  // Group ids, unknown ids and ids in the wrong case must all miss.
  EXPECT_EQ(s.row("g:app"), nullptr);
  EXPECT_EQ(s.row("r9"), nullptr);
  EXPECT_EQ(s.row("R1"), nullptr);
}

TEST(UninstallModel, VolumeAppFoldersSkipLinksMissingFoldersAndNetworkShares) {
  testing::TempDir tmp;
  const fs::path volumes = tmp.path() / "Volumes";
  // Four entries, of which one may survive: "Share" is reported as a network mount, "Empty" has no
  // "Applications" and "Macintosh HD" is a link, although it leads to a valid volume.
  fs::create_directories(volumes / "Disk" / "Applications");
  fs::create_directories(volumes / "Share" / "Applications");
  fs::create_directories(volumes / "Empty");
  fs::create_directory_symlink(volumes / "Disk", volumes / "Macintosh HD");
  // The predicate recognises the share by its name, so no real network mount is needed.
  auto got = volume_app_folders(volumes, [](const fs::path& p) { return p.filename() == "Share"; });
  EXPECT_EQ(got, std::vector<fs::path>{volumes / "Disk" / "Applications"});
  EXPECT_TRUE(volume_app_folders(tmp.path() / "none", is_network_mount).empty());
}

TEST(UninstallModel, RealRootsFollowThePlatformFolders) {
  testing::TempDir tmp;
  sys_paths::Scoped paths;
  const fs::path root = tmp.path();
  fs::create_directories(root / "home");
  // `Roots::real` uses the real mount check on this folder, so the test expects the temporary
  // directory to lie on a file system that is not in the network table.
  fs::create_directories(root / "Volumes/Backup/Applications");
  fs::create_directory_symlink(root / "home", root / "link-home");
  sys_paths::set("dir:library", (root / "Library").string());
  sys_paths::set("dir:applications", (root / "Applications").string());
  sys_paths::set("dir:volumes", (root / "Volumes").string());
  sys_paths::set("dir:system_applications", (root / "System/Applications").string());
  sys_paths::set("dir:system_extensions", (root / "Library/SystemExtensions").string());
  // Goes in through the link, so the expected home and its "Applications" are the resolved paths,
  // while the other folders come back as they were set.
  const Roots r = Roots::real(root / "link-home");
  EXPECT_EQ(r.home, fs::canonical(root / "home"));
  EXPECT_EQ(r.apps, (std::vector<fs::path>{root / "Applications", fs::canonical(root / "home") / "Applications",
                                           root / "Volumes/Backup/Applications"}));
  EXPECT_EQ(r.library, root / "Library");
  EXPECT_EQ(r.system_extensions, root / "Library/SystemExtensions");
  // A home that cannot be resolved is kept unchanged.
  EXPECT_EQ(Roots::real(root / "missing").home, root / "missing");
}

}  // namespace
}  // namespace tolk::uninstall
