// The start-up facts warmer: the facts, then both cache refreshes, then the ready event.
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/sys_paths.hpp"
#include "machine/facts_warmer.hpp"
#include "machine/mac_test_script.hpp"
#include "machine/machine_context.hpp"
#include "machine/system_snapshot.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::machine {
namespace {

namespace fs = std::filesystem;
using testing::FakeProcessRunner;

class FactsWarmerTest : public testing::TempEnvTest {
 protected:
  FactsWarmerTest() : runner_scope_(fake_) {
    fs::create_directories(data_dir());
    sys_paths::set("dir:library", (root() / "Library").string());
    reset_build_id_for_tests();
  }
  ~FactsWarmerTest() override { reset_build_id_for_tests(); }

  // Records what happened, in order, and whether both caches were there at the event.
  std::vector<std::string> run(const std::function<void()>& get,
                               const std::function<void(std::string_view)>& emit_extra = {}) {
    std::vector<std::string> seen;
    warm_startup_facts(
        data_dir(),
        [&] {
          seen.push_back("get");
          if (get) get();
        },
        [&](std::string_view event) {
          bool both = MachineContext::load(data_dir()) && SystemSnapshot::load(data_dir());
          seen.push_back(std::string(event) + (both ? " (caches ready)" : " (caches missing)"));
          if (emit_extra) emit_extra(event);
        });
    return seen;
  }

  sys_paths::Scoped paths_;
  FakeProcessRunner fake_;
  ScopedProcessRunner runner_scope_;
};

TEST_F(FactsWarmerTest, RefreshesBothCachesThenEmitsReady) {
  test::script_mac(fake_);
  test::script_snapshot_tools(fake_);
  auto seen = run(nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"get", "machine-context-ready (caches ready)"}));
  // The machine context is refreshed before the snapshot.
  auto lines = fake_.call_lines();
  auto first_snapshot_tool = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("tmutil") != std::string::npos;
  });
  ASSERT_NE(first_snapshot_tool, lines.end());
  EXPECT_TRUE(std::none_of(first_snapshot_tool, lines.end(), [](const std::string& l) {
    return l.find("sw_vers") != std::string::npos;
  }));
}

TEST_F(FactsWarmerTest, EmitsReadyEvenAfterAFailedGather) {
  // Every tool fails and the facts cannot be had: the event still goes out, once.
  fake_.on_any("sw_vers", test::hanging());
  std::vector<std::string> logged;
  ScopedLogSink sink([&](const std::string& l) { logged.push_back(l); });
  auto seen = run([] { throw Error("machine-fact gather failed: task cancelled"); });
  EXPECT_EQ(seen, (std::vector<std::string>{"get", "machine-context-ready (caches ready)"}));
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "[startup-facts] warmer failed: machine-fact gather failed: task cancelled"}));
  EXPECT_EQ(MachineContext::load(data_dir())->os_version, "Unknown");
}

TEST_F(FactsWarmerTest, AFailingRefreshOrEmitStaysInside) {
  // A data directory that is a file: both saves fail; the event still goes out.
  fs::path file_dir = root() / "not-a-dir";
  testing::write_file(file_dir, "x");
  std::vector<std::string> events;
  ScopedLogSink quiet([](const std::string&) {});
  EXPECT_NO_THROW(warm_startup_facts(
      file_dir, [] { throw std::runtime_error("boom"); },
      [&](std::string_view e) {
        events.emplace_back(e);
        throw std::runtime_error("no window");
      }));
  EXPECT_EQ(events, (std::vector<std::string>{"machine-context-ready"}));
}

}  // namespace
}  // namespace tolk::machine
