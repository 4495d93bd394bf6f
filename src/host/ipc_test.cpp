#include "host/ipc.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/json.hpp"
#include "host/events.hpp"
#include "host/navigation.hpp"

namespace tolk::host {
namespace {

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
  EXPECT_EQ(ipc_command_name("ipc://localhost/list_sessions?x=1"), "list_sessions");
  EXPECT_EQ(ipc_command_name("ipc://localhost/"), std::nullopt);
  EXPECT_EQ(ipc_command_name("ipc://elsewhere/list_sessions"), std::nullopt);
  EXPECT_EQ(ipc_command_name("tolkapp://localhost/list_sessions"), std::nullopt);
  EXPECT_TRUE(is_app_document("tolkapp://localhost"));
  EXPECT_TRUE(is_app_document("tolkapp://localhost/settings?x"));
  EXPECT_FALSE(is_app_document("tolkapp://localhost.evil/"));
  EXPECT_FALSE(is_app_document("tolksurface://localhost/abc"));
}

TEST(Ipc, AnswersCarryTheAppOriginAndTheResultOrTheText) {
  auto ok = ipc_success(ojson{{"b", 1}, {"a", "x"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"b":1,"a":"x"})");
  EXPECT_EQ(ok.headers[0], (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "tolkapp://localhost"}));
  EXPECT_EQ(ipc_success(nullptr).body, "null");
  auto err = ipc_failure(400, "Failed to rename session: gone");
  EXPECT_EQ(err.status, 400);
  EXPECT_EQ(err.body, "Failed to rename session: gone");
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
  };
  for (const auto& c : cases) EXPECT_EQ(classify_navigation(c.r), c.v) << c.r.uri;
  EXPECT_TRUE(may_be_top_document("tolkapp://localhost/index.html?e2e"));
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
  EXPECT_FALSE(reg.unlisten("approval-request", a));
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
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.message().rfind(c.error, 0), 0u) << e.message();
    }
  }
}

TEST(Events, NamesAndTheDispatchScript) {
  EXPECT_TRUE(valid_event_name("deep-link://new-url"));
  EXPECT_TRUE(valid_event_name("approval_request"));
  EXPECT_FALSE(valid_event_name(""));
  EXPECT_FALSE(valid_event_name("a b"));
  EXPECT_FALSE(valid_event_name("x');alert(1);//"));
  // Payload text goes in as JSON, so a quote or a closing tag cannot end the script early.
  std::string s = dispatch_script("debug-log", Listener{4, 11}, json{{"summary", "\"</script>'"}});
  EXPECT_EQ(s,
            "window.__TOLK_EVENTS__&&window.__TOLK_EVENTS__.dispatch(11,"
            "{\"event\":\"debug-log\",\"id\":4,\"payload\":{\"summary\":\"\\\"</script>'\"}});");
}

}  // namespace
}  // namespace tolk::host
