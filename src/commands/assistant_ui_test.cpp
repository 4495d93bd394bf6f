// The golden cards: every tests/fixtures/assistant_ui/<case>.txt is a final assistant text,
// and <case>.json beside it the card read from it (compact, keys in the card's order, then
// one line feed), or "null" when the text holds none. After a deliberate change, rewrite the
// files and review the diff:
//   TOLK_WRITE_ASSISTANT_UI_FIXTURES=1 build/src/commands/tolk_commands_test --gtest_filter='AssistantUi*'
#include "commands/assistant_ui.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifndef TOLK_SOURCE_DIR
#define TOLK_SOURCE_DIR "."
#endif

namespace tolk::commands {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string card_text(std::string_view text) {
  auto card = parse_assistant_ui(text);
  return (card ? to_compact(to_ordered_json(*card)) : std::string("null")) + "\n";
}

TEST(AssistantUiFixtures, EveryTextGivesItsCard) {
  const fs::path dir = fs::path(TOLK_SOURCE_DIR) / "tests/fixtures/assistant_ui";
  const bool rewrite = std::getenv("TOLK_WRITE_ASSISTANT_UI_FIXTURES") != nullptr;
  std::vector<fs::path> inputs;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".txt") inputs.push_back(e.path());
  std::sort(inputs.begin(), inputs.end());
  ASSERT_FALSE(inputs.empty()) << dir;
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.stem().string());
    auto expected_file = fs::path(input).replace_extension(".json");
    std::string got = card_text(read_all(input));
    if (rewrite) {
      std::ofstream(expected_file, std::ios::binary) << got;
      continue;
    }
    ASSERT_TRUE(fs::exists(expected_file));
    EXPECT_EQ(got, read_all(expected_file));
  }
}

TEST(AssistantUi, ParseBetween) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"trimmed", "a [S]  x y \n[P] b", "x y"},
      {"end searched after start", "[P] [S] z [P]", "z"},
      {"empty between", "[S][P]", ""},
      {"no start", "x [P]", std::nullopt},
      {"no end after start", "[P] [S] x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_between(c.text, "[S]", "[P]"), c.expected);
  }
}

TEST(AssistantUi, CardToolOutputReadsBack) {
  // The output of a card read by the parser writes back to the same object.
  const std::string cards[] = {
      R"({"kind":"spa","situation":"S","findings":[{"label":"a","value":"b","tone":"bad","sub":"c"}],"steps":[{"label":"x","status":"done","detail":"d"}],"plan":"P","action":{"label":"Go","type":"WAIT_FOR_USER"},"progress":{"step":1,"total":2,"label":"L"},"qr_data":"Q"})",
      R"({"kind":"done","summary":"S","findings":[{"label":"a","value":"b"}],"cta":{"action":"a","label":"b","summary":"s","seed":"z"}})",
      R"({"kind":"app","resource_uri":"ui://tolk/login-items","tool_name":"mac_login_items_list","data":{"z":1,"a":[2]}})",
  };
  for (const auto& c : cards) {
    SCOPED_TRACE(c);
    auto card = parse_assistant_ui(c);
    ASSERT_TRUE(card);
    EXPECT_EQ(to_compact(to_ordered_json(*card)), c);
  }
}

}  // namespace
}  // namespace tolk::commands
