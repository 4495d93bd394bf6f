/*
 * Checks the exact text of log lines and where they end up, then the wording of HTTP status codes.
 * Scoped sinks stand in for standard error in the first test; the second has none and captures the
 * real stream.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tolk {
namespace {

TEST(LogTest, LinesCarryTheirTagAndGoToTheInnermostSink) {
  std::vector<std::string> outer_lines, inner_lines;
  {
    ScopedLogSink outer([&](const std::string& l) { outer_lines.push_back(l); });
    log_line("policy", "fetched v12");
    {
      ScopedLogSink inner([&](const std::string& l) { inner_lines.push_back(l); });
      log_line("warn", "disk full");
    }
    // The inner sink is gone by now, so this line must reach the outer one again. An empty message
    // still leaves the space after the bracket.
    log_line("tolk", "");
  }
  EXPECT_EQ(outer_lines, (std::vector<std::string>{"[policy] fetched v12", "[tolk] "}));
  EXPECT_EQ(inner_lines, (std::vector<std::string>{"[warn] disk full"}));
}

TEST(LogTest, WithoutASinkOneLineGoesToStandardError) {
  ::testing::internal::CaptureStderr();
  // Standard error gets a line feed after each line, which sinks do not.
  log_line("knowledge", "reindexed 3 notes");
  log_untagged("event_outbox: dropping permanently rejected event x");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[knowledge] reindexed 3 notes\nevent_outbox: dropping permanently rejected event x\n");
}

TEST(HttpStatusTextTest, CanonicalReasonPhrases) {
  const std::vector<std::pair<int, std::string>> cases = {
      {200, "200 OK"},
      {204, "204 No Content"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {599, "599 <unknown status code>"},
      {299, "299 <unknown status code>"},
  };
  // 299 shows that an unassigned code gets the placeholder even in a familiar class.
  for (const auto& [code, text] : cases) EXPECT_EQ(http_status_text(code), text);
  EXPECT_EQ(http_reason(502), "Bad Gateway");
  EXPECT_EQ(http_reason(599), "");
}

}  // namespace
}  // namespace tolk
