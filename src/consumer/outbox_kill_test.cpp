// A flushing process killed with SIGKILL at random points, again and again: no queued event
// is lost, and each kill costs at most one event delivered twice (the one whose answer the
// process was handling when it died).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "consumer/telemetry_test_fixture.hpp"
#include "core/fs.hpp"

extern char** environ;

namespace tolk::consumer::event_outbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::reply;
using tolk::testing::RecordedRequest;

constexpr int kKilledRuns = 20;
constexpr int kChildEvents = 3;  // queued by each child while it flushes
constexpr auto kChildLimit = 20s;

// The child's environment: this process's, with the backend pointed at the test server.
std::vector<std::string> child_environment(const std::string& backend, const fs::path& home) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string_view v = *e;
    if (v.rfind("TOLK_", 0) == 0 || v.rfind("HOME=", 0) == 0) continue;
    out.emplace_back(v);
  }
  out.push_back("TOLK_CONSUMER_URL=" + backend);
  out.push_back("TOLK_TEST=1");
  out.push_back("HOME=" + home.string());
  return out;
}

class OutboxKill : public testing::TelemetryTest {
 protected:
  pid_t spawn_child(const std::string& label) {
    std::vector<std::string> args = {TOLK_OUTBOX_FLUSH_CHILD, data_dir().string(), label,
                                     std::to_string(kChildEvents), progress_.string()};
    auto env = child_environment(srv.base_url(), home());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
  }

  // Waits for the child to end without reaping it, so its id cannot be reused while a
  // delayed kill may still be on its way; false when it outlived the limit (then killed).
  static bool wait_ended(pid_t pid) {
    const auto end = std::chrono::steady_clock::now() + kChildLimit;
    while (std::chrono::steady_clock::now() < end) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
        return true;
      std::this_thread::sleep_for(1ms);
    }
    ::kill(pid, SIGKILL);
    return false;
  }

  std::set<std::string> progress_events() const {
    std::set<std::string> out;
    if (auto text = read_file(progress_))
      for (auto line : split(*text, '\n'))
        if (!line.empty()) out.emplace(line);
    return out;
  }

  fs::path progress_ = root() / "progress.txt";
};

TEST_F(OutboxKill, KilledMidFlushAtRandomPointsNothingIsLostAndEachKillCostsAtMostOneDuplicate) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  std::mutex mu;
  std::map<std::string, int> received;  // event type -> times the backend got it
  std::atomic<pid_t> child{0};
  std::atomic<int> requests_this_run{0}, kill_at{0}, kill_delay_us{-1};
  std::vector<std::thread> killers;
  srv.on("POST", "/events/log", [&](const RecordedRequest& r) {
    {
      std::lock_guard l(mu);
      ++received[json::parse(r.body)["type"].get<std::string>()];
    }
    if (++requests_this_run == kill_at.load()) {
      const pid_t pid = child.load();
      const int delay = kill_delay_us.load();
      if (delay < 0) {
        ::kill(pid, SIGKILL);  // before the answer: the event arrived, the child never hears so
      } else {
        std::lock_guard l(mu);  // after the answer, while the child removes it from the file
        killers.emplace_back([pid, delay] {
          std::this_thread::sleep_for(std::chrono::microseconds(delay));
          ::kill(pid, SIGKILL);
        });
      }
    }
    return reply(200);
  });

  fill_numbered(0, 60);
  int kills = 0;
  for (int run = 0; run <= kKilledRuns; ++run) {
    const bool last = run == kKilledRuns;  // the last run is left to finish
    const int queued = static_cast<int>(read_all(data_dir()).size()) + kChildEvents;
    requests_this_run = 0;
    kill_at = last ? 0 : 1 + static_cast<int>(rng() % static_cast<unsigned>(std::max(queued, 1)));
    kill_delay_us = static_cast<int>(rng() % 4) == 0 ? -1 : static_cast<int>(rng() % 3000);
    const pid_t pid = spawn_child("c" + std::to_string(run));
    ASSERT_GT(pid, 0);
    child = pid;
    ASSERT_TRUE(wait_ended(pid)) << "run " << run << " did not end";
    {
      std::vector<std::thread> pending;
      {
        std::lock_guard l(mu);
        pending.swap(killers);
      }
      for (auto& k : pending) k.join();
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), SIGKILL);
      ++kills;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run " << run << " status " << status;
    }
    EXPECT_FALSE(last && WIFSIGNALED(status));
  }

  // Every event the outbox held reached the backend; the outbox is empty.
  std::set<std::string> expected = progress_events();
  for (int n = 0; n < 60; ++n) expected.insert("e" + std::to_string(n));
  std::lock_guard l(mu);
  for (const auto& type : expected) EXPECT_GE(received[type], 1) << type << " was lost";
  int duplicates = 0;
  for (const auto& [type, times] : received) duplicates += times - 1;
  EXPECT_LE(duplicates, kills);
  EXPECT_GT(kills, 0);
  EXPECT_TRUE(read_all(data_dir()).empty());
  RecordProperty("kills", kills);
  RecordProperty("duplicates", duplicates);
}

}  // namespace
}  // namespace tolk::consumer::event_outbox
