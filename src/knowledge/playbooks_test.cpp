/*
 * Pins how playbook text is read and how a run of one is reported. The first tests feed short
 * texts to the front-matter and step parsers and compare the parsed fields, including near misses
 * that must be ignored. The run tests replace the clock with a manual one, so durations and
 * timestamps come out exact. Several rows fix behaviour that looks odd but that playbooks may
 * depend on, such as headings inside a code fence counting as steps.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/time.hpp"
#include "knowledge/frontmatter.hpp"
#include "knowledge/playbook_run.hpp"
#include "knowledge/playbooks.hpp"

namespace tolk::knowledge {
namespace {

// Blank lines before the fence, a trailing CR and an indented key are accepted. "Name" and
// "description :" are not, since a key must match in case and be followed directly by its colon.
// Empty items vanish from the tools list, and "TRUE" counts as true.
TEST(Frontmatter, ReadsKnownKeysOnlyInTheirExactForm) {
  FrontmatterFields f = parse_fields(
      "\n\n---\nname: Reset Wi-Fi\r\nName: ignored\ndescription : ignored\n  emoji: 📶  \n"
      "tools: a, , b,\ntcc_notice: TRUE\nauthor:\nauthor: Ann\n---\nbody");
  EXPECT_TRUE(f.has_frontmatter);
  EXPECT_EQ(f.name, "Reset Wi-Fi");
  EXPECT_EQ(f.description, std::nullopt);
  EXPECT_EQ(f.emoji, "📶");
  EXPECT_EQ(f.tools, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(f.tcc_notice);
  EXPECT_EQ(f.author, "Ann");

  // Without a closing fence there is no front matter at all, so the fields above it are not taken
  // as a block.
  EXPECT_FALSE(parse_fields("---\nname: x\nno closing fence").has_frontmatter);
  // The flag needs both a block and the value true: "yes" outside a block and "yes" inside one
  // each leave it off.
  EXPECT_FALSE(parse_fields("tcc_notice: yes").tcc_notice);
  EXPECT_FALSE(parse_fields("---\ntcc_notice: yes\n---").tcc_notice);
}

// A recognised "source" wins over "type", and its match is case-sensitive, so "Fleet" falls
// through to bundled. With a block but no usable hint the origin is bundled; with no block at all
// it is local.
TEST(Frontmatter, OriginFollowsSourceThenTypeThenBlock) {
  struct Row {
    const char* text;
    const char* origin;
  } rows[] = {
      {"---\nsource: fleet\ntype: user\n---", "fleet"},
      {"---\nsource: server\n---", "server"},
      {"---\nsource: local\n---", "local"},
      {"---\nsource: Fleet\n---", "bundled"},
      {"---\ntype: user\n---", "local"},
      {"---\ntype: note\n---", "bundled"},
      {"---\nname: x\n---", "bundled"},
      {"# no front matter", "local"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(resolve_source(parse_fields(r.text)), r.origin);
  }
}

// Both values are the start of well-known SHA-256 digests. The sync compares catalogue hashes with
// exactly this form, so changing length or case would make it drop entries that carry a hash.
TEST(Playbooks, ContentHashIsTheFirstSixBytesOfTheDigest) {
  EXPECT_EQ(content_hash(""), "e3b0c44298fc");
  EXPECT_EQ(content_hash("abc"), "ba7816bf8f01");
}

// At most one separator is dropped after the number, and it may be missing, as in "5 Report". That
// is why "12:30 call" becomes step 12 with label "30 call", and why an en dash, which is not a
// separator, stays in the label.
TEST(Playbooks, StepHeadings) {
  struct Row {
    const char* line;
    std::optional<PlaybookStep> step;
  } rows[] = {
      {"## Step 1: Check Wi-Fi", PlaybookStep{1, "Check Wi-Fi"}},
      {"## step 2 - Restart", PlaybookStep{2, "Restart"}},
      {"## 3. Verify", PlaybookStep{3, "Verify"}},
      {"## 4 \xE2\x80\x94 Clean up", PlaybookStep{4, "Clean up"}},
      {"## 5 Report", PlaybookStep{5, "Report"}},
      {"  ## 07. Padded", PlaybookStep{7, "Padded"}},
      {"## 12:30 call", PlaybookStep{12, "30 call"}},
      {"## 6 \xE2\x80\x93 en dash stays", PlaybookStep{6, "\xE2\x80\x93 en dash stays"}},
      {"## STEP 1: x", std::nullopt},
      {"## Step one", std::nullopt},
      {"## Step 2", std::nullopt},
      {"## 1.", std::nullopt},
      {"## 1 :", std::nullopt},
      {"### Step 1: x", std::nullopt},
      {"##Step 1: x", std::nullopt},
      {"## 4294967296. too big", std::nullopt},
  };
  // Each line is a whole playbook of its own. A heading with no label, or with a number past 32
  // bits (4294967296 is 2^32), gives no step instead of an error.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    PlaybookState s = PlaybookState::from_content("p", r.line);
    if (r.step) {
      ASSERT_EQ(s.steps.size(), 1u);
      EXPECT_EQ(s.steps[0], *r.step);
    } else {
      EXPECT_TRUE(s.steps.empty());
      // `total` stays 1 with no steps, so it is not simply the size of the list.
      EXPECT_EQ(s.total, 1u);
    }
  }
}

// Steps keep their written numbers and document order, here 1, 2, 1, while "total" counts
// headings. "playbook_name" is the name passed in, "setup/wifi", not the "Wi-Fi" of the front
// matter.
TEST(Playbooks, ProgressShowsTheCurrentStepAndStaysOnTheLast) {
  PlaybookState s = PlaybookState::from_content(
      "setup/wifi", "---\nname: Wi-Fi\ndescription: Rejoin\nemoji: 📶\n---\n## Step 1: First\ntext\n"
                    "```\n## 2. In a fence\n```\n## 1. Again\n");
  ASSERT_EQ(s.steps.size(), 3u);
  EXPECT_EQ(s.total, 3u);
  auto p = s.progress_json();
  ASSERT_TRUE(p);
  // Objects compare by content, so the key order in this literal does not matter.
  EXPECT_EQ(*p, json::parse(R"({"step":1,"total":3,"label":"First","playbook_name":"setup/wifi","emoji":"📶",
      "description":"Rejoin","all_steps":[{"number":1,"label":"First"},{"number":2,"label":"In a fence"},
      {"number":1,"label":"Again"}]})"));
  // Index 5 is past the three steps; the card then shows the last one.
  s.current = 5;
  EXPECT_EQ((*s.progress_json())["label"], "Again");

  // An emoji without a description gives neither.
  PlaybookState bare = PlaybookState::from_content("x", "---\nname: x\nemoji: 📶\n---\n## 1. Only");
  EXPECT_FALSE(bare.progress_json()->contains("emoji"));
  EXPECT_FALSE(bare.progress_json()->contains("description"));
  EXPECT_EQ(PlaybookState::from_content("x", "no steps").progress_json(), std::nullopt);
}

// The same "tools:" line declares nothing when it stands outside a front-matter block.
TEST(Playbooks, DeclaredTools) {
  EXPECT_EQ(content_declared_tools("---\ntools: mac_ping, , wifi_scan\n---\n"),
            (std::vector<std::string>{"mac_ping", "wifi_scan"}));
  EXPECT_TRUE(content_declared_tools("tools: a").empty());
}

// The second text sets the flag but lacks a name, and the third is complete but lacks the flag;
// each alone is not enough.
TEST(Playbooks, PrivacyNoticeNeedsAPlaybookFrontMatter) {
  EXPECT_TRUE(content_wants_tcc_notice("---\nname: x\ndescription: d\ntcc_notice: true\n---\n"));
  EXPECT_FALSE(content_wants_tcc_notice("---\ndescription: d\ntcc_notice: true\n---\n"));
  EXPECT_FALSE(content_wants_tcc_notice("---\nname: x\ndescription: d\n---\n"));
}

// A step is recorded when it ends, so its duration runs from the previous record, or from the
// start of the run for the first. The clock has to be replaced before `start`, which takes the
// starting time.
TEST(PlaybookRun, StepsAreTimedFromThePreviousStepAndToolsKeptOnce) {
  ManualClock clk;
  ScopedClock scoped(clk);
  auto run = PlaybookRunTracker::start("reset-wifi", 3, TriggerContext{"fleet_dispatch", "act-1", std::nullopt});
  EXPECT_EQ(run.trigger(), "fleet_dispatch");
  EXPECT_EQ(run.check_id(), "act-1");
  clk.advance(std::chrono::milliseconds(1500));
  run.record_step(1, "First");
  clk.advance(std::chrono::milliseconds(250));
  run.record_step(2, "Second");
  ASSERT_EQ(run.steps_detail().size(), 2u);
  EXPECT_EQ(run.steps_detail()[0].duration_ms, 1500u);
  EXPECT_EQ(run.steps_detail()[1].duration_ms, 250u);
  // The second step starts where the first ended, 1500 ms into the run, not at the moment it is
  // recorded.
  EXPECT_EQ(run.steps_detail()[1].started_at, rfc3339(run.started_at() + std::chrono::milliseconds(1500), UtcSuffix::Z));

  run.record_tool("activate_playbook");
  run.record_tool("mac_ping");
  run.record_tool("activate_playbook");
  // Repeats are dropped and the order of first use is kept.
  EXPECT_EQ(run.tools_called(), (std::vector<std::string>{"activate_playbook", "mac_ping"}));

  run.set_meta(PlaybookSource::Fleet, "abc");
  EXPECT_EQ(run.playbook_source(), "fleet");
  // Without a trigger context the run counts as started by the user.
  EXPECT_EQ(PlaybookRunTracker::start("x", std::nullopt, std::nullopt).trigger(), "user");
}

// 1'700'000'000'250 ms after the Unix epoch is 22:13:20.250 UTC on 14 November 2023, and 2000 ms
// later gives the completion time.
TEST(PlaybookRun, ReportKeepsItsKeyOrderAndNulls) {
  ManualClock clk(from_unix_ms(1'700'000'000'250));
  ScopedClock scoped(clk);
  auto run = PlaybookRunTracker::start("reset-wifi", std::nullopt, std::nullopt);
  run.record_tool("activate_playbook");
  clk.advance(std::chrono::milliseconds(2000));
  ojson j = run.finalize(false, std::nullopt, "s-1");
  // Compared as text because key order is part of what is checked. "steps_detail" and
  // "tools_called" are strings that hold JSON, so their inner quotes are escaped and an empty list
  // is "[]".
  EXPECT_EQ(to_compact(j), R"({"run_id":")" + run.run_id() +
                               R"(","playbook_slug":"reset-wifi","trigger":"user","check_id":null,)"
                               R"("started_at":"2023-11-14T22:13:20.250+00:00","completed_at":"2023-11-14T22:13:22.250+00:00",)"
                               R"("duration_ms":2000,"success":false,"total_steps":null,"steps_completed":0,)"
                               R"("steps_detail":"[]","score_before":null,"score_after":null,"error_message":null,)"
                               R"("tools_called":"[\"activate_playbook\"]","session_id":"s-1"})");

  // The same run is finalized a second time, now with metadata and a step. The source and hash
  // keys were absent from the first report and appear only once `set_meta` has been called.
  run.set_meta(PlaybookSource::Bundled, "0123456789ab");
  run.record_step(1, "First");
  ojson with_meta = run.finalize(true, std::nullopt, "s-1");
  EXPECT_EQ(with_meta["playbook_source"], "bundled");
  EXPECT_EQ(with_meta["playbook_content_hash"], "0123456789ab");
  EXPECT_EQ(with_meta["steps_completed"], 1);
  EXPECT_TRUE(with_meta["steps_detail"].get<std::string>().starts_with(R"([{"step":1,"label":"First","status":"completed")"));
}

}  // namespace
}  // namespace tolk::knowledge
