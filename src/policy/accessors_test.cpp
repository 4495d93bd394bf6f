// Reading the cached policy for the agent, the harness and the frontend, with the local
// override merged in, and the pinning of a session's prompt mode.
#include "policy/accessors.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/log.hpp"
#include "policy/policy_override.hpp"
#include "policy/policy_test_support.hpp"
#include "policy/prompt_mode.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::policy {
namespace {

namespace fs = std::filesystem;
using testing::artifact_body;
using testing::cache_artifact;
using testing::test_caps;
using tolk::testing::error_of;
using tolk::testing::write_file;

// Gives each test its own data directory and collects the log lines written while it runs. What
// has already been announced about the override outlives a single test, so it is reset on both
// sides; otherwise an earlier test could swallow a line that this one expects.
class PolicyAccessorsTest : public tolk::testing::TempEnvTest {
 protected:
  PolicyAccessorsTest() : sink_([this](const std::string& l) { lines.push_back(l); }) {
    fs::create_directories(data_dir());
    policy_override::reset_announcements();
  }
  ~PolicyAccessorsTest() override { policy_override::reset_announcements(); }

  void override_file(const std::string& text) { write_file(data_dir() / kPolicyOverrideFile, text); }
  // Hands over the lines and leaves the list empty, so that each check sees only what was logged
  // since the last take.
  std::vector<std::string> take_lines() { return std::exchange(lines, {}); }

  // Declared before the sink, whose callback appends here: members are built in declaration order
  // and destroyed in reverse, so the list exists for as long as the sink does.
  std::vector<std::string> lines;

 private:
  ScopedLogSink sink_;
};

// Values not given in the call, such as the prompts and the two required tools, are the defaults
// of artifact_body; only the admin switch is changed, which also shows that the two switches are
// read separately.
TEST_F(PolicyAccessorsTest, AValidPolicyHandsOutEachField) {
  cache_artifact(data_dir(), artifact_body({{"needs_admin_routing", true}}));
  const fs::path& d = data_dir();
  EXPECT_TRUE(cached_is_valid(d, test_caps()));
  EXPECT_EQ(static_prompt(d, test_caps()), "You are Tolk.");
  EXPECT_EQ(learn_prompt(d, test_caps()), "Explain each step.");
  EXPECT_EQ(remote_flags(d, test_caps()), (std::map<std::string, bool>{{"server_prompt", false}}));
  EXPECT_EQ(i18n_bundles(d, test_caps()), json::parse(R"({"en":{"chat":{"whatIChecked":"What Tolk checked"}}})"));
  EXPECT_EQ(deferred_tools(d, test_caps()), std::vector<std::string>{"wifi_scan"});
  EXPECT_EQ(activated_tools(d, test_caps()), (std::vector<std::string>{"shell_run", "ui_done_cta"}));
  EXPECT_TRUE(needs_admin_routing_gate(d, test_caps()));
  EXPECT_FALSE(tolk_attributed_elevation_gate(d, test_caps()));
  // Reading a valid policy is silent, and so is looking for an override that does not exist.
  EXPECT_TRUE(lines.empty());
}

TEST_F(PolicyAccessorsTest, AnArtifactThatNoLongerFitsCountsAsNoPolicy) {
  override_file(R"({"requires_tools_add":["mac_ping"]})");
  // The pass without a file has to come first, because the artifact cached in the second pass
  // stays on disk.
  for (const bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "artifact needs a missing tool" : "no policy.json");
    if (cached)
      cache_artifact(data_dir(), artifact_body({{"version", "12"},
                                                {"requires_tools", {"shell_run", "mac_uninstall_app"}},
                                                {"needs_admin_routing", true}}));
    const fs::path& d = data_dir();
    // Drops the override's announcement, which activated_tools caused at the end of the pass
    // before. The check below can then expect exactly the line from static_prompt, since
    // cached_is_valid rejects the artifact without logging.
    take_lines();
    EXPECT_FALSE(cached_is_valid(d, test_caps()));
    EXPECT_FALSE(static_prompt(d, test_caps()));
    EXPECT_EQ(take_lines(), cached ? std::vector<std::string>{"[policy] ignoring cached artifact v12 (no valid "
                                                                "policy \u2192 outage): missing required tools: "
                                                                "mac_uninstall_app"}
                                   : std::vector<std::string>{});
    EXPECT_FALSE(learn_prompt(d, test_caps()));
    EXPECT_FALSE(remote_flags(d, test_caps()));
    EXPECT_FALSE(i18n_bundles(d, test_caps()));
    EXPECT_TRUE(deferred_tools(d, test_caps()).empty());
    EXPECT_FALSE(needs_admin_routing_gate(d, test_caps()));
    EXPECT_FALSE(tolk_attributed_elevation_gate(d, test_caps()));
    // Only the override's additions are left.
    EXPECT_EQ(activated_tools(d, test_caps()), std::vector<std::string>{"mac_ping"});
  }
  // The log line comes on every such call.
  (void)static_prompt(data_dir(), test_caps());
  (void)static_prompt(data_dir(), test_caps());
  // Two calls, two lines: the rejected artifact is reported each time, unlike the override, whose
  // announcement came once in the first pass and is not repeated here.
  EXPECT_EQ(take_lines().size(), 2u);
}

TEST_F(PolicyAccessorsTest, BlankPromptsAreNoPrompts) {
  override_file(R"({"static_prompt_append":"Also: be brief."})");
  // The ideographic space U+3000 counts as white space too, so blankness is not limited to ASCII
  // characters.
  cache_artifact(data_dir(), artifact_body({{"static_prompt", " \n\u3000\t"}, {"learn_prompt", "\n "}}));
  EXPECT_FALSE(static_prompt(data_dir(), test_caps()));  // the append never stands alone
  EXPECT_FALSE(learn_prompt(data_dir(), test_caps()));
  cache_artifact(data_dir(), artifact_body({{"static_prompt", "  Hi  "}, {"learn_prompt", " Learn "}}));
  // Trimming serves only the blank test. The stored spaces survive, and the separator follows the
  // two trailing ones.
  EXPECT_EQ(static_prompt(data_dir(), test_caps()), "  Hi  \n\nAlso: be brief.");  // untrimmed
  EXPECT_EQ(learn_prompt(data_dir(), test_caps()), " Learn ");
}

TEST_F(PolicyAccessorsTest, TheOverrideAddsCapabilitiesOnceAndAppendsAfterABlankLine) {
  cache_artifact(data_dir(), artifact_body({{"requires_tools", {"shell_run", "ui_done_cta", "shell_run"}}}));
  override_file(R"({"requires_tools_add":["wifi_scan","shell_run","not_a_tool","wifi_scan","mac_ping"],
                    "static_prompt_append":""})");
  // The artifact's own repeat of shell_run is kept. Of the five additions, wifi_scan goes in once,
  // shell_run is already listed, not_a_tool is no capability, the second wifi_scan is by then
  // listed, and mac_ping goes in last.
  EXPECT_EQ(activated_tools(data_dir(), test_caps()),
            (std::vector<std::string>{"shell_run", "ui_done_cta", "shell_run", "wifi_scan", "mac_ping"}));
  EXPECT_EQ(static_prompt(data_dir(), test_caps()), "You are Tolk.\n\n");
  // The announcement shows the override's names as written, before unknown and repeated ones are
  // dropped. An append that is present but empty counts 0 bytes and still turns the client prompt
  // on. Both accessors loaded the override, yet there is one line.
  EXPECT_EQ(take_lines(), std::vector<std::string>{"[policy-override] ACTIVE \u2014 tools+[wifi_scan,shell_run,"
                                                   "not_a_tool,wifi_scan,mac_ping] prompt+0B client_prompt=true"});
}

// Each text but the one that is no object pairs a fault with a usable key or breaks that key
// itself, so a reader that kept the good parts would change the tools or the prompt and be
// noticed.
TEST_F(PolicyAccessorsTest, AnOverrideIsTakenWholeOrNotAtAll) {
  struct Case {
    const char* name;
    const char* text;
    // Only the beginning is compared, so a case can stop at "invalid type" and leave the rest of
    // the message open.
    const char* reason_start;  // the text after "policy.override.json is not valid: "
  };
  const Case cases[] = {
      {"a misspelt key spoils the correct ones", R"({"requires_tools_add":["mac_ping"],"static_prompt_apend":"x"})",
       "unknown field \"static_prompt_apend\" in the override, expected one of \"requires_tools_add\", "
       "\"static_prompt_append\", \"force_client_prompt\", \"note\""},
      {"a key twice", R"({"requires_tools_add":["mac_ping"],"requires_tools_add":["wifi_scan"]})",
       "duplicate key \"requires_tools_add\""},
      {"null tool list", R"({"requires_tools_add":null,"static_prompt_append":"x"})", "invalid type"},
      {"a tool that is no string", R"({"requires_tools_add":["mac_ping",1]})", "invalid type"},
      {"switch as text", R"({"static_prompt_append":"x","force_client_prompt":"yes"})", "invalid type"},
      {"trailing text", R"({"static_prompt_append":"x"} {})", "[json.exception.parse_error"},
      {"not an object", R"(["mac_ping"])", "invalid type"},
      {"not UTF-8", "{\"static_prompt_append\":\"caf\xE9\"}", "the file is not UTF-8 text"},
  };
  // A valid artifact lies underneath, so the expected answers are its plain values and not the
  // empty ones of a missing policy.
  cache_artifact(data_dir(), artifact_body());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, whether a case logs its line could depend on what the case before it had
    // already announced.
    policy_override::reset_announcements();
    override_file(c.text);
    take_lines();
    EXPECT_FALSE(policy_override::load(data_dir()));
    EXPECT_EQ(activated_tools(data_dir(), test_caps()), (std::vector<std::string>{"shell_run", "ui_done_cta"}));
    EXPECT_EQ(static_prompt(data_dir(), test_caps()), "You are Tolk.");
    auto logged = take_lines();
    // Three loads have happened by now, one direct and one inside each accessor, but the unchanged
    // state is reported once.
    ASSERT_EQ(logged.size(), 1u);
    const std::string head = "[policy-override] policy.override.json is not valid: ";
    // rfind with start position 0 can match only at the very beginning, which makes this a prefix
    // test.
    EXPECT_EQ(logged[0].rfind(head + c.reason_start, 0), 0u) << logged[0];
  }
  // The parser's own text names the line and column.
  EXPECT_NE(error_of([] { (void)policy_override::parse("{\n  \"note\": }"); }).find("line 2, column"),
            std::string::npos);
}

TEST_F(PolicyAccessorsTest, AnOverrideWithoutToolsOrAppendIsIgnored) {
  EXPECT_FALSE(policy_override::load(data_dir()));  // no file: silent
  // The switch and the note change neither tools nor prompt, so they do not make an override
  // active by themselves, even with the switch set to true.
  override_file(R"({"force_client_prompt":true,"note":"x"})");
  EXPECT_FALSE(policy_override::load(data_dir()));
  EXPECT_EQ(take_lines(), std::vector<std::string>{"[policy-override] policy.override.json present but empty "
                                                   "\u2014 ignored"});
  // Null is accepted for the append, the switch and the note. The tool list has to be a real list,
  // so an empty one stands here; null there would make the file invalid.
  override_file(R"({"requires_tools_add":[],"static_prompt_append":null,"force_client_prompt":null,"note":null})");
  EXPECT_FALSE(policy_override::load(data_dir()));
}

TEST_F(PolicyAccessorsTest, EachStateOfTheOverrideIsAnnouncedOnce) {
  // The escape is decoded before counting: "caf" is 3 bytes and é is 2 in UTF-8, hence the
  // "prompt+5B" below. Quotes in the note come out escaped in the log line.
  override_file(R"({"static_prompt_append":"caf\u00e9","force_client_prompt":false,"note":"ticket \"42\""})");
  auto o = policy_override::load(data_dir());
  ASSERT_TRUE(o);
  // An append normally implies the client prompt; an explicit false takes precedence over that.
  EXPECT_FALSE(o->client_prompt());
  for (int i = 0; i < 3; ++i) (void)policy_override::load(data_dir());
  EXPECT_EQ(take_lines(), std::vector<std::string>{"[policy-override] ACTIVE \u2014 tools+[] prompt+5B "
                                                   "client_prompt=false note=\"ticket \\\"42\\\"\""});
  // Broken later: reported once, and it stops applying.
  override_file("{");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(policy_override::load(data_dir()));
  auto logged = take_lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("[policy-override] policy.override.json is not valid: ", 0), 0u);
  // Mended: announced again.
  override_file(R"({"static_prompt_append":"caf\u00e9","force_client_prompt":false,"note":"ticket \"42\""})");
  // The text is the same as at the start, but the broken state lay in between. An announcement is
  // therefore suppressed only while the state stays as it was last reported, not for every state
  // ever seen.
  EXPECT_TRUE(policy_override::load(data_dir()));
  EXPECT_EQ(take_lines().size(), 1u);
  // Many threads at once: one line.
  override_file(R"({"requires_tools_add":["mac_ping"]})");
  std::vector<std::thread> threads;
  // Eight loads may find the new state together. Exactly one line can come out only if comparing
  // with the last state and recording the new one happen as a single step.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { (void)policy_override::load(data_dir()); });
  for (auto& t : threads) t.join();
  // With neither an append nor the switch, the client prompt is not forced, so adding tools alone
  // leaves the prompt mode to the artifact's flag.
  EXPECT_EQ(take_lines(), std::vector<std::string>{"[policy-override] ACTIVE \u2014 tools+[mac_ping] prompt+0B "
                                                   "client_prompt=false"});
}

// ---- prompt mode ----

TEST_F(PolicyAccessorsTest, ThePromptModeCandidate) {
  struct Case {
    const char* name;
    std::optional<std::string> artifact;  // none: no policy.json
    std::optional<std::string> override_text;
    // True means the server prompt, false the client prompt, and none that nothing can be decided
    // yet.
    std::optional<bool> candidate;
  };
  // The order of precedence shows in the pairs: an active override that wants the client prompt
  // gives false whatever the artifact says, even when there is none. Otherwise the flag decides,
  // and a flag map without server_prompt counts as false. No valid artifact, or one without a flag
  // map, leaves the answer open.
  const std::vector<Case> cases = {
      {"no policy", std::nullopt, std::nullopt, std::nullopt},
      {"flag on", artifact_body({{"flags", {{"server_prompt", true}}}}), std::nullopt, true},
      {"flag off", artifact_body(), std::nullopt, false},
      {"flags without the flag", artifact_body({{"flags", {{"beta", true}}}}), std::nullopt, false},
      {"an artifact without flags is undecided", artifact_body({{"flags", nullptr}}), std::nullopt, std::nullopt},
      {"an invalid artifact is undecided", artifact_body({{"requires_tools", {"x"}}, {"flags", {{"server_prompt", true}}}}),
       std::nullopt, std::nullopt},
      {"forced client prompt beats the flag", artifact_body({{"flags", {{"server_prompt", true}}}}),
       R"({"requires_tools_add":["mac_ping"],"force_client_prompt":true})", false},
      {"an append alone keeps the client prompt", artifact_body({{"flags", {{"server_prompt", true}}}}),
       R"({"static_prompt_append":"x"})", false},
      {"an append with the switch off lets the flag decide", artifact_body({{"flags", {{"server_prompt", true}}}}),
       R"({"static_prompt_append":"x","force_client_prompt":false})", true},
      {"a forcing override that is not active has no effect", artifact_body({{"flags", {{"server_prompt", true}}}}),
       R"({"force_client_prompt":true})", true},
      {"forced even without a policy", std::nullopt, R"({"static_prompt_append":"x"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files go before each case, so that one without an artifact or override does not inherit
    // the last one's. Removing a file that is not there is no error.
    fs::remove(data_dir() / kPolicyFile);
    fs::remove(data_dir() / kPolicyOverrideFile);
    if (c.artifact) cache_artifact(data_dir(), *c.artifact);
    if (c.override_text) override_file(*c.override_text);
    EXPECT_EQ(server_prompt_candidate(data_dir(), test_caps()), c.candidate);
  }
}

TEST(PromptModePinningTest, ASessionKeepsItsFirstDecidedMode) {
  std::optional<bool> session;
  // Undecided: the client prompt for this turn only.
  EXPECT_FALSE(settle_server_prompt(session, std::nullopt));
  // Still empty, so a later turn can decide. Storing the fallback here would tie the session to
  // the client prompt merely because no policy had arrived yet.
  EXPECT_FALSE(session);
  // The first known candidate is pinned ...
  EXPECT_FALSE(settle_server_prompt(session, false));
  EXPECT_EQ(session, false);
  // ... and later flags do not move it.
  EXPECT_FALSE(settle_server_prompt(session, true));
  EXPECT_FALSE(settle_server_prompt(session, std::nullopt));

  // The same in the other direction: a session that began with the server prompt keeps it after
  // the flag is turned off.
  std::optional<bool> server_session;
  EXPECT_TRUE(settle_server_prompt(server_session, true));
  EXPECT_TRUE(settle_server_prompt(server_session, false));
  EXPECT_EQ(server_session, true);
}

}  // namespace
}  // namespace tolk::policy
