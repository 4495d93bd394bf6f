#include <gtest/gtest.h>

#include <regex>

#include "agent/debug_events.hpp"
#include "agent/scan_refs.hpp"
#include "agent/turn_classifiers.hpp"
#include "core/env.hpp"
#include "core/time.hpp"

namespace tolk::agent {
namespace {

TEST(TurnClassifiers, ModelErrorSubreason) {
  struct Row {
    const char* text;
    const char* subreason;
  } rows[] = {
      {"[identity_required] We need an email address before Tolk can keep working.", "identity_required"},
      {"Error: [identity_required] later in the text", "llm_error"},
      {"[invalid_request] 400 \xC2\xB7 Tolk couldn't send that request. Please try again.", "invalid_request"},
      {"Failed: [response_unreadable] Tolk's reply didn't come through properly.", "response_unreadable"},
      {"[backend_unreachable] Can't reach Tolk \xE2\x80\x94 check your internet connection.", "llm_error"},
      {"Context limit exceeded: prompt is too long", "llm_error"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(llm_error_subreason(r.text), r.subreason);
  }
}

TEST(TurnClassifiers, PlaybookSourceFromFrontMatter) {
  using knowledge::PlaybookSource;
  EXPECT_EQ(detect_source_from_content("---\nname: x\nsource: fleet\n---\n"), PlaybookSource::Fleet);
  EXPECT_EQ(detect_source_from_content("---\nsource: server\n---"), PlaybookSource::Server);
  EXPECT_EQ(detect_source_from_content("---\nsource: marketplace\n---"), PlaybookSource::Bundled);
  EXPECT_EQ(detect_source_from_content("---\nname: x\n---"), PlaybookSource::Bundled);
  EXPECT_EQ(detect_source_from_content("## 1. No front matter"), PlaybookSource::Local);
}

struct Emitted {
  std::string event;
  json payload;
};
struct RecordingOutlet final : EventOutlet {
  bool emit(std::string_view event, const json& payload) override {
    emitted.push_back({std::string(event), payload});
    return true;
  }
  std::vector<Emitted> emitted;
};

TEST(DebugEvents, EveryEventCarriesFourMembersAndMilliseconds) {
  ManualClock clk(from_unix_ms(1'772'356'502'000));
  ScopedClock scoped(clk);
  RecordingOutlet app;
  emit_debug(app, "tool_call", "Calling shell_run [SafeAction]", json{{"name", "shell_run"}});
  emit_debug(app, "error", "x failed: y", json());
  auto emitted = app.emitted;
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].event, "debug-log");
  EXPECT_EQ(emitted[0].payload, json({{"timestamp", "2026-03-01T09:15:02.000Z"},
                                      {"event_type", "tool_call"},
                                      {"summary", "Calling shell_run [SafeAction]"},
                                      {"detail", {{"name", "shell_run"}}}}));
  EXPECT_TRUE(emitted[1].payload.contains("detail"));
  EXPECT_TRUE(emitted[1].payload["detail"].is_null());
}

TEST(ScanRefs, OnlyQuestionCardsAreRewritten) {
  const std::string question =
      R"({"kind":"user_question","questions":[{"id":"q","question":"Remove?","options":[)"
      R"({"label":"Caches","ref":"s-0123456789ab:r3"}]}]})";
  // Another card is never looked at, scan references or not.
  auto info = rewrite_scan_refs("sess", "ui_info", question);
  EXPECT_EQ(info.payload, question);
  EXPECT_EQ(info.note, std::nullopt);
  // A checklist whose references name no current scan is stale.
  EXPECT_THROW((void)rewrite_scan_refs("sess", "ui_user_question", question), cards::StaleScanChecklist);

  // The resolver asks the scan store with the session and the home folder.
  auto resolve = scan_ref_resolver("sess", "/Users/me");
  EXPECT_EQ(resolve("plain option").kind, cards::ScanRefLookup::Kind::NotScanRef);
  auto refused = resolve("s-0123456789AB:g:settings");
  EXPECT_EQ(refused.kind, cards::ScanRefLookup::Kind::Refused);
  EXPECT_EQ(refused.reason,
            "scan_id s-0123456789AB is unknown or has expired. Run mac_uninstall_app with action \"scan\" again and use "
            "the new scan_id.");
  EXPECT_EQ(resolve("s-0123456789ab").kind, cards::ScanRefLookup::Kind::NotScanRef);

  ScopedEnv no_home({{"HOME", std::nullopt}});
  EXPECT_EQ(rewrite_scan_refs_in_text("sess", "No card here."), "No card here.");
}

}  // namespace
}  // namespace tolk::agent
