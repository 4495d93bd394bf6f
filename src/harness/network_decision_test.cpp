// A web check of a port of this machine that the box keeps closed asks, whatever the spelling
// of the address, and its dialog names the address and port; checks elsewhere run unasked,
// and every network check that asks names what it reaches.
#include <gtest/gtest.h>

#include "harness/decision.hpp"
#include "tests/support/http_server.hpp"

namespace tolk::harness {
namespace {

using T = tools::SafetyTier;

Proceed decided(std::string_view tool, const json& input, const DecisionContext& known = {}) {
  const PreExecDecision d = decide_pre_exec(tool, input, T::ReadOnly, nullptr, {}, "/Users/ann", {}, known);
  EXPECT_TRUE(std::holds_alternative<Proceed>(d));
  return std::holds_alternative<Proceed>(d) ? std::get<Proceed>(d) : Proceed{};
}

TEST(NetworkDecisionTest, WebCheckOfThisMachinesOwnPortAsksUnderEverySpelling) {
  const std::string port = std::to_string(testing::closed_port());
  struct Row {
    const char* host;
    const char* address;  // as the dialog names it
  };
  const Row rows[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0", "0.0.0.0"},
      {"0.0.0.0", "0.0.0.0"},
      {"0x7f000001", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"017700000001", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"[::1]", "[::1]"},
      {"[::ffff:127.0.0.1]", "[::ffff:127.0.0.1]"},
      {"localhost", "127.0.0.1"},
      {"localhost.", "127.0.0.1"},
      {"LOCALHOST", "127.0.0.1"},
      {"app.localhost", "127.0.0.1"},
      {"%31%32%37.0.0.1", "127.0.0.1"},
      {"u:p@127.0.0.1", "127.0.0.1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    const Proceed p = decided("mac_http_check", {{"url", "http://" + std::string(row.host) + ":" + port + "/"}});
    EXPECT_EQ(p.tier, T::NeedsApproval);
    EXPECT_TRUE(
        p.notice.starts_with("It reaches a service on this computer (" + std::string(row.address) + ":" + port + ")."))
        << p.notice;
  }
}

TEST(NetworkDecisionTest, ChecksElsewhereOrOnTheBoxPortsRunUnasked) {
  const char* urls[] = {"http://127.0.0.1/",          "https://localhost/",         "http://nothing.invalid:8080/",
                        "http://93.184.216.34:8080/", "http://[2001:db8::1]:8080/", "not a url"};
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    const Proceed p = decided("mac_http_check", {{"url", url}});
    EXPECT_EQ(p.tier, T::ReadOnly);
    EXPECT_EQ(p.notice, "");
  }
  EXPECT_EQ(decided("mac_ping", {{"host", "127.0.0.1"}}).tier, T::ReadOnly);
}

// Without a box every network check asks, with the plain no-box notice; the dialog names what
// the check reaches from the call's own input.
TEST(NetworkDecisionTest, WithoutABoxEveryNetworkCheckAsks) {
  DecisionContext known;
  known.box_unavailable = [] { return std::optional<std::string>("bubblewrap is not installed"); };
  const std::pair<const char*, json> rows[] = {
      {"mac_ping", {{"host", "printer.invalid"}}},
      {"mac_dns_check", {{"domain", "example.invalid"}}},
      {"mac_http_check", {{"url", "https://user@Example.invalid/a"}}},
  };
  for (const auto& [tool, input] : rows) {
    SCOPED_TRACE(input.dump());
    const Proceed p = decided(tool, input, known);
    EXPECT_EQ(p.tier, T::NeedsApproval);
    EXPECT_TRUE(p.no_box);
    EXPECT_EQ(p.notice, kNoBoxNotice);
  }
}

}  // namespace
}  // namespace tolk::harness
