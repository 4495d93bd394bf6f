/*
 * Tests the web page tool against a local server, along with its address rules and the HTML
 * conversion. Since that server listens on loopback, the fixture's tool is built with loopback
 * allowed, and a second tool with default limits shows what is refused in normal use. Most tests
 * register a route, fetch it and compare the output and the data, so both the wording and the
 * error codes are fixed here.
 */
#include "knowledge/web_fetch.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/error.hpp"
#include "knowledge/html_text.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::knowledge {
namespace {

using nlohmann::json;
using tolk::testing::ScriptedResponse;

ScriptedResponse page(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

ScriptedResponse redirect_to(const std::string& where) { return page(302, "", {{"Location", where}}); }

// The short timeout keeps a hanging request from holding up the run for the default 30 seconds.
WebFetchLimits loopback_limits() {
  WebFetchLimits l;
  l.allow_loopback = true;
  l.timeout = std::chrono::milliseconds(1500);
  return l;
}

class WebFetchTest : public tolk::testing::TempEnvTest {
 protected:
  // A path starting with "/" goes to the local server; anything else is used as a complete URL.
  tools::ToolResult fetch(const std::string& path_or_url) const {
    std::string url = path_or_url.starts_with("/") ? srv.base_url() + path_or_url : path_or_url;
    return tool.execute({{"url", url}});
  }

  tolk::testing::TestHttpServer srv;
  WebFetchTool tool{loopback_limits()};
};

TEST(WebFetchAddresses, OnlyPublicAddressesAreFetchable) {
  struct Row {
    const char* address;
    bool fetchable;
    bool with_loopback_allowed;
  } rows[] = {
      {"93.184.216.34", true, true},      {"2606:4700::1111", true, true},   {"127.0.0.1", false, true},
      {"127.8.9.10", false, true},        {"::1", false, true},              {"::ffff:127.0.0.1", false, true},
      {"10.1.2.3", false, false},         {"172.16.0.1", false, false},      {"172.32.0.1", true, true},
      {"192.168.1.1", false, false},      {"169.254.169.254", false, false}, {"100.64.0.1", false, false},
      {"224.0.0.251", false, false},      {"239.255.255.250", false, false}, {"255.255.255.255", false, false},
      {"0.0.0.0", false, false},          {"::", false, false},              {"fe80::1", false, false},
      {"fd00::1", false, false},          {"ff02::1", false, false},         {"::ffff:10.0.0.1", false, false},
      {"::ffff:8.8.8.8", true, true},     {"not an address", false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.address);
    EXPECT_EQ(is_fetchable_address(r.address, false), r.fetchable);
    EXPECT_EQ(is_fetchable_address(r.address, true), r.with_loopback_allowed);
  }
  // Each address of this machine's own interfaces, public or not, is this machine.
  const std::vector<std::string> own = testing::interface_address_texts();
  // Without this the loop below would pass on an empty list without checking anything.
  ASSERT_FALSE(own.empty());
  for (const std::string& text : own) EXPECT_FALSE(is_fetchable_address(text, false)) << text;
}

TEST_F(WebFetchTest, RefusedAddressesAreCheckedOnEveryHop) {
  WebFetchTool strict;  // no loopback allowance
  // "localhost" shows that the resolved address is judged, not the text of the URL. Nothing needs
  // to listen at the other addresses, since the refusal comes first.
  for (std::string url : {srv.base_url() + "/", "http://localhost:" + std::to_string(srv.port()) + "/",
                          std::string("http://10.0.0.1/"), std::string("http://169.254.169.254/latest"),
                          std::string("http://[::1]:1/"), std::string("http://224.0.0.1/")}) {
    SCOPED_TRACE(url);
    auto r = strict.execute({{"url", url}});
    EXPECT_EQ(r.data, (json{{"error", "blocked_address"}}));
    EXPECT_TRUE(r.output.starts_with("Refused: ")) << r.output;
  }
  // Two of the URLs above point at this server, so an empty list proves that no request was sent
  // before the refusal.
  EXPECT_TRUE(srv.requests().empty());

  // A public-looking first hop that sends the tool to a private address.
  srv.on("GET", "/hop", redirect_to("http://192.168.1.1/admin"));
  // Uses the fixture's tool, for which the first hop on loopback is allowed; only the redirect
  // target can cause the refusal.
  EXPECT_EQ(fetch("/hop").data, (json{{"error", "blocked_address"}}));
}

TEST_F(WebFetchTest, RedirectsAreFollowedUpToFive) {
  // Each route points to the next by a relative path, so the target also has to be resolved
  // against the current URL to pass the scheme check.
  for (int i = 1; i <= 6; ++i) srv.on("GET", "/r" + std::to_string(i), redirect_to("/r" + std::to_string(i + 1)));
  srv.on("GET", "/r7", page(200, "end", {{"Content-Type", "text/plain"}}));
  // From /r2 the chain passes through r3, r4, r5 and r6 to r7, which is five redirects and just
  // within the limit. Starting at /r1 adds a sixth.
  auto five = fetch("/r2");
  EXPECT_EQ(five.output, "end");
  // The data names /r2, where the fetch began, not /r7.
  EXPECT_EQ(five.data, (json{{"url", srv.base_url() + "/r2"}, {"truncated", false}}));
  auto six = fetch("/r1");
  EXPECT_EQ(six.data, (json{{"error", "fetch_failed"}}));
  EXPECT_TRUE(six.output.starts_with("Failed to fetch URL: ")) << six.output;
}

TEST_F(WebFetchTest, SchemesAndMissingUrls) {
  for (const char* url : {"ftp://example", "HTTPS://x", "file:///etc/passwd"}) {
    SCOPED_TRACE(url);
    auto r = tool.execute({{"url", url}});
    EXPECT_EQ(r.output, "Invalid URL: only http:// and https:// URLs are supported.");
    EXPECT_EQ(r.data, (json{{"error", "invalid_scheme"}}));
  }
  // This has an accepted prefix but no host, so it passes the scheme check and fails in the client
  // instead.
  EXPECT_EQ(tool.execute({{"url", "https://"}}).data, (json{{"error", "fetch_failed"}}));
  // No url, an empty url and a number: these are the inputs that throw instead of giving a result.
  for (const json& input : {json::object(), json{{"url", ""}}, json{{"url", 5}}}) {
    SCOPED_TRACE(input.dump());
    EXPECT_THROW(tool.execute(input), Error);
  }
  // Nothing listens on the closed port, which gives the connection message rather than the general
  // one.
  auto refused = tool.execute({{"url", "http://127.0.0.1:" + std::to_string(tolk::testing::closed_port()) + "/"}});
  EXPECT_TRUE(refused.output.starts_with("Could not connect to the server: ")) << refused.output;
}

// The readable rows expect the tags unchanged, because only text/html is converted; even
// application/xhtml+xml comes back as it was sent. The mixed-case JavaScript row shows that case
// does not matter.
TEST_F(WebFetchTest, ContentTypesDecideWhatIsRead) {
  struct Row {
    const char* type;  // nullptr: no header
    bool read;
  } rows[] = {
      {"application/pdf", false}, {"image/png", false},          {"application/json", true},
      {"application/xhtml+xml", true}, {"text/plain; charset=utf-8", true}, {nullptr, true},
      {"Application/JavaScript", true},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.type ? r.type : "(none)");
    // A path of its own for each row keeps the routes from replacing one another.
    const std::string path = "/t" + std::to_string(++n);
    std::vector<std::pair<std::string, std::string>> h;
    if (r.type) h.emplace_back("Content-Type", r.type);
    srv.on("GET", path, page(200, "<b>body</b>", h));
    auto res = fetch(path);
    if (r.read) {
      EXPECT_EQ(res.output, "<b>body</b>");
    } else {
      // r.type is not null here, since the row without a header is marked as readable.
      EXPECT_EQ(res.output, "Cannot read binary content (type: " + std::string(r.type) +
                                "). Only text and HTML pages are supported.");
      EXPECT_EQ(res.data, (json{{"error", "binary_content"}}));
    }
  }
  srv.on("GET", "/404", page(404, "ignored"));
  auto missing = fetch("/404");
  // The page's own body, "ignored", does not appear in the result.
  EXPECT_EQ(missing.output, "Server returned HTTP 404 Not Found.");
  EXPECT_EQ(missing.data, (json{{"error", "http_error"}, {"status", 404}}));
}

TEST_F(WebFetchTest, HtmlIsConvertedAndLongTextCut) {
  srv.on("GET", "/h", page(200, "<html><head><title>T</title><style>p{}</style></head><body><h1>Fix</h1>"
                                "<p>Open <a href=\"https://example.org/x\">the page</a>.</p><ul><li>one</li></ul>"
                                "<script>evil()</script></body></html>",
                           {{"Content-Type", "text/html; charset=utf-8"}}));
  // The title, style and script leave no trace, the link keeps its target in parentheses, and the
  // list item gets an asterisk.
  EXPECT_EQ(fetch("/h").output, "# Fix\n\nOpen the page (https://example.org/x).\n\n* one");

  // Text of exactly the limit is returned whole and without the note.
  std::string exact(100'000, 'a');
  srv.on("GET", "/exact", page(200, exact, {{"Content-Type", "text/plain"}}));
  EXPECT_EQ(fetch("/exact").data["truncated"], false);

  std::string longer = std::string(99'999, 'a') + "\xC3\xA9";  // 100,001 bytes, the last character split
  srv.on("GET", "/long", page(200, longer, {{"Content-Type", "text/plain"}}));
  auto cut = fetch("/long");
  EXPECT_EQ(cut.data["truncated"], true);
  // A cut at 100,000 bytes would keep half of the two-byte character, so the cut moves back to
  // 99,999.
  EXPECT_EQ(cut.output, std::string(99'999, 'a') +
                            "\n\n(content truncated \xE2\x80\x94 original page was longer than 100K characters)");
}

TEST_F(WebFetchTest, BodySizeLimit) {
  srv.on("GET", "/limit", page(200, std::string(524'288, 'x'), {{"Content-Type", "text/plain"}}));
  // A body of exactly 524,288 bytes is still read, and the separate text limit then shortens it.
  // One byte more is an error, not a shortened page.
  EXPECT_EQ(fetch("/limit").data["truncated"], true);
  srv.on("GET", "/over", page(200, std::string(524'289, 'x'), {{"Content-Type", "text/plain"}}));
  auto over = fetch("/over");
  EXPECT_EQ(over.output, "Failed to read response body: Response too large (524289 bytes, limit is 524288 bytes)");
  EXPECT_EQ(over.data, (json{{"error", "read_failed"}}));
}

TEST_F(WebFetchTest, ASilentServerTimesOut) {
  ScriptedResponse slow = page(200, "late");
  // The delay is far longer than the 200 ms allowed below, so the timeout comes first even on a
  // slow machine.
  slow.delay = std::chrono::milliseconds(3000);
  srv.on("GET", "/slow", slow);
  WebFetchLimits l = loopback_limits();
  l.timeout = std::chrono::milliseconds(200);
  auto r = WebFetchTool(l).execute({{"url", srv.base_url() + "/slow"}});
  EXPECT_EQ(r.output, "Request timed out after 30 seconds.");
  EXPECT_EQ(r.data, (json{{"error", "fetch_failed"}}));
}

TEST(HtmlText, WrapsAtTheWidthAndKeepsPreformattedText) {
  // "aaa bbb" is exactly seven characters and still fits; "ccc" moves to the next line.
  EXPECT_EQ(html_to_text("<p>aaa bbb ccc</p>", 7), "aaa bbb\nccc");
  // Preformatted text keeps its indentation and line breaks, a blank line separates the blocks,
  // and br breaks the line without one.
  EXPECT_EQ(html_to_text("<pre>  a\n    b</pre><p>x<br>y</p>", 100), "  a\n    b\n\nx\ny");
  EXPECT_EQ(html_to_text("", 100), "");
}

}  // namespace
}  // namespace tolk::knowledge
