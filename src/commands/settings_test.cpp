#include <gtest/gtest.h>

#include "commands/command_fixture.hpp"
#include "core/ids.hpp"
#include "journal/traces.hpp"

namespace tolk::commands {
namespace {

class SettingsCommands : public testing::CommandTest {
 protected:
  std::optional<std::string> stored(const std::string& key) {
    auto conn = state_->db->lock();
    return journal::get_setting(*conn, key);
  }
  void store(const std::string& key, const std::string& value) {
    auto conn = state_->db->lock();
    journal::set_setting(*conn, key, value);
  }
  std::int64_t count(const std::string& table) {
    auto conn = state_->db->lock();
    auto st = conn->prepare("SELECT count(*) FROM " + table);
    st.step();
    return st.int64(0);
  }
};

TEST_F(SettingsCommands, FreshDatabaseDefaults) {
  EXPECT_EQ(ok("get_telemetry_consent"), false);
  EXPECT_EQ(ok("get_proactive_enabled"), true);
  EXPECT_EQ(ok("get_auto_heal_enabled"), false);
}

struct ReadCase {
  const char* command;
  const char* key;
  const char* stored;
  bool reads;
};

TEST_F(SettingsCommands, StoredValuesReadByExactComparison) {
  const ReadCase cases[] = {
      {"get_telemetry_consent", "telemetry_consent", "true", true},
      {"get_telemetry_consent", "telemetry_consent", "True", false},
      {"get_telemetry_consent", "telemetry_consent", " true", false},
      {"get_telemetry_consent", "telemetry_consent", "yes", false},
      {"get_auto_heal_enabled", "auto_heal_enabled", "true", true},
      {"get_auto_heal_enabled", "auto_heal_enabled", "TRUE", false},
      {"get_proactive_enabled", "proactive_enabled", "false", false},
      {"get_proactive_enabled", "proactive_enabled", "FALSE", true},
      {"get_proactive_enabled", "proactive_enabled", "no", true},
      {"get_proactive_enabled", "proactive_enabled", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " with '" + c.stored + "'");
    store(c.key, c.stored);
    EXPECT_EQ(ok(c.command), c.reads);
  }
}

TEST_F(SettingsCommands, SettersStoreTheLiteralsAndGettersReadThemBack) {
  struct Pair {
    const char* setter;
    const char* getter;
    const char* key;
  } pairs[] = {{"set_telemetry_consent", "get_telemetry_consent", "telemetry_consent"},
               {"set_proactive_enabled", "get_proactive_enabled", "proactive_enabled"},
               {"set_auto_heal_enabled", "get_auto_heal_enabled", "auto_heal_enabled"}};
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.setter);
    for (bool v : {true, false}) {
      EXPECT_EQ(ok(p.setter, {{"enabled", v}}), nullptr);
      EXPECT_EQ(stored(p.key), v ? "true" : "false");
      EXPECT_EQ(ok(p.getter), v);
    }
  }
}

TEST_F(SettingsCommands, SetterArgumentErrorsStoreNothing) {
  EXPECT_EQ(err("set_telemetry_consent"),
            "invalid args `enabled` for command `set_telemetry_consent`: missing required key enabled");
  EXPECT_EQ(err("set_telemetry_consent", {{"enabled", "true"}}),
            "invalid args `enabled` for command `set_telemetry_consent`: expected a boolean");
  EXPECT_FALSE(stored("telemetry_consent"));
}

TEST_F(SettingsCommands, StoreFailuresCarryTheTopMessage) {
  sql("DROP TABLE settings");
  EXPECT_EQ(err("get_proactive_enabled"), "Failed to get setting: Failed to prepare get_setting");
  EXPECT_EQ(err("set_proactive_enabled", {{"enabled", true}}), "Failed to save setting: Failed to set setting");
  EXPECT_EQ(err("track_event", {{"eventType", "x"}, {"data", "{}"}}), "Failed to prepare get_setting");
}

TEST_F(SettingsCommands, TrackEventWritesOnlyWithConsent) {
  const json args = {{"eventType", "opened"}, {"data", R"({"a":1})"}};
  EXPECT_EQ(ok("track_event", args), nullptr);
  store("telemetry_consent", "false");
  EXPECT_EQ(ok("track_event", args), nullptr);
  EXPECT_EQ(count("telemetry_events"), 0);

  store("telemetry_consent", "true");
  ok("track_event", args);
  ok("track_event", args);
  auto conn = state_->db->lock();
  auto st = conn->prepare("SELECT id, event_type, data, timestamp FROM telemetry_events");
  std::set<std::string> ids;
  while (st.step()) {
    ids.insert(st.text(0));
    EXPECT_TRUE(is_uuid(st.text(0)));
    EXPECT_EQ(st.text(1), "opened");
    EXPECT_EQ(st.text(2), R"({"a":1})");
  }
  EXPECT_EQ(ids.size(), 2u);
}

TEST_F(SettingsCommands, TrackEventInsertFailure) {
  store("telemetry_consent", "true");
  sql("DROP TABLE telemetry_events");
  auto e = err("track_event", {{"eventType", "x"}, {"data", "y"}});
  EXPECT_EQ(e.rfind("Failed to track event: ", 0), 0u) << e;
}

TEST_F(SettingsCommands, SuggestionsAreMarkedByIdAndUnknownIdsAreFine) {
  EXPECT_EQ(ok("act_on_proactive_suggestion", {{"id", "nope"}}), nullptr);
  EXPECT_EQ(ok("dismiss_proactive_suggestion", {{"id", "nope"}}), nullptr);
  sql("INSERT INTO proactive_suggestions (id, created_at, category, headline, detail, raw_data) "
      "VALUES ('s1', 't', 'c', 'h', 'd', '{}'), ('s2', 't', 'c', 'h', 'd', '{}')");
  ok("act_on_proactive_suggestion", {{"id", "s1"}});
  ok("dismiss_proactive_suggestion", {{"id", "s2"}});
  auto conn = state_->db->lock();
  auto st = conn->prepare("SELECT id, acted_on, dismissed FROM proactive_suggestions ORDER BY id");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.int64(1), 1);
  EXPECT_EQ(st.int64(2), 0);
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.int64(1), 0);
  EXPECT_EQ(st.int64(2), 1);
}

TEST_F(SettingsCommands, SuggestionFailures) {
  sql("DROP TABLE proactive_suggestions");
  EXPECT_EQ(err("act_on_proactive_suggestion", {{"id", "s"}}),
            "Failed to mark suggestion: Failed to mark suggestion acted on");
  EXPECT_EQ(err("dismiss_proactive_suggestion", {{"id", "s"}}),
            "Failed to dismiss suggestion: Failed to dismiss proactive suggestion");
}

TEST_F(SettingsCommands, SessionModeDefaultsAndStoredMode) {
  EXPECT_EQ(ok("get_session_mode", {{"sessionId", "unknown"}}), "default");
  sql("INSERT INTO sessions (id, created_at, mode) VALUES ('s1', '2024-01-01T00:00:00+00:00', 'learn')");
  EXPECT_EQ(ok("get_session_mode", {{"sessionId", "s1"}}), "learn");
  sql("DROP TABLE sessions");
  auto e = err("get_session_mode", {{"sessionId", "s1"}});
  EXPECT_EQ(e.rfind("Failed to read session mode: ", 0), 0u) << e;
}

TEST_F(SettingsCommands, FeedbackContextKeysInOrderNewestTracesFirst) {
  auto empty = ok("get_feedback_context");
  EXPECT_EQ(empty.dump(), R"({"version":"1.55.0","os":"macos","traces":[]})");

  {
    auto conn = state_->db->lock();
    for (int i = 0; i < 7; ++i) {
      conn->prepare("INSERT INTO llm_traces (id, session_id, timestamp, request, response) VALUES (?1, 's', ?2, ?3, 'r')")
          .bind(1, "t" + std::to_string(i))
          .bind(2, "2024-01-01T00:00:0" + std::to_string(i) + "+00:00")
          .bind(3, "req" + std::to_string(i))
          .run();
    }
  }
  auto fc = ok("get_feedback_context");
  ASSERT_EQ(fc["traces"].size(), 5u);
  EXPECT_EQ(fc["traces"][0].dump(), R"({"timestamp":"2024-01-01T00:00:06+00:00","request":"req6","response":"r"})");
  EXPECT_EQ(fc["traces"][4]["request"], "req2");

  sql("DROP TABLE llm_traces");
  auto e = err("get_feedback_context");
  EXPECT_EQ(e.rfind("Failed to get traces: ", 0), 0u) << e;
}

TEST_F(SettingsCommands, AppVersion) { EXPECT_EQ(ok("get_app_version"), "1.55.0"); }

TEST_F(SettingsCommands, CommandsWithoutABuiltBodyAreUnknown) {
  // Every command of the frontend has its body now; near misses of their names stay unknown.
  for (const char* name : {"export_health_reports", "get_health_report"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(call(name));
  }
}

// --- Surface documents ---

TEST_F(SettingsCommands, StagedDocumentIsServedAtTheAnsweredUrl) {
  auto url = ok("surface_document_stage", {{"html", "<b>hi</b>"}}).get<std::string>();
  const std::string prefix = "tolksurface://localhost/";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  EXPECT_TRUE(is_uuid(url.substr(prefix.size())));
  auto r = app::surface_scheme_handler(app_, {url, "GET"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, app::wrap_surface_page("<b>hi</b>"));
}

TEST_F(SettingsCommands, EmptyOrBlankHtmlIsRefused) {
  for (const char* html : {"", "  \n\t", "\u00a0\u2003"}) {
    SCOPED_TRACE(html);
    EXPECT_EQ(err("surface_document_stage", {{"html", html}}), "empty surface document");
  }
}

TEST_F(SettingsCommands, ClearByUrlOrEverything) {
  auto a = ok("surface_document_stage", {{"html", "a"}}).get<std::string>();
  auto b = ok("surface_document_stage", {{"html", "b"}}).get<std::string>();
  auto token_a = a.substr(a.rfind('/') + 1);
  auto token_b = b.substr(b.rfind('/') + 1);

  // Not a surface URL, or nothing after the last "/": nothing removed.
  EXPECT_EQ(ok("surface_document_clear", {{"url", "https://example.invalid/" + token_a}}), nullptr);
  EXPECT_EQ(ok("surface_document_clear", {{"url", a + "/"}}), nullptr);
  EXPECT_TRUE(surface_->body_for("/" + token_a));

  ok("surface_document_clear", {{"url", a}});
  EXPECT_FALSE(surface_->body_for("/" + token_a));
  EXPECT_TRUE(surface_->body_for("/" + token_b));

  ok("surface_document_clear", {{"url", nullptr}});
  EXPECT_FALSE(surface_->body_for("/" + token_b));
  ok("surface_document_stage", {{"html", "c"}});
  ok("surface_document_clear");
  EXPECT_EQ(app::surface_scheme_handler(app_, {"tolksurface://localhost/" + token_b, "GET"}).status, 404);
}

}  // namespace
}  // namespace tolk::commands
