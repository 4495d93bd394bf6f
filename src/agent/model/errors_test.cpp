/*
 * Pins the error texts word for word, so a change of wording or tag in the code has to be repeated
 * here. One table runs statuses and bodies through friendly_api_error; the other tests cover the
 * cutting of quoted bodies and the readers that look for an error code or a context limit.
 * Expected texts spell out their tags instead of using the constants, which catches a changed tag.
 */
#include "agent/model/errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolk::agent::model {
namespace {

TEST(ModelErrors, FriendlyTextsByStatusAndBody) {
  struct Case {
    int status;
    std::string body;
    // The full text with its tag, if it has one. A nested object such as
    // {"error":{"code":"body_integrity_mismatch"}} has no string under "error", so that 400 gets
    // the general wording although the inner code is a known one.
    std::string text;
  };
  const std::vector<Case> cases = {
      {400, R"({"error":"malformed_request_body"})",
       "[invalid_request] 400 \u00b7 That message didn't reach Tolk intact. Please try again."},
      {400, R"({"error":"body_integrity_mismatch"})",
       "[invalid_request] 400 \u00b7 That message didn't reach Tolk intact. Please try again."},
      {400, "not json", "[invalid_request] 400 \u00b7 Tolk couldn't send that request. Please try again."},
      {400, R"({"error":{"code":"body_integrity_mismatch"}})",
       "[invalid_request] 400 \u00b7 Tolk couldn't send that request. Please try again."},
      {401, "", "401 \u00b7 Your session has expired. Please sign in again."},
      {403, R"({"error":"identity_required"})",
       "[identity_required] We need an email address before Tolk can keep working."},
      {403, R"({"error":"forbidden"})",
       "403 \u00b7 Tolk doesn't have permission for this request. Please try again, or contact support if it keeps "
       "happening."},
      {426, "", "Tolk needs an update to keep fixing your Mac. Open Settings to update to the latest version."},
      {429, "", "429 \u00b7 Too many requests \u2014 Tolk is rate-limited. Wait a moment and try again."},
      {500, "x", "[backend_unreachable] Tolk is having temporary issues. Please try again in a minute."},
      {503, "", "[backend_unreachable] Tolk is having temporary issues. Please try again in a minute."},
      {502, R"({"detail":"anthropic_rejected_server_key"})",
       "[backend_unreachable] 502 \u00b7 Tolk is having trouble on our end right now (configuration issue on our "
       "side). Try again in a moment."},
      {502, "", "[backend_unreachable] 502 \u00b7 Tolk had a hiccup on our end. Please try again."},
      {529, "", "[backend_unreachable] Tolk is currently overloaded. Please try again in a few minutes."},
      {504, "upstream timed out", "[backend_unreachable] Unexpected API error (504 Gateway Timeout): upstream timed out"},
      {522, "", "[backend_unreachable] Unexpected API error (522 <unknown status code>): "},
      {404, "no route", "Unexpected API error (404 Not Found): no route"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    EXPECT_EQ(friendly_api_error(c.status, c.body), c.text);
  }
}

TEST(ModelErrors, QuotedBodiesAreCutToAShortPrefix) {
  // The two-byte letter fills bytes 512 and 513 and would straddle the limit, so the cut moves
  // back before it: 511 letters and the mark remain.
  const std::string body = std::string(kQuotedBodyBytes - 1, 'a') + "\u00e9" + std::string(1000, 'b');
  const std::string text = friendly_api_error(404, body);
  EXPECT_EQ(text, "Unexpected API error (404 Not Found): " + std::string(kQuotedBodyBytes - 1, 'a') + "\u2026");
  // A body of exactly the limit is quoted whole, without the mark.
  EXPECT_EQ(quoted_body(std::string(kQuotedBodyBytes, 'x')), std::string(kQuotedBodyBytes, 'x'));
  EXPECT_EQ(context_limit_text("prompt is too long"), "Context limit exceeded: prompt is too long");
}

TEST(ModelErrors, BodyReaders) {
  EXPECT_EQ(proxy_error_code(R"({"error":"x"})"), "x");
  // An empty body, an array, a code that is not a string, a missing code and text that is not JSON
  // all read as no code.
  for (const char* none : {"", "[]", R"({"error":1})", R"({"detail":"x"})", "error"}) {
    SCOPED_TRACE(none);
    EXPECT_EQ(proxy_error_code(none), std::nullopt);
  }
  EXPECT_TRUE(is_body_not_intact(R"({"error":"malformed_request_body"})"));
  // Codes are compared case-sensitively, unlike the context limit markers.
  EXPECT_FALSE(is_body_not_intact(R"({"error":"Body_Integrity_Mismatch"})"));

  struct Case {
    int status;
    const char* body;
    // Status and wording must both match: the same sentence counts under 413 but not under 500.
    // The wording is searched in the raw body, so it is found inside a nested JSON message too.
    bool limit;
  };
  const std::vector<Case> cases = {
      {413, "The MAXIMUM CONTEXT LENGTH is 200000 tokens", true},
      {500, "The MAXIMUM CONTEXT LENGTH is 200000 tokens", false},
      {400, R"({"error":{"type":"invalid_request_error","message":"prompt is too long: 210000 tokens"}})", true},
      {400, "context_length_exceeded", true},
      {400, "Too Many Tokens", true},
      {400, "input is too long", true},
      {400, "prompt too long", true},
      {400, "exceeds the context window", true},
      {400, "bad request", false},
      {429, "too many tokens per minute", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    EXPECT_EQ(is_context_limit_error(c.status, c.body), c.limit);
  }
}

}  // namespace
}  // namespace tolk::agent::model
