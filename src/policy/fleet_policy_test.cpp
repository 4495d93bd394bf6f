// The fleet's rules: their file, and which effect a tool call gets from them.
#include "policy/fleet_policy.hpp"

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::policy {
namespace {

namespace fs = std::filesystem;
using E = SafetyEffect;
using tolk::testing::error_of;

// Builds a rule with the defaults most cases want: no condition, and the type "safety", which
// comes last so that only the cases about other types have to spell it out.
PolicyRule rule(std::string selector, std::string effect, std::optional<json> condition = std::nullopt,
                std::string type = "safety") {
  // The struct's order is type, selector, effect, condition, not the order of the parameters.
  // Three of them are strings, so a mix-up here would still compile.
  return PolicyRule{std::move(type), std::move(selector), std::move(effect), std::move(condition)};
}

// Each case runs one rule list against one tool call and compares the outcome, where nullopt means
// that no rule had a say.
TEST(ResolveSafetyEffectTest, StrictestApplyingSafetyRuleWins) {
  const json shell = {{"command", "git status"}};
  // An input without "command": a rule with a string pattern cannot apply to it, while a rule
  // without one still does.
  const json no_command = json::object();
  struct Case {
    const char* name;
    std::vector<PolicyRule> rules;
    const char* tool;
    json input;
    std::optional<SafetyEffect> effect;
  };
  // The cases go from ranking to type and effect names, then selectors, then conditions. Ranking
  // is tried in both orders, since a loop that kept the first or the last effect would pass one of
  // them. For patterns, "git *" is cut to "git " with its space, so "git status" matches and "git"
  // does not, while "brew*" is cut to "brew" and matches "brewer". A bare "*" is cut to the empty
  // prefix, which matches the empty command, yet a missing, numeric or unreachable command matches
  // no string pattern at all.
  const std::vector<Case> cases = {
      {"no rules", {}, "shell_run", shell, std::nullopt},
      {"block beats auto approve, first", {rule("shell_run", "block"), rule("shell_run", "auto_approve")},
       "shell_run", shell, E::Block},
      {"block beats auto approve, last", {rule("shell_run", "auto_approve"), rule("shell_run", "block")},
       "shell_run", shell, E::Block},
      {"approval beats auto approve", {rule("*", "auto_approve"), rule("shell_*", "require_approval")},
       "shell_run", shell, E::RequireApproval},
      {"only safety rules count", {rule("*", "block", std::nullopt, "Safety"), rule("*", "block", std::nullopt, "audit")},
       "shell_run", shell, std::nullopt},
      {"an unknown effect is inert", {rule("shell_run", "deny")}, "shell_run", shell, std::nullopt},
      {"effects are case-sensitive", {rule("shell_run", "Block")}, "shell_run", shell, std::nullopt},
      {"a prefix covers its names", {rule("mac_*", "block")}, "mac_app_list", no_command, E::Block},
      {"a prefix covers itself", {rule("mac_*", "block")}, "mac_", no_command, E::Block},
      {"a starred name covers the name", {rule("shell_run*", "block")}, "shell_run", shell, E::Block},
      {"selectors are case-sensitive", {rule("mac_*", "block")}, "MAC_APP_LIST", no_command, std::nullopt},
      {"another prefix", {rule("mac_*", "block")}, "shell_run", shell, std::nullopt},
      {"a star inside is a plain character", {rule("mac*list", "block")}, "mac_app_list", no_command, std::nullopt},
      {"an empty selector covers nothing", {rule("", "block")}, "shell_run", shell, std::nullopt},
      {"an exact name", {rule("shell_run", "block")}, "shell_run2", shell, std::nullopt},
      {"empty condition", {rule("*", "block", json::object())}, "mac_ping", no_command, E::Block},
      {"condition without a pattern", {rule("*", "block", json{{"os", "mac"}})}, "mac_ping", no_command, E::Block},
      {"a number is no pattern", {rule("*", "block", json{{"command_pattern", 7}})}, "mac_ping", no_command, E::Block},
      {"null is no pattern", {rule("*", "block", json{{"command_pattern", nullptr}})}, "mac_ping", no_command,
       E::Block},
      {"prefix pattern matches", {rule("shell_run", "block", json{{"command_pattern", "git *"}})}, "shell_run", shell,
       E::Block},
      {"prefix pattern needs the space", {rule("shell_run", "block", json{{"command_pattern", "git *"}})}, "shell_run",
       json{{"command", "git"}}, std::nullopt},
      {"bare star matches the empty command", {rule("*", "block", json{{"command_pattern", "*"}})}, "shell_run",
       json{{"command", ""}}, E::Block},
      {"brew* matches brewer", {rule("*", "block", json{{"command_pattern", "brew*"}})}, "shell_run",
       json{{"command", "brewer"}}, E::Block},
      {"exact pattern", {rule("*", "block", json{{"command_pattern", "ls"}})}, "shell_run", json{{"command", "ls -l"}},
       std::nullopt},
      {"empty pattern matches only the empty command", {rule("*", "block", json{{"command_pattern", ""}})},
       "shell_run", json{{"command", ""}}, E::Block},
      {"a string pattern needs a command", {rule("*", "block", json{{"command_pattern", "*"}})}, "mac_ping",
       no_command, std::nullopt},
      {"a command that is no string", {rule("*", "block", json{{"command_pattern", "*"}})}, "shell_run",
       json{{"command", 5}}, std::nullopt},
      {"an input that is no object", {rule("*", "block", json{{"command_pattern", "*"}})}, "shell_run",
       json::array({"ls"}), std::nullopt},
      {"one block outweighs many approvals",
       {rule("*", "auto_approve"), rule("*", "auto_approve"), rule("shell_run", "block", json{{"command_pattern", "rm *"}}),
        rule("*", "auto_approve")},
       "shell_run", json{{"command", "rm -rf /tmp/x"}}, E::Block},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, as all cases share the one assertion below.
    SCOPED_TRACE(c.name);
    // The version is arbitrary, since resolving looks only at the rules.
    FleetPolicy p{1, c.rules};
    EXPECT_EQ(resolve_safety_effect(p, c.tool, c.input), c.effect);
  }
}

// Unknown keys and absent fields pass, while a known field with a wrong value fails the whole
// text.
TEST(FleetPolicyReadTest, LenientAboutKeysStrictAboutValues) {
  FleetPolicy empty = parse_fleet_policy("{}");
  EXPECT_EQ(empty.version, 0u);
  EXPECT_TRUE(empty.rules.empty());
  // Packs the accepted oddities into one text: the largest version that fits 32 bits, the unknown
  // keys "extra" and "note", a condition with "a" given twice, a rule type that resolving passes
  // over, and a null condition.
  FleetPolicy p = parse_fleet_policy(R"({"version":4294967295,"extra":1,"rules":[
      {"type":"safety","selector":"*","effect":"block","condition":{"b":1,"a":[2],"a":3},"note":"x"},
      {"type":"audit","selector":"x","effect":"log","condition":null}]})");
  EXPECT_EQ(p.version, 4294967295u);
  ASSERT_EQ(p.rules.size(), 2u);
  // The second "a" wins, so 3 replaces [2]. Key order plays no part in the comparison.
  EXPECT_EQ(p.rules[0].condition, json::parse(R"({"a":3,"b":1})"));
  // A null condition reads as an absent one, not as a condition holding null.
  EXPECT_FALSE(p.rules[1].condition);

  // Each text has one fault. 4294967296 is one above the largest accepted version, -1 and 1.5 are
  // not unsigned whole numbers, and a null version counts as present, unlike a null condition. In
  // the first text a good rule precedes the bad one and does not save it. In the last, the byte E9
  // opens a multi-byte UTF-8 sequence but a plain quote follows, so the text fails before it is
  // parsed.
  const std::vector<std::pair<const char*, const char*>> bad = {
      {"a rule without effect", R"({"rules":[{"type":"safety","selector":"*","effect":"block"},
                                             {"type":"safety","selector":"*"}]})"},
      {"a rule without type", R"({"rules":[{"selector":"*","effect":"block"}]})"},
      {"a selector that is no string", R"({"rules":[{"type":"safety","selector":1,"effect":"block"}]})"},
      {"a key twice in a rule", R"({"rules":[{"type":"safety","selector":"*","selector":"x","effect":"block"}]})"},
      {"version twice", R"({"version":1,"version":2})"},
      {"version 2^32", R"({"version":4294967296})"},
      {"negative version", R"({"version":-1})"},
      {"fractional version", R"({"version":1.5})"},
      {"version null", R"({"version":null})"},
      {"condition a list", R"({"rules":[{"type":"safety","selector":"*","effect":"block","condition":[]}]})"},
      {"rules an object", R"({"rules":{}})"},
      {"trailing text", R"({} x)"},
      {"not UTF-8", "{\"rules\":[{\"type\":\"safety\",\"selector\":\"caf\xE9\",\"effect\":\"block\"}]}"},
  };
  for (const auto& [name, text] : bad) {
    SCOPED_TRACE(name);
    // Asserts only that parsing throws; the wording of the error is left open.
    EXPECT_NE(error_of([&] { (void)parse_fleet_policy(text); }), "<no error>");
  }
}

class FleetPolicyFileTest : public tolk::testing::TempEnvTest {
 protected:
  // The tests write straight into the data directory, so it has to exist before the first of them
  // does.
  FleetPolicyFileTest() { fs::create_directories(data_dir()); }
};

TEST_F(FleetPolicyFileTest, SavedInItsFixedFormAndReadBackTheSame) {
  // Nothing has been saved yet, and a missing file gives none instead of an error.
  EXPECT_FALSE(FleetPolicy::load(data_dir()));
  // "z" is given ahead of "command_pattern" to show that the order in the source does not reach
  // the file.
  FleetPolicy p{3, {rule("shell_run", "require_approval", json{{"z", 1}, {"command_pattern", "brew *"}}),
                    rule("mac_*", "block")}};
  p.save(data_dir());
  // Compares every byte, so indentation, key order, the explicit null condition and the lack of a
  // final newline are all fixed by this text.
  EXPECT_EQ(read_file(data_dir() / kFleetPolicyFile),
            "{\n"
            "  \"version\": 3,\n"
            "  \"rules\": [\n"
            "    {\n"
            "      \"type\": \"safety\",\n"
            "      \"selector\": \"shell_run\",\n"
            "      \"effect\": \"require_approval\",\n"
            "      \"condition\": {\n"
            "        \"command_pattern\": \"brew *\",\n"
            "        \"z\": 1\n"
            "      }\n"
            "    },\n"
            "    {\n"
            "      \"type\": \"safety\",\n"
            "      \"selector\": \"mac_*\",\n"
            "      \"effect\": \"block\",\n"
            "      \"condition\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  // The null written for the second rule has to come back as no condition, or the two policies
  // would differ.
  EXPECT_EQ(FleetPolicy::load(data_dir()), p);
  // A default policy still writes both keys, with version 0 and an empty list, and it replaces the
  // longer text completely.
  FleetPolicy{}.save(data_dir());
  EXPECT_EQ(read_file(data_dir() / kFleetPolicyFile), "{\n  \"version\": 0,\n  \"rules\": []\n}");
}

TEST_F(FleetPolicyFileTest, OneBadRuleDisablesTheWholeFile) {
  // The first rule is valid and would block every tool. The second lacks its selector and effect,
  // so reading throws and the first rule is lost with it.
  tolk::testing::write_file(data_dir() / kFleetPolicyFile,
                            R"({"rules":[{"type":"safety","selector":"*","effect":"block"},{"type":"safety"}]})");
  EXPECT_FALSE(FleetPolicy::load(data_dir()));
}

// A save that cannot replace its target has to throw the bare system message and leave what stands
// at the path alone.
TEST_F(FleetPolicyFileTest, AFailedSaveGivesTheSystemErrorAndKeepsTheOldFile) {
  FleetPolicy{1, {}}.save(data_dir());
  fs::path file = data_dir() / kFleetPolicyFile;
  fs::remove(file);
  // A directory under the file's name makes the replacement fail, because a file cannot be put in
  // a directory's place.
  fs::create_directory(file);
  // The text must match exactly, so a path or prefix added to the message in save would fail here.
  EXPECT_EQ(error_of([&] { FleetPolicy{2, {}}.save(data_dir()); }), "Is a directory");
  EXPECT_TRUE(fs::is_directory(file));
}

}  // namespace
}  // namespace tolk::policy
