// Which undo records a start-up reports as left open by a removal that never finished.
#include "platform/macos/uninstall/undo_record.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_env.hpp"

namespace tolk::uninstall::undo {
namespace {

class UndoRecordTest : public testing::TempEnvTest {};

TEST_F(UndoRecordTest, OnlyACleanRecordThatSaysCompleteCountsAsComplete) {
  struct Case {
    const char* run_id;
    const char* text;
    bool incomplete;
  };
  const std::vector<Case> cases = {
      {"run-a", R"({"state":"complete"})", false},
      {"run-b", R"({"state":"planned"})", true},
      {"run-c", R"({"state":"planned","state":"complete"})", true},  // a key twice is damage, not an answer
      {"run-d", R"({"state":"complete"} trailing)", true},
  };
  for (const Case& c : cases) testing::write_file(record_path(home().string(), c.run_id), c.text);
  std::vector<std::string> open;
  for (const IncompleteRun& r : incomplete_runs(home().string())) open.push_back(r.run_id);
  std::vector<std::string> want;
  for (const Case& c : cases)
    if (c.incomplete) want.push_back(c.run_id);
  EXPECT_EQ(open, want);
}

}  // namespace
}  // namespace tolk::uninstall::undo
