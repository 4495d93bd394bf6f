#include "core/net_address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/http_server.hpp"

namespace tolk::net {
namespace {

TEST(NetAddress, ReadsWebAddressesAsCurlDoes) {
  struct Row {
    const char* url;
    std::optional<WebTarget> want;
  };
  const Row rows[] = {
      {"http://example.invalid/", WebTarget{"http", "example.invalid", 80}},
      {"HTTPS://Example.invalid:8443/x?y#z", WebTarget{"https", "Example.invalid", 8443}},
      {"http://%31%32%37.0.0.1:9/", WebTarget{"http", "127.0.0.1", 9}},
      {"http://[::1]:9/", WebTarget{"http", "::1", 9}},
      // The part before "@" is a user and password, whatever it looks like.
      {"http://127.0.0.1:9@example.invalid/", WebTarget{"http", "example.invalid", 80}},
      {"http://example.invalid@127.0.0.1:9/", WebTarget{"http", "127.0.0.1", 9}},
      // curl rewrites the numeric IPv4 forms before it connects.
      {"http://0x7f000001:9/", WebTarget{"http", "127.0.0.1", 9}},
      {"http://2130706433:9/", WebTarget{"http", "127.0.0.1", 9}},
      {"http://127.1:9/", WebTarget{"http", "127.0.0.1", 9}},
      {"ftp://example.invalid/", std::nullopt},
      {"http://", std::nullopt},
      {"http://[::1/", std::nullopt},
      {"http://example.invalid:99999/", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    const auto got = parse_web_url(row.url);
    ASSERT_EQ(got.has_value(), row.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->scheme, row.want->scheme);
    EXPECT_EQ(got->host, row.want->host);
    EXPECT_EQ(got->port, row.want->port);
  }
}

// Every spelling of this machine leads here once parsed and resolved; a name that resolves to
// nothing is unknown, never elsewhere.
TEST(NetAddress, FindsThisMachineUnderEverySpelling) {
  struct Row {
    const char* url;
    Reach want;
  };
  const Row rows[] = {
      {"http://127.0.0.1:9/", Reach::ThisMachine},
      {"http://0:9/", Reach::ThisMachine},
      {"http://0.0.0.0:9/", Reach::ThisMachine},
      {"http://0x7f000001:9/", Reach::ThisMachine},
      {"http://2130706433:9/", Reach::ThisMachine},
      {"http://017700000001:9/", Reach::ThisMachine},
      {"http://127.1:9/", Reach::ThisMachine},
      {"http://127.254.3.4:9/", Reach::ThisMachine},
      {"http://[::1]:9/", Reach::ThisMachine},
      {"http://[::]:9/", Reach::ThisMachine},
      {"http://[::ffff:127.0.0.1]:9/", Reach::ThisMachine},
      {"http://[::ffff:7f00:1]:9/", Reach::ThisMachine},
      {"http://[0:0:0:0:0:0:0:1]:9/", Reach::ThisMachine},
      {"http://localhost:9/", Reach::ThisMachine},
      {"http://localhost.:9/", Reach::ThisMachine},
      {"http://LOCALHOST:9/", Reach::ThisMachine},
      {"http://app.localhost.:9/", Reach::ThisMachine},
      {"http://user:pw@localhost:9/", Reach::ThisMachine},
      {"http://nothing.invalid:9/", Reach::Unknown},
      {"http://93.184.216.34:9/", Reach::Elsewhere},
      {"http://[2001:db8::1]:9/", Reach::Elsewhere},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    const auto target = parse_web_url(row.url);
    ASSERT_TRUE(target);
    EXPECT_EQ(resolve_host(target->host).reach, row.want);
  }
  EXPECT_EQ(resolve_host("").reach, Reach::Unknown);
  EXPECT_EQ(resolve_host(std::string_view("127.0.0.1\0x", 11)).reach, Reach::Unknown);
}

TEST(NetAddress, ComparesAddressesNotText) {
  struct Row {
    const char* address;
    bool here;
  };
  const Row rows[] = {
      {"127.0.0.1", true},    {"127.9.9.9", true},        {"0.0.0.0", true},     {"::1", true},
      {"::", true},           {"::ffff:127.0.0.2", true}, {"::127.0.0.1", true}, {"8.8.8.8", false},
      {"2001:db8::1", false}, {"::ffff:8.8.8.8", false},  {"localhost", false},  {"", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    EXPECT_EQ(is_this_machine(row.address), row.here);
  }
  // Each address of this machine's own interfaces is this machine, whatever network it is on.
  const std::vector<std::string> own = testing::interface_address_texts();
  ASSERT_FALSE(own.empty());
  for (const std::string& text : own) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(is_this_machine(text));
    EXPECT_EQ(resolve_host(text).reach, Reach::ThisMachine);
  }
}

TEST(NetAddress, WritesAddressWithPort) {
  EXPECT_EQ(address_with_port("127.0.0.1", 8080), "127.0.0.1:8080");
  EXPECT_EQ(address_with_port("::1", 8080), "[::1]:8080");
}

}  // namespace
}  // namespace tolk::net
