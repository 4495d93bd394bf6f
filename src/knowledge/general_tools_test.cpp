/*
 * Checks the two tools and their helper functions. The pure helpers are called directly with
 * literal input, while the MachineApps fixture supplies a temporary folder tree and a fake process
 * runner, so the results do not depend on what is installed or running on the host. The expected
 * strings spell out the exact output format, including the closing note.
 */
#include "knowledge/general_tools.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/env.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/sys_paths.hpp"
#include "tests/support/fake_process.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::knowledge {
namespace {

namespace fs = std::filesystem;
using tolk::testing::FakeAnswer;
using tolk::testing::FakeProcessRunner;

TEST(OpenLoop, AcknowledgesAnyInput) {
  OpenLoopTool tool;
  // The second input has a horizon of 400, above the schema's maximum of 365, to show that execute
  // does not look at its input.
  const json inputs[] = {json::object(),
                         json{{"kind", "watch"}, {"expect", "x"}, {"check", "y"}, {"horizon_days", 400}}};
  for (const json& input : inputs) {
    auto r = tool.execute(input);
    EXPECT_EQ(r.output, R"({"kind":"recorded"})");
    EXPECT_EQ(r.data, (json{{"kind", "recorded"}}));
  }
}

TEST(MachineApps, TidySortsCaseInsensitivelyAndDropsRepeats) {
  // "zoom" stays ahead of "Zoom" because their sort keys are equal and the stable sort keeps the
  // input order.
  EXPECT_EQ(tidy({"zoom", "", "Safari", "Zoom", "Safari", "mail"}, 80),
            (std::vector<std::string>{"mail", "Safari", "zoom", "Zoom"}));
  std::vector<std::string> many;
  // The names run from App100 to App169, so a cap of 60 leaves App159 as the last one.
  for (int i = 0; i < 70; ++i) many.push_back("App" + std::to_string(100 + i));
  auto cut = tidy(many, kRunningAppsCap);
  ASSERT_EQ(cut.size(), 60u);
  EXPECT_EQ(cut.back(), "App159");
}

TEST(MachineApps, RunningNamesComeFromApplicationBundles) {
  // The nested Bar bundle is reported as its outer application Foo; the daemon and Finder lie
  // outside any "/Applications/" folder.
  EXPECT_EQ(running_app_names("/Applications/Safari.app/Contents/MacOS/Safari\n"
                              "/Applications/Foo.app/Contents/Frameworks/Bar.app/Contents/MacOS/Bar\n"
                              "/usr/sbin/cfprefsd\n"
                              "/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder\n"),
            (std::vector<std::string>{"Safari", "Foo"}));
}

class MachineAppsTest : public tolk::testing::TempEnvTest {
 protected:
  MachineAppsTest() {
    paths_.emplace();
    sys_paths::set("dir:applications", (root() / "Applications").string());
    // Each path is made as a folder, even readme.txt, since only the name matters to the code
    // under test. ".app" tests the empty name, and the second Zoom a repeat across folders.
    for (auto p : {"Applications/Zoom.app", "Applications/Utilities/Terminal.app", "Applications/.app",
                   "Applications/readme.txt", "home/Applications/Zoom.app"})
      fs::create_directories(root() / p);
  }
  std::optional<sys_paths::Scoped> paths_;
  // The runner must be declared before scoped_, which is initialised with it and is destroyed
  // first.
  FakeProcessRunner runner_;
  ScopedProcessRunner scoped_{runner_};
};

TEST_F(MachineAppsTest, SectionsFollowTheScope) {
  FakeAnswer ps;
  ps.out = "/Applications/Mail.app/Contents/MacOS/Mail\n/Applications/Mail.app/Contents/MacOS/Mail\n";
  runner_.on("ps", {"-axo", "comm="}, ps);
  MachineAppsTool tool;
  const std::string note = "\n\n(App names only — no window titles, documents, or file contents are read.)";
  auto both = tool.execute(json::object());
  EXPECT_EQ(both.output, "Currently running (user-facing apps) (1):\n- Mail\n\nInstalled (2):\n- Terminal\n- Zoom" + note);
  EXPECT_EQ(both.data, (json{{"running", {"Mail"}}, {"installed", {"Terminal", "Zoom"}}}));

  auto installed = tool.execute(json{{"scope", "installed"}});
  EXPECT_EQ(installed.data["running"], json::array());

  // The scope is compared with case, so "BOTH" selects neither section and only the note remains.
  auto none = tool.execute(json{{"scope", "BOTH"}});
  EXPECT_EQ(none.output, note);
}

TEST_F(MachineAppsTest, MissingPsGivesTheEmptySection) {
  FakeAnswer missing;
  missing.spawn_error = true;
  runner_.on_any("ps", missing);
  auto r = MachineAppsTool().execute(json{{"scope", "running"}});
  // Cutting at the first blank line leaves the section without the closing note.
  EXPECT_EQ(r.output.substr(0, r.output.find("\n\n")), "Currently running (user-facing apps) (0):\n- (none detected)");
}

}  // namespace
}  // namespace tolk::knowledge
