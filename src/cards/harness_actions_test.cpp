/*
 * Pins the action table and the texts derived from it word for word, so a change to a row's order,
 * hint or description has to be made here as well. The two hint constants repeat the table's text
 * instead of reading it, which gives the joined description something independent to be compared
 * with. Later tests cover the exact matching of action names and the removal of a cta from a
 * payload.
 */
#include "cards/harness_actions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolk::cards {
namespace {

constexpr const char* kRestartHint =
    "'system_restart' \u2014 offer it when a restart is the remaining fix (high uptime + "
    "swap/memory "
    "pressure the caches can't touch).";
constexpr const char* kTrashHint =
    "'open_trash' \u2014 offer it when you put files in the Trash (an uninstall or a big-file "
    "cleanup) so the "
    "user is one click from Empty; you can NEVER empty the Trash yourself, so never claim you did "
    "and never "
    "say space was 'freed' until they empty it.";

TEST(HarnessActionsTest, TableRowsInOrder) {
  // ASSERT stops the test here, because the indexing below relies on three rows.
  ASSERT_EQ(HARNESS_ACTIONS.size(), 3u);
  EXPECT_EQ(HARNESS_ACTIONS[0].action, "system_restart");
  EXPECT_EQ(HARNESS_ACTIONS[1].action, "open_trash");
  EXPECT_EQ(HARNESS_ACTIONS[2].action, "resume_handoff");
  for (const auto& row : HARNESS_ACTIONS) {
    EXPECT_EQ(row.surface, "ui_done_cta");
    EXPECT_FALSE(row.server_composed);
    EXPECT_EQ(row.user_finishes, row.action == "open_trash");
  }
  EXPECT_EQ(std::vector<std::string_view>(HARNESS_ACTIONS[2].platforms.begin(),
                                          HARNESS_ACTIONS[2].platforms.end()),
            (std::vector<std::string_view>{"macos", "windows", "linux"}));
  // Without a hint this row adds nothing to cta_description, though its own description still
  // appears in cta_action_description.
  EXPECT_FALSE(HARNESS_ACTIONS[2].offer_hint);
}

TEST(HarnessActionsTest, CtaDescriptionJoinsHintsBetweenPrefixAndSuffix) {
  EXPECT_EQ(cta_description("P", "S"), std::string("P ") + kRestartHint + " " + kTrashHint + " S");
  // Empty ends still count as parts for join, so the text begins and ends with a space.
  EXPECT_EQ(cta_description("", ""), std::string(" ") + kRestartHint + " " + kTrashHint + " ");
}

TEST(HarnessActionsTest, DerivedListsInTableOrder) {
  EXPECT_EQ(cta_action_list(),
            (std::vector<std::string>{"system_restart", "open_trash", "resume_handoff"}));
  EXPECT_EQ(cta_action_description(),
            "'system_restart' gracefully restarts the Mac; the user gets macOS's own "
            "save-your-work confirm. "
            "'open_trash' opens the real Finder Trash window (with its Empty button) \u2014 use "
            "after moving "
            "anything to the Trash. 'resume_handoff' starts a fresh conversation that picks up "
            "from your saved "
            "handoff note \u2014 attach it ONLY when you are wrapping up a capped conversation and "
            "have just "
            "written the handoff note (the harness directive tells you when).");
}

TEST(HarnessActionsTest, IsModelAuthoredIsExact) {
  for (const char* yes : {"system_restart", "open_trash", "resume_handoff"})
    EXPECT_TRUE(is_model_authored(yes)) << yes;
  for (const char* no :
       {"System_restart", "OPEN_TRASH", " open_trash", "open_trash ", "", "empty_trash"})
    EXPECT_FALSE(is_model_authored(no)) << no;
}

TEST(HarnessActionsTest, StripModelAuthoredCta) {
  const json done = json::parse(
      R"({"kind":"done","summary":"Moved to Trash.","cta":{"action":"open_trash","label":"Open"}})");
  const json before = done;
  auto stripped = strip_model_authored_cta(done);
  // The dereference below needs a value, hence ASSERT and not EXPECT.
  ASSERT_TRUE(stripped);
  EXPECT_EQ(*stripped, json::parse(R"({"kind":"done","summary":"Moved to Trash."})"));
  EXPECT_EQ(done, before);
  // Between them these texts reach each early return: a payload that is no object, a cta that is
  // missing or a string, an action that is missing or a number, and an action without a row.
  for (const char* text :
       {R"({"kind":"done","summary":"x"})", R"({"cta":{"label":"x"}})", R"({"cta":{"action":5}})",
        R"({"cta":{"action":"reboot_now"}})", R"({"cta":"open_trash"})", R"("x")", "null"})
    EXPECT_FALSE(strip_model_authored_cta(json::parse(text))) << text;
}

}  // namespace
}  // namespace tolk::cards
