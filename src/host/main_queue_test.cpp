#include "host/main_queue.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "core/error.hpp"
#include "host/gtk_app_handle.hpp"

namespace tolk::host {
namespace {

// Runs the default main context (this thread is the "main thread") until `done` or ~5 s.
void pump_until(const std::function<bool()>& done) {
  for (int i = 0; i < 5000 && !done(); ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (!done()) g_usleep(1000);
  }
}

TEST(MainQueue, WorkFromOtherThreadsRunsOnTheMainThreadInOrder) {
  MainQueue q;
  std::vector<int> order;
  std::atomic<bool> all_on_main{true};
  std::thread worker([&] {
    EXPECT_FALSE(q.on_main_thread());
    for (int i = 0; i < 5; ++i)
      q.post([&, i] {
        all_on_main = all_on_main && q.on_main_thread();
        order.push_back(i);
      });
  });
  worker.join();
  EXPECT_TRUE(order.empty());  // never inline
  pump_until([&] { return order.size() == 5; });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(all_on_main);
}

TEST(MainQueue, ClosingDropsWorkSoWaitersLearnTheAnswerWillNotCome) {
  MainQueue q;
  auto promise = std::make_shared<std::promise<int>>();
  auto answer = promise->get_future();
  EXPECT_TRUE(q.post([promise] { promise->set_value(1); }));
  promise.reset();
  q.close();
  EXPECT_THROW(answer.get(), std::future_error);
  bool ran = false;
  EXPECT_FALSE(q.post([&] { ran = true; }));
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(ran);
}

// The handle's questions from other threads wait for the main thread, and fail instead of
// hanging once the loop has ended.
TEST(GtkAppHandle, QuestionsFromOtherThreadsAreAnsweredOnTheMainThreadOrFailAfterTheEnd) {
  auto queue = std::make_shared<MainQueue>();
  int quits = 0;
  GtkAppHandle app(queue, {[&] { ++quits; }, [] {}}, {});
  EXPECT_FALSE(app.has_window("main"));  // no window attached

  auto visible = std::async(std::launch::async, [&] { return app.is_window_visible("main"); });
  auto shown = std::async(std::launch::async, [&] { return app.show_window("main"); });
  pump_until([&] {
    return visible.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
           shown.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  EXPECT_EQ(visible.get(), std::nullopt);
  EXPECT_FALSE(shown.get());
  EXPECT_FALSE(app.show_window("settings"));

  // exit from another thread ends the loop on the main thread, once.
  std::thread([&] { app.exit(3); }).join();
  pump_until([&] { return quits == 1; });
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(app.exit_code(), 3);

  queue->close();
  auto late = std::async(std::launch::async, [&] { return app.is_window_focused("main"); });
  ASSERT_EQ(late.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(late.get(), std::nullopt);
  EXPECT_FALSE(app.emit("approval-request", json::object()));
  EXPECT_THROW(app.set_menu(app::Menu{}), Error);
  EXPECT_THROW((void)app.resource_dir(), Error);
}

}  // namespace
}  // namespace tolk::host
