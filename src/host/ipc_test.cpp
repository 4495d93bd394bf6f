/*
 * Checks the command channel from single checks up to whole calls, along with window navigation
 * and the event registry. Table-driven cases feed check_ipc_request, ipc_arguments and
 * classify_navigation directly. The IpcChannel fixture sends requests through handle_ipc_call to a
 * stub plugin and a stub dispatcher that succeed, throw, refuse or stay silent, and it counts the
 * answers to each. The event tests cover adding and removing listeners and the script text that
 * delivers an event to the page.
 */
#include "host/ipc.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/json.hpp"
#include "host/events.hpp"
#include "host/permissions.hpp"
#include "host/navigation.hpp"

namespace tolk::host {
namespace {

// A request that passes each origin check. Tests alter one property of it at a time, so a refusal
// can be put down to that property.
IpcRequest from_app(std::string uri) {
  return IpcRequest{std::move(uri), "POST", std::string("tolkapp://localhost"), true,
                    "tolkapp://localhost/index.html"};
}

TEST(Ipc, OnlyTheAppsTopDocumentInTheMainWindowMayCall) {
  struct Case {
    std::string what;
    IpcRequest request;
    IpcVerdict verdict;
    int status;
    std::string error;
  };
  // Builds a fresh baseline, lets the lambda change it and returns it, so no case sees the changes
  // of another.
  auto with = [](auto change) {
    IpcRequest r = from_app("ipc://localhost/get_app_version");
    change(r);
    return r;
  };
  const std::string refused = "Command get_app_version not allowed by ACL";
  const std::vector<Case> cases = {
      {"app page", from_app("ipc://localhost/get_app_version"), IpcVerdict::Call, 200, ""},
      {"surface document", with([](IpcRequest& r) { r.origin = "tolksurface://localhost"; }),
       IpcVerdict::Refuse, 403, refused},
      {"web origin", with([](IpcRequest& r) { r.origin = "https://evil.example"; }), IpcVerdict::Refuse, 403,
       refused},
      {"look-alike origin", with([](IpcRequest& r) { r.origin = "tolkapp://localhost.evil"; }),
       IpcVerdict::Refuse, 403, refused},
      {"opaque origin", with([](IpcRequest& r) { r.origin = "null"; }), IpcVerdict::Refuse, 403, refused},
      {"no origin", with([](IpcRequest& r) { r.origin.reset(); }), IpcVerdict::Refuse, 403, refused},
      {"other web view", with([](IpcRequest& r) { r.from_main_window = false; }), IpcVerdict::Refuse, 403,
       refused},
      {"top document elsewhere", with([](IpcRequest& r) { r.page_uri = "https://evil.example/"; }),
       IpcVerdict::Refuse, 403, refused},
      {"GET", with([](IpcRequest& r) { r.method = "GET"; }), IpcVerdict::Refuse, 405,
       "method not allowed: GET"},
      {"preflight", with([](IpcRequest& r) { r.method = "OPTIONS"; }), IpcVerdict::Preflight, 204, ""},
      {"foreign preflight",
       with([](IpcRequest& r) {
         r.method = "OPTIONS";
         // Both changes are needed here: OPTIONS with the origin left alone is the accepted
         // preflight of the row above.
         r.origin = "tolksurface://localhost";
       }),
       IpcVerdict::Refuse, 403, refused},
      {"no command", from_app("ipc://localhost/"), IpcVerdict::Refuse, 404, "missing command name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IpcCheck r = check_ipc_request(c.request);
    EXPECT_EQ(r.verdict, c.verdict);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(Ipc, CommandNamesArePercentDecoded) {
  EXPECT_EQ(ipc_command_name("ipc://localhost/plugin%3Aevent%7Clisten"), "plugin:event|listen");
  // The query is not part of the name. The three addresses after it give no name at all: an empty
  // path, another host and another scheme.
  EXPECT_EQ(ipc_command_name("ipc://localhost/list_sessions?x=1"), "list_sessions");
  EXPECT_EQ(ipc_command_name("ipc://localhost/"), std::nullopt);
  EXPECT_EQ(ipc_command_name("ipc://elsewhere/list_sessions"), std::nullopt);
  EXPECT_EQ(ipc_command_name("tolkapp://localhost/list_sessions"), std::nullopt);
  EXPECT_TRUE(is_app_document("tolkapp://localhost"));
  EXPECT_TRUE(is_app_document("tolkapp://localhost/settings?x"));
  // The origin is only a prefix of this address; the host name goes on after it, so it is a
  // different origin.
  EXPECT_FALSE(is_app_document("tolkapp://localhost.evil/"));
  EXPECT_FALSE(is_app_document("tolksurface://localhost/abc"));
}

TEST(Ipc, AnswersCarryTheAppOriginAndTheResultOrTheText) {
  auto ok = ipc_success(ojson{{"b", 1}, {"a", "x"}});
  EXPECT_EQ(ok.status, 200);
  // ojson keeps insertion order, so "b" stays before "a"; a sorted object would give a different
  // body.
  EXPECT_EQ(ok.body, R"({"b":1,"a":"x"})");
  EXPECT_EQ(ok.headers[0], (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "tolkapp://localhost"}));
  // A command without a result still answers with valid JSON, the text "null", and not with an
  // empty body.
  EXPECT_EQ(ipc_success(nullptr).body, "null");
  auto err = ipc_failure(400, "Failed to rename session: gone");
  EXPECT_EQ(err.status, 400);
  EXPECT_EQ(err.body, "Failed to rename session: gone");
}

// The command channel as the web view drives it, with a plugin and a dispatcher that fail
// the ways real ones can: a strict reader of a wrong type, a throw of anything, a responder
// dropped without an answer.
class IpcChannel : public ::testing::Test {
 protected:
  IpcChannel() {
    // The real plugin names are used, so the permission table decides just as it does for the
    // host, and only the code behind it is a stub.
    host_.plugins = known_plugins();
    host_.call_plugin = [](const std::string& plugin, const std::string& command, const json& args) {
      // value() falls back to 0.0 only when "x" is absent. For a string it throws type_error 302,
      // which is how a wrong type from the page becomes an exception inside a plugin.
      if (command == "monitor_from_point") return app::CommandAnswer::success(args.value("x", 0.0));
      // An int is not a std::exception, so this reaches the catch-all handler, which has no text
      // to pass on and builds one from the command name.
      if (command == "is_visible") throw 42;
      return app::CommandAnswer::failure("Command plugin:" + plugin + "|" + command +
                                         " is not available on this platform");
    };
    host_.invoke = [](app::CommandCall& call) {
      if (call.name == "echo") {
        call.respond(app::CommandAnswer::success(ojson(call.args)));
        return true;
      }
      if (call.name == "explode") throw std::runtime_error("the store is gone");
      if (call.name == "boom") throw 42;
      if (call.name == "silent") return true;  // drops its responder
      // False reports an unknown name, which the channel turns into a 404.
      return false;
    };
  }

  // Sends one command through the whole channel and returns its answer; a body of none plays an
  // unreadable or oversized one. The count can be checked right after the call because the stubs
  // answer or drop their responder before they return.
  app::SchemeResponse send(const std::string& command, std::optional<std::string> body) {
    std::optional<app::SchemeResponse> got;
    int answers = 0;
    handle_ipc_call(from_app("ipc://localhost/" + command), [&] { return body; }, host_,
                    [&](app::SchemeResponse r) {
                      ++answers;
                      got = std::move(r);
                    });
    EXPECT_EQ(answers, 1);
    // Status 0 matches no case, so a missing answer shows up as a plain mismatch and does not
    // crash the test.
    return got.value_or(app::SchemeResponse{0, {}, "<no answer>"});
  }

  IpcHost host_;
};

TEST_F(IpcChannel, WhateverThePageSendsItGetsAnAnswerAndTheChannelKeepsAnswering) {
  struct Case {
    const char* what;
    std::string command;
    std::optional<std::string> body;  // none: unreadable or too large
    int status;
    std::string answer;  // the start of the answer's body
  };
  // 10000 open brackets are far past the limit of 256 levels, so the reader has to stop at the
  // depth limit and not recurse to the end.
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  // The object plus 200 arrays makes 201 levels, which is under 256, and echo shows that such a
  // value can also be written out again.
  const std::string nested_ok = "{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}";
  const std::string long_text(1 << 20, 'x');
  // The status tells which stage answered: 403 the permission table, 413 the body reader, 400 the
  // arguments or a failing command, 404 the dispatcher and 500 a dropped responder. The huge
  // number is 2^64 - 1, the largest unsigned 64-bit value, and has to come back digit for digit.
  const std::vector<Case> cases = {
      {"malformed JSON", "echo", "{\"a\":", 400, "invalid arguments: [json.exception.parse_error"},
      {"an array", "echo", "[1,2]", 400, "invalid arguments: expected a JSON object"},
      {"a string", "echo", "\"text\"", 400, "invalid arguments: expected a JSON object"},
      {"null", "echo", "null", 200, "{}"},
      {"no body", "echo", "", 200, "{}"},
      {"bytes that are not UTF-8", "echo", "{\"a\":\"\xff\"}", 400, "invalid arguments: [json.exception.parse_error"},
      {"a number beyond double", "echo", "{\"n\":1e400}", 400, "invalid arguments: [json.exception.out_of_range"},
      {"a huge number", "echo", "{\"n\":18446744073709551615}", 200, "{\"n\":18446744073709551615}"},
      {"a long text", "echo", "{\"t\":\"" + long_text + "\"}", 200, "{\"t\":\"xxxx"},
      {"deep nesting", "echo", deep, 400, "invalid arguments: JSON nested deeper than 256 levels"},
      {"nesting within the limit", "echo", nested_ok, 200, "{\"a\":[[[["},
      {"a body over the limit", "echo", std::nullopt, 413, "command arguments too large"},
      {"a wrong type for a plugin", "plugin%3Awindow%7Cmonitor_from_point", "{\"x\":\"left\"}", 400,
       "[json.exception.type_error.302] type must be number, but is string"},
      {"a plugin that throws anything", "plugin%3Awindow%7Cis_visible", "{}", 400,
       "command plugin:window|is_visible failed"},
      {"an unknown plugin command", "plugin%3Awindow%7Cno_such_thing", "{}", 403,
       "Command plugin:window|no_such_thing not allowed by ACL"},
      {"an unknown plugin", "plugin%3Anowhere%7Cx", "{}", 403, "Command plugin:nowhere|x not allowed by ACL"},
      {"a plugin with no command", "plugin%3Awindow%7C", "{}", 403, "Command plugin:window| not allowed by ACL"},
      {"a granted plugin command with nothing behind it", "plugin%3Aupdater%7Ccheck", "{}", 400,
       "Command plugin:updater|check is not available on this platform"},
      {"an unknown command", "no_such_command", "{}", 404, "Command no_such_command not found"},
      {"a command name that is not UTF-8", "%FF", "{}", 404, "Command \uFFFD not found"},
      {"a command that throws", "explode", "{}", 400, "the store is gone"},
      {"a command that throws anything", "boom", "{}", 400, "command boom failed"},
      {"a command that never answers", "silent", "{}", 500, "the command ended without an answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    app::SchemeResponse r = send(c.command, c.body);
    EXPECT_EQ(r.status, c.status);
    // Only the start is compared, because parser messages go on with details and the long echo is
    // a megabyte of text.
    EXPECT_EQ(r.body.substr(0, c.answer.size()), c.answer);
    // The channel still answers a plain call afterwards.
    EXPECT_EQ(send("echo", "{\"still\":true}").body, "{\"still\":true}");
  }
}

TEST_F(IpcChannel, AReplyThatThrowsStaysInside) {
  // The throw is caught and logged inside OnceReply. As the reply already counts as sent, the
  // destructor does not call it a second time.
  handle_ipc_call(from_app("ipc://localhost/echo"), [] { return std::optional<std::string>("{}"); }, host_,
                  [](app::SchemeResponse) { throw std::runtime_error("the web view is gone"); });
  EXPECT_EQ(send("echo", "{}").status, 200);
}

TEST(Navigation, TheWindowStaysOnTheAppOrigin) {
  struct Case {
    NavigationRequest r;
    NavigationVerdict v;
  };
  using V = NavigationVerdict;
  const std::vector<Case> cases = {
      {{"tolkapp://localhost/index.html", false, false}, V::Allow},
      {{"tolkapp://localhost/", false, true}, V::Allow},
      {{"tolksurface://localhost/abc", false, false}, V::Allow},  // a document frame
      {{"about:blank", false, false}, V::Allow},
      {{"https://tolkhq.app/help", false, true}, V::OpenExternally},
      {{"HTTPS://tolkhq.app/help", false, true}, V::OpenExternally},
      {{"mailto:help@tolkhq.app", false, true}, V::OpenExternally},
      {{"https://tolkhq.app/help", false, false}, V::Refuse},  // a script redirect
      {{"https://tolkhq.app/embed", false, false}, V::Refuse},  // a frame from the web
      {{"tel:+15551234", false, true}, V::Refuse},
      {{"file:///etc/passwd", false, true}, V::Refuse},
      {{"data:text/html,hi", false, true}, V::Refuse},
      {{"tolkapp://localhost.evil/", false, true}, V::Refuse},
      {{"https://", false, true}, V::Refuse},
      {{"https://tolkhq.app", true, true}, V::OpenExternally},  // target=_blank
      {{"https://tolkhq.app", true, false}, V::Refuse},         // window.open without a click
      {{"tolkapp://localhost/index.html", true, true}, V::Refuse},  // no second window
      {{"javascript:alert(1)", true, true}, V::Refuse},
      // The page's own files are saved; anyone else's blob is not.
      {{"blob:tolkapp://localhost/0b6e1c2a-9d1f-4c51-a1b2-3c4d5e6f7a8b", false, false}, V::Download},
      {{"blob:tolkapp://localhost/0b6e1c2a", true, true}, V::Refuse},
      {{"blob:tolksurface://localhost/0b6e1c2a", false, true}, V::Refuse},
      {{"blob:https://tolkhq.app/0b6e1c2a", false, true}, V::Refuse},
      {{"blob:tolkapp://localhost.evil/0b6e1c2a", false, true}, V::Refuse},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_navigation(c.r), c.v) << c.r.uri;
  EXPECT_TRUE(may_be_top_document("tolkapp://localhost/index.html?e2e"));
  // A surface document and about:blank may load in a frame, as the table allows, but neither may
  // become the top document.
  EXPECT_FALSE(may_be_top_document("tolksurface://localhost/abc"));
  EXPECT_FALSE(may_be_top_document("about:blank"));
}

TEST(Events, ListenersAreDeliveredByHandlerAndCanBeRemoved) {
  EventRegistry reg;
  auto a = reg.listen("approval-request", 7);
  auto b = reg.listen("approval-request", 9);
  reg.listen("debug-log", 3);
  ASSERT_EQ(reg.listeners("approval-request").size(), 2u);
  EXPECT_EQ(reg.listeners("approval-request")[1].handler, 9u);
  EXPECT_TRUE(reg.unlisten("approval-request", a));
  // The same id again finds nothing, so a repeated removal reports false.
  EXPECT_FALSE(reg.unlisten("approval-request", a));
  // The id b was given out for "approval-request". Under another event name it matches nothing,
  // and the listener stays, as the count of 1 below confirms.
  EXPECT_FALSE(reg.unlisten("debug-log", b));
  EXPECT_EQ(reg.listeners("approval-request").size(), 1u);
  EXPECT_TRUE(reg.listeners("nobody").empty());
  reg.clear();
  EXPECT_EQ(reg.size(), 0u);
}

TEST(Ipc, ArgumentsAreOneStrictlyReadObject) {
  EXPECT_EQ(ipc_arguments(""), json::object());
  EXPECT_EQ(ipc_arguments("null"), json::object());
  EXPECT_EQ(ipc_arguments(R"({"sessionId":"s","n":1})"), (json{{"sessionId", "s"}, {"n", 1}}));
  struct Case {
    const char* what;
    std::string body;
    std::string error;
  } cases[] = {
      {"duplicate key", R"({"channel":"desktop","channel":"canary"})", "invalid arguments: duplicate key \"channel\""},
      {"not an object", R"(["a"])", "invalid arguments: expected a JSON object"},
      {"trailing text", R"({} {})", "invalid arguments: "},
      {"invalid UTF-8", "{\"k\":\"\xFF\"}", "invalid arguments: "},
      {"nested too deep", std::string(300, '[') + std::string(300, ']'),
       "invalid arguments: JSON nested deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      (void)ipc_arguments(c.body);
      // Reached only when nothing was thrown; without it, accepted input would pass the test
      // unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(e.message().rfind(c.error, 0), 0u) << e.message();
    }
  }
}

TEST(Events, NamesAndTheDispatchScript) {
  // Colons, slashes and hyphens are allowed in a name, while a space, a quote or an empty name is
  // refused.
  EXPECT_TRUE(valid_event_name("deep-link://new-url"));
  EXPECT_TRUE(valid_event_name("approval_request"));
  EXPECT_FALSE(valid_event_name(""));
  EXPECT_FALSE(valid_event_name("a b"));
  EXPECT_FALSE(valid_event_name("x');alert(1);//"));
  // Payload text goes in as JSON, so a quote or a closing tag cannot end the script early.
  std::string s = dispatch_script("debug-log", Listener{4, 11}, json{{"summary", "\"</script>'"}});
  // The && guard makes the script do nothing on a page that has not defined __TOLK_EVENTS__. In
  // the payload the double quote is escaped, so the string runs on to its real end.
  EXPECT_EQ(s,
            "window.__TOLK_EVENTS__&&window.__TOLK_EVENTS__.dispatch(11,"
            "{\"event\":\"debug-log\",\"id\":4,\"payload\":{\"summary\":\"\\\"</script>'\"}});");
}

}  // namespace
}  // namespace tolk::host
