/*
 * Checks the checklist rewriting against an in-memory resolver. Most tests put records into a
 * FakeScan, build a one-question payload with checklist, run one of the entry points and compare
 * the result. Payloads and notes are mostly compared as exact text, so key order and spacing count
 * as well as content. The last test uses a resolver that throws, to show how an error leaves the
 * walk.
 */
#include "cards/checklist_rewrite.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/errors.hpp"

namespace tolk::cards {
namespace {

using tolk::testing::error_of;

// count is left at its default, which the expected payloads show as 1. Passing std::nullopt as
// size gives the "Size unknown" wording.
ScanItem row(std::string name, std::string folder, std::optional<std::string> size,
             std::string destination = "trash") {
  ScanItem item;
  item.kind = "row";
  item.name = std::move(name);
  item.klass = "user_data";
  item.folder = std::move(folder);
  item.size = std::move(size);
  item.destination = std::move(destination);
  return item;
}

// A scan store in miniature: refs it knows resolve, refs of its id that it does not know
// are refused, everything else is not a scan ref.
class FakeScan {
 public:
  std::map<std::string, ScanItem> items;
  // The refs in the order they were asked for, so a test can check both the order and that no ref
  // was looked up twice.
  std::vector<std::string> asked;

  // The lambda holds a pointer to this object: the FakeScan must outlive the resolver, and items
  // added after this call are still found.
  ScanRefResolver resolver() {
    return [this](std::string_view ref) {
      asked.emplace_back(ref);
      if (auto it = items.find(std::string(ref)); it != items.end())
        return ScanRefLookup::of_item(it->second);
      // rfind with position 0 is a starts-with test. substr(4) cuts off "s-1:", so "s-1:r2" is
      // refused with "r2 is not in scan s-1."
      if (ref.rfind("s-1:", 0) == 0)
        return ScanRefLookup::refused(std::string(ref.substr(4)) + " is not in scan s-1.");
      return ScanRefLookup::not_scan_ref();
    };
  }
};

// options is raw JSON text, comma-separated and without the outer brackets. The keys are written
// in the sorted order that the serialised output uses, so input and expected text line up.
std::string checklist(const std::string& options) {
  return R"({"kind":"user_question","questions":[{"approves_change":true,"header":"Remove","multiSelect":true,"options":[)" +
         options + R"(],"question":"Which?"}]})";
}

// Walks the optional pieces: a group with neither folder nor size, one with a folder, a named row,
// and a row without a name.
TEST(ScanItemTextTest, LabelsAndDescriptions) {
  ScanItem group;
  group.kind = "group";
  group.klass = "cache_log";
  group.count = 1;
  group.destination = "trash";
  EXPECT_EQ(scan_item_text(group),
            std::make_pair(std::string("Caches and logs"),
                           std::string("1 item \u00B7 Size unknown \u00B7 Moves to the Trash")));
  // Only a count of exactly 1 takes the singular, so zero reads "0 items".
  group.count = 0;
  group.folder = "~/Library";
  group.destination = "uninstaller";
  EXPECT_EQ(scan_item_text(group).second,
            "~/Library \u00B7 0 items \u00B7 Size unknown \u00B7 Opens its uninstaller");
  EXPECT_EQ(scan_item_text(row("Data", "/Library/Zoom", "3 MB", "admin")),
            std::make_pair(std::string("Data"),
                           std::string("/Library/Zoom \u00B7 3 MB \u00B7 Needs admin password")));
  // "Trash" with a capital matches neither special destination and falls through to the Trash
  // wording. Without a name, the label comes from the class user_data.
  ScanItem nameless = row("x", "f", std::nullopt, "Trash");
  nameless.name.reset();
  EXPECT_EQ(scan_item_text(nameless),
            std::make_pair(std::string("Your data"),
                           std::string("f \u00B7 Size unknown \u00B7 Moves to the Trash")));
}

TEST(ScanClassNameTest, TitlesAndUnknownKeys) {
  // "App" and "fonts" are not keys of the table, so they come back as they went in; "App" equals
  // the title of "app" only by coincidence.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"app", "App"},
      {"kext", "Kernel extensions"},
      {"system_extension", "System extensions"},
      {"shared", "Shared files"},
      {"user_data", "Your data"},
      {"cache_log", "Caches and logs"},
      {"settings", "Settings"},
      {"background", "Background items"},
      {"vendor_uninstaller", "Vendor uninstaller"},
      {"App", "App"},
      {"fonts", "fonts"},
      {"", ""}};
  for (const auto& [key, title] : rows) EXPECT_EQ(scan_class_name(key), title) << key;
}

// One option of each fate: r1 is rebuilt and loses the model's words and its "extra" key, r2 is
// refused, and r3 has its forged scan_item replaced by the real record.
TEST(RewriteRefOptionsTest, RebuildsDropsAndReports) {
  FakeScan scan;
  scan.items["s-1:r1"] = row("Zoom", "~/Library", "2 MB");
  scan.items["s-1:r3"] = row("Prefs", "~/Library/Preferences", std::nullopt, "admin");
  const std::string text = checklist(
      R"({"label":"model's words","description":"d","ref":"s-1:r1","extra":1},{"label":"gone","description":"d","ref":"s-1:r2"},)"
      R"({"label":"Also","description":"d","ref":"s-1:r3","scan_item":{"kind":"forged"}})");
  RewrittenCard out = rewrite_ref_options(text, scan.resolver());
  EXPECT_EQ(
      out.payload,
      R"({"kind":"user_question","questions":[{"approves_change":true,"header":"Remove","multiSelect":true,"options":[{"description":"~/Library · 2 MB · Moves to the Trash","label":"Zoom","ref":"s-1:r1","scan_item":{"class":"user_data","count":1,"destination":"trash","folder":"~/Library","kind":"row","name":"Zoom","size":"2 MB"}},{"description":"~/Library/Preferences · Size unknown · Needs admin password","label":"Prefs","ref":"s-1:r3","scan_item":{"class":"user_data","count":1,"destination":"admin","folder":"~/Library/Preferences","kind":"row","name":"Prefs","size":null}}],"question":"Which?"}]})");
  // Fatal on purpose: the next check dereferences the note.
  ASSERT_TRUE(out.note);
  EXPECT_EQ(
      out.note->dump(),
      R"({"dropped_options":[{"reason":"r2 is not in scan s-1.","ref":"s-1:r2"}],"kind":"rendered","note":"Options with a scan ref show the scan's own text, not yours. This is what the customer saw (in their app language).","shown_options":[{"description":"~/Library · 2 MB · Moves to the Trash","label":"Zoom","ref":"s-1:r1"},{"description":"~/Library/Preferences · Size unknown · Needs admin password","label":"Prefs","ref":"s-1:r3"}],"tool":"ui_user_question"})");
  // A refusal does not stop the walk, so r3 is still asked for after r2.
  EXPECT_EQ(scan.asked, (std::vector<std::string>{"s-1:r1", "s-1:r2", "s-1:r3"}));
}

// Both scan refs are refused. The third option has no ref, so it does not count as answered and
// cannot save the checklist from being stale.
TEST(RewriteRefOptionsTest, AllRefusedIsAStaleChecklist) {
  FakeScan scan;
  const std::string text = checklist(
      R"({"label":"a","description":"d","ref":"s-1:r7"},{"label":"b","description":"d","ref":"s-1:r8"},{"label":"c","description":"d"})");
  // Caught by its exact type, since callers tell a stale checklist from other errors that way.
  try {
    (void)rewrite_ref_options(text, scan.resolver());
    FAIL() << "no error";
  } catch (const StaleScanChecklist& e) {
    // Only the first refusal is quoted; r8 does not appear. The reason keeps its own full stop
    // inside the parentheses.
    EXPECT_STREQ(e.what(),
                 "Refused, nothing was shown: no option on this checklist names a row of a current "
                 "scan (r7 is not in "
                 "scan s-1.). Run mac_uninstall_app with action \"scan\" again and build the "
                 "checklist from the new "
                 "scan_id.");
  }
  // The same card inside the final text becomes the apology card.
  EXPECT_EQ(
      rewrite_text_card("Here:\n```json\n" + text + "\n```\nDone.", scan.resolver()),
      "Here:\n```json{\"kind\":\"info\",\"summary\":\"I couldn't show that list because the app's "
      "files need "
      "checking again. Ask me to uninstall it again and I'll take a fresh look.\"}```\nDone.");
}

// The five inputs leave by different exits: not JSON, not a question card, a ref the resolver does
// not know, no questions, and an empty options list.
TEST(RewriteRefOptionsTest, PassesThroughWhatItDoesNotRewrite) {
  FakeScan scan;
  for (const std::string& text :
       {std::string("not json"), std::string(R"({"kind":"info","summary":"x"})"),
        checklist(R"({"label":"a","description":"d","ref":"other:1"})"),
        std::string(R"({"kind":"user_question"})"),
        std::string(R"({"kind":"user_question","questions":[{"options":[]}]})")}) {
    // Names the input in a failure message, since the loop shares its checks among all of them.
    SCOPED_TRACE(text);
    RewrittenCard out = rewrite_ref_options(text, scan.resolver());
    EXPECT_EQ(out.payload, text);
    EXPECT_FALSE(out.note);
  }
  // A forged scan_item is removed even when nothing else changes; no note.
  RewrittenCard out = rewrite_ref_options(
      R"({"kind":"USER_QUESTION","questions":[{"options":[{"label":"a","description":"d","ref":"other:1","scan_item":{"name":"x"}}]}]})",
      scan.resolver());
  // The card was serialised again, so description now precedes label. The upper-case kind is
  // accepted as a question card and kept as written.
  EXPECT_EQ(
      out.payload,
      R"({"kind":"USER_QUESTION","questions":[{"options":[{"description":"d","label":"a","ref":"other:1"}]}]})");
  EXPECT_FALSE(out.note);
}

// r1 and r2 share a name but not a folder, r3 and r4 share both, r1 is listed twice, and the last
// option is the model's own with a colliding label.
TEST(RewriteQuestionsTest, DuplicatesAndCollidingLabels) {
  FakeScan scan;
  scan.items["s-1:r1"] = row("Data", "~/A", "1 MB");
  scan.items["s-1:r2"] = row("Data", "~/B", "1 MB");
  scan.items["s-1:r3"] = row("Logs", "~/C", "1 MB");
  scan.items["s-1:r4"] = row("Logs", "~/C", "2 MB");
  json payload = json::parse(checklist(
      R"({"label":"x","description":"d","ref":"s-1:r1"},{"label":"x2","description":"d","ref":"s-1:r1"},{"label":"y","description":"d","ref":"s-1:r2"},)"
      R"({"label":"z","description":"d","ref":"s-1:r3"},{"label":"w","description":"d","ref":"s-1:r4"},{"label":"Data","description":"model"})"));
  Rewrite r = rewrite_questions(payload, scan.resolver(), true);
  const json& options = payload["questions"][0]["options"];
  ASSERT_EQ(options.size(), 5u);  // the second s-1:r1 is dropped silently
  // "Data" occurs three times before the first pass: two rows and the model's option. Only the
  // rows are renamed, and their folders are enough to end the collision.
  EXPECT_EQ(options[0]["label"], "Data (~/A)");
  EXPECT_EQ(options[0]["scan_item"]["suffix"], "~/A");
  EXPECT_EQ(options[1]["label"], "Data (~/B)");
  // Same name, same folder: the first pass cannot tell them apart, the second uses the refs.
  EXPECT_EQ(options[2]["label"], "Logs (s-1:r3)");
  EXPECT_EQ(options[2]["scan_item"]["suffix"], "s-1:r3");
  EXPECT_EQ(options[3]["label"], "Logs (s-1:r4)");
  // An option the model wrote keeps its label and never gets a new one.
  EXPECT_EQ(options[4], json::parse(R"({"label":"Data","description":"model"})"));
  // Four rebuilt rows; the model's own option stays on the card but is not reported as shown.
  EXPECT_EQ(r.shown.size(), 4u);
  // The label here already has its suffix, while the description is the one made from the record
  // and is not changed by it.
  EXPECT_EQ(
      r.shown[0],
      json::parse(
          R"j({"ref":"s-1:r1","label":"Data (~/A)","description":"~/A · 1 MB · Moves to the Trash"})j"));
  EXPECT_TRUE(r.dropped.empty());
  EXPECT_TRUE(r.touched);
  EXPECT_FALSE(r.stale);
}

TEST(RewriteQuestionsTest, LenientModeAndLaterQuestions) {
  FakeScan scan;
  scan.items["s-1:r1"] = row("Data", "~/A", std::nullopt);
  json payload = json::parse(R"({"kind":"user_question","questions":[
      {"text_input":{}},
      {"options":[{"label":"a","description":"d","ref":"s-1:r9"}]},
      {"options":[{"label":"b","description":"d","ref":"s-1:r9"},{"label":"c","description":"d","ref":"s-1:r1"}]}]})");
  // Question 1 has no options, so the all-refused question 2 is not stale, even when strict.
  Rewrite r = rewrite_questions(payload, scan.resolver(), true);
  EXPECT_FALSE(r.stale);
  // The only option was refused, so the whole key goes instead of leaving an empty list.
  EXPECT_FALSE(payload["questions"][1].contains("options"));
  EXPECT_EQ(payload["questions"][2]["options"].size(), 1u);
  // r9 is refused in two questions and reported once for each; dropped is not reduced to distinct
  // refs.
  EXPECT_EQ(r.dropped.size(), 2u);

  json first = json::parse(checklist(
      R"({"label":"a","description":"d","ref":"s-1:r9"},{"label":"keep","description":"d"})"));
  // The same situation in strict mode would throw, because here the refused ref sits in the first
  // question. The option without a ref stays in the payload even though the result is stale.
  Rewrite lenient = rewrite_questions(first, scan.resolver(), false);
  EXPECT_TRUE(lenient.stale);
  EXPECT_EQ(first["questions"][0]["options"],
            json::parse(R"([{"label":"keep","description":"d"}])"));
}

TEST(RewriteTextCardTest, FindsTheCardAndKeepsTheRestByteForByte) {
  FakeScan scan;
  scan.items["s-1:r1"] = row("Data", "~/A", "1 MB");
  const std::string card = checklist(R"({"label":"x","description":"d","ref":"s-1:r1"})");
  // The expected card comes from the other entry point, so the checks below concern only where the
  // card is found and what is kept around it.
  std::string rewritten = rewrite_ref_options(card, scan.resolver()).payload;

  // The newlines and indent inside the fence disappear; the double space, the blank line and the
  // closing words stay. The braces in "{ok}" do no harm because a fence takes precedence over the
  // brace search.
  EXPECT_EQ(rewrite_text_card("Pick  these:\n```json\n  " + card + "\n```\n\nThanks {ok}",
                              scan.resolver()),
            "Pick  these:\n```json" + rewritten + "```\n\nThanks {ok}");
  // Without a fence the card runs from the first opening brace to the last closing one.
  EXPECT_EQ(rewrite_text_card("Before " + card + " after", scan.resolver()),
            "Before " + rewritten + " after");
  // An unclosed fence, a last closing brace that comes before the first opening one, no braces,
  // and a card with nothing to rewrite, which keeps even the newlines inside its fence.
  for (const std::string& text :
       {std::string("```json {\"kind\":\"user_question\"} no closing"), std::string("} nothing {"),
        std::string("no card"),
        "```json\n" + checklist(R"({"label":"x","description":"d"})") + "\n```"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(rewrite_text_card(text, scan.resolver()), text);
  }
  // A model-written scan_item on an option without a ref is removed, compactly.
  EXPECT_EQ(
      rewrite_text_card(
          R"(x {"kind": "user_question", "questions": [{"options": [{"label": "a", "scan_item": {}}]}]} y)",
          scan.resolver()),
      R"(x {"kind":"user_question","questions":[{"options":[{"label":"a"}]}]} y)");
}

// The resolver's error is not turned into a refusal: it reaches the caller with its message
// intact.
TEST(RewriteQuestionsTest, AResolverErrorEndsTheWalk) {
  int calls = 0;
  ScanRefResolver failing = [&](std::string_view) -> ScanRefLookup {
    ++calls;
    throw Error("store unavailable");
  };
  json payload = json::parse(checklist(
      R"({"label":"a","description":"d","ref":"s-1:r1"},{"label":"b","description":"d","ref":"s-1:r2"})"));
  // Lenient mode is used here to show that it softens only refusals, not errors thrown by the
  // resolver.
  EXPECT_EQ(error_of([&] { (void)rewrite_questions(payload, failing, false); }),
            "store unavailable");
  // The walk stopped at the first option; the second ref was not asked for.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tolk::cards
