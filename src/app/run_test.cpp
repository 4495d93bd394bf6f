#include <gtest/gtest.h>
#include <pthread.h>

#include "app/headless_host.hpp"
#include "app/shell.hpp"
#include "core/log.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::app {
namespace {

namespace fs = std::filesystem;

// Records the run events the shell's handler receives.
class RecordingHost : public HeadlessHost {
 public:
  int run(AppBuilder b) override {
    plugins = b.plugins;
    for (auto& [name, _] : b.schemes) schemes.push_back(name);
    auto inner = b.on_run_event;
    b.on_run_event = [this, inner](const AppHandlePtr& app, const RunEvent& e) {
      events.push_back(e.kind);
      inner(app, e);
    };
    return HeadlessHost::run(std::move(b));
  }
  void create_context() override {
    if (context_failure) throw Error(*context_failure);
  }
  std::optional<std::string> context_failure;
  std::vector<RunEventKind> events;
  std::vector<Plugin> plugins;
  std::vector<std::string> schemes;
};

class RunTest : public testing::TempEnvTest {
 protected:
  int run_capturing(RecordingHost& host) {
    ScopedLogSink sink([this](const std::string& l) { lines.push_back(l); });
    Shell shell;
    return run(host, shell, [](CommandCall&) { return false; });
  }
  std::vector<std::string> lines;
};

TEST(BigStack, RunsOnAThreadWithAnEightMebibyteStack) {
  std::size_t size = 0;
  ASSERT_TRUE(run_on_big_stack([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }));
  EXPECT_GE(size, kStackBytes);
  EXPECT_THROW(run_on_big_stack([] { throw Error("boom"); }), Error);
}

TEST_F(RunTest, ContextFailureEndsWith101AfterOneLine) {
  RecordingHost host;
  host.context_failure = "bad config";
  EXPECT_EQ(run_capturing(host), 101);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[tolk] generated application context failed during creation: bad config"}));
  EXPECT_TRUE(host.events.empty());
}

TEST_F(RunTest, MenuFailureStopsBeforeReadyAndBeforeTheDataDirectory) {
  RecordingHost host;
  host.app()->fail_menu("no menu bar");
  EXPECT_EQ(run_capturing(host), kFatalExitCode);
  EXPECT_TRUE(host.events.empty());
  EXPECT_FALSE(fs::exists(data_dir()));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[tolk] setup failed: no menu bar");
}

TEST_F(RunTest, UnresolvableDataDirectoryIsFatal) {
  ScopedEnv env({{"TOLK_APP_DIR", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}});
  RecordingHost host;
  EXPECT_EQ(run_capturing(host), kFatalExitCode);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("[tolk] Failed to resolve app data directory: ", 0), 0u) << lines.back();
  EXPECT_TRUE(host.events.empty());
}

TEST_F(RunTest, RegistersInOrderAndRunsUntilExit) {
  RecordingHost host;
  std::thread quitter([&] {
    if (host.wait_until_ready()) host.app()->exit(0);
  });
  EXPECT_EQ(run_capturing(host), 0);
  quitter.join();
  EXPECT_EQ(host.schemes, (std::vector<std::string>{"tolksurface"}));
  EXPECT_EQ(host.plugins, (std::vector<Plugin>{Plugin::Opener, Plugin::Updater, Plugin::Process, Plugin::DeepLink}));
  EXPECT_EQ(host.events, (std::vector<RunEventKind>{RunEventKind::Ready, RunEventKind::Exit}));
  // The menu was set, in its four submenus.
  auto menu = host.app()->menu();
  ASSERT_TRUE(menu);
  std::vector<std::string> titles;
  for (const auto& m : menu->submenus) titles.push_back(m.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Tolk", "Edit", "View", "Window"}));
  EXPECT_EQ(menu->submenus[0].items.back(), MenuItemRole::Quit);
}

}  // namespace
}  // namespace tolk::app
