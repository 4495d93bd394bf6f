/*
 * Checks the history rewriting functions through tables of rows, where SCOPED_TRACE names a
 * failing row. Inputs go straight to the real functions with no fixture or shared state, and
 * results are compared as whole JSON values, exact stored text or message lists. Exact text
 * matters for stored payloads, since a rewritten object comes back with sorted keys while an
 * untouched one must keep its bytes.
 */
#include <gtest/gtest.h>

#include "agent/history_rewrite.hpp"

namespace tolk::agent {
namespace {

TEST(HistoryRewrite, ComposedCtaLeavesDoneCardsOnly) {
  struct Row {
    const char* name;
    const char* tool;
    json input;
    bool keeps_cta;
  } rows[] = {
      {"model-authored action stays", "ui_done", {{"summary", "s"}, {"cta", {{"action", "open_trash"}}}}, true},
      {"harness action goes", "ui_done", {{"summary", "s"}, {"cta", {{"action", "install_update"}}}}, false},
      {"no action goes", "ui_done", {{"summary", "s"}, {"cta", {{"label", "x"}}}}, false},
      {"action not a text goes", "ui_done", {{"cta", {{"action", 3}}}}, false},
      {"other cards keep theirs", "ui_info", {{"cta", {{"action", "install_update"}}}}, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    json out = strip_composed_cta(r.tool, r.input);
    EXPECT_EQ(out.contains("cta"), r.keeps_cta);
    if (!r.keeps_cta) {
      // One member fewer shows that nothing but the cta was erased: rows with a summary keep it,
      // and {"cta":{"action":3}} shrinks to an empty object.
      EXPECT_EQ(out.size(), r.input.size() - 1);
    }
  }
  EXPECT_EQ(strip_composed_cta("ui_done", json("text")), json("text"));
}

TEST(HistoryRewrite, ReservedFieldsAndClamp) {
  EXPECT_EQ(strip_reserved_harness_fields(
                {{"command", "ls"}, {"__harness_elevate__", true}, {"__harness_attributed_elevation__", true}}),
            json({{"command", "ls"}}));
  EXPECT_EQ(strip_reserved_harness_fields(json::array({1})), json::array({1}));

  auto sized = [](std::size_t chars, const std::string& unit) {
    // {"k":"…"} is 8 characters around the value.
    std::string value;
    // Each pass adds one unit, taken as one character, so `chars` is the length of the whole
    // compact JSON; it must be at least 8 or the subtraction wraps. The row of 20000 holds 19992
    // two-byte letters: 39992 bytes, over the limit if bytes were counted.
    for (std::size_t i = 0; i < chars - 8; ++i) value += unit;
    return json{{"k", value}};
  };
  struct Row {
    const char* name;
    json input;
    bool clamped;
  } rows[] = {
      {"exactly the limit stays", sized(32768, "a"), false},
      {"one over is replaced", sized(32769, "a"), true},
      {"characters, not bytes", sized(20000, "\xC3\xA9"), false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto [out, clamped] = clamp_tool_input_for_history("shell_run", r.input);
    EXPECT_EQ(clamped, r.clamped);
    if (r.clamped) {
      EXPECT_EQ(out, json({{"_reason", "oversized tool arguments replaced before entering history"},
                           {"_truncated", true},
                           {"tool", "shell_run"}}));
    } else {
      EXPECT_EQ(out, r.input);
    }
  }
}

TEST(HistoryRewrite, StoredPayloads) {
  struct Row {
    const char* name;
    const char* role;
    std::string content;
    // The exact text expected, key order and spacing included; a row that must stay untouched
    // repeats its content here.
    std::string restored;
  } rows[] = {
      {"harness cta goes, keys sorted", "assistant", R"({"summary":"s","kind":"done","cta":{"action":"install_update"}})",
       R"({"kind":"done","summary":"s"})"},
      {"model cta stays as stored", "assistant", R"({"kind":"done", "cta":{"action":"open_trash"}})",
       R"({"kind":"done", "cta":{"action":"open_trash"}})"},
      {"user text untouched", "user", R"({"cta":{"action":"install_update"}})", R"({"cta":{"action":"install_update"}})"},
      {"not JSON untouched", "assistant", R"(see "cta" here {)", R"(see "cta" here {)"},
      {"app data goes", "assistant", R"({"kind":"app","tool_name":"t","resource_uri":"ui://x","data":{"rows":[1]}})",
       R"({"kind":"app","resource_uri":"ui://x","tool_name":"t"})"},
      {"app without data untouched", "assistant", R"({"tool_name":"t","kind":"app"})", R"({"tool_name":"t","kind":"app"})"},
      {"view keeps everything", "assistant", R"({"kind":"view","data":{"a":1},"x":"\"kind\":\"app\""})",
       R"({"kind":"view","data":{"a":1},"x":"\"kind\":\"app\""})"},
      {"spaced app kind is not looked at", "assistant", R"({"kind": "app","data":1})", R"({"kind": "app","data":1})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Both strips run on every row, so each also has to let through payloads meant for the other.
    // The done card with a harness cta loses it in the inner call and passes the outer one
    // unchanged, because its text has no app kind.
    EXPECT_EQ(strip_app_data_from_stored_payload(r.role, strip_cta_from_stored_payload(r.role, r.content)), r.restored);
  }
}

TEST(HistoryRewrite, AppPayloadAndRollback) {
  EXPECT_EQ(app_payload("ui://tolk/login-items", "mac_login_items_list", json::object()), std::nullopt);
  EXPECT_EQ(app_payload("ui://x", "t", json()), std::nullopt);
  EXPECT_EQ(app_payload("ui://x", "t", json{{"rows", json::array()}}), std::nullopt);
  EXPECT_EQ(app_payload("ui://x", "t", json{{"rows", {1}}}),
            R"({"data":{"rows":[1]},"kind":"app","resource_uri":"ui://x","tool_name":"t"})");
  // The blob alone has as many bytes as the limit allows, so the keys wrapped around it push the
  // payload over.
  EXPECT_EQ(app_payload("ui://x", "t", json{{"blob", std::string(kAppPayloadBytes, 'a')}}), std::nullopt);

  struct Case {
    const char* name;
    std::vector<model::Message> before;
    std::vector<model::Message> after;
  };
  const model::Message turn{"user", "same words"};
  const model::Message call{"assistant", std::vector<model::ContentBlock>{model::ToolUseBlock{"t1", "mac_ping", {}}}};
  // A tool result has the role "user" as well, but its content is blocks instead of text, so the
  // search from the end does not take it for the turn's message.
  const model::Message result{"user",
                              std::vector<model::ContentBlock>{model::ToolResultBlock{"t1", "pong", std::nullopt}}};
  const Case cases[] = {
      {"the newest equal entry, later ones with it", {{"user", "a"}, turn, {"assistant", "b"}, turn, call, result},
       {{"user", "a"}, turn, {"assistant", "b"}}},
      {"found where compression moved it", {turn, call, result}, {}},
      {"the last entry", {{"user", "a"}, {"assistant", "b"}, turn}, {{"user", "a"}, {"assistant", "b"}}},
      {"folded into the summary: nothing is dropped", {call, result}, {call, result}},
      {"not found in an empty history", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rollback edits its argument and the cases are const, so it is given a copy.
    std::vector<model::Message> m = c.before;
    rollback_refused_user_message(m, turn);
    EXPECT_EQ(m, c.after);
  }
}

}  // namespace
}  // namespace tolk::agent
