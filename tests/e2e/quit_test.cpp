// The executable, headless, as a person runs it: Ctrl-C (SIGINT) or a termination request
// (SIGTERM) quits it the ordinary way, with the quit line and a clean exit status, within
// about two seconds even while a backend call and the machine-fact gathering are stuck.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/fs.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/temp_env.hpp"

extern char** environ;

namespace tolk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolk::testing::TempDir;
using tolk::testing::write_file;

// A backend that takes every request and answers none until the test is over.
class StalledBackend {
 public:
  StalledBackend() {
    server_.fallback([this](const tolk::testing::RecordedRequest&) {
      std::unique_lock l(mu_);
      cv_.wait(l, [this] { return released_; });
      return tolk::testing::ScriptedResponse{};
    });
  }
  ~StalledBackend() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::string url() const { return server_.base_url(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  tolk::testing::TestHttpServer server_;  // destroyed after the destructor released its handlers
};

class QuitBySignal : public ::testing::TestWithParam<int> {
 protected:
  QuitBySignal() {
    fs::create_directories(data_dir());
    fs::create_directories(standin_dir());
    // Signed in: the sync loop's first pass enrols this computer, a call the backend holds.
    write_file(data_dir() / "session.txt", "session-token");
    // Every macOS tool the fact gathering runs takes far longer than a quit may.
    for (const char* tool : {"sw_vers", "sysctl", "system_profiler", "ioreg", "df", "diskutil"}) {
      write_file(standin_dir() / tool, "#!/bin/sh\nexec sleep 20\n");
      fs::permissions(standin_dir() / tool, fs::perms(0755));
    }
  }
  ~QuitBySignal() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  fs::path data_dir() const { return tmp_.path() / "data"; }
  fs::path standin_dir() const { return tmp_.path() / "standin"; }
  fs::path log_path() const { return tmp_.path() / "app.log"; }

  void start() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      for (const char* drop : {"DISPLAY=", "WAYLAND_DISPLAY=", "TOLK_", "HOME=", "XDG_"})
        if (v.rfind(drop, 0) == 0) v.clear();
      if (!v.empty()) env.push_back(v);
    }
    env.push_back("HOME=" + tmp_.path().string());
    env.push_back("TOLK_TEST=1");
    env.push_back("TOLK_APP_DIR=" + data_dir().string());
    env.push_back("TOLK_CONSUMER_URL=" + backend_.url());
    env.push_back("TOLK_RELEASE_URL=" + backend_.url());
    env.push_back("TOLK_STANDIN_DIR=" + standin_dir().string());
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string exe = TOLK_EXECUTABLE, flag = "--headless";
    char* argv[] = {exe.data(), flag.data(), nullptr};

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // The child starts as a shell would start it: nothing blocked, default actions.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, quit;
    sigemptyset(&none);
    sigemptyset(&quit);
    sigaddset(&quit, SIGINT);
    sigaddset(&quit, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &quit);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    int rc = posix_spawn(&pid_, exe.c_str(), &fa, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ASSERT_EQ(rc, 0) << "could not start " << exe;
  }

  // Setup has run once the journal exists; the quit request then finds the app running.
  bool wait_until_running() {
    for (int i = 0; i < 2000; ++i) {
      if (fs::exists(data_dir() / "journal.db")) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The exit status, or none when the process is still there after `limit`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  std::string log() const { return read_file(log_path()).value_or(""); }

  TempDir tmp_;
  StalledBackend backend_;
  pid_t pid_ = -1;
};

TEST_P(QuitBySignal, QuitsCleanlyWithinTwoSecondsWhateverIsInFlight) {
  const int sig = GetParam();
  start();
  ASSERT_TRUE(wait_until_running()) << log();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid_, sig), 0);
  auto status = wait_for_exit(5s);
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(status) << "still running 5 s after the request\n" << log();
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << log();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << log();
  // About two seconds: the one-second grace for the background work, and the rest of Exit.
  EXPECT_LT(took, 3s) << log();
  const std::string text = log();
  EXPECT_NE(text.find(sig == SIGINT ? "[tolk] interrupt received, quitting"
                                    : "[tolk] termination requested, quitting"),
            std::string::npos)
      << text;
  // Exit ran and stopped the background work without waiting for what is stuck.
  EXPECT_NE(text.find("[tolk] quitting without waiting for "), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitBySignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return std::string(i.param == SIGINT ? "Interrupt" : "Terminate");
                         });

}  // namespace
}  // namespace tolk
