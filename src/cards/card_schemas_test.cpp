/*
 * Checks the schemas the model sees in two ways: by looking into the schema at given paths, and by
 * running sample inputs against it with a small schema checker. Each tool has one valid sample,
 * and the helpers derive changed copies from it, so a case differs from a passing input in a known
 * place. Limits are tried at the edge and one past it with multi-byte text. Several cases pass on
 * purpose, to record rules that stand only in the descriptions. The last test ties the schemas to
 * the registered tools.
 */
#include "cards/card_schemas.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cards/harness_actions.hpp"
#include "cards/schema_check_test_util.hpp"
#include "cards/ui_tools.hpp"
#include "cards/view_payload.hpp"
#include "cards/view_schema.hpp"
#include "cards/write_secret.hpp"

namespace tolk::cards {
namespace {

using testing::schema_accepts;
using testing::wide_text;

// Throws when the path doesn't exist, so a mistyped pointer ends the test instead of quietly
// comparing with null. Returns a copy.
json at(const json& doc, const std::string& pointer) { return doc.at(json::json_pointer(pointer)); }

// Works on its own copy, so the shared samples stay unchanged. A missing key is created, and an
// index equal to the array's size appends: "/questions/1" on a list of one question makes a list
// of two. An existing place is overwritten.
json with(json doc, const std::string& pointer, json value) {
  doc[json::json_pointer(pointer)] = std::move(value);
  return doc;
}

// The counterpart of `with`: removes one key or one array element from a copy. Later elements of
// an array move down by one.
json without(json doc, const std::string& pointer) {
  json::json_pointer p(pointer);
  // Erasing has to go through the container, so the pointer is split into its parent and its last
  // part.
  json& parent = doc[p.parent_pointer()];
  // The last part of a pointer is text. An object takes it as a key, but an array needs it as a
  // number: for "/outcomes/1" the "1" becomes index 1.
  if (parent.is_array())
    parent.erase(std::stoul(p.back()));
  else
    parent.erase(p.back());
  return doc;
}

// A path to a string in the valid sample and the most characters the schema allows there.
struct Limit {
  std::string pointer;
  std::size_t max;
};

// At each limit, `max` characters of multi-byte text pass and one more fails.
void expect_limits(const json& schema, const json& valid, const std::vector<Limit>& limits) {
  // Without a passing start the limit checks would say nothing, since a refusal could have another
  // cause. The assertion leaves only this helper; the calling test carries on.
  ASSERT_TRUE(schema_accepts(schema, valid)) << valid.dump();
  for (const auto& l : limits) {
    SCOPED_TRACE(l.pointer);
    std::string at_limit = wide_text(l.max);
    // Makes sure the text has more bytes than characters. A checker that counted bytes would then
    // refuse it at the limit, so passing proves that characters are counted.
    ASSERT_GT(at_limit.size(), l.max);
    EXPECT_TRUE(schema_accepts(schema, with(valid, l.pointer, at_limit)));
    EXPECT_FALSE(schema_accepts(schema, with(valid, l.pointer, wide_text(l.max + 1))));
  }
}

// One full input and whether the schema should accept it.
struct Case {
  std::string name;
  json value;
  bool valid;
};

// Prints the input on a mismatch, because the checker's answer alone doesn't show which part was
// to blame.
void expect_cases(const json& schema, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(schema_accepts(schema, c.value), c.valid) << c.value.dump();
  }
}

// Returns the keys in the order the object holds them, which is sorted, so the expected lists must
// be in ascending order whatever order the schema code adds them in.
std::vector<std::string> keys(const json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

// Every object node that lists `properties`, at any depth.
void each_object_node(const json& node, const std::function<void(const json&)>& f) {
  // Calls `f` on the outer node before going into its children, and passes through arrays as well,
  // which is how it reaches the blocks listed under `anyOf`. Plain values end the descent.
  if (node.is_object()) {
    if (node.contains("properties")) f(node);
    for (const auto& [k, v] : node.items()) each_object_node(v, f);
  } else if (node.is_array()) {
    for (const auto& v : node) each_object_node(v, f);
  }
}

// Fills every property, including the optional ones, so that each path in the limit list leads to
// an existing string.
const json kSpaValid = json::parse(R"({"situation_md":"Disk is full","action_label":"Fix it",
  "action_type":"RUN_STEP","findings":[{"label":"Disk","value":"94%","sub":"of 500 GB","tone":"bad"}],
  "steps":[{"label":"Empty caches","detail":"safe","status":"pending"}],"plan_md":"x","qr_data":"y"})");

// The root is open, so an extra key passes, but the three required keys and the limits still hold.
TEST(SpaSchemaTest, ShapeKeysAndLimits) {
  const json s = ui_spa_schema();
  EXPECT_EQ(s, ui_spa_schema());
  const std::string text = s.dump();
  // Searching backwards from position 0 can match only at the start, so this tests how the text
  // begins. Together with the check of the ending it fixes the first and last key of the printed
  // schema.
  EXPECT_EQ(text.rfind("{\"additionalProperties\":true,", 0), 0u);
  // 16 is the length of the expected ending: 6 for "type" with its quotes, 1 for the colon, 8 for
  // "object" with its quotes and 1 for the brace.
  EXPECT_EQ(text.substr(text.size() - 16), "\"type\":\"object\"}");
  EXPECT_EQ(keys(s["properties"]),
            (std::vector<std::string>{"action_label", "action_type", "findings", "plan_md",
                                      "qr_data", "situation_md", "steps"}));
  // Arrays keep the order they were written in, so this compares order as well as content, unlike
  // the sorted property keys above.
  EXPECT_EQ(s["required"], json({"situation_md", "action_label", "action_type"}));
  // The items have no `additionalProperties` key, which in JSON Schema means that extra keys are
  // allowed.
  for (const char* item : {"/properties/findings/items", "/properties/steps/items"}) {
    SCOPED_TRACE(item);
    EXPECT_EQ(keys(at(s, item)), (std::vector<std::string>{"properties", "required", "type"}));
  }
  EXPECT_FALSE(at(s, "/properties/plan_md").contains("maxLength"));
  EXPECT_FALSE(at(s, "/properties/qr_data").contains("maxLength"));
  // Written as plain numbers instead of the constants from the schema code, so changing a limit
  // there needs a deliberate change here.
  EXPECT_EQ(at(s, "/properties/findings/maxItems"), 6);
  EXPECT_EQ(at(s, "/properties/steps/maxItems"), 6);
  EXPECT_FALSE(at(s, "/properties/findings").contains("minItems"));
  EXPECT_EQ(at(s, "/properties/findings/items/properties/tone/enum"),
            json({"good", "warn", "bad", "neutral"}));
  EXPECT_EQ(at(s, "/properties/steps/items/properties/status/enum"),
            json({"pending", "active", "done"}));
  EXPECT_EQ(at(s, "/properties/action_type/enum"), json({"RUN_STEP", "WAIT_FOR_USER"}));
  // The typography the model reads: an em dash and the sign "≤", not look-alikes.
  EXPECT_NE(at(s, "/properties/situation_md/description")
                .get<std::string>()
                .find("(WAIT_FOR_USER) \u2014 never"),
            std::string::npos);
  EXPECT_NE(at(s, "/properties/findings/items/properties/sub/description")
                .get<std::string>()
                .find("\u226410 words"),
            std::string::npos);

  // The value shares the label's limit of 24, and `plan_md` and `qr_data` are absent because they
  // have none.
  expect_limits(s, kSpaValid,
                {{"/situation_md", 280},
                 {"/action_label", 24},
                 {"/findings/0/label", 24},
                 {"/findings/0/value", 24},
                 {"/findings/0/sub", 80},
                 {"/steps/0/label", 80},
                 {"/steps/0/detail", 80}});
  json seven = kSpaValid;
  // The sample has one finding already, so six more make seven, one past the limit of 6.
  for (int i = 0; i < 6; ++i) seven["findings"].push_back(kSpaValid["findings"][0]);
  // The second case is the smallest useful call, with just the three required keys; it shows that
  // everything else may be left out.
  expect_cases(
      s, {{"extra top-level key", with(kSpaValid, "/anything", 1), true},
          {"no plan, qr, findings, steps",
           json::parse(R"({"situation_md":"x","action_label":"a","action_type":"WAIT_FOR_USER"})"),
           true},
          {"seven findings", seven, false},
          {"finding tone outside the list", with(kSpaValid, "/findings/0/tone", "great"), false},
          {"missing action_type", without(kSpaValid, "/action_type"), false}});
}

// Small enough to compare as a whole, so any change to its wording, key order or closed root fails
// here.
TEST(InfoSchemaTest, OneRequiredUnboundedProperty) {
  const json s = ui_info_schema();
  EXPECT_EQ(s, ui_info_schema());
  EXPECT_EQ(
      s.dump(),
      R"({"additionalProperties":false,"properties":{"summary_md":{"description":"Summary in Markdown format.","type":"string"}},"required":["summary_md"],"type":"object"})");
  // The 50000 characters show that the summary has no limit. The extra `cta` fails because this
  // root is closed, unlike those of the spa and done cards.
  expect_cases(s, {{"summary only", json{{"summary_md", wide_text(50000)}}, true},
                   {"extra key", json{{"summary_md", "x"}, {"cta", 1}}, false},
                   {"no summary", json::object(), false}});
}

// Uses options, a text field and a masked field together. The descriptions advise against that,
// but the schema accepts it, and it lets one sample reach every key.
const json kQuestionValid = json::parse(R"({"questions":[{"id":"q1","header":"H","question_md":"Q?",
  "multiSelect":true,"approves_change":false,"free_text_option":"Other",
  "options":[{"label":"A","description":"a","ref":"s-1:r1"},{"label":"B","description":"b"}],
  "text_input":{"placeholder":"p","default":"d"},"secure_input":{"placeholder":"p","secret_name":"k"}}]})");

// Covers a schema that is strict about keys and counts but puts no limit on any text.
TEST(QuestionSchemaTest, BoundsClosedObjectsAndUnboundedTexts) {
  const json s = ui_user_question_schema();
  EXPECT_EQ(s.dump(), ui_user_question_schema().dump());
  const json q = at(s, "/properties/questions/items");
  EXPECT_EQ(keys(q["properties"]),
            (std::vector<std::string>{"approves_change", "free_text_option", "header", "id",
                                      "multiSelect", "options", "question_md", "secure_input",
                                      "text_input"}));
  // The key must be absent altogether, not merely an empty list, and the "empty text_input" case
  // below shows the effect.
  EXPECT_FALSE(at(s, "/properties/questions/items/properties/text_input").contains("required"));
  // Searches the whole printed schema, so a length limit added at any depth would be found.
  EXPECT_EQ(s.dump().find("maxLength"), std::string::npos);
  // Applies to nested objects too: the question, its options and both input fields refuse unlisted
  // keys, not just the root.
  each_object_node(s, [](const json& node) { EXPECT_EQ(node["additionalProperties"], false); });

  json one_option = with(kQuestionValid, "/questions/0/options",
                         json::array({kQuestionValid["questions"][0]["options"][0]}));
  // The sample's two options plus three make five, which passes because there is a smallest count
  // but no largest. The empty descriptions pass too: required means the key is present, not that
  // it has text.
  json five_options = kQuestionValid;
  for (int i = 0; i < 3; ++i)
    five_options["questions"][0]["options"].push_back(json{{"label", "x"}, {"description", ""}});
  // An option carrying `free_text_option` fails because option objects are closed; that key
  // belongs to the question beside the list. The last case removes all three kinds of input and
  // still passes, so nothing in the schema promises that a question can be answered.
  expect_cases(
      s,
      {{"all keys", kQuestionValid, true},
       {"no questions", with(kQuestionValid, "/questions", json::array()), false},
       {"two questions", with(kQuestionValid, "/questions/1", kQuestionValid["questions"][0]),
        false},
       {"extra root key", with(kQuestionValid, "/kind", "x"), false},
       {"no header", without(kQuestionValid, "/questions/0/header"), false},
       {"no question_md", without(kQuestionValid, "/questions/0/question_md"), false},
       {"unlisted question key", with(kQuestionValid, "/questions/0/question", "x"), false},
       {"one option", one_option, false},
       {"five options", five_options, true},
       {"option without description", without(kQuestionValid, "/questions/0/options/1/description"),
        false},
       {"option carrying free_text_option",
        with(kQuestionValid, "/questions/0/options/1/free_text_option", "x"), false},
       {"empty text_input", with(kQuestionValid, "/questions/0/text_input", json::object()), true},
       {"secure_input without secret_name",
        without(kQuestionValid, "/questions/0/secure_input/secret_name"), false},
       {"long multi-byte and empty strings",
        with(with(kQuestionValid, "/questions/0/question_md", wide_text(5000)),
             "/questions/0/header", ""),
        true},
       {"no input mode at all",
        without(without(without(kQuestionValid, "/questions/0/options"), "/questions/0/text_input"),
                "/questions/0/secure_input"),
        true}});
}

// Has two outcomes, the smallest allowed number, so removing one is enough to fail.
const json kVerifyValid =
    json::parse(R"({"prompt_md":"Does it sound clear?","symptom":"muffled audio",
  "outcomes":[{"label":"Yes, sounds clear","result":"resolved"},{"label":"No, still muffled","result":"unresolved"}]})");

// Separates what the schema enforces, such as lengths, counts and the result list, from what it
// only asks for in words.
TEST(VerifySchemaTest, LimitsCountCharactersAndRulesInWordsOnly) {
  const json s = ui_verify_schema();
  EXPECT_EQ(s.dump(), ui_verify_schema().dump());
  EXPECT_EQ(at(s, "/properties/outcomes/items/properties/result/enum"),
            json({"resolved", "unresolved", "not_applicable"}));
  expect_limits(s, kVerifyValid,
                {{"/prompt_md", 200}, {"/symptom", 80}, {"/outcomes/0/label", 40}});
  // The sample's outcomes use indexes 0 and 1, so writing to 2 appends a third, the largest
  // allowed number. Writing to 3 on that copy gives the first refused count.
  json three =
      with(kVerifyValid, "/outcomes/2", json{{"label", "Gone"}, {"result", "not_applicable"}});
  json four = with(three, "/outcomes/3", json{{"label", "Other"}, {"result", "unresolved"}});
  // The last two cases pass although the descriptions ask for exactly one 'resolved' outcome and
  // the labels don't differ: a caller can't rely on the schema for either.
  expect_cases(
      s,
      {{"three outcomes", three, true},
       {"one outcome", without(kVerifyValid, "/outcomes/1"), false},
       {"four outcomes", four, false},
       {"result in capitals", with(kVerifyValid, "/outcomes/0/result", "Resolved"), false},
       {"no symptom", without(kVerifyValid, "/symptom"), false},
       {"extra key", with(kVerifyValid, "/prompt", "x"), false},
       {"outcome without result", without(kVerifyValid, "/outcomes/1/result"), false},
       {"two resolved", with(kVerifyValid, "/outcomes/1/result", "resolved"), true},
       {"same label twice", with(kVerifyValid, "/outcomes/1/label", "Yes, sounds clear"), true}});
}

// Carries a complete button and a complete finding, so each can be broken one key at a time.
const json kDoneValid =
    json::parse(R"({"summary_md":"Freed 7.6 GB.","findings":[{"label":"Freed","value":"7.6 GB",
  "sub":"caches","tone":"good"}],"cta":{"action":"open_trash","label":"Open Trash","summary_md":"One click."}})");

// Checks that the card repeats the action table's list and texts, and that its open root still
// holds a closed button.
TEST(DoneSchemaTest, ButtonTextsComeFromTheActionTable) {
  const json s = ui_done_schema();
  EXPECT_EQ(s.dump(), ui_done_schema().dump());
  EXPECT_EQ(keys(s),
            (std::vector<std::string>{"additionalProperties", "properties", "required", "type"}));
  EXPECT_EQ(keys(s["properties"]), (std::vector<std::string>{"cta", "findings", "summary_md"}));
  EXPECT_EQ(s["required"], json({"summary_md"}));
  EXPECT_EQ(at(s, "/properties/cta/required"), json({"action", "label"}));
  // Compared with the table's own functions instead of a written list, so a new table row needs no
  // change here.
  EXPECT_EQ(at(s, "/properties/cta/properties/action/enum"), json(cta_action_list()));
  EXPECT_EQ(at(s, "/properties/cta/properties/action/description"), cta_action_description());
  EXPECT_EQ(at(s, "/properties/cta/description"),
            cta_description(
                "Optional one-tap action attached to THIS outcome card.",
                "The button IS the fix: attach it here instead of narrating 'a restart would help' "
                "or 'go empty your Trash'. Omit otherwise."));
  // The finding refers the model to ui_spa's and carries no descriptions of its own.
  EXPECT_EQ(at(s, "/properties/findings/items").dump().find("description"), std::string::npos);
  // The range is written with an en dash, U+2013, not a hyphen.
  EXPECT_NE(
      at(s, "/properties/summary_md/description").get<std::string>().find("(1\u20133 sentences)"),
      std::string::npos);

  // Without the button capability the router drops `cta`, and with it every button text.
  json offered = s;
  // Erases from the copy only; `s` keeps the button for the limit and case checks that follow.
  offered["properties"].erase("cta");
  // If one of these texts also appeared outside `cta`, the model would read about a button it
  // isn't offered. The explicit std::string conversions give all the list's elements one type.
  for (const std::string& text :
       {cta_action_description(), std::string("Button text, e.g."),
        std::string("Optional one-line Markdown"), std::string("Optional one-tap")})
    EXPECT_EQ(offered.dump().find(text), std::string::npos) << text;

  // The findings have the same four limits as in `ui_spa`, because both cards build them with the
  // same function.
  expect_limits(s, kDoneValid,
                {{"/cta/label", 24},
                 {"/findings/0/label", 24},
                 {"/findings/0/value", 24},
                 {"/findings/0/sub", 80}});
  // Starts from an empty list so that six copies give exactly the limit. The "seven findings" case
  // then appends at index 6.
  json six = with(kDoneValid, "/findings", json::array());
  for (int i = 0; i < 6; ++i) six["findings"].push_back(kDoneValid["findings"][0]);
  // `cta` with `summary` fails here although `compose_done_cta` accepts that key: the schema shows
  // the model only `summary_md`. An extra key passes at the root and in a finding but not in the
  // button. "empty_trash" resembles a real action, but the list needs an exact match.
  expect_cases(
      s, {{"summary only", json{{"summary_md", "x"}}, true},
          {"no summary", without(kDoneValid, "/summary_md"), false},
          {"extra top-level key", with(kDoneValid, "/extra", true), true},
          {"cta with summary", with(kDoneValid, "/cta/summary", "x"), false},
          {"cta without action", without(kDoneValid, "/cta/action"), false},
          {"cta without label", without(kDoneValid, "/cta/label"), false},
          {"cta action outside the table", with(kDoneValid, "/cta/action", "empty_trash"), false},
          {"six findings", six, true},
          {"seven findings", with(six, "/findings/6", kDoneValid["findings"][0]), false},
          {"empty findings", with(kDoneValid, "/findings", json::array()), true},
          {"finding without value", without(kDoneValid, "/findings/0/value"), false},
          {"finding tone outside", with(kDoneValid, "/findings/0/tone", "ok"), false},
          {"finding extra key", with(kDoneValid, "/findings/0/icon", "x"), true}});
}

// Fixes every byte the model reads. The properties come out sorted, starting with `file_path`,
// while the required list keeps its written order and starts with `secret_name`.
TEST(WriteSecretSchemaTest, ExactText) {
  EXPECT_EQ(
      write_secret_schema().dump(),
      R"({"additionalProperties":false,"properties":{"file_path":{"description":"Path to the file to write to (e.g. '.env', 'config.json').","type":"string"},"format":{"description":"Line to write, with {{value}} as placeholder for the secret. E.g. 'API_KEY={{value}}'","type":"string"},"secret_name":{"description":"The secret_name from the secure_input that collected this value.","type":"string"}},"required":["secret_name","file_path","format"],"type":"object"})");
}

// Fills every root key, though only `intent` is required, so each optional part can be changed or
// removed by itself.
const json kViewValid = json::parse(R"({"version":"1","intent":"complete","summary":"Freed space.",
  "question":"Does it work?","symptom":"slow","outcomes":[{"label":"Yes","result":"resolved"},
  {"label":"No","result":"unresolved"}],"evidence":[{"label":"Freed","value":"7.6","unit":"GB","sub":"x",
  "tone":"good"}],"cta":{"action":"open_trash","label":"Open Trash"},"blocks":[{"type":"markdown","text":"x"}],
  "actions":[{"id":"go","type":"run_action","label":"Go","mode":"RUN_STEP"}]})");

// The view's parts reuse lists and nodes from elsewhere, so much of this test compares them with
// their source; the cases then probe the closed root and its closed children.
TEST(ViewSchemaTest, RootShapeVocabularyAndLimits) {
  const json s = view_input_schema();
  EXPECT_EQ(s.dump(), view_input_schema().dump());
  EXPECT_EQ(keys(s),
            (std::vector<std::string>{"additionalProperties", "properties", "required", "type"}));
  EXPECT_EQ(keys(s["properties"]),
            (std::vector<std::string>{"actions", "blocks", "cta", "evidence", "intent", "outcomes",
                                      "question", "summary", "symptom", "version"}));
  EXPECT_EQ(s["required"], json({"intent"}));
  EXPECT_EQ(at(s, "/properties/intent/enum"), json(INTENTS));
  // The block schema is embedded whole, so a change to a block reaches the view without further
  // work. The block test below checks its inside.
  EXPECT_EQ(at(s, "/properties/blocks/items"), block_schema());
  EXPECT_EQ(at(s, "/properties/cta/properties/action/enum"), json(cta_action_list()));
  EXPECT_EQ(at(s, "/properties/cta/properties/action/description"), cta_action_description());
  // Spelled out in full, so any change to the wording fails here. The done card's text, by
  // contrast, is compared with the function that builds it.
  EXPECT_EQ(
      at(s, "/properties/cta/description"),
      "Optional one-tap button for the one step left after the work is done \u2014 only with "
      "intent "
      "`complete`. 'system_restart' \u2014 offer it when a restart is the remaining fix (high "
      "uptime + "
      "swap/memory pressure the caches can't touch). 'open_trash' \u2014 offer it when you put "
      "files in "
      "the Trash (an uninstall or a big-file cleanup) so the user is one click from Empty; you can "
      "NEVER empty the Trash yourself, so never claim you did and never say space was 'freed' "
      "until "
      "they empty it. Omit otherwise.");
  EXPECT_EQ(at(s, "/properties/version/description"), "Protocol version. Always \"1\".");
  // Shared word for word with the block schema.
  EXPECT_EQ(at(s, "/properties/actions/items/properties/id"),
            at(block_schema(), "/anyOf/0/properties/id"));
  // Index 2 under `anyOf` is the metric block, whose sub-line and tone the evidence tiles share.
  EXPECT_EQ(at(s, "/properties/evidence/items/properties/sub"),
            at(block_schema(), "/anyOf/2/properties/sub"));
  EXPECT_EQ(at(s, "/properties/evidence/items/properties/tone"),
            at(block_schema(), "/anyOf/2/properties/tone"));
  // With no smallest count, empty `evidence` and `actions` lists pass, while an empty `blocks`
  // list is refused below.
  EXPECT_FALSE(at(s, "/properties/evidence").contains("minItems"));
  EXPECT_FALSE(at(s, "/properties/actions").contains("minItems"));

  // The button label may have 40 characters here but only 24 on the done card, so a label that
  // fits a view can be too long there.
  expect_limits(s, kViewValid,
                {{"/summary", 1200},
                 {"/question", 200},
                 {"/symptom", 80},
                 {"/evidence/0/value", 24},
                 {"/evidence/0/unit", 8},
                 {"/evidence/0/sub", 60},
                 {"/evidence/0/label", 40},
                 {"/outcomes/0/label", 40},
                 {"/cta/label", 40},
                 {"/actions/0/label", 40},
                 {"/actions/0/id", 40}});
  // Each of these three lists starts empty and is filled with copies of a valid element, so only
  // the count can be the reason for a refusal.
  json seven_tiles = with(kViewValid, "/evidence", json::array());
  for (int i = 0; i < 7; ++i) seven_tiles["evidence"].push_back(kViewValid["evidence"][0]);
  json nine_blocks = with(kViewValid, "/blocks", json::array());
  for (int i = 0; i < 9; ++i) nine_blocks["blocks"].push_back(kViewValid["blocks"][0]);
  json four_actions = with(kViewValid, "/actions", json::array());
  for (int i = 0; i < 4; ++i) four_actions["actions"].push_back(kViewValid["actions"][0]);
  // `version` may be left out, but if given it must be "1". The action that has both `mode` and
  // `result` passes, so the schema doesn't tie those keys to the action's type. Values must be
  // text, hence the refusal of 7.6 as a number.
  expect_cases(
      s,
      {{"intent only", json{{"intent", "inform"}}, true},
       {"intent outside", json{{"intent", "finish"}}, false},
       {"no intent", without(kViewValid, "/intent"), false},
       {"no version", without(kViewValid, "/version"), true},
       {"version 2", with(kViewValid, "/version", "2"), false},
       {"one outcome", without(kViewValid, "/outcomes/1"), false},
       {"four outcomes",
        with(with(kViewValid, "/outcomes/2", kViewValid["outcomes"][1]), "/outcomes/3",
             kViewValid["outcomes"][1]),
        false},
       {"no block", with(kViewValid, "/blocks", json::array()), false},
       {"nine blocks", nine_blocks, false},
       {"seven tiles", seven_tiles, false},
       {"four actions", four_actions, false},
       {"empty evidence and actions",
        with(with(kViewValid, "/evidence", json::array()), "/actions", json::array()), true},
       {"tile value as a number", with(kViewValid, "/evidence/0/value", 7.6), false},
       {"cta action outside", with(kViewValid, "/cta/action", "reboot"), false},
       {"cta without label", without(kViewValid, "/cta/label"), false},
       {"extra root key", with(kViewValid, "/kind", "view"), false},
       {"extra outcome key", with(kViewValid, "/outcomes/0/id", "x"), false},
       {"extra tile key", with(kViewValid, "/evidence/0/live", "x"), false},
       {"extra cta key", with(kViewValid, "/cta/summary", "x"), false},
       {"extra action key", with(kViewValid, "/actions/0/detail", "x"), false},
       {"action without type", without(kViewValid, "/actions/0/type"), false},
       {"action without label", without(kViewValid, "/actions/0/label"), false},
       {"verify action with mode",
        with(with(kViewValid, "/actions/0/type", "verify"), "/actions/0/result", "resolved"), true},
       {"two resolved outcomes", with(kViewValid, "/outcomes/1/result", "resolved"), true}});
}

// Holds one block of each type in the order of the `anyOf` list, so the same index means the same
// type in the sample and in the schema.
const json kBlocksValid = json::parse(R"({"intent":"inform","blocks":[
  {"type":"markdown","id":"m","text":"Hi"},
  {"type":"status","id":"s","label":"Wi-Fi","state":"healthy","live":"mem.pressure"},
  {"type":"metric","id":"c","label":"CPU","value":"42","unit":"%","sub":"of 10 cores","tone":"warn","live":"cpu.load_pct"},
  {"type":"steps","steps":[{"label":"Restart","status":"done","detail":"why"}]},
  {"type":"choices","question":"Which?","options":[{"label":"A","description":"a"},{"label":"B"}],"multi":true,
   "approves_change":false}]})");

// First checks what all the blocks have in common, then what sets them apart, and last tries
// samples through the whole view schema.
TEST(BlockSchemaTest, FiveBlocksFromTheSharedLists) {
  const json s = block_schema();
  EXPECT_EQ(s, block_schema());
  // Stops the test when the counts differ, since the loop below indexes the list by the number of
  // block types.
  ASSERT_EQ(s["anyOf"].size(), BLOCK_TYPES.size());
  for (std::size_t i = 0; i < BLOCK_TYPES.size(); ++i) {
    SCOPED_TRACE(std::string(BLOCK_TYPES[i]));
    const json& b = s["anyOf"][i];
    EXPECT_EQ(keys(b), (std::vector<std::string>{"additionalProperties", "description",
                                                 "properties", "required", "type"}));
    // A list with a single value works as a constant: it lets a block match just the branch that
    // names its type.
    EXPECT_EQ(b["properties"]["type"], json({{"enum", {BLOCK_TYPES[i]}}, {"type", "string"}}));
    EXPECT_EQ(
        b["properties"]["id"],
        json::parse(
            R"({"description":"Optional; unique within the view.","maxLength":40,"type":"string"})"));
    // `type` comes first in each required list, and the loop at the end makes sure that `id` is in
    // none of them.
    EXPECT_EQ(b["required"][0], "type");
    // "<type> — ...": U+2014 with a blank each side.
    EXPECT_EQ(b["description"].get<std::string>().rfind(
                  std::string(BLOCK_TYPES[i]) + " \xE2\x80\x94 ", 0),
              0u);
    for (const json& r : b["required"]) EXPECT_NE(r, "id");
  }
  // The status and metric sources have no name in common, so a source valid for one block is
  // refused on the other, as two cases below confirm.
  EXPECT_EQ(at(s, "/anyOf/1/properties/live/enum"), json({"mem.pressure", "disk.health"}));
  EXPECT_EQ(at(s, "/anyOf/2/properties/live/enum"),
            json({"cpu.load_pct", "mem.used_pct", "disk.free_pct"}));
  EXPECT_EQ(at(s, "/anyOf/1/properties/state/enum"), json(STATUS_STATES));
  EXPECT_EQ(at(s, "/anyOf/2/properties/tone/enum"), json(TONES));
  EXPECT_EQ(at(s, "/anyOf/3/properties/steps/items/properties/status/enum"), json(STEP_STATUSES));
  // These nodes must have no description of their own. The paths go through `at`, so a renamed
  // property throws instead of passing as "no description".
  for (const char* bare :
       {"/anyOf/1/properties/state", "/anyOf/3/properties/steps", "/anyOf/3/properties/steps/items",
        "/anyOf/4/properties/options", "/anyOf/4/properties/options/items"})
    EXPECT_FALSE(at(s, bare).contains("description")) << bare;
  each_object_node(s, [](const json& node) { EXPECT_EQ(node["additionalProperties"], false); });

  // Blocks are tested inside a view because that is how a call carries them; the sample therefore
  // needs an `intent`.
  const json view = view_input_schema();
  expect_limits(view, kBlocksValid,
                {{"/blocks/0/text", 1200},
                 {"/blocks/0/id", 40},
                 {"/blocks/1/label", 40},
                 {"/blocks/2/label", 40},
                 {"/blocks/2/value", 24},
                 {"/blocks/2/unit", 8},
                 {"/blocks/2/sub", 60},
                 {"/blocks/3/steps/0/label", 80},
                 {"/blocks/3/steps/0/detail", 80},
                 {"/blocks/4/options/0/label", 80},
                 {"/blocks/4/options/0/description", 160},
                 {"/blocks/4/question", 200}});
  // One step plus six makes seven, and below it two options plus seven make nine; both are
  // refused.
  json seven_steps = kBlocksValid;
  for (int i = 0; i < 6; ++i) seven_steps["blocks"][3]["steps"].push_back(json{{"label", "x"}});
  json nine_options = kBlocksValid;
  for (int i = 0; i < 7; ++i)
    nine_options["blocks"][4]["options"].push_back(json{{"label", std::to_string(i)}});
  // A block is refused only when it fails every branch of `anyOf`. A status with `detail` has the
  // wrong type for four branches and an unlisted key for its own. Equal option labels and a second
  // choices block pass, so the schema doesn't rule out either.
  expect_cases(
      view,
      {{"steps without entries", with(kBlocksValid, "/blocks/3/steps", json::array()), false},
       {"seven steps", seven_steps, false},
       {"one option", without(kBlocksValid, "/blocks/4/options/1"), false},
       {"nine options", nine_options, false},
       {"block without type", without(kBlocksValid, "/blocks/0/type"), false},
       {"status with detail", with(kBlocksValid, "/blocks/1/detail", "x"), false},
       {"metric with state", with(kBlocksValid, "/blocks/2/state", "healthy"), false},
       {"metric value as a number", with(kBlocksValid, "/blocks/2/value", 42), false},
       {"status fed by a metric source", with(kBlocksValid, "/blocks/1/live", "cpu.load_pct"),
        false},
       {"metric fed by a status source", with(kBlocksValid, "/blocks/2/live", "disk.health"),
        false},
       {"same option label twice", with(kBlocksValid, "/blocks/4/options/1/label", "A"), true},
       {"two choices blocks", with(kBlocksValid, "/blocks/5", kBlocksValid["blocks"][4]), true}});
}

// Guards against a tool that is registered with another tool's schema, which the tests above
// wouldn't notice.
TEST(ToolSchemasTest, EachToolReturnsItsSchema) {
  std::vector<std::unique_ptr<tools::Tool>> list;
  register_ui_tools(list);
  // The order must follow the registration order, because the tools are matched by position and
  // not by name.
  const std::vector<json> expected = {
      ui_spa_schema(),    ui_user_question_schema(), ui_info_schema(),     ui_done_schema(),
      ui_verify_schema(), view_input_schema(),       write_secret_schema()};
  // Ends the test on a different count, before the loop could index past the shorter list.
  ASSERT_EQ(list.size(), expected.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(std::string(list[i]->name()));
    EXPECT_EQ(list[i]->input_schema(), expected[i]);
    // Compares two separate calls as text, so the printed schema has to be stable from one call to
    // the next, not just equal in content.
    EXPECT_EQ(list[i]->input_schema().dump(), list[i]->input_schema().dump());
    EXPECT_EQ(list[i]->input_schema()["type"], "object");
  }
}

}  // namespace
}  // namespace tolk::cards
