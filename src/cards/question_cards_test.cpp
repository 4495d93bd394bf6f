/*
 * Runs the verify and question card builders through ui_payload_from_tool_call, and calls
 * mark_change_choice and is_user_question directly. A table row carries JSON input and one
 * expected string, which is either the finished payload as text or the refusal text, so a single
 * comparison settles both kinds of row. Many refused inputs hold more than one mistake on purpose:
 * the refusal that comes back then shows which check runs first. The rows share no state, and
 * moving a row or adding one does not affect the others.
 */
#include "cards/question_cards.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cards/card_payload.hpp"
#include "tests/support/errors.hpp"

namespace tolk::cards {
namespace {

using tolk::testing::error_of;

// One table case. The name is only used in the failure trace. The input has to be valid JSON,
// because the rows are about the card rules and not about parsing.
struct Row {
  std::string name;
  std::string input;
  // Payload text is compared byte for byte, so keys must be listed in sorted order with no blanks
  // between them, as in kind, outcomes, prompt, symptom.
  std::string expected;  // payload bytes or refusal text
};

// Takes the whole route of a tool call, so the work done before the builders is covered too. The
// secure mode row depends on this: its placeholder arrives as "Key &amp; more" and is expected
// back as "Key & more".
std::string build(std::string_view tool, const std::string& input) {
  return ui_payload_from_tool_call(tool, json::parse(input));
}

// Runs every row even after one has failed, since EXPECT_EQ records a failure and goes on. The
// trace names the row, which a mismatch inside the shared loop would otherwise not reveal.
void expect_rows(std::string_view tool, const std::vector<Row>& rows) {
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string got;
    std::string err = error_of([&] { got = build(tool, r.input); });
    // error_of gives "<no error>" when nothing was thrown, and only then does got hold a payload.
    // A row that expects a refusal but builds a card therefore fails with that card printed, and a
    // row that expects a card fails with the refusal printed.
    EXPECT_EQ(err == "<no error>" ? got : err, r.expected);
  }
}

// The fixed part of the deferral refusal, starting with the blank after the quoted label. Tests
// put the offending label in front of it, so a change of wording in the builder needs a change in
// this one place.
constexpr const char* kDeferralTail =
    " means 'I haven't checked yet', which is not an answer \u2014 drop the option entirely; a "
    "customer "
    "who hasn't checked just doesn't tap";

// A verify input that is valid in all respects except, possibly, its second label. The first
// outcome is the one 'resolved' and its label is no deferral, so a refusal can only come from the
// label passed in, provided that label is neither blank nor equal to "Yes, clear" once trimmed and
// lower-cased.
std::string outcomes_with(const std::string& second_label) {
  // dump() adds the quotes and escapes the label, so one that itself holds quotes or a tab, such
  // as the one in the escapes row above the 'two resolved' case, still gives valid JSON.
  return R"({"prompt_md":"Is it clear?","symptom":"muffled","outcomes":[{"label":"Yes, clear","result":"resolved"},{"label":)" +
         json(second_label).dump() + R"(,"result":"unresolved"}]})";
}

// The rows follow the order of the checks: prompt, symptom, outcomes being an array, their number,
// then the entries one by one, and last the count of 'resolved'. Within an entry the label comes
// before the result. Several rows put the bare number 2 after a faulty first entry; it would be
// refused as "outcome missing label", so getting the first entry's refusal proves that entries are
// checked in turn and the first fault ends the build.
TEST(VerifyCardTest, PayloadsAndEveryRefusalInOrder) {
  // Labels are trimmed but results are not, so " Yes " is fine as a label while "resolved " is
  // refused. A key that is present but unusable blocks the fallback: prompt is read only when
  // prompt_md is absent, not when it is blank or a number. Keys the card does not know, such as
  // extra or id, are dropped from the payload.
  expect_rows(
      "ui_verify",
      {
          {"two outcomes, order kept, texts trimmed",
           R"({"prompt_md":" Does it sound clear? ","symptom":" muffled audio ","extra":1,"outcomes":[
              {"label":" Yes, sounds clear ","result":"resolved","id":"x"},{"label":"No, still muffled","result":"unresolved"}]})",
           R"({"kind":"verify","outcomes":[{"label":"Yes, sounds clear","result":"resolved"},{"label":"No, still muffled","result":"unresolved"}],"prompt":"Does it sound clear?","symptom":"muffled audio"})"},
          {"prompt used when prompt_md is absent; three outcomes",
           R"({"prompt":"Works?","symptom":"s","outcomes":[{"label":"Works now","result":"not_applicable"},
              {"label":"Fixed","result":"resolved"},{"label":"Still broken","result":"unresolved"}]})",
           R"({"kind":"verify","outcomes":[{"label":"Works now","result":"not_applicable"},{"label":"Fixed","result":"resolved"},{"label":"Still broken","result":"unresolved"}],"prompt":"Works?","symptom":"s"})"},
          {"blank prompt_md does not fall back",
           R"({"prompt_md":"  ","prompt":"good","symptom":"s"})", "missing prompt_md"},
          {"prompt_md not a string does not fall back", R"({"prompt_md":1,"prompt":"good"})",
           "missing prompt_md"},
          {"prompt checked before symptom", R"({"outcomes":[]})", "missing prompt_md"},
          {"symptom blank", R"({"prompt_md":"p","symptom":" \t"})", "missing symptom"},
          {"symptom before outcomes", R"({"prompt_md":"p","outcomes":3})", "missing symptom"},
          {"outcomes not an array", R"({"prompt_md":"p","symptom":"s","outcomes":{}})",
           "missing outcomes"},
          {"one outcome",
           R"({"prompt_md":"p","symptom":"s","outcomes":[{"label":"a","result":"resolved"}]})",
           "outcomes must have 2 or 3 entries"},
          {"four outcomes fail before any is read",
           R"({"prompt_md":"p","symptom":"s","outcomes":[1,2,3,4]})",
           "outcomes must have 2 or 3 entries"},
          {"outcome not an object", R"({"prompt_md":"p","symptom":"s","outcomes":[1,2]})",
           "outcome missing label"},
          {"blank label",
           R"({"prompt_md":"p","symptom":"s","outcomes":[{"label":" ","result":"x"},2]})",
           "outcome missing label"},
          {"result missing",
           R"({"prompt_md":"p","symptom":"s","outcomes":[{"label":"a","result":1},2]})",
           "outcome missing result"},
          {"result outside the three, untrimmed",
           R"({"prompt_md":"p","symptom":"s","outcomes":[{"label":"a","result":"resolved "},2]})",
           "outcome.result must be 'resolved', 'unresolved' or 'not_applicable'"},
          {"labels equal after trim and lower-casing",
           R"({"prompt_md":"p","symptom":"s","outcomes":[{"label":"Yes","result":"resolved"},{"label":" yes ","result":"unresolved"}]})",
           "outcome labels must be distinct"},
          {"labels equal under full Unicode lower-casing",
           R"({"prompt_md":"p","symptom":"s","outcomes":[{"label":"ÉTÉ","result":"resolved"},{"label":"été","result":"unresolved"}]})",
           "outcome labels must be distinct"},
          {"distinctness before deferral",
           R"({"prompt_md":"p","symptom":"s","outcomes":[{"label":"Not tested","result":"resolved"},{"label":"not tested","result":"unresolved"}]})",
           "outcome label \"Not tested\"" + std::string(kDeferralTail)},
          {"deferral label quoted with escapes", outcomes_with("Not \"tested\"\tyet"),
           "outcome label \"Not \\\"tested\\\"\\tyet\"" + std::string(kDeferralTail)},
          {"two resolved",
           R"({"prompt_md":"p","symptom":"s","outcomes":[{"label":"a","result":"resolved"},{"label":"b","result":"resolved"}]})",
           "outcomes must contain exactly one 'resolved'"},
          {"no resolved",
           R"({"prompt_md":"p","symptom":"s","outcomes":[{"label":"a","result":"unresolved"},{"label":"b","result":"not_applicable"}]})",
           "outcomes must contain exactly one 'resolved'"},
          {"deferral reported before the resolved count",
           R"({"prompt_md":"p","symptom":"s","outcomes":[{"label":"a","result":"unresolved"},{"label":"Will test","result":"unresolved"}]})",
           "outcome label \"Will test\"" + std::string(kDeferralTail)},
      });
}

// Pins where the deferral test stops, using whole verify cards. The labels marked false matter as
// much as the others, because a test that matched too widely would refuse honest answers such as
// "It's not fixed".
TEST(VerifyCardTest, DeferralLabels) {
  // A lead-in counts only when a listed verb follows it, with "yet" allowed between them as in
  // "Have not yet restarted". "Not re-tested" fails this because "re-" comes first, and "Haven't
  // had a chance to test" because "had" does. "Can't" has no blank or verb after it, and "Not
  // sure" lacks the "yet" of the listed phrase. In "It is not fixed but not tested" the first
  // "not" leads nowhere, so the search must go on to the second.
  const std::vector<std::pair<std::string, bool>> labels = {
      {"Not tested yet", true},
      {"I haven't checked", true},
      {"Have not yet restarted", true},
      {"Can't tell yet", true},
      {"Too early to say", true},
      {"Will test tonight", true},
      {"Not tested.", true},
      {"Hasn't rebooted", true},
      {"I don't know yet", true},
      {"Hard to say", true},
      {"It's not fixed", false},
      {"Haven't had a chance to test", false},
      {"Not re-tested", false},
      {"Not sure", false},
      {"Can't", false},
      {"Haven\u2019t checked", false},  // only ASCII apostrophes are recognised
      {"It is not fixed but not tested", true},
      {"cannot\ttell", false},  // lead-ins end in a plain blank
  };
  for (const auto& [label, deferral] : labels) {
    SCOPED_TRACE(label);
    std::string err = error_of([&] { (void)build("ui_verify", outcomes_with(label)); });
    // The label is the only thing that varies, so whether a refusal came at all is the verdict on
    // it.
    EXPECT_EQ(err != "<no error>", deferral) << err;
    if (deferral) {
      // Also checks the text, so that a refusal for some other reason cannot pass as a deferral.
      // None of the labels marked true needs an escape, so the JSON form equals the quoted form in
      // the message.
      EXPECT_EQ(err, "outcome label " + json(label).dump() + kDeferralTail);
    }
  }
}

// The mode is chosen by precedence. A non-empty options array wins, then a text_input key even
// when its value is null, then secure_input. An empty array or an object under options does not
// count, so the first falls through to text mode and the second, with nothing else beside it, is
// refused. Once options has won, its faults are final: an option without a description is refused
// although a usable text_input follows. Question text is checked before header, and header before
// the mode.
TEST(QuestionCardTest, PayloadsAndEveryRefusalInOrder) {
  // The ref row covers three results: " scan1:r3 " is trimmed and kept, "scan 1" and 42 become an
  // empty string, and a blank or null ref is left out. An options element with only
  // free_text_option is lifted to the question, unless the question has its own, and is removed
  // either way; if no option remains, the card is refused. Option labels keep their outer blanks,
  // unlike verify labels. multiSelect is true only for the JSON value true, so the text "true"
  // gives false.
  expect_rows(
      "ui_user_question",
      {
          {"empty question list", R"({"questions":[]})",
           R"({"kind":"user_question","questions":[]})"},
          {"options mode; other keys not carried",
           R"({"questions":[{"id":"q1","header":"Pick","question_md":"Which?","multiSelect":"true","extra":1,
              "options":[{"label":" A ","description":"a","x":1},{"label":"B","description":""}]}]})",
           R"({"kind":"user_question","questions":[{"header":"Pick","multiSelect":false,"options":[{"description":"a","label":" A "},{"description":"","label":"B"}],"question":"Which?"}]})"},
          {"question used when question_md is absent; multiSelect true",
           R"({"questions":[{"header":"","question":"Q","multiSelect":true,"options":[{"label":"A","description":"a"}]}]})",
           R"({"kind":"user_question","questions":[{"header":"","multiSelect":true,"options":[{"description":"a","label":"A"}],"question":"Q"}]})"},
          {"misplaced free-text choice lifted and dropped",
           R"({"questions":[{"header":"h","question_md":"q","options":[{"label":"A","description":"a"},
              {"free_text_option":" Something else "},{"label":"B","description":"b"}]}]})",
           R"({"kind":"user_question","questions":[{"free_text_option":"Something else","header":"h","multiSelect":false,"options":[{"description":"a","label":"A"},{"description":"b","label":"B"}],"question":"q"}]})"},
          {"the question's own free-text choice wins; an element with a description stays",
           R"({"questions":[{"header":"h","question_md":"q","free_text_option":" Other ","options":[
              {"free_text_option":"Something else"},{"free_text_option":"Mine","label":"C","description":"c"}]}]})",
           R"({"kind":"user_question","questions":[{"free_text_option":"Other","header":"h","multiSelect":false,"options":[{"description":"c","label":"C"}],"question":"q"}]})"},
          {"approving a change drops the free-text choice",
           R"({"questions":[{"header":"h","question_md":"q","approves_change":true,"free_text_option":"Other",
              "options":[{"label":"A","description":"a"}]}]})",
           R"({"kind":"user_question","questions":[{"approves_change":true,"header":"h","multiSelect":false,"options":[{"description":"a","label":"A"}],"question":"q"}]})"},
          {"refs: kept, blanked, left out",
           R"({"questions":[{"header":"h","question_md":"q","options":[{"label":"A","description":"a","ref":" scan1:r3 "},
              {"label":"B","description":"b","ref":"scan 1"},{"label":"C","description":"c","ref":42},
              {"label":"D","description":"d","ref":"  "},{"label":"E","description":"e","ref":null},
              {"label":"F","description":"f","ref":"s-0123456789ab:g:cache_log"}]}]})",
           R"({"kind":"user_question","questions":[{"header":"h","multiSelect":false,"options":[{"description":"a","label":"A","ref":"scan1:r3"},{"description":"b","label":"B","ref":""},{"description":"c","label":"C","ref":""},{"description":"d","label":"D"},{"description":"e","label":"E"},{"description":"f","label":"F","ref":"s-0123456789ab:g:cache_log"}],"question":"q"}]})"},
          {"text mode from a null text_input",
           R"({"questions":[{"header":"h","question_md":"q","text_input":null}]})",
           R"({"kind":"user_question","questions":[{"header":"h","question":"q","text_input":{}}]})"},
          {"text mode beats secure mode; only string parts kept",
           R"({"questions":[{"header":"h","question_md":"q","options":[],"text_input":{"placeholder":"Name","default":1},
              "secure_input":{"secret_name":"k"}}]})",
           R"({"kind":"user_question","questions":[{"header":"h","question":"q","text_input":{"placeholder":"Name"}}]})"},
          {"options win over text_input",
           R"({"questions":[{"header":"h","question_md":"q","options":[{"label":"A","description":"a"}],"text_input":{}}]})",
           R"({"kind":"user_question","questions":[{"header":"h","multiSelect":false,"options":[{"description":"a","label":"A"}],"question":"q"}]})"},
          {"secure mode; secret_name kept undecoded",
           R"({"questions":[{"header":"h","question_md":"q","secure_input":{"secret_name":"a&amp;b","placeholder":"Key &amp; more","x":1}}]})",
           R"({"kind":"user_question","questions":[{"header":"h","question":"q","secure_input":{"placeholder":"Key & more","secret_name":"a&amp;b"}}]})"},
          {"questions not an array", R"({"questions":{}})", "missing questions"},
          {"question not an object", R"({"questions":[1]})", "question missing question_md"},
          {"question_md not a string does not fall back",
           R"({"questions":[{"question_md":null,"question":"q"}]})",
           "question missing question_md"},
          {"header", R"({"questions":[{"question_md":"q","header":1}]})",
           "question missing header"},
          {"no mode", R"({"questions":[{"question_md":"q","header":"h","options":{}}]})",
           "question must have 'options', 'text_input', or 'secure_input'"},
          {"option without label",
           R"({"questions":[{"question_md":"q","header":"h","options":[{"description":"d"}]}]})",
           "option missing label"},
          {"option label before description",
           R"({"questions":[{"question_md":"q","header":"h","options":[5]}]})",
           "option missing label"},
          {"option without description",
           R"({"questions":[{"question_md":"q","header":"h","options":[{"label":"A"}]}]})",
           "option missing description"},
          {"option errors even when a text mode would follow",
           R"({"questions":[{"question_md":"q","header":"h","options":[{"label":"A"}],"text_input":{}}]})",
           "option missing description"},
          {"only a misplaced free-text choice",
           R"({"questions":[{"question_md":"q","header":"h","options":[{"free_text_option":"Something else"}]}]})",
           "options must contain at least one option"},
          {"secure_input without a string secret_name",
           R"({"questions":[{"question_md":"q","header":"h","secure_input":{"secret_name":1}}]})",
           "secure_input missing secret_name"},
          {"secure_input not an object",
           R"({"questions":[{"question_md":"q","header":"h","secure_input":null}]})",
           "secure_input missing secret_name"},
          {"second question's refusal",
           R"({"questions":[{"question_md":"q","header":"h","text_input":{}},{"question_md":"q"}]})",
           "question missing header"},
      });
}

// Starts from approves_change false to show that an existing value is overwritten and not merely
// filled in when absent. Comparing the whole object also proves that free_text_option is gone, not
// just set to null.
TEST(MarkChangeChoiceTest, SetsApprovalAndDropsTheFreeTextChoice) {
  json q = json::parse(R"({"free_text_option":"Other","approves_change":false})");
  mark_change_choice(q);
  EXPECT_EQ(q, json::parse(R"({"approves_change":true})"));
  // With no free-text choice to remove, the call must still set the flag and add nothing else.
  json empty = json::object();
  mark_change_choice(empty);
  EXPECT_EQ(empty, json::parse(R"({"approves_change":true})"));
}

// The kind has to match in full, so the longer "user_questions" is refused. A number as kind, an
// object without one and a bare string are all answered with false and not with an exception, so
// callers need not check the shape first.
TEST(IsUserQuestionTest, KindIgnoringAsciiCase) {
  EXPECT_TRUE(is_user_question(json::parse(R"({"kind":"user_question"})")));
  EXPECT_TRUE(is_user_question(json::parse(R"({"kind":"User_QUESTION"})")));
  EXPECT_FALSE(is_user_question(json::parse(R"({"kind":"user_questions"})")));
  EXPECT_FALSE(is_user_question(json::parse(R"({"kind":1})")));
  EXPECT_FALSE(is_user_question(json::parse(R"({})")));
  // The right word alone is not enough: it must sit under the key kind of an object.
  EXPECT_FALSE(is_user_question(json::parse(R"("user_question")")));
}

}  // namespace
}  // namespace tolk::cards
