/*
 * Pins down the two fixed-shape views by exact text: the payload bytes for accepted input and the
 * message for refused input. Most cases are table rows that go through `view_payload_from_input`,
 * so they also cover the step that picks the builder by intent. The last two tests call the
 * builders directly and feed a first result back in, to show where a second run changes nothing
 * and where it is refused. Inputs are JSON texts put together from raw strings and small helpers,
 * so a fragment has to bring the commas and braces its place needs.
 */
#include "cards/view_outcome.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cards/schema_check_test_util.hpp"
#include "cards/view_payload.hpp"
#include "tests/support/errors.hpp"

namespace tolk::cards {
namespace {

using testing::wide_text;
using tolk::testing::error_of;

// One table case. `input` is JSON text, parsed when the row is run, and `name` appears in the
// failure output. `expected` does not say whether a payload or a refusal is meant; the text itself
// shows it.
struct Row {
  std::string name;
  std::string input;
  std::string expected;  // payload bytes or refusal text
};

// Folds both results into one string so that a row needs a single expected text. `got` is set
// inside the lambda and stays empty when the builder throws; the comparison with "<no error>",
// which `error_of` gives when nothing was thrown, then picks the message instead.
std::string outcome_of(const json& input) {
  std::string got;
  std::string err = error_of([&] { got = view_payload_from_input(input); });
  return err == "<no error>" ? got : err;
}

// A mismatch does not stop the loop, so one run shows all the rows that differ, each under its
// name.
void expect_rows(const std::vector<Row>& rows) {
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(outcome_of(json::parse(r.input)), r.expected);
  }
}

// Gives `n` valid tiles without the brackets round them: for 2 it is
// {"label":"T0","value":"0"},{"label":"T1","value":"1"}. `extra` is appended as it stands, so it
// must start with its own comma when tiles come before it. Labels and values carry the index, so
// the expected text shows which tiles were kept and in what order.
std::string tiles(int n, const std::string& extra = "") {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += std::string(i ? "," : "") + R"({"label":"T)" + std::to_string(i) + R"(","value":")" +
           std::to_string(i) + "\"}";
  return out + extra;
}

// Expected keys stand in sorted order whatever order the input had. Fields the view does not use,
// such as `x` in a tile or `question` and `actions` beside it, are there to show that they are
// dropped without an error. The button rows end in a payload without `cta`, not in a refusal. The
// label of 60 characters from `wide_text` takes 150 bytes and is still kept, so a limit counted in
// bytes would fail that row.
TEST(CompleteViewTest, Payloads) {
  // In the first row 7.6 and GB give "7.6 GB" because the unit starts with a letter, while % and
  // °C join without a space. "85%" already ends in its unit and stays as it is, and the
  // twelve-character unit of Swap moves to `sub`. In the row with seven tiles the last has no
  // value, which would be an error if it were read. In the row with five tiles the Memory block
  // takes the sixth place, so the status and metric blocks after it pass although they have no
  // label.
  expect_rows({
      {"summary, tiles with units folded in, cta trimmed",
       R"({"intent":"complete","summary":" Freed space. ","evidence":[{"label":"Freed","value":7.6,"unit":"GB","tone":"good","x":1},
           {"label":"CPU","value":"85","unit":"%"},{"label":"Disk","value":"85%","unit":"%"},{"label":"Ping","value":512,"unit":"ms"},
           {"label":"Temp","value":"21","unit":"°C","sub":"idle"},{"label":"Swap","value":"1","unit":"123456789012"}],
           "cta":{"action":" open_trash ","label":" Open Trash "},"question":"ignored","actions":[1]})",
       R"({"cta":{"action":"open_trash","label":"Open Trash"},"evidence":[{"label":"Freed","tone":"good","value":"7.6 GB"},{"label":"CPU","value":"85%"},{"label":"Disk","value":"85%"},{"label":"Ping","value":"512 ms"},{"label":"Temp","sub":"idle","value":"21°C"},{"label":"Swap","sub":"123456789012","value":"1"}],"intent":"complete","kind":"view","summary":"Freed space.","version":"1"})"},
      {"summary_md when there is no summary; findings when there is no evidence",
       R"({"intent":"complete","summary_md":"From md","findings":[{"label":"a","value":"1"}]})",
       R"({"evidence":[{"label":"a","value":"1"}],"intent":"complete","kind":"view","summary":"From md","version":"1"})"},
      {"summary wins over summary_md", R"({"intent":"complete","summary":"S","summary_md":"M"})",
       R"({"intent":"complete","kind":"view","summary":"S","version":"1"})"},
      {"blank summary falls back to summary_md",
       R"({"intent":"complete","summary":"  ","summary_md":"M"})",
       R"({"intent":"complete","kind":"view","summary":"M","version":"1"})"},
      {"null evidence does not fall back to findings",
       R"({"intent":"complete","summary":"S","evidence":null,"findings":[{"label":"a","value":"1"}]})",
       R"({"intent":"complete","kind":"view","summary":"S","version":"1"})"},
      {"markdown blocks joined as the summary",
       R"({"intent":"complete","blocks":[{"type":"markdown","text":"First."},{"markdown":" Second. "},{"type":"steps"},{"type":7},"x"]})",
       R"({"intent":"complete","kind":"view","summary":"First.\n\nSecond.","version":"1"})"},
      {"absorbed texts are discarded when there is a summary",
       R"({"intent":"complete","summary":"S","blocks":[{"markdown":"ignored"}]})",
       R"({"intent":"complete","kind":"view","summary":"S","version":"1"})"},
      {"seven tiles: the seventh is not even read",
       R"({"intent":"complete","summary":"S","evidence":[)" + tiles(6, R"(,{"label":"bad"})") +
           "]}",
       R"({"evidence":[{"label":"T0","value":"0"},{"label":"T1","value":"1"},{"label":"T2","value":"2"},{"label":"T3","value":"3"},{"label":"T4","value":"4"},{"label":"T5","value":"5"}],"intent":"complete","kind":"view","summary":"S","version":"1"})"},
      {"status blocks fill the tiles up to six; the rest unread",
       R"({"intent":"complete","summary":"S","evidence":[)" + tiles(5) +
           R"(],"blocks":[{"status":"Memory","state":"degraded"},{"type":"status"},{"type":"metric"}]})",
       R"({"evidence":[{"label":"T0","value":"0"},{"label":"T1","value":"1"},{"label":"T2","value":"2"},{"label":"T3","value":"3"},{"label":"T4","value":"4"},{"label":"Memory","tone":"warn","value":"Degraded"}],"intent":"complete","kind":"view","summary":"S","version":"1"})"},
      {"status states map to tiles; metric blocks become tiles",
       R"({"intent":"complete","summary":"S","blocks":[{"type":"status","label":"a","state":"healthy"},{"type":"status","label":"b","state":"failed"},
           {"type":"status","label":"c","state":"checking"},{"type":"status","label":"d","state":"busy"},{"type":"status","label":"e","state":3},
           {"type":"metric","id":"m","label":"f","value":4,"unit":"GB","live":"mem.used_pct"}]})",
       R"({"evidence":[{"label":"a","tone":"good","value":"Healthy"},{"label":"b","tone":"bad","value":"Failed"},{"label":"c","tone":"neutral","value":"Checking…"},{"label":"d","tone":"neutral","value":"Unknown"},{"label":"e","tone":"neutral","value":"Unknown"},{"label":"f","value":"4 GB"}],"intent":"complete","kind":"view","summary":"S","version":"1"})"},
      {"cta dropped: wrong case",
       R"({"intent":"complete","summary":"S","cta":{"action":"Open_Trash","label":"Open"}})",
       R"({"intent":"complete","kind":"view","summary":"S","version":"1"})"},
      {"cta dropped: empty label",
       R"({"intent":"complete","summary":"S","cta":{"action":"open_trash","label":"  "}})",
       R"({"intent":"complete","kind":"view","summary":"S","version":"1"})"},
      {"cta dropped: 61 characters",
       R"({"intent":"complete","summary":"S","cta":{"action":"open_trash","label":")" +
           wide_text(61) + R"("}})",
       R"({"intent":"complete","kind":"view","summary":"S","version":"1"})"},
      {"cta kept: 60 characters",
       R"({"intent":"complete","summary":"S","cta":{"action":"system_restart","label":")" +
           wide_text(60) + R"("}})",
       R"({"cta":{"action":"system_restart","label":")" + wide_text(60) +
           R"("},"intent":"complete","kind":"view","summary":"S","version":"1"})"},
  });
}

// Shared by the rows that arrive at none, one and four outcomes, so a change of wording is made
// once here.
constexpr const char* kOutcomeCount =
    "outcomes must contain 2..=3 entries: one the customer taps when it worked, and at least one "
    "for when it did not";

// Builds the message for a wrong number of `resolved` outcomes. The rows use it with 0, 2 and 3;
// with 1 the view is accepted and there is no message.
std::string resolved_count(int n) {
  return "outcomes must contain exactly one `resolved` \u2014 the one path that means the fix "
         "worked (got " +
         std::to_string(n) + ")";
}

// A key with its array but no braces or comma, to be spliced into an object. It meets all the
// rules for outcomes: two entries, distinct labels, one `resolved`. A row that uses it can
// therefore fail only on something else, and changing the labels here means changing the expected
// texts that repeat them.
const std::string kTwo =
    R"("outcomes":[{"label":"Yes, clear","result":"resolved"},{"label":"No","result":"unresolved"}])";

// Covers each place the question may come from: `question`, `prompt_md`, `prompt`, and the
// markdown blocks when none of these is given. The first row also sends `summary` and `cta`, which
// belong to the other view and must not appear in the payload.
TEST(VerifyViewTest, Payloads) {
  // 79 + 1 + 40 = 120 characters, with the space exactly at the 80th. The cut for the symptom ends
  // on that space and trimming removes it, so the expected symptom is the 79 letters alone. A cut
  // without a trim would leave a space at the end.
  const std::string q120 = std::string(79, 'a') + " " + std::string(40, 'b');
  // In the row with verify actions, the run_action between the two is passed over and the `id` of
  // the last is dropped, which leaves two outcomes. In the last row the two texts are joined by a
  // blank line. The result is shorter than 80 characters, so the symptom is the whole question,
  // line breaks included.
  expect_rows({
      {"question, symptom, outcomes, tiles",
       R"({"intent":"verify_outcome","question":"Sound clear?","symptom":" muffled ","outcomes":[{"label":" Yes, clear ","result":"resolved","id":1},
           {"label":"Gone anyway","result":"not_applicable"},{"label":"Still muffled","result":"unresolved"}],"evidence":[{"label":"Output","value":"Headphones"}],"summary":"x","cta":{}})",
       R"({"evidence":[{"label":"Output","value":"Headphones"}],"intent":"verify_outcome","kind":"view","outcomes":[{"label":"Yes, clear","result":"resolved"},{"label":"Gone anyway","result":"not_applicable"},{"label":"Still muffled","result":"unresolved"}],"question":"Sound clear?","symptom":"muffled","version":"1"})"},
      {"prompt_md as the question; symptom from its first 80 characters, trimmed",
       R"({"intent":"verify_outcome","prompt_md":")" + q120 + R"(",)" + kTwo + "}",
       R"({"intent":"verify_outcome","kind":"view","outcomes":[{"label":"Yes, clear","result":"resolved"},{"label":"No","result":"unresolved"}],"question":")" +
           q120 + R"(","symptom":")" + std::string(79, 'a') + R"(","version":"1"})"},
      {"prompt after prompt_md",
       R"({"intent":"verify_outcome","prompt":"P?","symptom":"s",)" + kTwo + "}",
       R"({"intent":"verify_outcome","kind":"view","outcomes":[{"label":"Yes, clear","result":"resolved"},{"label":"No","result":"unresolved"}],"question":"P?","symptom":"s","version":"1"})"},
      {"outcomes written as verify actions",
       R"({"intent":"verify_outcome","question":"Q?","symptom":"s","actions":[{"type":"verify","label":"Yes","result":"resolved"},
           {"type":"run_action","label":"Retry"},{"type":"verify","label":"No","result":"unresolved","id":"x"}]})",
       R"({"intent":"verify_outcome","kind":"view","outcomes":[{"label":"Yes","result":"resolved"},{"label":"No","result":"unresolved"}],"question":"Q?","symptom":"s","version":"1"})"},
      {"markdown blocks make the question",
       R"({"intent":"verify_outcome","blocks":[{"markdown":"Is it"},{"markdown":"better?"}],)" +
           kTwo + "}",
       R"({"intent":"verify_outcome","kind":"view","outcomes":[{"label":"Yes, clear","result":"resolved"},{"label":"No","result":"unresolved"}],"question":"Is it\n\nbetter?","symptom":"Is it\n\nbetter?","version":"1"})"},
  });
}

// Many rows hold two faults on purpose and expect the one that is found first. A refused summary
// wins over evidence that is the number 5, a tile without a label wins over a choices block, and
// the repeated label "FIXED" wins over that entry's missing result. In the row with "Resolved",
// the first entry's bad result is reported before the second entry's missing one. Moving a check
// in the builders therefore changes expected texts here even if the same inputs are still refused.
TEST(OutcomeViewsTest, EveryRefusalInRuleOrder) {
  // Three entries are within the allowed number and the labels differ, so the count of `resolved`
  // is the one rule this breaks.
  const std::string three_resolved =
      R"("outcomes":[{"label":"a","result":"resolved"},{"label":"b","result":"resolved"},{"label":"c","result":"resolved"}])";
  // Texts over a limit are one character too long: 2001, 321, 81, 61 and 25. Those from
  // `wide_text` show that characters are counted: 25 of them take 62 bytes, and the message
  // repeats the value in full. The row with an overlong markdown text has a summary as well, so
  // that text would not be used, yet it is refused. In the metric row one evidence tile is already
  // there, which is why the message says evidence[1] although it is the first block.
  expect_rows({
      {"complete: summary not a string", R"({"intent":"complete","summary":1})",
       "summary must be a string"},
      {"complete: summary_md over the limit",
       R"({"intent":"complete","summary_md":")" + std::string(2001, 's') + R"("})",
       "summary_md must be at most 2000 characters"},
      {"complete: summary before evidence",
       R"({"intent":"complete","summary":"javascript:x","evidence":5})",
       "summary must not contain javascript:"},
      {"complete: evidence not an array", R"({"intent":"complete","summary":"S","evidence":{}})",
       "evidence must be an array of tiles"},
      {"complete: findings not an array", R"({"intent":"complete","summary":"S","findings":"x"})",
       "evidence must be an array of tiles"},
      {"complete: tile label", R"({"intent":"complete","summary":"S","evidence":[{"value":"1"}]})",
       "missing label"},
      {"complete: tile value",
       R"({"intent":"complete","summary":"S","evidence":[{"label":"a","value":"1"},{"label":"Disk \"x\""}]})",
       "evidence[1] (\"Disk \\\"x\\\"\") is missing value"},
      {"complete: tile value too long, before the unit is folded in",
       R"({"intent":"complete","summary":"S","evidence":[{"label":"a","value":")" + wide_text(25) +
           R"("}]})",
       "evidence value must be 1..=24 characters; got \"" + wide_text(25) + "\""},
      {"complete: tile sub",
       R"({"intent":"complete","summary":"S","evidence":[{"label":"a","value":"1","sub":5}]})",
       "sub must be a string"},
      {"complete: tile tone",
       R"({"intent":"complete","summary":"S","evidence":[{"label":"a","value":"1","tone":"great"}]})",
       "evidence.tone must be one of good, warn, bad, neutral; got \"great\""},
      {"complete: tiles before blocks",
       R"({"intent":"complete","summary":"S","evidence":[{}],"blocks":[{"type":"choices"}]})",
       "missing label"},
      {"complete: choices block, everything else valid",
       R"({"intent":"complete","summary":"S","blocks":[{"type":"choices","question":"q"}]})",
       std::string(kCompleteChoicesMessage)},
      {"complete: an unused markdown text is still checked",
       R"({"intent":"complete","summary":"S","blocks":[{"type":"markdown","text":")" +
           std::string(2001, 'm') + R"("}]})",
       "text must be at most 2000 characters"},
      {"complete: status block label",
       R"({"intent":"complete","summary":"S","blocks":[{"type":"status","state":"healthy"}]})",
       "missing label"},
      {"complete: metric block index is the tile count",
       R"({"intent":"complete","summary":"S","evidence":[{"label":"a","value":"1"}],"blocks":[{"type":"metric","label":"m"}]})",
       "evidence[1] (\"m\") is missing value"},
      {"complete: no summary and no markdown",
       R"({"intent":"complete","summary":" ","blocks":[{"type":"status","label":"a"}]})",
       "a `complete` view needs `summary`: what the customer got, in their terms"},
      {"verify: question not a string", R"({"intent":"verify_outcome","question":[]})",
       "question must be a string"},
      {"verify: question over 320",
       R"({"intent":"verify_outcome","question":")" + std::string(321, 'q') + R"("})",
       "question must be at most 320 characters"},
      {"verify: choices block",
       R"({"intent":"verify_outcome","question":"Q","blocks":[{"choices":"Pick"}]})",
       std::string(kVerifyChoicesMessage)},
      {"verify: no question", R"({"intent":"verify_outcome",)" + kTwo + "}",
       "a `verify_outcome` view needs `question`: what the customer should check, in their own "
       "symptom words"},
      {"verify: outcomes not an array",
       R"({"intent":"verify_outcome","question":"Q","outcomes":{}})", "outcomes must be an array"},
      {"verify: no outcomes and no verify actions",
       R"({"intent":"verify_outcome","question":"Q","actions":{}})", kOutcomeCount},
      {"verify: one outcome",
       R"({"intent":"verify_outcome","question":"Q","outcomes":[{"label":"a","result":"resolved"}]})",
       kOutcomeCount},
      {"verify: four outcomes",
       R"({"intent":"verify_outcome","question":"Q","outcomes":[1,2,3,4]})", kOutcomeCount},
      {"verify: outcome label",
       R"({"intent":"verify_outcome","question":"Q","outcomes":[{"label":""},2]})",
       "label must not be empty"},
      {"verify: outcome label over 60",
       R"({"intent":"verify_outcome","question":"Q","outcomes":[{"label":")" + wide_text(61) +
           R"("},2]})",
       "label must be at most 60 characters"},
      {"verify: labels differing only in case",
       R"({"intent":"verify_outcome","question":"Q","outcomes":[{"label":"Fixed","result":"resolved"},{"label":"FIXED"}]})",
       "outcome labels must be distinct; \"FIXED\" appears twice"},
      {"verify: result missing",
       R"({"intent":"verify_outcome","question":"Q","outcomes":[{"label":"a","result":"resolved"},{"label":"b"}]})",
       "outcomes[1] (\"b\") is missing result"},
      {"verify: result with a capital",
       R"({"intent":"verify_outcome","question":"Q","outcomes":[{"label":"a","result":"Resolved"},{"label":"b"}]})",
       "outcome.result must be one of resolved, unresolved, not_applicable; got \"Resolved\""},
      {"verify: no resolved",
       R"({"intent":"verify_outcome","question":"Q","outcomes":[{"label":"a","result":"unresolved"},{"label":"b","result":"not_applicable"}]})",
       resolved_count(0)},
      {"verify: two resolved",
       R"({"intent":"verify_outcome","question":"Q","outcomes":[{"label":"a","result":"resolved"},{"label":"b","result":"resolved"}]})",
       resolved_count(2)},
      {"verify: three resolved",
       R"({"intent":"verify_outcome","question":"Q",)" + three_resolved + "}", resolved_count(3)},
      {"verify: symptom after the outcomes",
       R"({"intent":"verify_outcome","question":"Q","symptom":5,)" + kTwo + "}",
       "symptom must be a string"},
      {"verify: symptom over 80",
       R"({"intent":"verify_outcome","question":"Q","symptom":")" + wide_text(81) + R"(",)" + kTwo +
           "}",
       "symptom must be at most 80 characters"},
  });
}

// Stored payloads go through the same functions again, so a second run must not add a unit twice,
// move a tile or change a text. Comparing the dumps checks the serialised bytes and not just equal
// values.
TEST(OutcomeViewsTest, RunningAgainOnTheOutputGivesTheSameOutput) {
  // The inputs reach their payloads by different ways: units folded in, `findings`, joined
  // markdown, verify actions, and status or metric blocks. The payload holds none of these source
  // forms, so the second run has to find the same content under `summary`, `question`, `evidence`
  // and `outcomes`. The prompt of 100 letters gives a symptom of exactly 80, which the second run
  // reads as a given symptom right at its limit.
  const std::vector<std::string> inputs = {
      R"({"intent":"complete","summary":" Freed 7.6 GB. ","evidence":[{"label":"Freed","value":7.6,"unit":"GB","tone":"good"},
          {"label":"CPU","value":"85","unit":"%","sub":"avg"},{"label":"Swap","value":"1","unit":"per second"}],
          "cta":{"action":" open_trash ","label":" Open Trash "}})",
      R"({"intent":"complete","summary_md":"From md","findings":[{"label":"a","value":"1"}],"blocks":[{"status":"Mem","state":"checking"}]})",
      R"({"intent":"complete","blocks":[{"markdown":"One."},{"markdown":"Two."},{"type":"metric","label":"m","value":3,"unit":"ms"}]})",
      R"({"intent":"verify_outcome","question":"Sound clear?","symptom":"muffled",)" + kTwo +
          R"(,"evidence":[{"label":"Out","value":"Headphones","tone":"neutral"}]})",
      R"({"intent":"verify_outcome","prompt_md":")" + std::string(100, 'p') +
          R"(","actions":[{"type":"verify","label":"Y","result":"resolved"},{"type":"verify","label":"N","result":"unresolved"}]})",
      R"({"intent":"verify_outcome","blocks":[{"markdown":"Better?"},{"status":"Wi-Fi","state":"healthy"}],)" +
          kTwo + "}",
  };
  for (const auto& text : inputs) {
    SCOPED_TRACE(text);
    const json input = json::parse(text);
    // The builders do not look at `intent` themselves, so the test picks the one to call. The
    // choice made from the input also holds for the second run, as each builder writes its own
    // intent into the payload.
    const bool complete = input["intent"] == "complete";
    const json once = complete ? complete_payload(input) : verify_payload(input);
    const json twice = complete ? complete_payload(once) : verify_payload(once);
    EXPECT_EQ(twice.dump(), once.dump());
    // The same check through the entry point, which chooses the builder from the payload's own
    // `intent` and must return the same text.
    EXPECT_EQ(view_payload_from_input(once), once.dump());
  }
}

// The counterpart of the test above. Texts that the first run builds by joining or folding are not
// checked again after they are built, so the first run accepts them and the second, which reads
// them as given fields, refuses them.
TEST(OutcomeViewsTest, RunningAgainFailsWhereABuiltTextBreaksARule) {
  // `second_run` is the refusal expected when the first payload is fed back in. There is no field
  // for the first run, which has to succeed.
  struct Case {
    std::string name;
    std::string input;
    std::string second_run;
  };
  // Each case is over by the way its text is built. Two texts of 1500 and the two line breaks make
  // 3002 characters against 2000; 300 + 2 + 30 makes 332 against 320; 22 digits and " GB" make 25
  // against 24. In the last case the length is no problem: the unit is too long to fold and moves
  // to `sub` as it is, and the text rule for `sub` first meets it in the second run.
  const std::vector<Case> cases = {
      {"joined summary over 2000",
       R"({"intent":"complete","blocks":[{"markdown":")" + std::string(1500, 'a') +
           R"("},{"markdown":")" + std::string(1500, 'b') + R"("}]})",
       "summary must be at most 2000 characters"},
      {"joined question over 320",
       R"({"intent":"verify_outcome","blocks":[{"markdown":")" + std::string(300, 'a') +
           R"("},{"markdown":")" + std::string(30, 'b') + R"("}],)" + kTwo + "}",
       "question must be at most 320 characters"},
      {"tile value over 24 once the unit is in",
       R"({"intent":"complete","summary":"S","evidence":[{"label":"a","value":")" +
           std::string(22, '9') + R"(","unit":"GB"}]})",
       "evidence value must be 1..=24 characters; got \"" + std::string(22, '9') + " GB\""},
      {"unit moved to sub holding a refused fragment",
       R"({"intent":"complete","summary":"S","evidence":[{"label":"a","value":"1","unit":"javascript:x"}]})",
       "sub must not contain javascript:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json input = json::parse(c.input);
    const bool complete = input["intent"] == "complete";
    // Runs outside `error_of`, so an exception in the first run fails the test instead of being
    // taken for the refusal expected from the second.
    const json once = complete ? complete_payload(input) : verify_payload(input);
    EXPECT_EQ(error_of([&] { (void)(complete ? complete_payload(once) : verify_payload(once)); }),
              c.second_run);
  }
}

}  // namespace
}  // namespace tolk::cards
