#include "agent/turn_cards.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolk::agent {
namespace {

cards::RewrittenCard unchanged(std::string_view, std::string_view payload) { return {std::string(payload), {}}; }

TEST(TurnCards, BuildsRefusesAndStripsButtons) {
  const json done_with_button = json::parse(R"({"summary_md":"Moved.","cta":{"action":"open_trash","label":"Open"}})");
  struct Case {
    const char* name;
    std::string tool;
    json input;
    bool cta_offered;
    CardBuildKind kind;
    std::string payload;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"info", "ui_info", json{{"summary_md", "All good"}}, false, CardBuildKind::Shown,
       R"({"kind":"info","summary":"All good"})", R"({"kind":"rendered","tool":"ui_info"})"},
      {"model-authored button dropped", "ui_done", done_with_button, false, CardBuildKind::Shown,
       R"({"kind":"done","summary":"Moved."})", R"({"kind":"rendered","tool":"ui_done"})"},
      {"button kept when offered", "ui_done", done_with_button, true, CardBuildKind::Shown,
       R"({"cta":{"action":"open_trash","label":"Open"},"kind":"done","summary":"Moved."})",
       R"({"kind":"rendered","tool":"ui_done"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto built = build_card(c.tool, c.input, c.cta_offered, unchanged);
    EXPECT_EQ(built.kind, c.kind);
    EXPECT_EQ(built.payload, c.payload);
    EXPECT_EQ(built.result_text, c.result);
  }

  const auto invalid = build_card("ui_no_such_card", json::object(), false, unchanged);
  EXPECT_EQ(invalid.kind, CardBuildKind::Invalid);
  EXPECT_FALSE(invalid.error.empty());
  EXPECT_EQ(invalid.result_text, "Policy guard: invalid ui_* payload: " + invalid.error +
                                     ". Re-emit one valid ui_* tool call matching schema.");

  const auto stale = build_card("ui_info", json{{"summary_md", "x"}}, false,
                                [](std::string_view, std::string_view) -> cards::RewrittenCard {
                                  throw cards::StaleScanChecklist("that scan is gone");
                                });
  EXPECT_EQ(stale.kind, CardBuildKind::StaleChecklist);
  EXPECT_EQ(stale.result_text, stale.error);
  EXPECT_NE(stale.error.find("that scan is gone"), std::string::npos);

  const auto noted = build_card("ui_info", json{{"summary_md", "x"}}, false,
                                [](std::string_view, std::string_view p) {
                                  return cards::RewrittenCard{std::string(p), json{{"kind", "rendered"}, {"n", 1}}};
                                });
  EXPECT_EQ(noted.result_text, R"({"kind":"rendered","n":1})");
}

}  // namespace
}  // namespace tolk::agent
