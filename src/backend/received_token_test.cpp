#include "backend/received_token.hpp"

#include <gtest/gtest.h>

#include "backend/backend_test_fixture.hpp"
#include "backend/credentials.hpp"
#include "tests/support/errors.hpp"

namespace tolk::backend {
namespace {

using tolk::testing::error_of;

TEST(ReceivedToken, ControlCharactersAnywhereInsideAreRefused) {
  struct Case {
    const char* name;
    std::string token;
    std::string result;  // the checked token, or the error
  };
  const std::string cc = "session token refused: it holds a control character ";
  const std::vector<Case> cases = {
      {"plain", "tok-1", "tok-1"},
      {"white space around", "  tok-1\r\n", "tok-1"},
      {"line break inside", "tok\r\nX-Other: 1", cc + "(U+000D)"},
      {"line feed inside", "tok\nend", cc + "(U+000A)"},
      {"NUL", std::string("tok\0end", 7), cc + "(U+0000)"},
      {"escape", "tok\x1b[0m", cc + "(U+001B)"},
      {"tab inside", "tok\tend", cc + "(U+0009)"},
      {"DEL", "tok\x7f", cc + "(U+007F)"},
      {"C1 next line", "tok\u0085end", cc + "(U+0085)"},
      {"not UTF-8", "tok\xff", "session token refused: it is not valid UTF-8"},
      {"other letters pass", "t\u00f6k\u2014\U0001F511", "t\u00f6k\u2014\U0001F511"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    std::string err = error_of([&] { got = checked_token(c.token, "session token"); });
    EXPECT_EQ(err == "<no error>" ? got : err, c.result);
  }
}

using StoredTokens = testing::BackendTest;

TEST_F(StoredTokens, ARefusedTokenLeavesTheStoredOneAsItWas) {
  set_session_token(data_dir(), "good-session");
  EXPECT_EQ(error_of([&] { set_session_token(data_dir(), "evil\nsession"); }),
            "session token refused: it holds a control character (U+000A)");
  EXPECT_EQ(read(kSessionFile), "good-session");
  EXPECT_EQ(error_of([&] { set_device_token(data_dir(), std::string("dev\0tok", 7)); }),
            "device token refused: it holds a control character (U+0000)");
  EXPECT_FALSE(exists(kDeviceTokenFile));
}

}  // namespace
}  // namespace tolk::backend
