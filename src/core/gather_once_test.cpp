#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/gather_once.hpp"

namespace tolk {
namespace {

using namespace std::chrono_literals;

TEST(GatherOnce, ConcurrentCallersStartOnlyOneGather) {
  TaskPool pool(4);
  GatherOnce<std::string> cell;
  std::atomic<int> gathers{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  auto gather = [&] {
    ++gathers;
    released.wait();
    return std::string("facts");
  };
  std::vector<std::thread> callers;
  std::vector<std::shared_ptr<const std::string>> got(3);
  for (int i = 0; i < 3; ++i) callers.emplace_back([&, i] { got[i] = cell.get(pool, gather); });
  while (gathers.load() == 0) std::this_thread::sleep_for(1ms);
  release.set_value();
  for (auto& t : callers) t.join();
  EXPECT_EQ(gathers.load(), 1);
  for (auto& g : got) EXPECT_EQ(g, got[0]);  // the very same facts
  EXPECT_EQ(*cell.peek(), "facts");
  EXPECT_EQ(cell.get(pool, [&] { ++gathers; return std::string("again"); }), got[0]);
  EXPECT_EQ(gathers.load(), 1);
}

TEST(GatherOnce, AFailedGatherLeavesTheCellEmptyForTheNextCaller) {
  TaskPool pool(1);
  GatherOnce<int> cell;
  try {
    cell.get(pool, []() -> int { throw Error("no sysctl"); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "machine-fact gather failed: no sysctl");
  }
  EXPECT_FALSE(cell.peek());
  EXPECT_EQ(*cell.get(pool, [] { return 5; }), 5);
}

TEST(GatherOnce, AnAbandonedWaitGivesThePermitBackAndDiscardsTheLateResult) {
  TaskPool pool(2);
  GatherOnce<int> cell;
  std::promise<void> release;
  auto released = release.get_future().share();
  // The gather holds its own copy of the shared state: it goes on running after this test's
  // frame is gone.
  EXPECT_THROW(cell.get(pool, [released] { released.wait(); return 1; }, std::chrono::steady_clock::now() + 5ms),
               Error);
  // The next caller gathers afresh while the first gather is still running.
  EXPECT_EQ(*cell.get(pool, [] { return 2; }), 2);
  release.set_value();
  EXPECT_EQ(*cell.get(pool, [] { return 3; }), 2);
}

}  // namespace
}  // namespace tolk
