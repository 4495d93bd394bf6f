#include "core/tasks.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>

#include "core/log.hpp"

namespace tolk {
namespace {

using namespace std::chrono_literals;

// Collects log lines from any thread.
struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  ScopedLogSink sink{[this](const std::string& l) {
    std::lock_guard g(mu);
    lines.push_back(l);
  }};
  std::vector<std::string> get() {
    std::lock_guard g(mu);
    return lines;
  }
};

TEST(TaskPoolTest, RunsSubmittedWorkAndReturnsResults) {
  TaskPool pool(3, "test-pool");
  EXPECT_EQ(pool.size(), 3u);
  std::vector<std::future<int>> results;
  for (int i = 0; i < 50; ++i) results.push_back(pool.submit([i] { return i * i; }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(results[static_cast<std::size_t>(i)].get(), i * i);
}

TEST(TaskPoolTest, AThrowingTaskIsLoggedAndThePoolGoesOn) {
  LogCapture logs;
  TaskPool pool(1, "test-pool");
  pool.post([] { throw std::runtime_error("boom"); });
  pool.post([] { throw 42; });
  auto failed = pool.submit([]() -> int { throw std::runtime_error("to the caller"); });
  auto after = pool.submit([] { return 1; });
  EXPECT_EQ(after.get(), 1);
  EXPECT_THROW(failed.get(), std::runtime_error);  // submit hands the exception back
  EXPECT_EQ(logs.get(), (std::vector<std::string>{"[warn] test-pool failed: boom",
                                                  "[warn] test-pool failed with an unknown error"}));
}

TEST(TaskPoolTest, DestructionFinishesQueuedWork) {
  std::atomic<int> done{0};
  {
    TaskPool pool(2);
    for (int i = 0; i < 100; ++i) pool.post([&] { done++; });
  }
  EXPECT_EQ(done.load(), 100);
}

TEST(SpawnTest, NamedThreadsLogWhatTheyThrow) {
  LogCapture logs;
  std::thread t = spawn_named("tolk-test-loop", [] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    if (std::string(name) != "tolk-test-loop") throw std::runtime_error("unnamed");
    throw std::runtime_error("stopped");
  });
  t.join();
  EXPECT_EQ(logs.get(), (std::vector<std::string>{"[warn] tolk-test-loop failed: stopped"}));
}

TEST(StopSignalTest, StopCutsASleepShort) {
  StopSignal stop;
  EXPECT_TRUE(stop.sleep_for(1ms));  // a full sleep
  EXPECT_FALSE(stop.stopped());

  const auto start = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.stop();
  });
  EXPECT_FALSE(stop.sleep_for(std::chrono::hours(1)));
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(stop.stopped());
  // Once stopped, later sleeps return at once.
  EXPECT_FALSE(stop.sleep_for(std::chrono::hours(1)));
}

}  // namespace
}  // namespace tolk

// The last owner of a pool can be a task of that very pool (an object holding the pool is
// released on one of its workers): the pool must then end without joining the worker it
// runs on, and the worker must still finish cleanly.
TEST(TaskPool, LastOwnerReleasedOnItsOwnWorker) {
  for (int round = 0; round < 50; ++round) {
    auto pool = std::make_shared<tolk::TaskPool>(2, "self-release");
    std::promise<void> released;
    auto done = released.get_future();
    pool->post([p = pool, &released]() mutable {
      p.reset();  // not the last owner yet
      released.set_value();
    });
    done.wait();
    std::promise<void> ran;
    auto ran_future = ran.get_future();
    auto* raw = pool.get();
    raw->post([p = std::move(pool), &ran]() mutable {
      ran.set_value();
      p.reset();  // the last owner: the pool is destroyed on this worker
    });
    ran_future.wait();
  }
}
