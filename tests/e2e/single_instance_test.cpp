// The executable started twice at the same moment on one data directory: exactly one of the
// two runs, the other hands its link to it and ends at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <future>

#include "core/fs.hpp"
#include "core/process.hpp"
#include "tests/support/child_scripts.hpp"
#include "tests/support/temp_env.hpp"

#ifndef TOLK_EXECUTABLE
#error "TOLK_EXECUTABLE names the application executable"
#endif

namespace tolk {
namespace {

using namespace std::chrono_literals;
using testing::ChildScripts;
using testing::eventually;

TEST(SingleInstance, TwoSimultaneousStartsOneRunsTheOtherHandsOver) {
  ChildScripts scripts;
  const auto root = scripts.dir();
  std::filesystem::create_directories(root / "run");
  ::chmod((root / "run").c_str(), 0700);

  // Each start records its pid, then becomes the application (headless, test profile, no
  // backend reachable), with its standard error in a file the test can read while it runs.
  const std::array<std::string, 2> names = {"a", "b"};
  std::array<std::future<ProcessResult>, 2> runs;
  std::promise<void> go;
  auto ready = go.get_future().share();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    ProcessSpec spec;
    spec.program = scripts.script(n + ".sh", "echo $$ > " + n + ".pid\nexec \"$TOLK_APP\" --headless "
                                             "'tolk://fix?intent=" + n + "' 2> " + n + ".log");
    spec.timeout = 60s;  // only a hung start lasts that long
    spec.env = {{"TOLK_APP", TOLK_EXECUTABLE},
                {"HOME", (root / "home").string()},
                {"XDG_DATA_HOME", (root / "xdg").string()},
                {"XDG_RUNTIME_DIR", (root / "run").string()},
                {"TOLK_TEST", "1"},
                {"TOLK_APP_DIR", (root / "data").string()},
                {"TOLK_CONSUMER_URL", "http://127.0.0.1:9"},
                {"TOLK_API_URL", "http://127.0.0.1:9"},
                {"TOLK_RELEASE_URL", "http://127.0.0.1:9"},
                {"DISPLAY", std::nullopt},
                {"WAYLAND_DISPLAY", std::nullopt}};
    runs[i] = std::async(std::launch::async, [spec, ready] {
      ready.wait();
      return process_runner().run(spec);
    });
  }
  go.set_value();

  // The start that hands over ends by itself; the one that runs goes on.
  std::size_t handed = names.size();
  ASSERT_TRUE(eventually(
      [&] {
        for (std::size_t i = 0; i < runs.size(); ++i)
          if (runs[i].wait_for(0s) == std::future_status::ready) handed = i;
        return handed != names.size();
      },
      30s));
  const std::size_t running = 1 - handed;
  ProcessResult second = runs[handed].get();
  auto log_of = [&](std::size_t i) { return read_file(root / (names[i] + ".log")).value_or(""); };
  EXPECT_TRUE(second.success()) << log_of(handed);
  EXPECT_NE(log_of(handed).find("[host] handed over to the running instance"), std::string::npos) << log_of(handed);

  // The link reached the one that runs, which is still running.
  EXPECT_TRUE(eventually([&] { return log_of(running).find("a later start handed over 1 link(s)") != std::string::npos; },
                         10s))
      << log_of(running);
  auto pid = scripts.read_pid(names[running] + ".pid");
  ASSERT_TRUE(pid);
  EXPECT_EQ(runs[running].wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(log_of(running).find("handed over to the running instance"), std::string::npos);

  ::kill(*pid, SIGKILL);
  ProcessResult first = runs[running].get();
  EXPECT_EQ(first.outcome, ProcessOutcome::Signaled);
}

}  // namespace
}  // namespace tolk
