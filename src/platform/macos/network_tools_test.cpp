#include "platform/macos/network_tools.hpp"
#include "platform/macos/shell_box.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/process.hpp"
#include "core/text.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/fake_process.hpp"
#include "tests/support/http_server.hpp"

namespace tolk::platform::macos {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeAnswer;
using testing::FakeProcessRunner;

std::string fixture(const std::string& name) { return FakeProcessRunner::fixture("macos/" + name); }

testing::ScriptedResponse answer(int status, std::vector<std::pair<std::string, std::string>> headers,
                                 std::string body = "") {
  testing::ScriptedResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

class NetworkToolsTest : public ::testing::Test {
 protected:
  NetworkToolsTest() : scoped_(fake_) {}
  // The newest call; a tool that ran nothing (no box here, say) fails the test, not the program.
  ProcessSpec last_call() const {
    if (fake_.calls().empty()) {
      ADD_FAILURE() << "the tool ran nothing";
      return {};
    }
    return fake_.calls().back();
  }
  FakeProcessRunner fake_;
  ScopedProcessRunner scoped_;
};

TEST_F(NetworkToolsTest, NetworkInfoShowsThreeSectionsWhateverFails) {
  fake_.on("ifconfig", {}, {fixture("ifconfig.txt")});
  fake_.on("scutil", {"--dns"}, {fixture("scutil_dns.txt")});
  fake_.on("networksetup", {"-getinfo", "Wi-Fi"}, {fixture("networksetup_getinfo_wifi.txt")});
  const MacNetworkInfo tool;
  tools::ToolResult r = tool.execute(json::object());
  const std::string ifconfig(trim(fixture("ifconfig.txt")));
  const std::string dns(trim(fixture("scutil_dns.txt")));
  const std::string wifi(trim(fixture("networksetup_getinfo_wifi.txt")));
  EXPECT_EQ(r.output, "=== Network Interfaces ===\n" + ifconfig + "\n\n=== DNS Configuration ===\n" + dns +
                          "\n\n=== Wi-Fi Info ===\n" + wifi);
  EXPECT_EQ(r.data, (json{{"dns", dns}, {"ifconfig", ifconfig}, {"wifi", wifi}}));
  EXPECT_EQ(fake_.call_lines(), (std::vector<std::string>{"/sbin/ifconfig", "/usr/sbin/scutil --dns",
                                                           "/usr/sbin/networksetup -getinfo Wi-Fi"}));

  // A Mac without a Wi-Fi service, a hanging ifconfig and a missing scutil.
  fake_.on("ifconfig", {}, {.hang = true});
  fake_.on("scutil", {"--dns"}, {.spawn_error = true});
  fake_.on("networksetup", {"-getinfo", "Wi-Fi"}, {"", "** Error: The parameters were not valid.\n", 4});
  r = tool.execute(json::object());
  EXPECT_EQ(r.output,
            "=== Network Interfaces ===\nifconfig failed: timed out after 15s and was stopped\n\n"
            "=== DNS Configuration ===\nscutil --dns failed: /usr/sbin/scutil: No such file or directory\n\n"
            "=== Wi-Fi Info ===\n");
  for (const ProcessSpec& call : fake_.calls()) EXPECT_EQ(call.timeout, std::chrono::nanoseconds(15s)) << call.program;
}

TEST_F(NetworkToolsTest, PingCountsAreClampedAndPingHasADeadline) {
  fake_.on_any("ping", {fixture("ping_example.txt")});
  const MacPing tool;
  struct Case {
    json count;
    std::string sent;
  } cases[] = {
      {nullptr, "4"}, {2, "2"}, {2.5, "4"}, {-1, "4"}, {"3", "4"}, {0, "1"}, {1000, "20"}, {20, "20"}, {2.0, "2"},
      {json::parse("18446744073709551615"), "20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count.dump());
    json input = {{"host", "example.com"}};
    if (!c.count.is_null()) input["count"] = c.count;
    const tools::ToolResult r = tool.execute(input);
    const ProcessSpec call = last_call();
    const int n = std::stoi(c.sent);
    EXPECT_EQ(call.args, (std::vector<std::string>{"-c", c.sent, "-t", std::to_string(n + 5), "example.com"}));
    EXPECT_EQ(call.timeout, std::chrono::nanoseconds(std::chrono::seconds(n + 5) + 5s));
    EXPECT_EQ(r.output, fixture("ping_example.txt"));
    EXPECT_EQ(r.data, (json{{"raw_output", std::string(trim(fixture("ping_example.txt")))}}));
  }
}

TEST_F(NetworkToolsTest, PingReportsWhatPingSaid) {
  const MacPing tool;
  struct Case {
    std::string name;
    FakeAnswer answer;
    std::string text;
  } cases[] = {
      {"only an error", {"", "ping: cannot resolve nowhere.invalid: Unknown host\n", 68},
       "ping: cannot resolve nowhere.invalid: Unknown host\n"},
      {"hangs", {.hang = true}, "ping failed: timed out after 14s and was stopped"},
      {"missing", {.spawn_error = true}, "ping failed: /sbin/ping: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.on_any("ping", c.answer);
    EXPECT_EQ(tool.execute({{"host", "nowhere.invalid"}}).output, c.text);
  }
}

TEST_F(NetworkToolsTest, DnsCheckUsesDigThenNslookup) {
  fake_.on("dig", {"example.com"}, {fixture("dig_example.txt")});
  fake_.on("nslookup", {"example.com"}, {fixture("nslookup_example.txt")});
  const MacDnsCheck tool;
  tools::ToolResult r = tool.execute({{"domain", "example.com"}});
  const std::string dig(trim(fixture("dig_example.txt")));
  const std::string ns(trim(fixture("nslookup_example.txt")));
  EXPECT_EQ(r.output, "=== dig example.com ===\n" + dig + "\n\n=== nslookup example.com ===\n" + ns);
  EXPECT_EQ(r.data, (json{{"dig", dig}, {"nslookup", ns}}));

  fake_.on("dig", {"example.com"}, {.spawn_error = true});
  r = tool.execute({{"domain", "example.com"}});
  EXPECT_TRUE(r.output.starts_with("=== dig example.com ===\ndig failed: /usr/bin/dig: No such file or directory\n\n"));
}

TEST_F(NetworkToolsTest, NoTargetCanBecomeAnOption) {
  fake_.on_any("ping", {"ok"});
  fake_.on_any("dig", {"ok"});
  fake_.on_any("nslookup", {"ok"});
  fake_.on_any("curl", {"ok"});
  const MacPing ping;
  const MacDnsCheck dns;
  const MacHttpCheck http;
  struct Case {
    const tools::Tool* tool;
    json input;
    std::string error;
  } cases[] = {
      {&ping, {{"host", "-f"}}, "Refused host: a value beginning with \"-\" would be read as an option, not as the host; nothing was run."},
      {&ping, {{"host", 7}}, "Missing required parameter: host"},
      {&ping, json::object(), "Missing required parameter: host"},
      {&dns, {{"domain", "-x"}}, "Refused domain: a value beginning with \"-\" or \"@\" or \"+\" would be read as an option, not as the domain; nothing was run."},
      {&dns, {{"domain", "@8.8.8.8"}}, "Refused domain: a value beginning with \"-\" or \"@\" or \"+\" would be read as an option, not as the domain; nothing was run."},
      {&dns, {{"domain", "+short"}}, "Refused domain: a value beginning with \"-\" or \"@\" or \"+\" would be read as an option, not as the domain; nothing was run."},
      {&dns, {{"domain", nullptr}}, "Missing required parameter: domain"},
      {&http, {{"url", "-K/etc/passwd"}}, "Refused url: a value beginning with \"-\" would be read as an option, not as the url; nothing was run."},
      {&http, {{"url", "file:///etc/passwd"}}, "Refused url: only http:// and https:// addresses can be checked; nothing was run."},
      {&http, {{"url", "ftp://example.com/"}}, "Refused url: only http:// and https:// addresses can be checked; nothing was run."},
      {&http, {{"url", "example.com"}}, "Refused url: only http:// and https:// addresses can be checked; nothing was run."},
      {&http, {{"url", json::array()}}, "Missing required parameter: url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    EXPECT_EQ(testing::error_of([&] { (void)c.tool->execute(c.input); }), c.error);
  }
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(NetworkToolsTest, HttpCheckPassesCurlItsSafeArgumentsAndReportsItsFailure) {
  const MacHttpCheck tool;
  const std::string report =
      "HTTP Status: 200\nRedirect URL: \nTime Total: 0.101s\nTime Connect: 0.020s\nTime DNS: 0.004s\n";
  struct Case {
    std::string name;
    FakeAnswer answer;
    std::string text;
  } cases[] = {
      {"answered", {report}, report},
      {"an error status is still an answer", {"HTTP Status: 503\n", "", 0}, "HTTP Status: 503\n"},
      {"refused",
       {"HTTP Status: 000\nRedirect URL: \n", "curl: (7) Failed to connect to example.com port 443 after 3 ms: Couldn't connect to server\n", 7},
       "curl failed: (7) Failed to connect to example.com port 443 after 3 ms: Couldn't connect to server"},
      {"silent failure", {"HTTP Status: 000\n", "", 6}, "curl failed: exited with code 6"},
      {"hangs", {.hang = true}, "curl failed: timed out after 20s and was stopped"},
      {"missing", {.spawn_error = true}, "curl failed: /usr/bin/curl: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.on_any("curl", c.answer);
    const tools::ToolResult r = tool.execute({{"url", "HTTPS://example.com/a[1-3]{x,y}"}});
    EXPECT_EQ(r.output, c.text);
    EXPECT_EQ(r.data, (json{{"raw_output", std::string(trim(c.text))}}));
  }
  const ProcessSpec call = last_call();
  EXPECT_EQ(call.args, (std::vector<std::string>{"-q", "-o", "/dev/null", "-s", "-S", "-w", std::string(kHttpReportTemplate),
                                                 "-L", "--max-time", "15", "--globoff", "--proto", "=http,https",
                                                 "--proto-redir", "=http,https", "HTTPS://example.com/a[1-3]{x,y}"}));
  EXPECT_EQ(call.timeout, std::chrono::nanoseconds(20s));
}

// Real curl against a server of our own on 127.0.0.1; nothing leaves the machine. The checks
// are made as approved calls, which run as they stand; unasked, the same check runs in the box,
// which keeps it off a local service's own port.
TEST(HttpCheckRealTest, RealCurlReportsStatusRedirectAndFailure) {
  testing::TestHttpServer server;
  server.on("GET", "/ok", answer(200, {}, "fine"));
  server.on("GET", "/moved", answer(301, {{"Location", "/ok"}}));
  server.on("GET", "/broken", answer(500, {}, "no"));
  const MacHttpCheck tool;
  const auto approved = [](const std::string& url) {
    return nlohmann::json{{"url", url}, {std::string(kHarnessApprovedKey), true}};
  };

  const tools::ToolResult ok = tool.execute(approved(server.base_url() + "/moved"));
  EXPECT_TRUE(ok.output.starts_with("HTTP Status: 200\nRedirect URL: \nTime Total: ")) << ok.output;
  EXPECT_EQ(lines(ok.output).size(), 5u) << ok.output;
  EXPECT_EQ(server.requests_to("/ok").size(), 1u);

  EXPECT_TRUE(tool.execute(approved(server.base_url() + "/broken")).output.starts_with("HTTP Status: 500\n"));

  // A redirect to another scheme is not followed.
  server.on("GET", "/to-file", answer(302, {{"Location", "file:///etc/passwd"}}));
  const tools::ToolResult file = tool.execute(approved(server.base_url() + "/to-file"));
  EXPECT_TRUE(file.output.starts_with("curl failed: (1) ")) << file.output;

  const tools::ToolResult refused =
      tool.execute(approved("http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/"));
  EXPECT_TRUE(refused.output.starts_with("curl failed: (7) ")) << refused.output;
  EXPECT_FALSE(contains(refused.output, "000")) << refused.output;

  if (!box_support().ready) GTEST_SKIP() << box_support().why;
  const tools::ToolResult boxed = tool.execute({{"url", server.base_url() + "/ok"}});
  EXPECT_TRUE(boxed.output.starts_with("curl failed: ")) << boxed.output;
  EXPECT_EQ(server.requests_to("/ok").size(), 1u);
}

// Unasked, the box keeps a web check away from this machine's own service under every spelling
// of its address, and the result says why instead of calling the service down. A name that
// resolves to nothing leaves the port closed too.
TEST(HttpCheckRealTest, BoxedCheckReachesNoLocalPortUnderAnySpelling) {
  if (!box_support().ready) GTEST_SKIP() << box_support().why;
  testing::TestHttpServer server;
  server.on("GET", "/", answer(200, {}, "up"));
  const std::string port = std::to_string(server.port());
  const MacHttpCheck tool;
  const char* spellings[] = {
      "127.0.0.1",          "0",         "0.0.0.0",   "0x7f000001",      "2130706433",   "017700000001", "127.1",
      "[::ffff:127.0.0.1]", "localhost", "LocalHost", "%31%32%37.0.0.1", "u:p@127.0.0.1"};
  for (const char* host : spellings) {
    SCOPED_TRACE(host);
    const tools::ToolResult r = tool.execute({{"url", "http://" + std::string(host) + ":" + port + "/"}});
    EXPECT_TRUE(r.output.starts_with("curl failed: ")) << r.output;
    EXPECT_TRUE(contains(r.output, "this machine's own ports are closed to read-only checks")) << r.output;
    EXPECT_TRUE(contains(r.output, ":" + port + " was not reached")) << r.output;
  }
  const tools::ToolResult nowhere = tool.execute({{"url", "http://nothing.invalid:" + port + "/"}});
  EXPECT_TRUE(nowhere.output.starts_with("curl failed: (6) ")) << nowhere.output;
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(NetworkToolsTest, HttpCheckOnAnOutsidePortHoldsTheLookupAndFollowsNoRedirect) {
  if (!box_support().ready) GTEST_SKIP() << box_support().why;
  const MacHttpCheck tool;
  fake_.on_any("curl", {"HTTP Status: 301\n"});
  (void)tool.execute({{"url", "http://93.184.216.34:8080/"}});
  const std::vector<std::string> numeric = last_call().args;
  EXPECT_EQ(std::count(numeric.begin(), numeric.end(), "-L"), 0);
  EXPECT_EQ(std::count(numeric.begin(), numeric.end(), "--resolve"), 0);
  // The standard ports are open anyway: redirects are followed there as always.
  (void)tool.execute({{"url", "http://93.184.216.34/"}});
  const std::vector<std::string> standard = last_call().args;
  EXPECT_EQ(std::count(standard.begin(), standard.end(), "-L"), 1);
}

TEST_F(NetworkToolsTest, FlushDnsSaysWhatReallyHappened) {
  const MacFlushDns tool;
  const std::string partly =
      "DNS cache partly flushed: the directory-service cache was cleared, but mDNSResponder was not told to reload, "
      "because that needs administrator rights (sudo: a password is required). To finish, run `sudo killall -HUP "
      "mDNSResponder` with shell_run, which asks the user for their password.";
  struct Case {
    std::string name;
    FakeAnswer cache, sudo;
    std::string text;  // empty: the call fails with `error`
    std::string error;
  } cases[] = {
      {"both", {}, {}, "DNS cache flushed successfully.", ""},
      {"no password", {}, {"", "sudo: a password is required\n", 1}, partly, ""},
      {"cache fails", {"", " flush failed \n", 1}, {}, "", "Failed to flush the DNS cache: flush failed"},
      {"cache missing", {.spawn_error = true}, {}, "", "could not run dscacheutil: /usr/bin/dscacheutil: No such file or directory"},
      {"cache hangs", {.hang = true}, {}, "", "Failed to flush the DNS cache: timed out after 15s and was stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.on("dscacheutil", {"-flushcache"}, c.cache);
    fake_.on("sudo", {"-n", "killall", "-HUP", "mDNSResponder"}, c.sudo);
    if (c.text.empty()) {
      EXPECT_EQ(testing::error_of([&] { (void)tool.execute(json::object()); }), c.error);
    } else {
      const tools::ToolResult r = tool.execute(json::object());
      EXPECT_EQ(r.output, c.text);
      EXPECT_EQ(r.data, (json{{"status", c.text}}));
      EXPECT_TRUE(r.changes.empty());
    }
    // sudo runs without a terminal, so it can never wait for a password.
    const ProcessSpec sudo = last_call();
    EXPECT_EQ(sudo.program, "/usr/bin/sudo");
    EXPECT_TRUE(sudo.new_session);
    EXPECT_FALSE(sudo.input.has_value());
  }
}

}  // namespace
}  // namespace tolk::platform::macos
