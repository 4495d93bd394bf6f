/*
 * Checks the environment readers with tables of values, then identity headers and capped body
 * reads against the fixture's local scripted server. Header tests send a real request and compare
 * what the server recorded, so both the set and the order of the headers matter. Body tests vary
 * framing, length and early cuts to reach the different failures of read_body_capped. Variables
 * and limits are overridden by scoped objects, which shadow the fixture's own values until their
 * scope ends.
 */
#include "backend/client.hpp"

#include <gtest/gtest.h>

#include "backend/backend_test_fixture.hpp"
#include "backend/credentials.hpp"

namespace tolk::backend {
namespace {

using namespace std::chrono_literals;
using testing::app_headers;
using testing::BackendTest;
using testing::Headers;
using testing::reply;
using Vars = std::map<std::string, std::optional<std::string>>;

TEST(BaseUrl, FirstMatchWins) {
  struct Case {
    std::optional<std::string> consumer, api;
    std::string want;
  };
  // The byte 0xff cannot occur in UTF-8, so env_get_text yields nothing and base_url moves on to
  // its next choice.
  const std::string invalid_utf8 = "http://\xff";
  for (const auto& c : std::vector<Case>{
           {"http://127.0.0.1:9/", "x", "http://127.0.0.1:9/"},  // unchanged, slash kept
           {" http://a ", std::nullopt, " http://a "},           // not trimmed
           {"", "http://dev", ""},                               // empty counts as set
           {std::nullopt, "anything", kDevelopmentOrigin},
           {std::nullopt, "", kProductionOrigin},
           {std::nullopt, std::nullopt, kProductionOrigin},
           {invalid_utf8, std::nullopt, kProductionOrigin},  // not valid text: not set
       }) {
    ScopedEnv env(Vars{{"TOLK_CONSUMER_URL", c.consumer}, {"TOLK_API_URL", c.api}});
    EXPECT_EQ(base_url(), c.want) << c.consumer.value_or("<unset>") << " / " << c.api.value_or("<unset>");
  }
}

TEST(ConnectTimeout, ParsesWholeSecondsOrFallsBackToTen) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t secs;
  };
  // One leading plus is accepted, but a minus, a lone or doubled sign, blanks, units and values
  // beyond 64 bits fail to parse and give the default. "0" does parse, and stays zero seconds
  // rather than becoming ten.
  for (const auto& c : std::vector<Case>{{"+7", 7},
                                         {"7", 7},
                                         {"0", 0},
                                         {"-1", 10},
                                         {" 7", 10},
                                         {"7s", 10},
                                         {"", 10},
                                         {"+", 10},
                                         {"++7", 10},
                                         {"99999999999999999999", 10},  // 20 digits: over 64 bits
                                         {std::nullopt, 10}}) {
    ScopedEnv env(Vars{{"TOLK_CONNECT_TIMEOUT", c.value}});
    EXPECT_EQ(connect_timeout().count(), c.secs) << c.value.value_or("<unset>");
  }
}

TEST(IsTestBuild, OnlyExactMarkers) {
  struct Case {
    std::optional<std::string> api, test;
    bool want;
  };
  // The markers are compared byte for byte, so another letter case or a trailing space does not
  // count. An empty TOLK_API_URL leaves the decision to TOLK_TEST.
  for (const auto& c : std::vector<Case>{{"x", std::nullopt, true},
                                         {"", std::nullopt, false},
                                         {std::nullopt, "1", true},
                                         {std::nullopt, "true", true},
                                         {std::nullopt, "TRUE", false},
                                         {std::nullopt, "yes", false},
                                         {std::nullopt, "1 ", false},
                                         {"", "0", false}}) {
    ScopedEnv env(Vars{{"TOLK_API_URL", c.api}, {"TOLK_TEST", c.test}});
    EXPECT_EQ(is_test_build(), c.want) << c.api.value_or("<unset>") << " / " << c.test.value_or("<unset>");
  }
}

TEST(UserAgent, NamesVersionAndPlatform) {
  EXPECT_EQ(user_agent(), "Tolk-Desktop/1.55.0 (Macintosh; Intel Mac OS X) macos x86_64");
}

class IdentityHeaders : public BackendTest {
 protected:
  // Clearing first makes element 0 the request just sent, so one test can send several in turn.
  // The reply itself is ignored.
  Headers headers_of(HttpRequest req) {
    srv.clear();
    client().send(req);
    return app_headers(srv.requests().at(0));
  }
  const std::string ua = user_agent();
};

TEST_F(IdentityHeaders, SessionCarriesMachineHeadersOnceRegistered) {
  // The lambda returns HttpRequest by value, so the reference that apply_auth hands back is copied
  // before the local r goes away.
  auto req = [&] {
    auto r = HttpRequest::get(base_url() + "/x");
    return apply_auth(r, ConsumerAuth::session("tok"));
  };
  // No directory registered: no device headers, even with files on disk.
  tolk::testing::write_file(data_dir() / kDeviceIdFile, "dev-1");
  EXPECT_EQ(headers_of(req()), (Headers{{"User-Agent", ua},
                                        {"Authorization", "Bearer tok"},
                                        {"X-Tolk-Intent-Contract", "2"},
                                        {"X-Tolk-Test", "1"}}));
  machine_headers::init(data_dir());
  EXPECT_EQ(headers_of(req()), (Headers{{"User-Agent", ua},
                                        {"Authorization", "Bearer tok"},
                                        {"X-Device-Id", "dev-1"},
                                        {"X-Tolk-Intent-Contract", "2"},
                                        {"X-Tolk-Test", "1"}}));
  // The newline on disk does not reach the header. The token shows up without another init because
  // the files are read again at every call.
  tolk::testing::write_file(data_dir() / kDeviceTokenFile, "dtok\n");
  EXPECT_EQ(headers_of(req()), (Headers{{"User-Agent", ua},
                                        {"Authorization", "Bearer tok"},
                                        {"X-Device-Id", "dev-1"},
                                        {"X-Device-Token", "dtok"},
                                        {"X-Tolk-Intent-Contract", "2"},
                                        {"X-Tolk-Test", "1"}}));
  // Never creates a device id.
  std::filesystem::remove(data_dir() / kDeviceIdFile);
  // Without an id the device token is left out too, although its file is still there.
  EXPECT_EQ(headers_of(req()), (Headers{{"User-Agent", ua},
                                        {"Authorization", "Bearer tok"},
                                        {"X-Tolk-Intent-Contract", "2"},
                                        {"X-Tolk-Test", "1"}}));
  EXPECT_FALSE(get_device_id(data_dir()));
}

TEST_F(IdentityHeaders, DeviceNeverCarriesTheTokenAndTestMarkerFollowsTheBuild) {
  machine_headers::init(data_dir());
  tolk::testing::write_file(data_dir() / kDeviceIdFile, "dev-1");
  tolk::testing::write_file(data_dir() / kDeviceTokenFile, "dtok");
  auto r = HttpRequest::get(base_url() + "/x");
  // Both credential files exist, so the missing X-Device-Token comes from the device branch of
  // apply_auth, not from an absent file.
  EXPECT_EQ(headers_of(apply_auth(r, ConsumerAuth::device("dev-1"))),
            (Headers{{"User-Agent", ua}, {"X-Device-Id", "dev-1"}, {"X-Tolk-Intent-Contract", "2"}, {"X-Tolk-Test", "1"}}));
  ScopedEnv not_test(Vars{{"TOLK_TEST", std::nullopt}});
  auto r2 = HttpRequest::get(base_url() + "/x");
  EXPECT_EQ(headers_of(apply_auth(r2, ConsumerAuth::device("dev-1"))),
            (Headers{{"User-Agent", ua}, {"X-Device-Id", "dev-1"}, {"X-Tolk-Intent-Contract", "2"}}));
}

TEST_F(IdentityHeaders, CurrentIdentityFromDisk) {
  auto with_identity = [&] {
    auto r = HttpRequest::get(base_url() + "/x");
    return headers_of(apply_current_identity(r));
  };
  tolk::testing::write_file(data_dir() / kSessionFile, "sess");
  EXPECT_EQ(with_identity(), (Headers{{"User-Agent", ua}}));  // nothing registered
  machine_headers::init(data_dir());
  EXPECT_EQ(with_identity(), (Headers{{"User-Agent", ua}, {"Authorization", "Bearer sess"}}));
  tolk::testing::write_file(data_dir() / kDeviceIdFile, "dev-1");
  tolk::testing::write_file(data_dir() / kDeviceTokenFile, "dtok");
  EXPECT_EQ(with_identity(), (Headers{{"User-Agent", ua},
                                      {"Authorization", "Bearer sess"},
                                      {"X-Device-Id", "dev-1"},
                                      {"X-Device-Token", "dtok"}}));
  std::filesystem::remove(data_dir() / kSessionFile);
  EXPECT_EQ(with_identity(), (Headers{{"User-Agent", ua}, {"X-Device-Id", "dev-1"}, {"X-Device-Token", "dtok"}}));
  // An unreadable session counts as none.
  std::filesystem::create_directory(data_dir() / kSessionFile);
  EXPECT_EQ(with_identity(), (Headers{{"User-Agent", ua}, {"X-Device-Id", "dev-1"}, {"X-Device-Token", "dtok"}}));
  std::filesystem::remove(data_dir() / kDeviceIdFile);
  // With neither a session nor an id, the token file alone identifies nothing: the function
  // returns before reading it.
  EXPECT_EQ(with_identity(), (Headers{{"User-Agent", ua}}));
}

TEST_F(IdentityHeaders, TokenWithLineBreakFailsTheSendNotTheBuild) {
  auto r = HttpRequest::get(base_url() + "/x");
  apply_auth(r, ConsumerAuth::session("a\nX-Evil: 1"));
  // Inside a header, the line break would start a second header line. apply_auth takes the value
  // as it is; send throws before anything reaches the server, hence the empty request list.
  EXPECT_THROW(client().send(r), HttpError);
  EXPECT_TRUE(srv.requests().empty());
}

class CappedRead : public BackendTest {
 protected:
  // Hides the fixture's read(name), which loads a file from the data directory, for the tests of
  // this class.
  std::string read(const tolk::testing::ScriptedResponse& r, std::uint64_t ceiling) {
    srv.on("GET", "/b", r);
    // The client is a temporary that is gone before the body is read, so the response has to stay
    // usable without it.
    auto resp = client().send(HttpRequest::get(base_url() + "/b"));
    return read_body_capped(resp, ceiling);
  }
  std::string error_of(const tolk::testing::ScriptedResponse& r, std::uint64_t ceiling) {
    try {
      read(r, ceiling);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "<no error>";
  }
};

// Chunked framing, so the reply declares no length.
std::string chunked(const std::string& body, std::size_t piece) {
  std::string out;
  char size[32];
  // A 10-byte body in pieces of 4 gives chunks of 4, 4 and 2 bytes, each preceded by its size in
  // hexadecimal, then the zero-size chunk that ends the stream. An empty body gives that last
  // chunk alone.
  for (std::size_t off = 0; off < body.size(); off += piece) {
    std::snprintf(size, sizeof size, "%zx\r\n", std::min(piece, body.size() - off));
    out += size + body.substr(off, piece) + "\r\n";
  }
  return out + "0\r\n\r\n";
}
const Headers kChunked{{"Transfer-Encoding", "chunked"}};

TEST_F(CappedRead, ExactlyTheCeilingIsReturnedWhole) {
  std::string body(kBodyCeiling, 'x');
  EXPECT_EQ(read(reply(200, body), kBodyCeiling), body);
  // On the wire this is 26 chunks of 10000 bytes and one of 2144, which add up to 262144: the
  // total reaches the ceiling without passing it.
  EXPECT_EQ(read(reply(200, chunked(body, 10'000), kChunked), kBodyCeiling), body);
}

TEST_F(CappedRead, DeclaredLengthOverTheCeilingFailsBeforeAnyRead) {
  // The connection is cut right after the headers: reading would fail differently.
  auto r = reply(200, std::string(kBodyCeiling + 1, 'x'));
  r.truncate_after = 0;
  EXPECT_EQ(error_of(r, kBodyCeiling), "response declares 262145 bytes, over the 262144-byte ceiling");
}

TEST_F(CappedRead, StreamedBodyStopsAtTheFirstPieceOverTheCeiling) {
  // 64 chunks of 4096 bytes fill the ceiling exactly and a last chunk of one byte passes it, with
  // no declared length to stop the read earlier.
  EXPECT_EQ(error_of(reply(200, chunked(std::string(kBodyCeiling + 1, 'x'), 4096), kChunked), kBodyCeiling),
            "response exceeded the 262144-byte ceiling");
  // A stream that would end in a transport failure much later still stops at the ceiling.
  auto endless = reply(200, chunked(std::string(4 * kBodyCeiling, 'x'), 8192), kChunked);
  endless.truncate_after = 2 * kBodyCeiling;
  EXPECT_EQ(error_of(endless, kBodyCeiling), "response exceeded the 262144-byte ceiling");
}

TEST_F(CappedRead, TransportFailureWhileReading) {
  auto cut = reply(200, std::string(100, 'x'));
  cut.truncate_after = 10;
  // 100 bytes are declared and 10 arrive, far under the ceiling, so the transport's own HttpError
  // passes through read_body_capped unchanged.
  EXPECT_THROW(read(cut, kBodyCeiling), HttpError);
}

TEST_F(CappedRead, TextFormReplacesBadBytesAndSwallowsFailures) {
  // Replies with status 400 and 500 come back from send as ordinary responses rather than
  // exceptions, so their bodies can still be read.
  srv.on("GET", "/t", reply(400, "bad \xff byte"));
  auto resp = client().send(HttpRequest::get(base_url() + "/t"));
  EXPECT_EQ(read_body_capped_text(resp, kBodyCeiling), "bad \xEF\xBF\xBD byte");
  srv.on("GET", "/big", reply(500, std::string(kBodyCeiling + 1, 'x')));
  auto big = client().send(HttpRequest::get(base_url() + "/big"));
  EXPECT_EQ(read_body_capped_text(big, kBodyCeiling), "");
}

TEST_F(BackendTest, ClientCarriesTheTotalLimit) {
  auto slow = reply(200);
  slow.delay = 300ms;
  srv.on("GET", "/slow", slow);
  ConsumerLimits l = testing::short_limits();
  l.total = 50ms;
  // The 50 ms limit has to be in place before client() runs, because it is copied into the new
  // client's configuration there. The scripted delay of 300 ms then exceeds it.
  ScopedConsumerLimits scoped(l);
  try {
    client().send(HttpRequest::get(base_url() + "/slow"));
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_TRUE(e.is_timeout());
  }
}

}  // namespace
}  // namespace tolk::backend
