/*
 * Checks the prompt blocks and the per-turn machine payload against exact strings and JSON. The
 * text and payload cases pass in fixed facts, so their expected values don't depend on the day or
 * the host. The cases that read the current facts install a manual clock first, then compare with
 * a second call or with the clock's own time.
 */
#include <gtest/gtest.h>

#include <regex>

#include "agent/machine_payload.hpp"
#include "agent/prompt_blocks.hpp"
#include "core/time.hpp"

namespace tolk::agent {
namespace {

// Uptime comes first, then today. kBase below repeats both values, so the two must change
// together.
const model::TurnFacts kFacts{std::string("3 days 4 hours"), "2026-03-01 (Sunday)"};
const std::string kBase = "\n\n## Current System\nmacOS 15.2 on MacBookPro18,3\nUptime: 3 days 4 hours\nToday: 2026-03-01 (Sunday)";

// Each row gives one set of inputs and the whole expected text, so a stray space or a piece out of
// order fails too.
TEST(PromptBlocks, DynamicTextPieces) {
  // Holds the seed with two spaces on either side, to show that it is inserted untrimmed. The last
  // row swaps those 17 characters (2 + 13 + 2) for the bare 13-character seed and reuses the rest.
  const std::string onboarding =
      "\n\n## Onboarding diagnostic (just run)\nSeconds ago, an onboarding scan inspected this Mac and surfaced the "
      "findings below. The user is arriving straight from this scan to fix what you found.\n\n  Disk 97% full  \n\n"
      "Open by acknowledging the specific finding(s) above in plain language and move directly toward fixing the real "
      "cause. Do NOT re-run a full diagnostic from scratch or ask the user to re-describe the problem \xE2\x80\x94 you "
      "already looked. You may still verify a specific detail with a tool when it's needed to act.";
  // The name appears twice in the sentence, so a wrong language choice shows up in both places.
  auto language = [](const std::string& name) {
    return "\n\n## User Language\nThe user's interface is set to " + name + ". Respond in " + name +
           " unless the user writes in a different language.";
  };
  struct Row {
    const char* name;
    model::TurnFacts facts;
    std::string index;
    OptText locale;
    std::string mode;
    OptText learn;
    OptText seed;
    std::string text;
  } rows[] = {
      {"three pieces only", kFacts, "", {}, "default", {}, {}, kBase},
      {"blank uptime drops its line", {std::string("  "), "2026-03-01 (Sunday)"}, "", {}, "default", {}, {},
       "\n\n## Current System\nmacOS 15.2 on MacBookPro18,3\nToday: 2026-03-01 (Sunday)"},
      {"knowledge index after a blank line", kFacts, "## Knowledge Base\n- a", {}, "default", {}, {},
       kBase + "\n\n## Knowledge Base\n- a"},
      {"learn prompt with no separator", kFacts, "", {}, "learn", std::string("LEARN"), {}, kBase + "LEARN"},
      {"learn mode without a learn prompt adds nothing", kFacts, "", {}, "learn", {}, {}, kBase},
      {"Learn is not learn mode", kFacts, "", {}, "Learn", std::string("LEARN"), {}, kBase},
      {"blank seed adds nothing", kFacts, "", {}, "default", {}, std::string("   "), kBase},
      {"seed keeps its spaces", kFacts, "", {}, "default", {}, std::string("  Disk 97% full  "), kBase + onboarding},
      {"es", kFacts, "", std::string("es"), "default", {}, {}, kBase + language("Spanish (Espa\xC3\xB1ol)")},
      {"zh", kFacts, "", std::string("zh"), "default", {}, {}, kBase + language("Chinese (\xE4\xB8\xAD\xE6\x96\x87)")},
      {"es-ES", kFacts, "", std::string("es-ES"), "default", {}, {}, kBase + language("English")},
      {"EN", kFacts, "", std::string("EN"), "default", {}, {}, kBase + language("English")},
      {"empty locale", kFacts, "", std::string(""), "default", {}, {}, kBase + language("English")},
      {"all in order", kFacts, "IDX", std::string("fr"), "learn", std::string("LEARN"), std::string("Disk 97% full"),
       kBase + "\n\nIDX" + "LEARN" + std::string(onboarding).replace(onboarding.find("  Disk 97% full  "), 17, "Disk 97% full") +
           language("English")},
  };
  for (const auto& r : rows) {
    // Adds the row's name to a failure message, since all rows share the one expectation below.
    SCOPED_TRACE(r.name);
    EXPECT_EQ(dynamic_text_at(r.facts, "macOS 15.2 on MacBookPro18,3", r.index, r.locale, r.mode, r.learn, r.seed), r.text);
  }
}

TEST(PromptBlocks, StaticBlockAloneCarriesTheCacheMarker) {
  // clk is declared before scoped and so is destroyed after it, which keeps the clock alive for as
  // long as scoped exists.
  ManualClock clk;
  ScopedClock scoped(clk);
  auto blocks = system_prompt_blocks("STATIC", "sys", "", std::nullopt, "learn", std::string("LEARN"), std::nullopt);
  // ASSERT ends the test here on a wrong count, before the indexing below could run past the end.
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], (model::SystemBlock{"STATIC", "text", model::CacheControl{}}));
  EXPECT_EQ(blocks[1].cache_control, std::nullopt);
  // dynamic_text reads the facts a second time, so this equality also needs both calls to see the
  // same uptime and date.
  EXPECT_EQ(blocks[1].text, dynamic_text("sys", "", std::nullopt, "learn", std::string("LEARN"), std::nullopt));
  // Without a seed or a locale nothing follows the learn prompt, so it closes the text.
  EXPECT_TRUE(blocks[1].text.ends_with("LEARN"));
  // Comparing the serialized string fixes the key order as well as the values. The next check
  // shows that an unset marker leaves its key out instead of writing null.
  EXPECT_EQ(to_compact(json(blocks[0])), R"({"cache_control":{"type":"ephemeral"},"text":"STATIC","type":"text"})");
  EXPECT_EQ(to_compact(json(blocks[1])).find("cache_control"), std::string::npos);

  // The server-composed variant: one block, never the learn prompt.
  auto dynamic = dynamic_context_blocks("sys", "", std::string("es"), std::nullopt);
  ASSERT_EQ(dynamic.size(), 1u);
  EXPECT_EQ(dynamic[0].text, dynamic_text("sys", "", std::string("es"), "default", std::nullopt, std::nullopt));
  EXPECT_EQ(dynamic[0].cache_control, std::nullopt);

  // The listing lands on the dynamic block; the cached prefix stays byte for byte.
  auto listed = with_hidden_tools(blocks, std::string("More tools"));
  // with_hidden_tools takes its list by value, so blocks is still the untouched original to
  // compare against.
  EXPECT_EQ(listed[0], blocks[0]);
  EXPECT_EQ(listed[1].text, blocks[1].text + "\n\nMore tools");
  EXPECT_EQ(with_hidden_tools(blocks, std::nullopt), blocks);
  // With only a cached block there is nowhere to put the listing, so it is dropped and the prefix
  // stays as it was.
  std::vector<model::SystemBlock> cached_only = {blocks[0]};
  EXPECT_EQ(with_hidden_tools(cached_only, std::string("More tools")), cached_only);
}

// Two calls on the same base cover opposite cases: the first has facts but no locale or seed, the
// second a locale and seed but no facts. Each absent input must leave its key out of the JSON.
TEST(MachinePayload, TurnPayloadReplacesOnlyThePerTurnMembers) {
  model::MachineContextPayload base;
  base.machine.os_version = "15.2";
  base.playbooks = json{{"counts", json::object()}, {"tombstoned", 0}};
  // A copy taken before the calls, compared at the end to show that for_turn_at leaves its base
  // unchanged.
  model::MachineContextPayload before = base;

  auto plain = for_turn_at(base, std::nullopt, std::nullopt, kFacts);
  json j = plain;
  EXPECT_FALSE(j.contains("locale"));
  EXPECT_FALSE(j.contains("origin"));
  EXPECT_EQ(j["turn"], json({{"today", "2026-03-01 (Sunday)"}, {"uptime", "3 days 4 hours"}}));
  EXPECT_EQ(j["playbooks"], base.playbooks);
  EXPECT_EQ(j["schema"], 1);

  auto seeded = for_turn_at(base, std::string("es"), std::string(" Disk full "), std::nullopt);
  json s = seeded;
  // The spaces around the seed survive here too, as they do in the prompt text.
  EXPECT_EQ(s["origin"], json({{"findings", " Disk full "}, {"kind", "onboarding_scan"}}));
  EXPECT_EQ(s["locale"], "es");
  EXPECT_FALSE(s.contains("turn"));
  EXPECT_EQ(seeded.machine, base.machine);
  EXPECT_EQ(base, before);
}

TEST(MachinePayload, TurnFactsNowUsesTheLocalDate) {
  ManualClock clk;
  ScopedClock scoped(clk);
  model::TurnFacts facts = turn_facts_now();
  // Uses the same clock for the expected value, so the check holds whatever time that clock
  // reports.
  EXPECT_EQ(facts.today, format_local(clk.now(), "%Y-%m-%d (%A)"));
  // Fixes the shape independently of the format string above: digits for the date, then a full
  // English weekday in brackets. The alternatives are stems that share the ending "day", so "Tues"
  // matches "Tuesday".
  EXPECT_TRUE(std::regex_match(facts.today, std::regex(R"(\d{4}-\d{2}-\d{2} \((Mon|Tues|Wednes|Thurs|Fri|Satur|Sun)day\))")))
      << facts.today;
  // Uptime is optional, so its absence passes; when there is one, it must not be empty.
  if (facts.uptime) {
    EXPECT_FALSE(facts.uptime->empty());
  }
}

}  // namespace
}  // namespace tolk::agent
