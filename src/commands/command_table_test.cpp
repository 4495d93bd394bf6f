// The frontend and the core are built apart; a name that one calls and the other lacks only
// shows as an "unknown command" in front of a user. These checks read the frontend's own
// sources, so a renamed or forgotten row fails here first.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "app/updater.hpp"
#include "commands/command_fixture.hpp"

namespace tolk::commands {
namespace {

namespace fs = std::filesystem;

// Every command name the frontend passes to invoke, from its non-test sources.
std::set<std::string> frontend_command_names() {
  const std::regex call(R"re(invoke(?:<[^(]*>)?\(\s*"([^"]+)")re");
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(TOLK_SOURCE_DIR) / "frontend" / "src")) {
    const auto& p = e.path();
    const auto file = p.filename().string();
    if (!e.is_regular_file() || (p.extension() != ".ts" && p.extension() != ".tsx")) continue;
    if (file.find(".test.") != std::string::npos) continue;
    std::ifstream in(p);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    for (std::sregex_iterator it(s.begin(), s.end(), call), end; it != end; ++it) names.insert((*it)[1].str());
  }
  return names;
}

bool takes_a_required_argument(const CommandRow& row) {
  for (const auto& a : row.args)
    if (a.kind == ArgKind::Text || a.kind == ArgKind::Boolean || a.kind == ArgKind::JsonValue ||
        a.kind == ArgKind::UserEventType)
      return true;
  return false;
}

class CommandTableAnswers : public testing::CommandTest {
 protected:
  // The one managed state the chat fixture leaves out; no body runs, so it needs no updater.
  CommandTableAnswers() {
    app_->state().manage(std::make_shared<app::PendingUpdate>(nullptr, "http://127.0.0.1:9"), "PendingUpdate");
  }
};

TEST_F(CommandTableAnswers, EveryNameTheFrontendInvokesIsARow) {
  std::set<std::string> rows;
  for (const auto& row : command_table()) rows.insert(row.name);
  const auto called = frontend_command_names();
  ASSERT_FALSE(called.empty()) << "no invoke calls found under frontend/src";
  for (const auto& name : called) {
    if (name.starts_with("plugin:")) continue;  // answered by the window's plugins, not the table
    EXPECT_TRUE(rows.contains(name)) << name << " is invoked by the frontend but has no row";
  }
}

// Calling every row without its arguments reaches its own argument check through the real
// dispatcher and injected state, without running a body that acts on the machine.
TEST_F(CommandTableAnswers, EveryRowWithArgumentsAnswersAMissingOneByName) {
  for (const auto& row : command_table()) {
    if (!takes_a_required_argument(row)) continue;
    SCOPED_TRACE(row.name);
    auto answer = call(row.name);
    ASSERT_TRUE(answer.has_value()) << "the dispatcher does not know it";
    EXPECT_FALSE(answer->ok);
    EXPECT_TRUE(answer->error.starts_with("invalid args `")) << answer->error;
    EXPECT_NE(answer->error.find("for command `" + row.name + "`"), std::string::npos) << answer->error;
  }
}

}  // namespace
}  // namespace tolk::commands
