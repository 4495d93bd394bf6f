// The refusal texts the model receives, byte for byte.
#include "harness/refusals.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"

namespace tolk::harness {
namespace {

// The hint as it appears inside JSON, with its inner quotes already escaped, because the expected
// texts are compared with serialised output.
constexpr std::string_view kChecklist =
    R"((ui_user_question, multiSelect, approves_change: true, each option's ref set to \"<scan_id>:<row or group id>\"))";
// A separate copy of the builder's wording, so that a change on one side alone fails the test. It
// holds no quotes or backslashes and can be pasted into JSON as it stands.
constexpr std::string_view kGoaheadNext =
    "Nothing was changed. Answer what the customer said, then propose this step as a card they can tap: ui_view "
    "with intent propose_action and a RUN_STEP run_action, or ui_spa with action_type RUN_STEP. Call the tool only "
    "after they tap it. Read-only checks still run.";
constexpr std::string_view kDefaultReason = "This run did not start from the customer approving a change.";

// Builds the whole expected line for shell_run, with only the reason varying. The reason is
// inserted without escaping, so it must not contain quotes, backslashes or control characters.
std::string goahead(std::string_view reason) {
  return R"({"error":"no_goahead","next":")" + std::string(kGoaheadNext) + R"(","ran":false,"reason":")" +
         std::string(reason) + R"(","tool":"shell_run"})";
}

// Whole strings are compared, so a change in wording, key order, spacing or escaping fails. A
// deliberate change of text has to be made here as well.
TEST(RefusalTextTest, ExactCompactJson) {
  struct Case {
    const char* name;
    // Holds the builder's real output, computed while the table is being filled, before the loop
    // runs.
    std::string text;
    std::string expected;
  };
  // The rows cover all six builders. The tool name a"b\c checks escaping in both places it
  // appears, next and tool. The extra keys show the sorting: loaded falls between error and next,
  // and outside_pick between next and ran.
  const std::vector<Case> cases = {
      {"not offered", not_offered_refusal("mac_ping"),
       R"({"error":"not_offered","next":"Nothing was changed. Use only the tools listed for this request. If none of them can do this, tell the customer what you found and what they can do.","ran":false,"reason":"This tool is not available in this conversation: it is not one of the tools you were given, so it was not run.","tool":"mac_ping"})"},
      {"not loaded, loaded now", not_loaded_refusal("a\"b\\c", true),
       R"({"error":"not_loaded","loaded":true,"next":"Nothing was changed. a\"b\\c is loaded now: call it again on your next step, with inputs that match its schema.","ran":false,"reason":"This tool's schema was not loaded when you called it, so it was not run.","tool":"a\"b\\c"})"},
      {"not loaded, limit reached", not_loaded_refusal("mac_ping", false),
       R"({"error":"not_loaded","loaded":false,"next":"Nothing was changed, and the load limit for this conversation is reached, so it could not be loaded. Work with the tools you have.","ran":false,"reason":"This tool's schema was not loaded when you called it, so it was not run.","tool":"mac_ping"})"},
      {"skipped", no_goahead_refusal("shell_run", RunOrigin::Skipped),
       goahead("The customer tapped Skip on the step that was on screen. Skipping declines that step; it approves no "
               "change.")},
      {"confirmed own step", no_goahead_refusal("shell_run", RunOrigin::ConfirmedOwnStep),
       goahead("The customer tapped Done on a step only they could do. That confirms their own step; it approves no "
               "change of yours.")},
      {"typed past a card", no_goahead_refusal("shell_run", RunOrigin::TypedPastPendingCard),
       goahead("A card was waiting for the customer's tap or pick, and their latest message did not use it. A "
               "message sent while a card is up does not approve the card's change.")},
      {"pick required", pick_required_refusal("mac_uninstall_app"),
       R"({"error":"no_goahead","next":"Nothing was changed. Show the checklist )" + std::string(kChecklist) +
           R"( and call this again after the customer picks. Read-only checks still run.","ran":false,"reason":"This change runs only on rows the customer ticked, and this run did not start from their pick on a checklist flagged approves_change.","tool":"mac_uninstall_app"})"},
      {"not picked", not_picked_refusal("mac_uninstall_app", {"r2", "g:logs"}, "The customer did not tick these."),
       R"({"error":"not_picked","next":"Nothing was changed. Remove only what the customer ticked: call again with ids inside their pick, from the scan their checklist refs name. To remove anything else, show the checklist again )" +
           std::string(kChecklist) +
           R"( and wait for their pick.","outside_pick":["r2","g:logs"],"ran":false,"reason":"The customer did not tick these.","tool":"mac_uninstall_app"})"},
      {"unresolved", unresolved_ids_refusal("mac_uninstall_app", "scan_id s-1 is unknown"),
       R"({"error":"unresolved_ids","next":"Nothing was changed. Fix what the reason names. After a new scan, its rows have new ids: show a checklist built from it and wait for the customer's pick.","ran":false,"reason":"scan_id s-1 is unknown","tool":"mac_uninstall_app"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A mismatch does not stop the loop, so one run reports every wrong text, each under its case
    // name.
    EXPECT_EQ(c.text, c.expected);
  }
}

// These five origins and the three with rows in the table above make up the eight values of
// RunOrigin. The list is written by hand, so a new value is not tested until it is added here.
TEST(RefusalTextTest, EveryOtherOriginGetsTheGeneralReason) {
  for (RunOrigin o : {RunOrigin::Click, RunOrigin::Pick, RunOrigin::Instruction, RunOrigin::NoUserTurn,
                      RunOrigin::App}) {
    SCOPED_TRACE(std::string(label(o)));
    // Comparing the full line also proves that the error code and next text stay the same whatever
    // the origin.
    EXPECT_EQ(no_goahead_refusal("shell_run", o), goahead(kDefaultReason));
  }
}

TEST(RefusalTextTest, NotPickedWithNoIdsWritesAnEmptyList) {
  // Matching the key together with its brackets means that a missing key or a null would fail too.
  EXPECT_TRUE(contains(not_picked_refusal("t", {}, "r"), R"("outside_pick":[])"));
}

}  // namespace
}  // namespace tolk::harness
