// The health check end to end, headless, through the dispatcher the frontend calls: the
// application as set up for real, its five check scanners running the stand-ins in
// standin/macos, one of their commands hanging while the chat, the session list and a
// diagnosis card go on, and the check-in after the score reaching the stand-in dashboard.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "core/env.hpp"
#include "tests/e2e/headless_app_fixture.hpp"

namespace tolk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Programs of the stand-in folder run for real; everything else keeps the test's script.
// `hang` waits, when it is started, until the test lets it go.
class StandinRouter final : public ProcessRunner {
 public:
  StandinRouter(ProcessRunner& scripted, std::string standins, std::string hang)
      : scripted_(scripted), standins_(std::move(standins)), hang_(std::move(hang)) {}
  ProcessResult run(const ProcessSpec& spec) override {
    if (!spec.program.starts_with(standins_)) return scripted_.run(spec);
    if (fs::path(spec.program).filename() == hang_) {
      std::call_once(entered_once_, [&] { entered_.set_value(); });
      released_.wait();
    }
    return real_.run(spec);
  }
  std::future<void> entered() { return entered_.get_future(); }
  void release() { release_.set_value(); }

 private:
  ProcessRunner& scripted_;
  RealProcessRunner real_;
  std::string standins_;
  std::string hang_;
  std::once_flag entered_once_;
  std::promise<void> entered_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

class HealthCheckEndToEnd : public testing::HeadlessAppTest {};

TEST_F(HealthCheckEndToEnd, ScoresOnTheStandInsWithoutHoldingUpTheChatAndChecksIn) {
  const fs::path standins = fs::path(TOLK_SOURCE_DIR) / "standin" / "macos";
  StandinRouter router(fake_, standins.string(), "spctl");
  ScopedProcessRunner routed(router);
  auto entered = router.entered();
  server_->store().put_fleet({"Acme", std::nullopt, std::nullopt, std::nullopt});
  const std::string token = server_->store().create_enrollment("Acme");

  run_app([&] {
    // The scanners' programs are the stand-ins from here on.
    for (const char* key : {"socketfilterfw", "fdesetup", "csrutil", "spctl", "sysadminctl", "softwareupdate", "brew",
                            "brew_usr_local", "nslookup", "ping", "route", "sysctl", "df", "tmutil"}) {
      const fs::path standin = standins / fs::path(sys_paths::get(key)).filename();
      if (fs::is_regular_file(standin)) sys_paths::set(key, standin.string());
    }
    EXPECT_TRUE(call("link_dashboard", {{"enrollmentUrl", server_->base_url() + "/enroll/" + token}}).is_string());

    auto health = host_.call("run_health_check", json::object());
    ASSERT_EQ(entered.wait_for(30s), std::future_status::ready);

    // The Gatekeeper check's command hangs; the journal stays free for everyone else.
    const std::string id = call("create_session")["id"];
    call("rename_session", {{"sessionId", id}, {"title", "While scanning"}});
    server_->model().script({200, to_compact(json{{"id", "msg_1"},
                                                  {"type", "message"},
                                                  {"role", "assistant"},
                                                  {"model", "tolk-turn"},
                                                  {"content", {{{"type", "text"}, {"text", "Still here."}}}},
                                                  {"stop_reason", "end_turn"},
                                                  {"stop_sequence", nullptr},
                                                  {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}})});
    EXPECT_EQ(call("send_message_v2", {{"sessionId", id}, {"message", "Is my Mac safe?"}})["text"], "Still here.");
    EXPECT_EQ(call("list_sessions").size(), 1u);
    EXPECT_TRUE(call("get_diagnosis", {{"problem", "security"}}).is_string());
    EXPECT_EQ(health.wait_for(0s), std::future_status::timeout);

    router.release();
    ASSERT_EQ(health.wait_for(60s), std::future_status::ready);
    auto answer = health.get();
    ASSERT_TRUE(answer.ok) << answer.error;
    json score = json::parse(answer.value.get<std::string>());
    std::vector<std::string> categories;
    for (const auto& c : score["categories"]) categories.push_back(c["category"]);
    EXPECT_EQ(categories, (std::vector<std::string>{"security", "updates", "performance", "backups", "network"}));

    // The check-in reaches the dashboard with the score and no home folder path.
    bool arrived = false;
    for (int i = 0; i < 3000 && !arrived; ++i) {
      arrived = !server_->store().fleet_checkins().empty();
      if (!arrived) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(arrived);
    auto checkin = server_->store().fleet_checkins()[0];
    EXPECT_EQ(checkin.health_score, score["overall_score"].get<std::int64_t>());
    EXPECT_EQ(checkin.health_grade, score["overall_grade"]);
    EXPECT_EQ(checkin.categories.find(home_dir()), std::string::npos);

    json history = json::parse(call("get_health_history").get<std::string>());
    EXPECT_EQ(history.size(), 1u);
  });
}

}  // namespace
}  // namespace tolk
