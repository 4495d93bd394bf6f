// A shell command runs without a dialog only in its box: where the box cannot be had, the
// decision asks, says why, and leaves every other answer as it was.
#include <gtest/gtest.h>

#include "harness/decision.hpp"
#include "tolk-tools/home_search_wait.hpp"

namespace tolk::harness {
namespace {

using T = tools::SafetyTier;

TEST(BoxDecisionTest, WithoutABoxEveryUnaskedCommandAsksAndSaysWhy) {
  int asked = 0;
  DecisionContext known;
  known.box_unavailable = [&asked]() -> std::optional<std::string> {
    ++asked;
    return "bubblewrap is not installed";
  };
  struct Case {
    const char* tool;
    json input;
    T tier;
    std::optional<T> expected;  // none: held back by a gate
    bool box_asked;
  };
  const std::vector<Case> cases = {
      {"shell_run", {{"command", "ls ~"}}, T::SafeAction, T::NeedsApproval, true},
      {"shell_run", {{"command", "touch ~/x"}}, T::NeedsApproval, T::NeedsApproval, false},
      {"shell_run", {{"command", "rm -rf ~/Documents"}}, T::SafeAction, std::nullopt, false},
      {"mac_read_file", {{"path", "/Users/ann/a.txt"}}, T::ReadOnly, T::ReadOnly, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.dump());
    asked = 0;
    const PreExecDecision d = decide_pre_exec(c.tool, c.input, c.tier, nullptr, {}, "/Users/ann", {}, known);
    EXPECT_EQ(asked > 0, c.box_asked);
    const auto* p = std::get_if<Proceed>(&d);
    ASSERT_EQ(p != nullptr, c.expected.has_value());
    if (!p) continue;
    EXPECT_EQ(p->tier, *c.expected);
    // The dialog says what it means for the person; the program's name stays in the log.
    EXPECT_EQ(p->no_box, c.box_asked);
    if (c.box_asked) {
      EXPECT_EQ(p->notice, kNoBoxNotice);
    }
    EXPECT_EQ(p->notice.find("bubblewrap"), std::string::npos);
  }

  // While the start-up search for private files runs, the dialog says so as the box words it.
  for (const std::string_view why : {tools::kHomeFirstSearchWait, tools::kHomeRecheckWait}) {
    known.box_unavailable = [why] { return std::optional<std::string>(why); };
    const PreExecDecision waiting =
        decide_pre_exec("shell_run", {{"command", "ls ~"}}, T::SafeAction, nullptr, {}, "/Users/ann", {}, known);
    const auto* p = std::get_if<Proceed>(&waiting);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->tier, T::NeedsApproval);
    EXPECT_EQ(p->notice, why);
    EXPECT_FALSE(p->no_box);
  }

  known.box_unavailable = [] { return std::optional<std::string>(); };
  const PreExecDecision d = decide_pre_exec("shell_run", {{"command", "ls ~"}}, T::SafeAction, nullptr, {}, "/Users/ann", {}, known);
  ASSERT_TRUE(std::holds_alternative<Proceed>(d));
  EXPECT_EQ(std::get<Proceed>(d).tier, T::SafeAction);
}

}  // namespace
}  // namespace tolk::harness
