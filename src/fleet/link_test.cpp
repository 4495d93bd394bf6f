/*
 * Checks the link's life on disk and on the wire: splitting the pasted address, enrolling with a
 * scripted dashboard, reading the stored file, and unlinking. Address splitting is tested without
 * a fixture; the other tests run on Link, which brings a data directory and a loopback server. Two
 * of them walk a table of cases in one data directory, so what a row leaves behind counts for the
 * next one. Failed link attempts are compared by their whole message, which holds link_dashboard
 * to naming the failed step without its cause.
 */
#include <gtest/gtest.h>

#include "backend/credentials.hpp"
#include "core/fs.hpp"
#include "fleet/enrollment.hpp"
#include "fleet/fleet_test_fixture.hpp"
#include "policy/fleet_policy.hpp"
#include "tests/support/errors.hpp"

namespace tolk::fleet {
namespace {

using tolk::testing::error_of;
using tolk::testing::write_file;

TEST(EnrollmentLink, SplitsAtTheFirstMarkAndHoldsTheAddressRules) {
  struct Case {
    const char* text;
    const char* url;  // nullptr: refused
    const char* token;
  };
  const Case cases[] = {
      {"  https://fleet.example/enroll/abc//  \n", "https://fleet.example", "abc"},
      {"https://f.example/base/enroll/a/enroll/b?x=1", "https://f.example/base", "a/enroll/b?x=1"},
      {"http://127.0.0.1:8080/enroll/t", "http://127.0.0.1:8080", "t"},
      {"http://localhost/enroll/t", "http://localhost", "t"},
      {"http://[::1]:9/enroll/t", "http://[::1]:9", "t"},
      {"https://fleet.example/enroll/", nullptr, nullptr},
      {"/enroll/abc", nullptr, nullptr},
      {"https://fleet.example/abc", nullptr, nullptr},
      {"http://fleet.example/enroll/t", nullptr, nullptr},  // plain http off this machine
      {"http://127.0.0.1.evil.example/enroll/t", nullptr, nullptr},
      {"http://localhost@evil.example/enroll/t", nullptr, nullptr},
      {"ftp://127.0.0.1/enroll/t", nullptr, nullptr},
      {"fleet.example/enroll/t", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.url) {
      EXPECT_EQ(parse_enrollment_url(c.text), (EnrollmentLink{c.url, c.token}));
    } else {
      EXPECT_EQ(error_of([&] { parse_enrollment_url(c.text); }), kInvalidEnrollmentUrl);
    }
  }
}

class Link : public FleetTest {
 protected:
  // The trailing slash must be gone from the token that is sent, which the request body check
  // below shows.
  std::string enroll_url() const { return dashboard.base_url() + "/enroll/TOKEN-1/"; }
};

TEST_F(Link, EnrollsStoresTheTokenApartAndReportsStatus) {
  EXPECT_EQ(dashboard_status(data_dir()), R"({"linked":false})");
  // The reply has blanks round the token, a null name and an unknown key; none of these may fail
  // the enrollment.
  script("POST", "/devices/enroll",
         answer(200, R"({"device_token":" tok-9 ","device_id":"dev-9","fleet_name":null,"extra":1})"));
  EXPECT_EQ(link_dashboard(data_dir(), enroll_url()), "dev-9");

  auto req = dashboard.requests_to("/devices/enroll").at(0);
  // No device token exists yet, so the enrollment token travels in the body and no bearer is sent.
  EXPECT_FALSE(req.has_header("Authorization"));
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, R"({"device_name":")" + device_name() + R"(","device_os":"macOS","token":"TOKEN-1"})");

  auto file = read_file(data_dir() / kDashboardFile).value();
  EXPECT_EQ(file.find("tok-9"), std::string::npos);
  EXPECT_EQ(backend::get_fleet_token(data_dir()), "tok-9");
  auto link = DashboardConfig::load(data_dir()).value();
  EXPECT_EQ(link.fleet_name, "My Fleet");
  EXPECT_EQ(link.device_token, "tok-9");
  EXPECT_EQ(link.enabled_categories, std::nullopt);
  EXPECT_EQ(dashboard_status(data_dir()),
            R"({"device_id":"dev-9","fleet_name":"My Fleet","linked":true,"linked_at":")" + link.linked_at +
                R"(","url":")" + dashboard.base_url() + R"("})");
  EXPECT_EQ(file, "{\n  \"dashboard_url\": \"" + dashboard.base_url() +
                      "\",\n  \"device_id\": \"dev-9\",\n  \"fleet_name\": \"My Fleet\",\n  \"linked_at\": \"" +
                      link.linked_at + "\",\n  \"enabled_categories\": null\n}");
}

TEST_F(Link, AFailedLinkLeavesTheEarlierOne) {
  DashboardConfig earlier = linked();
  struct Case {
    tolk::testing::ScriptedResponse reply;
    std::string error;
  };
  // The last three rows are successes by status whose body is unusable: no token, a control
  // character in the token, no JSON. They share one message because the cause is dropped.
  const Case cases[] = {
      {answer(403, ""), "Enrollment failed (403 Forbidden): "},
      {answer(500, "down"), "Enrollment failed (500 Internal Server Error): down"},
      {answer(200, R"({"device_id":"d"})"), "Invalid response from fleet dashboard"},
      {answer(200, R"({"device_id":"d","device_token":"a\u0007b"})"), "Invalid response from fleet dashboard"},
      {answer(200, "not json"), "Invalid response from fleet dashboard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    script("POST", "/devices/enroll", c.reply);
    EXPECT_EQ(error_of([&] { link_dashboard(data_dir(), enroll_url()); }), c.error);
    // The comparison covers the device token too, so this also shows that the stored credential is
    // unchanged.
    EXPECT_EQ(DashboardConfig::load(data_dir()), earlier);
  }
  std::string closed = "http://127.0.0.1:" + std::to_string(tolk::testing::closed_port()) + "/enroll/t";
  EXPECT_EQ(error_of([&] { link_dashboard(data_dir(), closed); }), "Failed to connect to fleet dashboard");
  EXPECT_EQ(DashboardConfig::load(data_dir()), earlier);
}

TEST_F(Link, ReadingTheFile) {
  struct Case {
    const char* name;
    std::string text;
    bool stored_token;
    bool readable;
  };
  const std::string base = R"("dashboard_url":"u","device_id":"d","linked_at":"t")";
  // A repeated key matters only among the defined ones: the two "a" inside the unknown "x" pass.
  // The last row must stay last, since the lines after the loop load its file and expect "old".
  const Case cases[] = {
      {"minimal", "{" + base + "}", true, true},
      {"unknown keys skipped", "{" + base + R"(,"x":{"a":1,"a":2}})", true, true},
      {"no linked_at", R"({"dashboard_url":"u","device_id":"d"})", true, false},
      {"key twice", "{" + base + R"(,"device_id":"e"})", true, false},
      {"null fleet name", "{" + base + R"(,"fleet_name":null})", true, false},
      {"categories not texts", "{" + base + R"(,"enabled_categories":[1]})", true, false},
      {"trailing text", "{" + base + "} x", true, false},
      {"no token anywhere", "{" + base + "}", false, false},
      {"token from an earlier version", "{" + base + R"(,"device_token":"old"})", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the token stored for an earlier row, which would otherwise make the "no token
    // anywhere" row readable.
    DashboardConfig::remove(data_dir());
    if (c.stored_token) backend::set_fleet_token(data_dir(), "tok");
    write_file(data_dir() / kDashboardFile, c.text);
    auto link = DashboardConfig::load(data_dir());
    EXPECT_EQ(link.has_value(), c.readable);
    if (link) {
      EXPECT_EQ(link->fleet_name, "My Fleet");
    }
  }
  // The earlier version's token moves into the store at the next save.
  auto link = DashboardConfig::load(data_dir()).value();
  EXPECT_EQ(link.device_token, "old");
  link.save(data_dir());
  EXPECT_EQ(backend::get_fleet_token(data_dir()), "old");
  EXPECT_EQ(read_file(data_dir() / kDashboardFile).value().find("old"), std::string::npos);
}

TEST_F(Link, UnlinkDropsTheLinkAndTheTokenButTheFleetRulesStay) {
  unlink_dashboard(data_dir());  // not linked: fine
  linked();
  const policy::FleetPolicy rules{1, {{"safety", "*", "block", std::nullopt}}};
  rules.save(data_dir());
  // A file that is not the link's, to show that unlinking leaves it in place.
  write_file(data_dir() / "policy.json", "{}");
  unlink_dashboard(data_dir());
  EXPECT_FALSE(exists(kDashboardFile));
  EXPECT_FALSE(exists(backend::kFleetTokenFile));
  EXPECT_EQ(policy::FleetPolicy::load(data_dir()), rules) << "unlinking is no way out of the fleet's blocks";
  EXPECT_TRUE(exists("policy.json"));
  EXPECT_EQ(dashboard_status(data_dir()), R"({"linked":false})");
}

}  // namespace
}  // namespace tolk::fleet
