/*
 * Runs complete card calls through the payload builder and compares the returned text byte for
 * byte, so key order, spacing, renamed keys and dropped keys are all under test. Accepted and
 * refused calls share one row type and one runner, and a flag says whether the last column is a
 * payload or a refusal message. The done button and the action type check, which have their own
 * public functions, are also tested directly at the end.
 */
#include "cards/card_payload.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/errors.hpp"

namespace tolk::cards {
namespace {

using tolk::testing::error_of;

// One table row. The input is kept as JSON source text, so a row can also hold something other
// than an object, such as null, a string or an array.
struct Built {
  std::string name;
  std::string tool;
  std::string input;
  std::string payload;  // exact bytes, or the refusal message
};

// The flag covers the whole table, so accepted and refused calls need separate tables. A mismatch
// is recorded and the loop goes on to the next row.
void expect_built(const std::vector<Built>& rows, bool refusals) {
  for (const auto& r : rows) {
    // Every row fails at the same source line, so the row name is what tells them apart in the
    // output.
    SCOPED_TRACE(r.name);
    // Parsing happens outside `error_of`, so a typing mistake in a row's JSON can't pass for a
    // refusal by the builder.
    const json input = json::parse(r.input);
    if (refusals) {
      // The cast drops a [[nodiscard]] result, since only the message of the thrown error counts
      // here.
      EXPECT_EQ(error_of([&] { (void)ui_payload_from_tool_call(r.tool, input); }), r.payload);
    } else {
      // A refusal here is a thrown error that leaves the loop, so the rows after it don't run.
      EXPECT_EQ(ui_payload_from_tool_call(r.tool, input), r.payload);
    }
  }
}

// The spa rows cover three ways to give the button. With `action_label` "x" but no `action_type`,
// the flat form is incomplete, so the top-level `label` "Go" is used and its type becomes
// RUN_STEP. With `label` "Done" and `action_type` WAIT_FOR_USER, the given type is kept. The
// nested `action` object brings its own label and type, and its label may be empty.
TEST(CardPayloadTest, SpaInfoAndDonePayloadsAreCompactAndSorted) {
  // Optional parts of the wrong type are left out without failing the card: `findings` as an
  // object and `plan_md` as 3 leave just action, kind and situation. The last row shows the one
  // text exempt from decoding: "a&amp;b" becomes "a&b" in the situation but stays as written in
  // `qr_data`.
  expect_built(
      {
          {"spa flat form", "ui_spa",
           R"({"situation_md":"Disk is full","action_label":"Fix it","action_type":"RUN_STEP"})",
           R"({"action":{"label":"Fix it","type":"RUN_STEP"},"kind":"spa","situation":"Disk is full"})"},
          {"spa top-level label defaults to RUN_STEP", "ui_spa",
           R"({"situation_md":"","action_label":"x","label":"Go"})",
           R"({"action":{"label":"Go","type":"RUN_STEP"},"kind":"spa","situation":""})"},
          {"spa top-level label with action_type", "ui_spa",
           R"({"situation_md":"s","label":"Done","action_type":"WAIT_FOR_USER"})",
           R"({"action":{"label":"Done","type":"WAIT_FOR_USER"},"kind":"spa","situation":"s"})"},
          {"spa nested action, optional parts, unknown keys dropped", "ui_spa",
           R"({"situation_md":"s","action":{"label":"","type":"WAIT_FOR_USER","extra":1},"plan_md":"p",
               "findings":[{"label":"Disk","value":"94%","anything":[1]}],"steps":[{"label":"a"}],
               "qr_data":"WIFI:S:x;;","tool":"ui_spa","version":"9"})",
           R"({"action":{"label":"","type":"WAIT_FOR_USER"},"findings":[{"anything":[1],"label":"Disk","value":"94%"}],"kind":"spa","plan":"p","qr_data":"WIFI:S:x;;","situation":"s","steps":[{"label":"a"}]})"},
          {"spa findings that are not an array are left out", "ui_spa",
           R"({"situation_md":"s","action_label":"a","action_type":"RUN_STEP","findings":{"a":1},"plan_md":3})",
           R"({"action":{"label":"a","type":"RUN_STEP"},"kind":"spa","situation":"s"})"},
          {"info", "ui_info", R"({"summary_md":"All good"})",
           R"({"kind":"info","summary":"All good"})"},
          {"info from summary, untrimmed", "ui_info", R"({"summary":"  x "})",
           R"({"kind":"info","summary":"  x "})"},
          {"done with findings", "ui_done",
           R"({"summary_md":"","findings":[{"label":"Freed","value":"7 GB"}]})",
           R"({"findings":[{"label":"Freed","value":"7 GB"}],"kind":"done","summary":""})"},
          {"done cta with summary_md", "ui_done",
           R"({"summary_md":"Done.","cta":{"action":"system_restart","label":"Restart now","summary_md":"Restarting clears the stuck update."}})",
           R"({"cta":{"action":"system_restart","label":"Restart now","summary":"Restarting clears the stuck update."},"kind":"done","summary":"Done."})"},
          {"done cta summary from summary", "ui_done",
           R"({"summary_md":"x","cta":{"action":"resume_handoff","label":" ","summary":"s","extra":1}})",
           R"({"cta":{"action":"resume_handoff","label":" ","summary":"s"},"kind":"done","summary":"x"})"},
          {"done cta summary_md not a string gives no summary", "ui_done",
           R"({"summary_md":"x","cta":{"action":"open_trash","label":"Open","summary_md":1,"summary":"s"}})",
           R"({"cta":{"action":"open_trash","label":"Open"},"kind":"done","summary":"x"})"},
          {"done cta with empty label is dropped", "ui_done",
           R"({"summary_md":"x","cta":{"action":"open_trash","label":""}})",
           R"({"kind":"done","summary":"x"})"},
          {"done cta naming no row is dropped", "ui_done",
           R"({"summary_md":"x","cta":{"action":"Open_trash","label":"Open"}})",
           R"({"kind":"done","summary":"x"})"},
          {"done cta that is not an object is dropped", "ui_done",
           R"({"summary_md":"x","cta":"open_trash"})", R"({"kind":"done","summary":"x"})"},
          {"entities decoded before the rules", "ui_info",
           R"({"summary_md":"Tom &amp; Jerry &lt;3"})",
           R"({"kind":"info","summary":"Tom & Jerry <3"})"},
          {"qr_data kept as written", "ui_spa",
           R"({"situation_md":"a&amp;b","action_label":"x","action_type":"RUN_STEP","qr_data":"a&amp;b"})",
           R"({"action":{"label":"x","type":"RUN_STEP"},"kind":"spa","qr_data":"a&amp;b","situation":"a&b"})"},
      },
      false);
}

// Several rows break more than one rule, and that is what fixes the order. {"action_type":"bad"}
// lacks a situation and has a bad type, yet only the situation is reported; {"type":3} has neither
// a usable label nor a usable type, and the label is named.
TEST(CardPayloadTest, RefusalsInRuleOrder) {
  // Inputs that are not objects get the card's first missing-field message, not a message of their
  // own. An `action` that is a string doesn't count as the nested form, so the flat form's message
  // appears. A `summary_md` that is present but null still blocks the fallback to `summary`.
  expect_built(
      {
          {"unknown tool", "ui_Info", R"({"summary_md":"x"})", "not a ui tool"},
          {"write_secret is not a card", "write_secret", R"({})", "not a ui tool"},
          {"empty name", "", R"({})", "not a ui tool"},
          {"spa: no situation before anything else", "ui_spa", R"({"action_type":"bad"})",
           "missing situation_md"},
          {"spa: situation not a string", "ui_spa", R"({"situation_md":1})",
           "missing situation_md"},
          {"spa: not an object", "ui_spa", R"([1,2])", "missing situation_md"},
          {"spa: label without type and no other form", "ui_spa",
           R"({"situation_md":"s","action_label":"x"})", "missing action_label/action_type"},
          {"spa: nested label before type", "ui_spa", R"({"situation_md":"s","action":{"type":3}})",
           "missing action.label"},
          {"spa: nested type", "ui_spa", R"({"situation_md":"s","action":{"label":"x"}})",
           "missing action.type"},
          {"spa: action not an object", "ui_spa", R"({"situation_md":"s","action":"RUN_STEP"})",
           "missing action_label/action_type"},
          {"spa: type case matters", "ui_spa",
           R"({"situation_md":"s","action_label":"x","action_type":"run_step"})",
           "invalid action.type: must be RUN_STEP or WAIT_FOR_USER"},
          {"spa: nested bad type", "ui_spa",
           R"({"situation_md":"s","action":{"label":"x","type":"GO"}})",
           "invalid action.type: must be RUN_STEP or WAIT_FOR_USER"},
          {"info: summary_md null does not fall back", "ui_info",
           R"({"summary_md":null,"summary":"All good"})", "missing summary_md"},
          {"info: null input", "ui_info", "null", "missing summary_md"},
          {"done: string input", "ui_done", R"("x")", "missing summary_md"},
          {"done: summary not a string", "ui_done", R"({"summary":["x"]})", "missing summary_md"},
          {"verify: array input", "ui_verify", "[]", "missing prompt_md"},
          {"question: null input", "ui_user_question", "null", "missing questions"},
      },
      true);
}

TEST(CardPayloadTest, SameCallSameBytesAndTheInputIsNotTouched) {
  // Character references sit both in a top-level text and inside a finding, so decoding in place
  // would show up at either depth.
  const json input = json::parse(
      R"({"situation_md":"&quot;Disk&quot; full","action_label":"Fix","action_type":"RUN_STEP","findings":[{"b":1,"a":"&amp;"}]})");
  // Copying a json value copies the whole tree, so this snapshot can't change along with `input`.
  const json before = input;
  const std::string first = ui_payload_from_tool_call("ui_spa", input);
  EXPECT_EQ(ui_payload_from_tool_call("ui_spa", input), first);
  EXPECT_EQ(input, before);
  // The decoded quotes are escaped again by JSON itself, and the finding's keys, written as b then
  // a, come out as a then b.
  EXPECT_EQ(
      first,
      R"({"action":{"label":"Fix","type":"RUN_STEP"},"findings":[{"a":"&","b":1}],"kind":"spa","situation":"\"Disk\" full"})");
}

// Each refused input breaks one thing: an empty label, a leading blank in the action, no action, a
// label that is a number, and no object at all.
TEST(ComposeDoneCtaTest, OnlyTableActionsWithANonEmptyLabel) {
  EXPECT_FALSE(compose_done_cta(json::parse(R"({"action":"open_trash","label":""})")));
  EXPECT_FALSE(compose_done_cta(json::parse(R"({"action":" open_trash","label":"x"})")));
  EXPECT_FALSE(compose_done_cta(json::parse(R"({"label":"x"})")));
  EXPECT_FALSE(compose_done_cta(json::parse(R"({"action":"open_trash","label":5})")));
  EXPECT_FALSE(compose_done_cta(json(nullptr)));
  // Compared as JSON values, so this checks the content and that no `summary` key is added, not
  // the byte order.
  EXPECT_EQ(*compose_done_cta(json::parse(R"({"action":"open_trash","label":"Open"})")),
            json::parse(R"({"action":"open_trash","label":"Open"})"));
}

TEST(ActionTypeValidTest, ExactlyTwoValues) {
  EXPECT_TRUE(action_type_valid("RUN_STEP"));
  EXPECT_TRUE(action_type_valid("WAIT_FOR_USER"));
  // Near misses: other case, a trailing blank, nothing, and a mere prefix of a valid value.
  for (const char* bad : {"run_step", "RUN_STEP ", "", "WAIT"})
    EXPECT_FALSE(action_type_valid(bad)) << bad;
}

}  // namespace
}  // namespace tolk::cards
