// The go-ahead rules: the card on screen, the run origin, the change pick and the pick binding.
#include "harness/goahead.hpp"

#include <gtest/gtest.h>

namespace tolk::harness {
namespace {

using model_wire::ContentBlock;
using model_wire::Message;
using model_wire::ToolResultBlock;
using model_wire::ToolUseBlock;
using B = PendingButton;
using O = RunOrigin;

const json kChecklist = json::parse(
    R"({"questions":[{"header":"Remove Zoom","question_md":"Pick what to remove.","multiSelect":true,"approves_change":true,
        "options":[{"label":"Zoom","description":"the app","ref":"s-0123456789ab:r1"},
                   {"label":"Caches","description":"logs","ref":"s-0123456789ab:g:cache_log"}]}]})");
const json kRunStep = json::parse(R"({"situation_md":"Flush DNS?","steps":[{"label":"Flush"}],
                                      "action_label":"Fix it","action_type":"RUN_STEP"})");
const json kWaitForUser = json::parse(R"({"situation_md":"Turn on Bluetooth.","steps":[{"label":"Open it"}],
                                          "action_label":"Done","action_type":"WAIT_FOR_USER"})");
const json kViewChoices = json::parse(
    R"({"intent":"request_input","blocks":[{"type":"choices","question":"Which?","multi":true,"approves_change":true,
        "options":[{"label":"Caches"},{"label":"Downloads"}]}]})");

Message assistant_calls(std::vector<std::pair<std::string, json>> calls) {
  std::vector<ContentBlock> blocks;
  int n = 0;
  for (auto& [name, input] : calls) blocks.push_back(ToolUseBlock{"tu" + std::to_string(n++), name, input});
  return Message{"assistant", blocks};
}

Message results(std::vector<std::pair<std::string, bool>> ids_and_errors) {
  std::vector<ContentBlock> blocks;
  for (auto& [id, error] : ids_and_errors) blocks.push_back(ToolResultBlock{id, "ok", error ? std::optional(true) : std::nullopt});
  return Message{"user", blocks};
}

History with_card(const char* tool, const json& input) {
  return {Message{"user", std::string("help")}, assistant_calls({{tool, input}}), results({{"tu0", false}})};
}

TEST(PayloadButtonTest, Kinds) {
  struct Case {
    const char* text;
    PendingButton expected;
  };
  const std::vector<Case> cases = {
      {"[SITUATION] x [ACTION: go]", B::RunStep},
      {"[SITUATION] only", B::Nothing},
      {"plain words", B::Nothing},
      {R"({"questions":[]})", B::Nothing},
      {R"({"kind":"user_question","questions":[{"approves_change":true}]})", B::ApprovingChecklist},
      {R"({"kind":"user_question","questions":[{"approves_change":"true"}]})", B::Nothing},
      {R"({"kind":"spa","action":{"type":"wait_for_user"}})", B::WaitForUser},
      {R"({"kind":"spa","action":{"type":"WAIT_FOR_USER "}})", B::RunStep},
      {R"({"kind":"spa"})", B::RunStep},
      {R"({"kind":"view","actions":[{"type":"run_action","mode":"WAIT_FOR_USER"}],"blocks":[{"type":"choices","approves_change":true}]})",
       B::ApprovingChecklist},
      {R"({"kind":"view","actions":[{"type":"run_action"}],"blocks":[{"type":"choices","approves_change":true}]})",
       B::RunStep},
      {R"({"kind":"view","actions":[{"type":"run_action","mode":"WAIT_FOR_USER"}]})", B::WaitForUser},
      {R"({"kind":"view","actions":[{"type":"verify"}]})", B::Nothing},
      {R"({"kind":"info"})", B::Nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(payload_button(c.text), c.expected);
  }
}

TEST(PendingCardTest, ErroredCardsAreNotOnScreen) {
  History h = {Message{"user", std::string("hi")},
               assistant_calls({{"ui_user_question", kChecklist}, {"ui_spa", kWaitForUser}}),
               results({{"tu0", true}, {"tu1", false}})};
  EXPECT_EQ(pending_card_button(h), B::WaitForUser);
  h.back() = results({{"tu0", true}, {"tu1", true}});
  EXPECT_EQ(pending_card_button(h), B::Nothing);
  h.back() = results({{"tu0", false}, {"tu1", false}});
  EXPECT_EQ(pending_card_button(h), B::ApprovingChecklist);
  EXPECT_EQ(pending_card_button({}), B::Nothing);
  EXPECT_EQ(pending_card_button({Message{"assistant", std::string("[SITUATION] a [ACTION: b]")}}), B::RunStep);
}

TEST(RunOriginTest, FromEventTextAndCard) {
  const json pick_zoom = {{"selected", {"Zoom"}}, {"refs", {"s-0123456789ab:r1"}}};
  const json pick_other = {{"selected", {"Zoom", "Photos"}}};
  // What the app sends once the scan's texts replaced the model's labels on screen.
  const json pick_by_ref = {{"selected", {"Zoom.app"}}, {"refs", {"s-0123456789ab:r1"}}};
  const json pick_foreign_ref = {{"selected", {"Zoom.app"}}, {"refs", {"s-0123456789ab:r1", "s-fedcba987654:r1"}}};
  const json pick_no_refs = {{"selected", {"Zoom.app"}}, {"refs", json::array()}};
  struct Case {
    const char* name;
    std::optional<std::string> event;
    std::string text;
    History history;
    std::optional<json> value;
    RunOrigin expected;
  };
  const std::vector<Case> cases = {
      {"no event", std::nullopt, "go", with_card("ui_spa", kRunStep), std::nullopt, O::NoUserTurn},
      {"typed, nothing waits", "message", "go", {}, std::nullopt, O::Instruction},
      {"typed past a checklist", "message", "go", with_card("ui_user_question", kChecklist), std::nullopt,
       O::TypedPastPendingCard},
      {"typed past a run step", "message", "go", with_card("ui_spa", kRunStep), std::nullopt,
       O::TypedPastPendingCard},
      {"verify past a wait-for-user", "verify", "x", with_card("ui_spa", kWaitForUser), std::nullopt,
       O::Instruction},
      {"skip beats a checklist", "action", std::string(kSkipStepText), with_card("ui_user_question", kChecklist),
       std::nullopt, O::Skipped},
      {"a pick", "action", "Zoom", with_card("ui_user_question", kChecklist), pick_zoom, O::Pick},
      {"a label not offered is no pick", "action", "x", with_card("ui_user_question", kChecklist), pick_other,
       O::ConfirmedOwnStep},
      {"shown texts, refs all offered", "action", "x", with_card("ui_user_question", kChecklist), pick_by_ref,
       O::Pick},
      {"shown texts, a ref not offered", "action", "x", with_card("ui_user_question", kChecklist),
       pick_foreign_ref, O::ConfirmedOwnStep},
      {"shown texts, no refs", "action", "x", with_card("ui_user_question", kChecklist), pick_no_refs,
       O::ConfirmedOwnStep},
      {"done on the user's step", "action", "Done", with_card("ui_spa", kWaitForUser), std::nullopt,
       O::ConfirmedOwnStep},
      {"a tap on a run step", "action", "Fix it", with_card("ui_spa", kRunStep), std::nullopt, O::Click},
      {"an answer is a pick", "answer", "x", {}, std::nullopt, O::Pick},
      {"a view checklist pick", "action", "x", with_card("ui_view", kViewChoices), json{{"selected", {"Caches"}}},
       O::Pick},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_origin(c.event, c.text, c.history, c.value ? &*c.value : nullptr), c.expected);
  }
}

TEST(ChangePickTest, RefsTheChecklistOffered) {
  const History h = with_card("ui_user_question", kChecklist);
  const json value = {{"selected", {"Zoom", "Caches"}},
                      {"refs", {"s-0123456789ab:r1", "s-0123456789ab:r1", "s-0123456789ab:r9", 4,
                                "s-0123456789ab:g:cache_log"}}};
  EXPECT_EQ(change_pick("action", &value, h),
            (ChangePick{{"s-0123456789ab:r1", "s-0123456789ab:g:cache_log"}}));
  EXPECT_EQ(change_pick("message", &value, h), std::nullopt);
  const json not_a_pick = {{"selected", {"Photos"}}};
  EXPECT_EQ(change_pick("action", &not_a_pick, h), std::nullopt);
  const json view_pick = {{"selected", {"Caches"}}, {"refs", {"x"}}};
  EXPECT_EQ(change_pick("action", &view_pick, with_card("ui_view", kViewChoices)), ChangePick{})
      << "only question options carry refs";
}

TEST(PickBindingTest, Verdicts) {
  EXPECT_EQ(pick_bound_call("mac_uninstall_app", {{"action", "scan"}}), std::nullopt);
  EXPECT_EQ(pick_bound_call("mac_uninstall_app", {{"action", "remove"}, {"scan_id", "s-1"}, {"ids", {"r1", 2}}}),
            (PickBoundCall{"s-1", {"r1", ""}}));
  EXPECT_EQ(pick_bound_call("mac_uninstall_app", {{"action", "remove"}}), (PickBoundCall{"", {}}));

  const RowExpansion rows = std::vector<std::string>{"r1", "r2", "r3"};
  EXPECT_EQ(decide_pick_binding(rows, std::nullopt), PickBinding(PickRequired{}));
  EXPECT_EQ(decide_pick_binding(std::string("bad id"), PickedRows(std::set<std::string>{"r1"})),
            PickBinding(Unresolved{"bad id"}));
  EXPECT_EQ(decide_pick_binding(rows, PickedRows(std::string("names none"))),
            PickBinding(NotPicked{{"r1", "r2", "r3"}, "names none"}));
  EXPECT_EQ(decide_pick_binding(rows, PickedRows(std::set<std::string>{"r1", "r3"})),
            PickBinding(NotPicked{{"r2"}, std::string(kOutsidePickReason)}));
  EXPECT_EQ(decide_pick_binding(rows, PickedRows(std::set<std::string>{"r1", "r2", "r3", "r4"})),
            PickBinding(Bound{}));
}

}  // namespace
}  // namespace tolk::harness
