/*
 * Runs the leftover search end to end on a throwaway folder tree. Each test lays out apps, plists,
 * launchd jobs or receipts through the fixture computer, runs one `Discovery` over them and checks
 * the `Findings`. Tests that search once share the fixture's members; the two table tests build a
 * new tree for each row, so files of one row cannot match in the next. The app bundle itself is
 * the first find, so an expected size is one more than the number of leftovers, and the leftovers
 * start at index 1.
 */
#include "platform/macos/uninstall/discovery.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/time.hpp"
#include "platform/macos/uninstall/scan_fixture.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::uninstall::discovery {
namespace {

using fixture::write;
using namespace std::chrono_literals;

class DiscoveryTest : public ::testing::Test {
 protected:
  DiscoveryTest() : pc_(tmp_.path()) {}

  // Runs discovery for the app as the scan would (the app's id and team from the fixture).
  Findings run(const fs::path& app, const std::string& id, std::optional<std::string> team = std::nullopt,
               std::chrono::nanoseconds budget = 8s) {
    // `Discovery` keeps a reference to the `AppInfo`, not a copy, so it is filled in a member that
    // outlives the search.
    info_.name = app.stem().string();
    info_.path = app.string();
    info_.bundle_id = id;
    info_.team_id = std::move(team);
    // The deadline is a point on the monotonic clock, not a duration, so the budget counts from
    // this call. `run` is callable only on a temporary or moved `Discovery`, hence the single
    // expression.
    return Discovery(pc_.roots, pc_.pkgutil, pc_.probe, app, info_, clock().mono() + budget).run();
  }

  // Points into `f`, so the result is valid only while `f` lives. It is null when nothing was
  // found at `p`, which is why callers assert on it before reading a field.
  static const Found* find(const Findings& f, const fs::path& p) {
    for (const Found& x : f.found)
      if (x.path == p) return &x;
    return nullptr;
  }

  // Must stay above `pc_`, which is built from its path: members are constructed in order of
  // declaration and destroyed in reverse.
  testing::TempDir tmp_;
  fixture::Computer pc_;
  AppInfo info_;
};

TEST_F(DiscoveryTest, ReceiptFilesInLaunchdAndHelperFoldersOnly) {
  const fs::path app = pc_.app(pc_.apps("Foo.app"), "com.vendor.foo");
  // Neither the label nor the program `/x` has anything to do with com.vendor.foo, so only the
  // receipt can tie this job to the app.
  const fs::path daemon = pc_.job(pc_.lib("LaunchDaemons/net.vendor.daemon.plist"), "net.vendor.daemon", "/x");
  const fs::path helper = pc_.lib("PrivilegedHelperTools/net.vendor.helperd");
  write(helper);
  write(pc_.lib("Application Support/Vendor/data"));
  pc_.pkgutil.owners[app.string()] = {"net.vendor.pkg", "com.apple.pkg.Shared"};
  pc_.pkgutil.all = std::vector<std::string>{"com.vendor.foo.extras", "com.apple.pkg.Core", "org.other"};
  // Of these five payload paths only the first two become finds. The Application Support folder
  // exists but is not a launchd or helper folder; the path with ".." and the absent gone.plist
  // give nothing either.
  pc_.pkgutil.payloads["net.vendor.pkg"] = {daemon.string(), helper.string(), pc_.lib("Application Support/Vendor").string(),
                                            pc_.lib("LaunchDaemons/../LaunchDaemons/x.plist").string(),
                                            pc_.lib("LaunchDaemons/gone.plist").string()};
  const Findings f = run(app, "com.vendor.foo");
  // The first receipt qualifies because its id extends the app's id, the second because it owns
  // the bundle. The com.apple receipt owns the bundle too, yet appears only among the owning
  // receipts.
  EXPECT_EQ(f.receipts, (std::vector<std::string>{"com.vendor.foo.extras", "net.vendor.pkg"}));
  EXPECT_EQ(f.owning_receipts, (std::vector<std::string>{"net.vendor.pkg", "com.apple.pkg.Shared"}));
  // No payload was registered for this receipt, so listing its files fails and leaves a reason,
  // while the finds of the other receipt are kept.
  EXPECT_EQ(f.partial_reasons, std::vector<std::string>{"pkgutil could not list the files of receipt com.vendor.foo.extras"});
  ASSERT_EQ(f.found.size(), 3u);
  const Found* d = find(f, daemon);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->kind, "launch_daemon");
  EXPECT_EQ(d->evidence, "pkg_receipt");
  EXPECT_EQ(d->label, "net.vendor.daemon");
  EXPECT_TRUE(d->system_wide);
  const Found* h = find(f, helper);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->kind, "helper");
  EXPECT_FALSE(h->label.has_value());
}

TEST_F(DiscoveryTest, LaunchdJobsThatRunTheApp) {
  const fs::path app = pc_.app(pc_.apps("Foo.app"), "com.vendor.foo");
  const std::string program = (app / "Contents/MacOS/agent").string();
  const fs::path inside = pc_.job(pc_.home("Library/LaunchAgents/org.agent.plist"), "org.agent", program);
  // As text this program starts with the app's path, but ".." leads out of the bundle, so a plain
  // prefix comparison would wrongly accept it.
  pc_.job(pc_.home("Library/LaunchAgents/org.escape.plist"), "org.escape", app.string() + "/../Evil/x");
  // A text job that never names Foo.app is not read; a binary one is.
  const fs::path quiet = pc_.home("Library/LaunchAgents/org.quiet.plist");
  write(quiet, "<plist/>");
  // The probe would report a program inside the app, so a find here would show that the job was
  // looked up although its text never mentions the app.
  pc_.plists.set(quiet, "Program", program);
  const fs::path binary = pc_.home("Library/LaunchAgents/org.binary.plist");
  write(binary, "bplist00....");
  // This job sets no `Program`, so the first program argument has to tell what it runs.
  pc_.plists.set(binary, "ProgramArguments.0", program);
  const Findings f = run(app, "com.vendor.foo");
  ASSERT_EQ(f.found.size(), 3u);
  EXPECT_EQ(f.found[1].path, inside);
  EXPECT_EQ(f.found[1].evidence, "launchd_program");
  EXPECT_EQ(f.found[1].label, "org.agent");
  EXPECT_FALSE(f.found[1].system_wide);
  EXPECT_EQ(f.found[2].path, binary);
}

TEST_F(DiscoveryTest, ContainersByNameOrByMetadata) {
  const fs::path app = pc_.app(pc_.apps("Foo.app"), "com.vendor.foo");
  write(pc_.home("Library/Containers/com.vendor.foo/x"));
  // The metadata text mentions the app's id, but no identifier is registered for this container,
  // and it must stay out of the finds.
  write(pc_.home("Library/Containers/com.other.app/.com.apple.containermanagerd.metadata.plist"), "com.vendor.foo");
  const fs::path generated = pc_.home("Library/Containers/7A1B2C3D-0000");
  const fs::path meta = generated / ".com.apple.containermanagerd.metadata.plist";
  write(meta, "<string>com.vendor.foo.widget</string>");
  // The folder name says nothing about the app; the identifier in the metadata does, as
  // com.vendor.foo.widget extends com.vendor.foo.
  pc_.plists.set(meta, "MCMMetadataIdentifier", "com.vendor.foo.widget");
  write(pc_.home("Library/Containers/0000-unrelated/.com.apple.containermanagerd.metadata.plist"), "org.else");
  const Findings f = run(app, "com.vendor.foo");
  ASSERT_EQ(f.found.size(), 3u);
  ASSERT_NE(find(f, pc_.home("Library/Containers/com.vendor.foo")), nullptr);
  EXPECT_EQ(find(f, pc_.home("Library/Containers/com.vendor.foo"))->evidence, "bundle_id");
  ASSERT_NE(find(f, generated), nullptr);
  EXPECT_EQ(find(f, generated)->evidence, "container_metadata");
  EXPECT_EQ(find(f, generated)->klass, Class::UserData);
}

TEST_F(DiscoveryTest, NameFormsSkipShortAndGenericNames) {
  struct Case {
    std::string app;
    std::string id;
    std::vector<std::string> folders;  // under ~/Library/Application Support
    std::size_t finds;                 // besides the app
  };
  // Case, spaces and hyphens do not matter: "Photo Lab" matches "PHOTOLAB" and "photo-lab" but not
  // the shorter "Photo", which makes 3. For com.acmesoft.darkroom the vendor folder comes from the
  // middle part of the id, and only the two Darkroom folders in it count, not "Other".
  const std::vector<Case> cases = {
      {"Zoom", "us.zoom.xos", {"Zoom", "zoom"}, 0},
      {"Photo Lab", "com.acme.photolab", {"Photo Lab", "PHOTOLAB", "photo-lab", "Photo"}, 3},
      {"Utilities", "com.acme.utilities", {"Utilities"}, 0},
      {"Darkroom", "com.acmesoft.darkroom", {"Acmesoft/Darkroom", "Acmesoft/Other", "acmesoft/DARKROOM"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app);
    testing::TempDir tmp;
    fixture::Computer pc(tmp.path());
    const fs::path app = pc.app(pc.apps(c.app + ".app"), c.id);
    for (const std::string& folder : c.folders) write(pc.home("Library/Application Support/" + folder + "/x"));
    AppInfo info{c.app, app.string(), c.id, std::nullopt, std::nullopt, false, InstalledVia::Direct};
    const Findings f = Discovery(pc.roots, pc.pkgutil, pc.probe, app, info, clock().mono() + 8s).run();
    EXPECT_EQ(f.found.size(), c.finds + 1);
    for (std::size_t i = 1; i < f.found.size(); ++i) EXPECT_EQ(f.found[i].tier, Tier::T2);
  }
}

TEST_F(DiscoveryTest, UninstallersBesideTheApp) {
  struct Case {
    std::string app;
    std::vector<std::string> beside;
    std::vector<std::string> found;
  };
  // An uninstaller that names the app counts even in a shared folder such as Utilities. One with a
  // bare or foreign name counts in the app's own folder, but not once another app such as
  // Other.app lies there, nor directly in the applications folder. Inside the bundle's Resources
  // the name does not matter.
  const std::vector<Case> cases = {
      {"Foo.app", {"Uninstall Foo.app", "Uninstall Bar.app"}, {"Uninstall Foo.app"}},
      {"Foo/Foo.app", {"Foo/Foo Uninstaller.app", "Foo/Uninstall.app"}, {}},
      {"Foo/Foo.app", {"Foo/Uninstall.app"}, {"Foo/Uninstall.app"}},
      {"Foo/Foo.app", {"Foo/Uninstall Bar.app"}, {"Foo/Uninstall Bar.app"}},
      {"Foo/Foo.app", {"Foo/Uninstall Bar.app", "Foo/Uninstall - Foo.app"}, {"Foo/Uninstall - Foo.app", "Foo/Uninstall Bar.app"}},
      {"Foo.app", {"Foo.app/Contents/Resources/Uninstall Bar.app"}, {"Foo.app/Contents/Resources/Uninstall Bar.app"}},
      {"Foo/Foo.app", {"Foo/Other.app", "Foo/Uninstall Bar.app"}, {}},
      {"Utilities/Foo.app", {"Utilities/Uninstall.app", "Utilities/Uninstall_Foo.app"}, {"Utilities/Uninstall_Foo.app"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app);
    testing::TempDir tmp;
    fixture::Computer pc(tmp.path());
    const fs::path app = pc.app(pc.apps(c.app), "com.vendor.foo");
    for (const std::string& u : c.beside) pc.app(pc.apps(u), "com.vendor.uninstall");
    AppInfo info{"Foo", app.string(), "com.vendor.foo", std::nullopt, std::nullopt, false, InstalledVia::Direct};
    const Findings f = Discovery(pc.roots, pc.pkgutil, pc.probe, app, info, clock().mono() + 8s).run();
    std::vector<std::string> got;
    for (const Found& x : f.found)
      if (x.klass == Class::VendorUninstaller) got.push_back(x.path.string());
    std::vector<std::string> want;
    for (const std::string& u : c.found) want.push_back(pc.apps(u).string());
    // The order of the finds is not part of what this test promises, so both lists are sorted
    // before they are compared.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

TEST_F(DiscoveryTest, KernelExtensionsOnlyWhenTheirInfoNamesTheFamily) {
  const fs::path app = pc_.app(pc_.apps("Foo.app"), "com.vendor.foo");
  const fs::path kext = pc_.lib("Extensions/FooDriver.kext");
  // The capitals check that the search for the app's id in the text ignores case.
  write(kext / "Contents/Info.plist", "<string>COM.VENDOR.FOO.driver</string>");
  pc_.plists.set(kext / "Contents/Info.plist", "CFBundleIdentifier", "com.vendor.foo.driver");
  const fs::path other = pc_.lib("Extensions/Other.kext");
  write(other / "Contents/Info.plist", "<string>org.other</string>");
  // A trap: the probe would answer with a matching id, but the file's text never mentions it, so
  // this extension must be passed over without trusting that answer.
  pc_.plists.set(other / "Contents/Info.plist", "CFBundleIdentifier", "com.vendor.foo.trap");
  const std::size_t before = pc_.plists.calls();
  const Findings f = run(app, "com.vendor.foo");
  ASSERT_EQ(f.found.size(), 2u);
  EXPECT_EQ(f.found[1].path, kext);
  EXPECT_EQ(f.found[1].tier, Tier::T3);
  EXPECT_EQ(f.found[1].pending_removal_reason, std::string(kKextSentence));
  EXPECT_GT(pc_.plists.calls(), before);
}

TEST_F(DiscoveryTest, AnUnreadableFolderMakesTheSearchIncompleteAMissingOneDoesNot) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  const fs::path app = pc_.app(pc_.apps("Foo.app"), "com.vendor.foo");
  const fs::path containers = pc_.home("Library/Containers");
  fs::create_directories(containers);
  fs::permissions(containers, fs::perms::none);
  const Findings f = run(app, "com.vendor.foo");
  // Restored before the assertions, because a failing ASSERT leaves the test at once and the
  // temporary tree could then not be cleaned up.
  fs::permissions(containers, fs::perms::owner_all);
  ASSERT_EQ(f.partial_reasons.size(), 1u);
  EXPECT_TRUE(f.partial_reasons[0].starts_with("could not read " + containers.string() + ": "));
}

}  // namespace
}  // namespace tolk::uninstall::discovery
