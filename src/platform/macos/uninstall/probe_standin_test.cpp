// The real receipt and bundle probes against the stand-ins in standin/macos, as Linux runs
// reach them: receipts and signatures from files in a temporary folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/sys_paths.hpp"
#include "platform/macos/uninstall/probe.hpp"
#include "platform/macos/uninstall/scan_fixture.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::uninstall {
namespace {

namespace fs = std::filesystem;
using fixture::write;
using Paths = std::optional<std::vector<std::string>>;

// Members are built before the constructor body, so the temporary folder and the scoped tool paths
// exist when the body uses them. They are destroyed after the destructor body, so the variable is
// unset while the folder it names is still there.
class ProbeStandinTest : public ::testing::Test {
 protected:
  ProbeStandinTest() {
    // The stand-in is a child process: it reads the real environment.
    ::setenv("TOLK_STANDIN_RECEIPTS", (tmp_.path() / "receipts").c_str(), 1);
    const fs::path dir = fs::path(TOLK_SOURCE_DIR) / "standin" / "macos";
    for (const char* tool : {"pkgutil", "codesign", "plutil"}) sys_paths::set(tool, (dir / tool).string());
  }
  ~ProbeStandinTest() override { ::unsetenv("TOLK_STANDIN_RECEIPTS"); }
  testing::TempDir tmp_;
  sys_paths::Scoped paths_;
};

TEST_F(ProbeStandinTest, ReceiptsFromTheReceiptFolder) {
  const fs::path r = tmp_.path() / "receipts";
  // The location is relative here, so volume "/" plus "Applications" plus "Foo.app" has to come
  // out as /Applications/Foo.app. The helper's location "/" adds nothing, and its file lands
  // directly under the root.
  write(r / "com.vendor.app.info", "version: 2.1\nvolume: /\nlocation: Applications\n");
  write(r / "com.vendor.app.files", "Foo.app\nFoo.app/Contents/Info.plist\n");
  write(r / "com.vendor.helper.info", "version: 1\nvolume: /\nlocation: /\n");
  write(r / "com.vendor.helper.files", "Library/LaunchDaemons/com.vendor.helper.plist\n");
  RealPkgUtil pkg;
  EXPECT_EQ(pkg.pkgs(), (Paths{{"com.vendor.app", "com.vendor.helper"}}));
  EXPECT_EQ(pkg.owners_of("/Applications/Foo.app"), (Paths{{"com.vendor.app"}}));
  // An engaged but empty list means the lookup worked and no receipt claims the path.
  EXPECT_EQ(pkg.owners_of("/Applications/Bar.app"), (Paths{std::vector<std::string>{}}));
  EXPECT_EQ(pkg.payload("com.vendor.app"),
            (Paths{{"/Applications/Foo.app", "/Applications/Foo.app/Contents/Info.plist"}}));
  EXPECT_EQ(pkg.payload("com.vendor.helper"), (Paths{{"/Library/LaunchDaemons/com.vendor.helper.plist"}}));
  // An unknown receipt gives nullopt instead of an empty payload, so a caller can tell "no answer"
  // from "installed nothing".
  EXPECT_EQ(pkg.payload("com.vendor.none"), std::nullopt);
}

TEST_F(ProbeStandinTest, SignaturesAndEntitlementsFromTheBundle) {
  const fs::path signed_app = tmp_.path() / "Signed.app";
  write(signed_app / "Contents/_CodeSignature/TeamIdentifier", "ABCDE12345\n");
  write(signed_app / "Contents/_CodeSignature/Entitlements.plist",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>com.apple.security.application-groups</key><array><string>ABCDE12345.shared</string></array>"
        "</dict></plist>\n");
  const fs::path adhoc = tmp_.path() / "Adhoc.app";
  // The text "not set" stands where a team would be and must be read as no team, not as a team of
  // that name.
  write(adhoc / "Contents/_CodeSignature/TeamIdentifier", "not set\n");
  const fs::path unsigned_app = tmp_.path() / "Plain.app";
  // This bundle has no _CodeSignature folder at all, which is the unsigned case.
  fs::create_directories(unsigned_app / "Contents");

  RealBundleProbe probe;
  EXPECT_EQ(probe.team_id(signed_app.string()), "ABCDE12345");
  EXPECT_EQ(probe.team_id(adhoc.string()), std::nullopt);
  EXPECT_EQ(probe.team_id(unsigned_app.string()), std::nullopt);
  EXPECT_EQ(probe.app_groups(signed_app.string()), std::vector<std::string>{"ABCDE12345.shared"});
  EXPECT_TRUE(probe.app_groups(adhoc.string()).empty());
  EXPECT_TRUE(probe.app_groups(unsigned_app.string()).empty());

  // Info.plist is written only now, so the signature checks above also show that team and groups
  // are found without it.
  write(signed_app / "Contents/Info.plist",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>CFBundleIdentifier</key><string>com.vendor.signed</string></dict></plist>\n");
  EXPECT_EQ(plist_string((signed_app / "Contents/Info.plist").string(), "CFBundleIdentifier"), "com.vendor.signed");
  // A key that the plist lacks gives nullopt, not an empty string.
  EXPECT_EQ(plist_string((signed_app / "Contents/Info.plist").string(), "CFBundleVersion"), std::nullopt);
}

}  // namespace
}  // namespace tolk::uninstall
