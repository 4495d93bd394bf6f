/*
 * Feeds JSON views to view_payload_from_input and compares the result, payload or refusal, with
 * exact expected text. Most cases are table rows that expect_rows parses and passes to outcome_of,
 * which folds payload and error message into one string, so accepted and refused input share one
 * comparison. Small helpers wrap a fragment in an otherwise valid view, so that the part under
 * test decides the outcome. The last tests call ui_payload_from_tool_call, type_from_key and
 * find_live_source directly. The tests here keep no state between them.
 */
#include "cards/view_payload.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cards/card_payload.hpp"
#include "cards/schema_check_test_util.hpp"
#include "tests/support/errors.hpp"

namespace tolk::cards {
namespace {

using testing::wide_text;
using tolk::testing::error_of;

// One table case. `input` is raw JSON text, so a row must be well-formed JSON even when the view
// in it is meant to be refused. `expected` is compared as a whole string, which means that a
// changed word, key order or space in a payload or a message fails the row.
struct Row {
  std::string name;
  std::string input;
  std::string expected;  // payload bytes or refusal text
};

// Turns both results of view_payload_from_input into one string. The lambda writes the payload to
// `got` by reference, and error_of hands back either an error text or the marker `<no error>`.
// Only that marker selects `got`; if the call throws, the message is returned instead. Callers can
// tell success from refusal only by the text, which is why some checks look for a leading brace.
std::string outcome_of(const json& input) {
  std::string got;
  std::string err = error_of([&] { got = view_payload_from_input(input); });
  return err == "<no error>" ? got : err;
}

// Goes on after a failing row, because EXPECT_EQ records the failure without leaving the loop.
// SCOPED_TRACE adds the row's name to the output, since all rows fail at the same source line.
void expect_rows(const std::vector<Row>& rows) {
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Parsing happens before outcome_of is entered, so broken JSON in a row throws out of this
    // loop and ends the test instead of being compared with `expected`; the rows after it do not
    // run.
    EXPECT_EQ(outcome_of(json::parse(r.input)), r.expected);
  }
}

// A one-block inform view around `block`.
std::string one_block(const std::string& block) {
  // The fragment is pasted in unescaped, so the caller must pass a complete JSON object. It sits
  // at position 0, which is why ids generated through this helper end in -0, as in metric-0, and
  // why a missing type is reported at position 0.
  return R"({"intent":"inform","blocks":[)" + block + "]}";
}

// Generated ids are the type plus the block's position among all blocks, not a count per type. In
// the shared-list row the statuses become status-0 and status-1 and the third block claims
// markdown-3. The block at position 3 would also be markdown-3, so it becomes markdown-3-2; the
// blank id at position 4 counts as absent and yields markdown-4. Object keys come out in
// alphabetical order, so a new output key has to go in at its sorted place in the expected
// strings.
TEST(ViewPayloadTest, NormalisedPayloads) {
  // A live source that exists but suits another block type is dropped, while a missing metric unit
  // is taken from the source, so cpu.load_pct gives %. A unit longer than 8 characters, such as
  // the 10 of `per second`, moves to `sub` only if the input has no `sub` key; even an empty `sub`
  // means it is lost. Actions are numbered in a list of their own: the generated run_action-0
  // stands beside a block with the same id. A `result` on a run_action is discarded, so it does
  // not trigger the rule about verify answers.
  expect_rows(
      {
          {"markdown", R"({"intent":"inform","blocks":[{"type":"markdown","text":"Hi"}]})",
           R"({"blocks":[{"id":"markdown-0","text":"Hi","type":"markdown"}],"intent":"inform","kind":"view","version":"1"})"},
          {"version 1 as a number; unknown and other-intent keys dropped",
           R"({"version":1,"intent":"propose_action","summary":"s","evidence":[],"cta":{"action":"open_trash","label":"x"},
           "blocks":[{"type":"status","label":" Wi-Fi ","state":"healthy","detail":"dropped","x":1}]})",
           R"({"blocks":[{"id":"status-0","label":"Wi-Fi","state":"healthy","type":"status"}],"intent":"propose_action","kind":"view","version":"1"})"},
          {"generated and explicit ids share one list",
           R"({"intent":"inform","blocks":[{"type":"status","label":"a","state":"unknown"},{"type":"status","label":"b","state":"failed"},
           {"type":"markdown","id":"markdown-3","text":"x"},{"type":"markdown","text":"y"},{"type":"markdown","id":"  ","text":"z"}]})",
           R"({"blocks":[{"id":"status-0","label":"a","state":"unknown","type":"status"},{"id":"status-1","label":"b","state":"failed","type":"status"},{"id":"markdown-3","text":"x","type":"markdown"},{"id":"markdown-3-2","text":"y","type":"markdown"},{"id":"markdown-4","text":"z","type":"markdown"}],"intent":"inform","kind":"view","version":"1"})"},
          {"metric: number value, live unit filled in",
           one_block(
               R"({"type":"metric","label":"CPU","value":42,"live":"cpu.load_pct","tone":"warn"})"),
           R"({"blocks":[{"id":"metric-0","label":"CPU","live":"cpu.load_pct","tone":"warn","type":"metric","unit":"%","value":"42"}],"intent":"inform","kind":"view","version":"1"})"},
          {"metric: float texts, padded string value, own unit kept over the live one",
           R"({"intent":"inform","blocks":[{"type":"metric","label":"a","value":3.5},{"type":"metric","label":"b","value":2.0},
           {"type":"metric","label":"c","value":" 7.6 ","unit":" GB ","live":"mem.used_pct","sub":" used "}]})",
           R"({"blocks":[{"id":"metric-0","label":"a","type":"metric","value":"3.5"},{"id":"metric-1","label":"b","type":"metric","value":"2.0"},{"id":"metric-2","label":"c","live":"mem.used_pct","sub":"used","type":"metric","unit":"GB","value":"7.6"}],"intent":"inform","kind":"view","version":"1"})"},
          {"live source of the wrong kind is dropped without error",
           R"({"intent":"inform","blocks":[{"type":"metric","label":"m","value":"1","live":"mem.pressure"},
           {"type":"status","label":"s","state":"healthy","live":"cpu.load_pct"},{"type":"status","label":"t","state":"healthy","live":"disk.health"},
           {"type":"markdown","text":"x","live":"disk.free_pct"},{"type":"markdown","text":"y","live":7}]})",
           R"({"blocks":[{"id":"metric-0","label":"m","type":"metric","value":"1"},{"id":"status-1","label":"s","state":"healthy","type":"status"},{"id":"status-2","label":"t","live":"disk.health","state":"healthy","type":"status"},{"id":"markdown-3","text":"x","type":"markdown"},{"id":"markdown-4","text":"y","type":"markdown"}],"intent":"inform","kind":"view","version":"1"})"},
          {"a long unit moves to sub when there is none",
           one_block(R"({"type":"metric","label":"Rate","value":"5","unit":"per second"})"),
           R"({"blocks":[{"id":"metric-0","label":"Rate","sub":"per second","type":"metric","value":"5"}],"intent":"inform","kind":"view","version":"1"})"},
          {"a long unit is dropped when sub is present, even empty",
           one_block(
               R"({"type":"metric","label":"Rate","value":"5","unit":"per second","sub":""})"),
           R"({"blocks":[{"id":"metric-0","label":"Rate","type":"metric","value":"5"}],"intent":"inform","kind":"view","version":"1"})"},
          {"steps under items, status only when given",
           one_block(
               R"({"type":"steps","id":"plan","items":[{"label":"Flush DNS","status":"done","x":1},{"label":"Renew","detail":" why "}]})"),
           R"({"blocks":[{"id":"plan","steps":[{"label":"Flush DNS","status":"done"},{"detail":"why","label":"Renew"}],"type":"steps"}],"intent":"inform","kind":"view","version":"1"})"},
          {"choices: multi and approves_change only as true",
           R"({"intent":"request_input","blocks":[{"type":"choices","question":"Which?","multi":true,"approves_change":"true",
           "options":[{"label":"A","description":" a ","x":1},{"label":"B","description":""}]}]})",
           R"({"blocks":[{"id":"choices-0","multi":true,"options":[{"description":"a","label":"A"},{"label":"B"}],"question":"Which?","type":"choices"}],"intent":"request_input","kind":"view","version":"1"})"},
          {"shorthand blocks",
           R"({"intent":"inform","blocks":[{"status":"Wi-Fi","state":"healthy"},{"markdown":{"x":1},"status":"Net","state":"failed"},
           {"status":"dropped","label":"Kept","state":"unknown"},{"markdown":"Hello"},{"choices":"Pick?","options":[{"label":"a"},{"label":"b"}]}]})",
           R"({"blocks":[{"id":"status-0","label":"Wi-Fi","state":"healthy","type":"status"},{"id":"status-1","label":"Net","state":"failed","type":"status"},{"id":"status-2","label":"Kept","state":"unknown","type":"status"},{"id":"markdown-3","text":"Hello","type":"markdown"},{"id":"choices-4","options":[{"label":"a"},{"label":"b"}],"question":"Pick?","type":"choices"}],"intent":"inform","kind":"view","version":"1"})"},
          {"actions: ids, default mode, dropped keys; verify rule met",
           R"({"intent":"propose_action","blocks":[{"type":"markdown","id":"run_action-0","text":"x"}],"actions":[
           {"type":"run_action","label":"Fix","result":"resolved"},{"type":"run_action","id":"run_action-1","label":"Later","mode":"WAIT_FOR_USER"},
           {"type":"run_action","label":"Again","id":"run_action-1-2"}]})",
           R"({"actions":[{"id":"run_action-0","label":"Fix","mode":"RUN_STEP","type":"run_action"},{"id":"run_action-1","label":"Later","mode":"WAIT_FOR_USER","type":"run_action"},{"id":"run_action-1-2","label":"Again","mode":"RUN_STEP","type":"run_action"}],"blocks":[{"id":"run_action-0","text":"x","type":"markdown"}],"intent":"propose_action","kind":"view","version":"1"})"},
          {"two verify actions and a run action",
           R"({"intent":"inform","blocks":[{"type":"markdown","text":"x"}],"actions":[{"type":"verify","label":"Yes","result":"resolved","mode":"x"},
           {"type":"verify","label":"No","result":"unresolved"},{"type":"run_action","label":"Retry"}]})",
           R"({"actions":[{"id":"verify-0","label":"Yes","result":"resolved","type":"verify"},{"id":"verify-1","label":"No","result":"unresolved","type":"verify"},{"id":"run_action-2","label":"Retry","mode":"RUN_STEP","type":"run_action"}],"blocks":[{"id":"markdown-0","text":"x","type":"markdown"}],"intent":"inform","kind":"view","version":"1"})"},
          {"empty and null actions leave the key out",
           R"({"intent":"inform","blocks":[{"type":"markdown","text":"x"}],"actions":[]})",
           R"({"blocks":[{"id":"markdown-0","text":"x","type":"markdown"}],"intent":"inform","kind":"view","version":"1"})"},
          {"eight blocks pass",
           R"({"intent":"inform","blocks":[)" +
               [] {
                 std::string b;
                 // The comma goes before each entry but the first, so eight entries get seven
                 // commas and no trailing one, which JSON would reject. The std::string wrapper is
                 // required, because C++ cannot add two character pointers.
                 for (int i = 0; i < 8; ++i) b += std::string(i ? "," : "") + R"({"markdown":"x"})";
                 return b;
               }() +
               "]}",
           R"({"blocks":[{"id":"markdown-0","text":"x","type":"markdown"},{"id":"markdown-1","text":"x","type":"markdown"},{"id":"markdown-2","text":"x","type":"markdown"},{"id":"markdown-3","text":"x","type":"markdown"},{"id":"markdown-4","text":"x","type":"markdown"},{"id":"markdown-5","text":"x","type":"markdown"},{"id":"markdown-6","text":"x","type":"markdown"},{"id":"markdown-7","text":"x","type":"markdown"}],"intent":"inform","kind":"view","version":"1"})"},
      });
}

// Returns `n` valid markdown blocks joined by commas, without the brackets, which the caller
// writes. The blocks have to pass because block errors are reported before action errors; with a
// faulty block the action rows would never reach the check they name.
std::string blocks_of(int n) {
  std::string b;
  for (int i = 0; i < n; ++i) b += std::string(i ? "," : "") + R"({"type":"markdown","text":"x"})";
  return b;
}

constexpr const char* kMissingBlocks =
    "missing blocks: intent `{}` is composed from `blocks` \u2014 `summary` and `evidence` go with "
    "intent "
    "`complete`, and `question`, `evidence` and `outcomes` with intent `verify_outcome`";

std::string missing_blocks(const std::string& intent) {
  std::string m = kMissingBlocks;
  // Replaces the two characters of the placeholder in a copy of the template, so `inform` gives:
  // intent `inform` is composed from `blocks`. If the template lost its placeholder, find would
  // return npos and replace would throw std::out_of_range.
  return m.replace(m.find("{}"), 2, intent);
}

// Many rows hold more than one error, and the message shows which check runs first. The order seen
// here is version, intent, number of blocks, the blocks themselves, the limit of one choices
// block, then the actions. Within a block the type comes first, and both `id` and `live` are
// checked before the type's own fields: a status with id 7 and no label is refused for the id.
// Reordering checks in the normaliser fails these rows even when the input is still refused.
TEST(ViewPayloadTest, EveryRefusalInRuleOrder) {
  // Four valid actions, one above the limit of 3, so the count is the only thing wrong with them.
  // The row with block type `x` uses them as well: both parts are wrong there, and the block
  // message proves that actions are looked at later.
  const std::string four_actions =
      R"([{"type":"run_action","label":"a"},{"type":"run_action","label":"b"},{"type":"run_action","label":"c"},{"type":"run_action","label":"d"}])";
  // An id clash depends on who came first. A generated id that meets an earlier one gets a suffix,
  // but an explicit id is refused: the status at position 1 is given status-1, so a later block
  // asking for status-1 by name is a repeat. Counts are checked before entries are read, so nine
  // bare numbers as blocks, seven as steps or nine as options fail on the count alone. Version is
  // compared as text, so 1.0 and 01 are refused. Option labels are compared after trimming and
  // without case, which makes `Yes` and ` yes ` equal.
  expect_rows({
      {"version before intent", R"({"version":"2"})",
       "unsupported protocol version \"2\"; this build speaks \"1\""},
      {"version 1.0", R"({"version":"1.0","intent":"inform"})",
       "unsupported protocol version \"1.0\"; this build speaks \"1\""},
      {"version 01", R"({"version":"01"})",
       "unsupported protocol version \"01\"; this build speaks \"1\""},
      {"no intent", R"({"blocks":[]})", "missing intent"},
      {"intent not a string", R"({"intent":["inform"]})", "missing intent"},
      {"intent outside the list", R"({"intent":"finish"})",
       "intent must be one of inform, propose_action, request_input, verify_outcome, complete; got "
       "\"finish\""},
      {"intent is case-sensitive", R"({"intent":"Inform"})",
       "intent must be one of inform, propose_action, request_input, verify_outcome, complete; got "
       "\"Inform\""},
      {"blocks absent", R"({"intent":"inform"})", missing_blocks("inform")},
      {"blocks as an object", R"({"intent":"request_input","blocks":{}})",
       missing_blocks("request_input")},
      {"no block", R"({"intent":"inform","blocks":[]})", "blocks must contain 1..=8 entries"},
      {"nine blocks fail before any is read", R"({"intent":"inform","blocks":[1,2,3,4,5,6,7,8,9]})",
       "blocks must contain 1..=8 entries"},
      {"block without type", one_block(R"({"text":"x"})"), "block at position 0 is missing type"},
      {"two shorthand keys", one_block(R"({"status":"a","metric":"b"})"),
       "block at position 0 is missing type"},
      {"steps has no shorthand", one_block(R"({"steps":"a"})"),
       "block at position 0 is missing type"},
      {"type not a string", R"({"intent":"inform","blocks":[{"markdown":"x"},{"type":1}]})",
       "block at position 1 is missing type"},
      {"type outside the list", one_block(R"({"type":"table"})"),
       "block.type must be one of markdown, status, metric, steps, choices; got \"table\""},
      {"id before fields", one_block(R"({"type":"status","id":7})"), "id must be a string"},
      {"id over 40",
       one_block(R"({"type":"markdown","id":")" + std::string(41, 'i') + R"(","text":"x"})"),
       "id must be at most 40 characters"},
      {"repeated id",
       R"({"intent":"inform","blocks":[{"type":"markdown","id":"net","text":"x"},{"type":"markdown","id":"net","text":"y"}]})",
       "block ids must be distinct; \"net\" appears twice"},
      {"explicit id equal to a generated one",
       R"({"intent":"inform","blocks":[{"markdown":"a"},{"status":"b","state":"healthy"},{"type":"status","id":"status-1","label":"c","state":"healthy"}]})",
       "block ids must be distinct; \"status-1\" appears twice"},
      {"unknown live source, any block type",
       one_block(R"({"type":"markdown","text":"x","live":"cpu.load"})"),
       "unknown live source \"cpu.load\"; known sources are cpu.load_pct, mem.used_pct, "
       "disk.free_pct, mem.pressure, disk.health"},
      {"live checked before the fields", one_block(R"({"type":"status","live":"x"})"),
       "unknown live source \"x\"; known sources are cpu.load_pct, mem.used_pct, disk.free_pct, "
       "mem.pressure, disk.health"},
      {"markdown text missing", one_block(R"({"type":"markdown","text":null})"), "missing text"},
      {"markdown text not a string", one_block(R"({"type":"markdown","text":5})"),
       "text must be a string"},
      {"markdown text blank", one_block(R"({"type":"markdown","text":" \n "})"),
       "text must not be empty"},
      {"markdown text over 2000",
       one_block(R"({"type":"markdown","text":")" + std::string(2001, 'x') + R"("})"),
       "text must be at most 2000 characters"},
      {"refused fragment in any case",
       one_block(R"({"type":"markdown","text":"see JavaScript:alert"})"),
       "text must not contain javascript:"},
      {"first refused fragment in list order",
       one_block(R"({"type":"markdown","text":"<script> javascript:"})"),
       "text must not contain javascript:"},
      {"iframe", one_block(R"({"type":"markdown","text":"<IFRAME src=x>"})"),
       "text must not contain <iframe"},
      {"data url", one_block(R"({"type":"markdown","text":"Data:Text/HTML,x"})"),
       "text must not contain data:text/html"},
      {"status label before state", one_block(R"({"type":"status"})"), "missing label"},
      {"status state missing", one_block(R"({"type":"status","id":"wifi","label":"Wi-Fi"})"),
       "status block \"wifi\" is missing state"},
      {"status state outside", one_block(R"({"type":"status","label":"a","state":"ok"})"),
       "status.state must be one of checking, healthy, degraded, failed, unknown; got \"ok\""},
      {"metric value missing", one_block(R"({"type":"metric","label":"a","value":null})"),
       "metric block \"metric-0\" is missing value"},
      {"metric value boolean", one_block(R"({"type":"metric","label":"a","value":true})"),
       "metric block \"metric-0\" is missing value"},
      {"metric value blank", one_block(R"({"type":"metric","label":"a","value":"  "})"),
       "metric value must be 1..=24 characters; got \"\""},
      {"metric value over 24",
       one_block(R"({"type":"metric","label":"a","value":"1234567890123456789012345"})"),
       "metric value must be 1..=24 characters; got \"1234567890123456789012345\""},
      {"metric unit not a string",
       one_block(R"({"type":"metric","label":"a","value":"1","unit":5})"), "unit must be a string"},
      {"metric unit with a fragment",
       one_block(R"({"type":"metric","label":"a","value":"1","unit":"<script"})"),
       "unit must not contain <script"},
      {"metric tone outside",
       one_block(R"({"type":"metric","label":"a","value":"1","tone":"red"})"),
       "metric.tone must be one of good, warn, bad, neutral; got \"red\""},
      {"metric sub over 100",
       one_block(R"({"type":"metric","label":"a","value":"1","sub":")" + std::string(101, 's') +
                 R"("})"),
       "sub must be at most 100 characters"},
      {"steps missing", one_block(R"({"type":"steps","steps":{}})"),
       "steps block \"steps-0\" is missing steps"},
      {"steps empty", one_block(R"({"type":"steps","steps":[]})"),
       "steps must contain 1..=6 entries"},
      {"seven steps", one_block(R"({"type":"steps","steps":[1,2,3,4,5,6,7]})"),
       "steps must contain 1..=6 entries"},
      {"step label", one_block(R"({"type":"steps","steps":["Restart"]})"), "missing label"},
      {"step status outside",
       one_block(R"({"type":"steps","steps":[{"label":"a","status":"todo"}]})"),
       "step.status must be one of pending, active, done; got \"todo\""},
      {"step detail over 200",
       one_block(R"({"type":"steps","steps":[{"label":"a","detail":")" + std::string(201, 'd') +
                 R"("}]})"),
       "detail must be at most 200 characters"},
      {"choices question", one_block(R"({"type":"choices","options":[]})"), "missing question"},
      {"choices options missing", one_block(R"({"type":"choices","question":"q"})"),
       "choices block \"choices-0\" is missing options"},
      {"one option", one_block(R"({"type":"choices","question":"q","options":[{"label":"a"}]})"),
       "choices must offer 2..=8 options; one option is not a choice"},
      {"nine options",
       one_block(R"({"type":"choices","question":"q","options":[1,2,3,4,5,6,7,8,9]})"),
       "choices must offer 2..=8 options; one option is not a choice"},
      {"repeated option label ignoring case",
       one_block(
           R"({"type":"choices","question":"q","options":[{"label":"Yes"},{"label":" yes "}]})"),
       "option labels must be distinct; \"yes\" appears twice"},
      {"option description over 160",
       one_block(R"({"type":"choices","question":"q","options":[{"label":"a","description":")" +
                 std::string(161, 'd') + R"("},{"label":"b"}]})"),
       "description must be at most 160 characters"},
      {"two choices blocks after both passed",
       R"({"intent":"request_input","blocks":[{"choices":"a","options":[{"label":"1"},{"label":"2"}]},{"choices":"b","options":[{"label":"1"},{"label":"2"}]}],"actions":5})",
       "a view may ask at most one question \u2014 use one `choices` block"},
      {"a block error comes before the actions",
       R"({"intent":"inform","blocks":[{"type":"x"}],"actions":)" + four_actions + "}",
       "block.type must be one of markdown, status, metric, steps, choices; got \"x\""},
      {"actions not an array",
       R"({"intent":"inform","blocks":[)" + blocks_of(1) + R"(],"actions":{}})",
       "actions must be an array"},
      {"four actions",
       R"({"intent":"inform","blocks":[)" + blocks_of(1) + R"(],"actions":)" + four_actions + "}",
       "actions must contain at most 3 entries"},
      {"action without type",
       R"({"intent":"inform","blocks":[)" + blocks_of(1) +
           R"(],"actions":[{"type":"verify","label":"a","result":"resolved"},{"label":"b"}]})",
       "action at position 1 is missing type"},
      {"action type outside",
       R"({"intent":"inform","blocks":[)" + blocks_of(1) + R"(],"actions":[{"type":"open"}]})",
       "action.type must be one of run_action, verify; got \"open\""},
      {"repeated action id",
       R"({"intent":"inform","blocks":[)" + blocks_of(1) +
           R"(],"actions":[{"type":"run_action","label":"a"},{"type":"run_action","id":"run_action-0","label":"b"}]})",
       "action ids must be distinct; \"run_action-0\" appears twice"},
      {"action label",
       R"({"intent":"inform","blocks":[)" + blocks_of(1) +
           R"(],"actions":[{"type":"run_action","label":""}]})",
       "label must not be empty"},
      {"run mode outside",
       R"({"intent":"inform","blocks":[)" + blocks_of(1) +
           R"(],"actions":[{"type":"run_action","label":"a","mode":"run_step"}]})",
       "run_action.mode must be one of RUN_STEP, WAIT_FOR_USER; got \"run_step\""},
      {"verify result missing",
       R"({"intent":"inform","blocks":[)" + blocks_of(1) +
           R"(],"actions":[{"type":"verify","id":"ok","label":"a"}]})",
       "verify action \"ok\" is missing result"},
      {"verify result outside",
       R"({"intent":"inform","blocks":[)" + blocks_of(1) +
           R"(],"actions":[{"type":"verify","label":"a","result":"fixed"}]})",
       "verify.result must be one of resolved, unresolved, not_applicable; got \"fixed\""},
      {"a single verify action",
       R"({"intent":"inform","blocks":[)" + blocks_of(1) +
           R"(],"actions":[{"type":"verify","label":"Fixed","result":"resolved"}]})",
       "verify actions must offer exactly one 'resolved' and at least one other outcome \u2014 a "
       "single affirm-only button is not an answer"},
      {"two resolved verify actions",
       R"({"intent":"inform","blocks":[)" + blocks_of(1) +
           R"(],"actions":[{"type":"verify","label":"a","result":"resolved"},{"type":"verify","label":"b","result":"resolved"}]})",
       "verify actions must offer exactly one 'resolved' and at least one other outcome \u2014 a "
       "single affirm-only button is not an answer"},
  });
}

// Checks each limit from both sides: padded text of exactly `max` characters must pass, and one
// character more must be refused. wide_text supplies multi-byte characters, so a limit that
// counted bytes would refuse the first text.
TEST(ViewPayloadTest, TextLimitsCountTrimmedCharacters) {
  struct Limit {
    std::string name;
    std::size_t max;
    std::function<std::string(const std::string&)> input;
    // The field name as the refusal spells it. It can differ from the row's name: the five label
    // rows all report plain `label`.
    std::string key;
  };
  // Makes an input builder from a template with one @ where the text goes. `fields` is captured by
  // value because the returned lambda is kept in the table and called after this parameter is
  // gone.
  auto block = [](std::string fields) {
    return [fields](const std::string& t) {
      std::string b = fields;
      // dump() supplies the quotes and escapes the text, so the @ stands in the template without
      // quotes. Without the escaping, the line break in `at_limit` would land raw inside a JSON
      // string and the parser would reject it.
      return one_block(b.replace(b.find("@"), 1, json(t).dump()));
    };
  };
  // The numbers are those the normaliser enforces, not the ones stated to the model:
  // view_schema.cpp gives 1200 for markdown text and 60 for `sub`, against 2000 and 100 here.
  const std::vector<Limit> limits = {
      {"markdown text", 2000, block(R"({"type":"markdown","text":@})"), "text"},
      {"status label", 60, block(R"({"type":"status","label":@,"state":"healthy"})"), "label"},
      {"metric label", 60, block(R"({"type":"metric","label":@,"value":"1"})"), "label"},
      {"metric sub", 100, block(R"({"type":"metric","label":"a","value":"1","sub":@})"), "sub"},
      {"block id", 40, block(R"({"type":"markdown","id":@,"text":"x"})"), "id"},
      {"step label", 160, block(R"({"type":"steps","steps":[{"label":@}]})"), "label"},
      {"step detail", 200, block(R"({"type":"steps","steps":[{"label":"a","detail":@}]})"),
       "detail"},
      {"question", 320,
       block(R"({"type":"choices","question":@,"options":[{"label":"a"},{"label":"b"}]})"),
       "question"},
      {"option label", 80,
       block(R"({"type":"choices","question":"q","options":[{"label":@},{"label":"b"}]})"),
       "label"},
      {"option description", 160,
       block(
           R"({"type":"choices","question":"q","options":[{"label":"a","description":@},{"label":"b"}]})"),
       "description"},
      {"action label", 60,
       [](const std::string& t) {
         // The text goes into an action, so the `block` helper does not fit. One markdown block is
         // included because a view without blocks is refused before its actions are read.
         return R"({"intent":"inform","blocks":[{"markdown":"x"}],"actions":[{"type":"run_action","label":)" +
                json(t).dump() + "}]}";
       },
       "label"},
  };
  for (const auto& l : limits) {
    SCOPED_TRACE(l.name);
    // Adds four characters of white space, one of them a no-break space, around text already at
    // the limit. For a 60-character label the raw text has 64, so it passes only if trimming comes
    // before counting and also removes U+00A0.
    const std::string at_limit =
        " \u00A0" + wide_text(l.max) + "\n ";  // white space at the ends does not count
    // rfind with position 0 can match only at the start, so this asks whether the outcome begins
    // like a JSON object; the refusals expected in these tests begin with words. On failure the
    // outcome is printed, which shows the refusal.
    EXPECT_EQ(outcome_of(json::parse(l.input(at_limit))).rfind("{\"", 0), 0u)
        << outcome_of(json::parse(l.input(at_limit)));
    EXPECT_EQ(outcome_of(json::parse(l.input(wide_text(l.max + 1)))),
              l.key + " must be at most " + std::to_string(l.max) + " characters");
  }
  // The metric value counts characters too, and shows what it got.
  EXPECT_EQ(outcome_of(json::parse(one_block(R"({"type":"metric","label":"a","value":")" +
                                             wide_text(24) + R"("})")))
                .rfind("{", 0),
            0u);
  // The table above cannot hold this case, since the metric refusal names a range and quotes the
  // value. The 25 characters must appear in it unchanged, so printable multi-byte text is quoted
  // without escapes.
  EXPECT_EQ(outcome_of(json::parse(
                one_block(R"({"type":"metric","label":"a","value":")" + wide_text(25) + R"("})"))),
            "metric value must be 1..=24 characters; got \"" + wide_text(25) + "\"");
  // A unit of eight multi-byte characters is still a unit; nine move to `sub`.
  EXPECT_NE(
      outcome_of(json::parse(one_block(R"({"type":"metric","label":"a","value":"1","unit":")" +
                                       wide_text(8) + R"("})")))
          .find("\"unit\""),
      std::string::npos);
  EXPECT_NE(
      outcome_of(json::parse(one_block(R"({"type":"metric","label":"a","value":"1","unit":")" +
                                       wide_text(9) + R"("})")))
          .find("\"sub\""),
      std::string::npos);
}

// The input is a raw string, so the JSON parser decodes the escapes and the intent really holds a
// quote, a backslash, a line break, a NUL, a zero-width space, a composed é and an e followed by a
// combining accent. The message writes the first five as escapes. The composed é is printable and
// stays, while the separate accent is escaped by its code, 301. The expected text holds a
// backslash and a zero rather than a NUL byte, so the literal is not cut short.
TEST(ViewPayloadTest, QuotedValuesEscapeWhatDoesNotPrint) {
  EXPECT_EQ(
      outcome_of(json::parse(R"({"intent":"do\"it\\\n\u0000\u200b\u00e9e\u0301"})")),
      "intent must be one of inform, propose_action, request_input, verify_outcome, complete; got "
      "\"do\\\"it\\\\\\n\\0\\u{200b}\u00e9e\\u{301}\"");
}

// Goes through the tool-call entry point by the name `ui_view` instead of calling
// view_payload_from_input directly. The payload has the same form, but on this path the ampersand
// entity in the text becomes a plain `&`.
TEST(ViewPayloadTest, ReachedThroughTheBuilderWithEntitiesDecoded) {
  EXPECT_EQ(
      ui_payload_from_tool_call(
          "ui_view", json::parse(R"({"intent":"inform","blocks":[{"markdown":"a &amp; b"}]})")),
      R"({"blocks":[{"id":"markdown-0","text":"a & b","type":"markdown"}],"intent":"inform","kind":"view","version":"1"})");
  // Decoding comes first, so an encoded fragment is still refused.
  EXPECT_EQ(error_of([] {
              (void)ui_payload_from_tool_call(
                  "ui_view",
                  json::parse(R"({"intent":"inform","blocks":[{"markdown":"&lt;script&gt;"}]})"));
            }),
            "text must not contain <script");
}

TEST(TypeFromKeyTest, OnlyObjectsWithoutTypeAndOneTextKey) {
  // The key that names the type is replaced by two: `type` takes the key's name, and the text
  // moves to the type's main field, here `label`. `value` is carried over. Both sides are parsed
  // JSON, so key order and spacing play no part, unlike in the payload tests.
  EXPECT_EQ(*type_from_key(json::parse(R"({"metric":"CPU","value":5})")),
            json::parse(R"({"label":"CPU","type":"metric","value":5})"));
  // A `type` key switches the shorthand off by being present, even when it is null, so the text
  // under `status` is not used to infer one.
  EXPECT_FALSE(type_from_key(json::parse(R"({"type":null,"status":"x"})")));
  EXPECT_FALSE(type_from_key(json::parse(R"(["status"])")));
  EXPECT_FALSE(type_from_key(json::parse(R"({"label":"x"})")));
}

TEST(FindLiveSourceTest, ExactIds) {
  // ASSERT rather than EXPECT, because the next line dereferences the result and must not run when
  // the source is not found.
  ASSERT_TRUE(find_live_source("disk.free_pct"));
  EXPECT_EQ(*find_live_source("disk.free_pct")->unit, "%");
  // disk.health feeds a status block rather than a metric, so its entry exists but has no unit to
  // fill in.
  EXPECT_FALSE(find_live_source("disk.health")->unit);
  EXPECT_FALSE(find_live_source("Disk.health"));
  EXPECT_FALSE(find_live_source(""));
}

}  // namespace
}  // namespace tolk::cards
