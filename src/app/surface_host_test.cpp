/*
 * Tests the surface pages from staging to the scheme answer: the exact wrapper, headers, URI
 * parsing, eviction, repeated tokens and lookup through the application. Most cases stage
 * documents in a local state and request them through get(), so parsing and lookup are tested
 * together. The last test goes through the application handle instead.
 */
#include <gtest/gtest.h>

#include "app/headless_app_handle.hpp"
#include "app/surface_host.hpp"

namespace tolk::app {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Calls serve_surface directly, so these tests need no application or registered state.
SchemeResponse get(const SurfaceHostState& s, const std::string& uri) { return serve_surface(&s, {uri, "GET"}); }

TEST(SurfacePage, WrapperAndPolicyAreExact) {
  // Pins the policy's length separately, because the expected page below is built from the same
  // constant and would follow an edit to it unnoticed.
  EXPECT_EQ(kSurfaceCsp.size(), 198u);
  const std::string expected =
      "<!doctype html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"" + std::string(kSurfaceCsp) + "\">\n"
      "<style>\n"
      "  html,body { margin:0; padding:0; overflow:hidden; background:transparent; }\n"
      "  *,*::before,*::after { box-sizing:border-box; }\n"
      "</style>\n</head>\n<body>\n"
      "<html><head><title>x</title></head><body>&amp;\"</body></html>\n"
      "</body>\n</html>";
  // A document with its own head and body tags goes in unchanged.
  EXPECT_EQ(wrap_surface_page("<html><head><title>x</title></head><body>&amp;\"</body></html>"), expected);
}

TEST(SurfaceHost, AnswersServeAndRefuseWithTheRightHeaders) {
  SurfaceHostState s;
  EXPECT_EQ(s.stage("<p>hi</p>", "tok"), "/tok");
  auto ok = get(s, "tolksurface://localhost/tok");
  EXPECT_EQ(ok.status, 200);
  // Vector equality makes the order of the headers part of the check, not just their names and
  // values.
  EXPECT_EQ(ok.headers, (Headers{{"Content-Type", "text/html; charset=utf-8"},
                                 {"Content-Security-Policy", std::string(kSurfaceCsp)},
                                 {"Cache-Control", "no-store"}}));
  EXPECT_EQ(ok.body, wrap_surface_page("<p>hi</p>"));

  auto missing = get(s, "tolksurface://localhost/other");
  EXPECT_EQ(missing.status, 404);
  // The refusal still carries the policy, but no content type or cache header.
  EXPECT_EQ(missing.headers, (Headers{{"Content-Security-Policy", std::string(kSurfaceCsp)}}));
  EXPECT_TRUE(missing.body.empty());

  // Serving does not consume the document.
  EXPECT_EQ(get(s, "tolksurface://localhost/tok").status, 200);
}

TEST(SurfaceHost, RequestPathForms) {
  SurfaceHostState s;
  s.stage("x", "tok");
  // Each case runs against the single staged token "tok", so the status alone tells whether the
  // URI was reduced to exactly that token.
  struct Case {
    const char* uri;
    int status;
  } cases[] = {
      {"tolksurface://localhost//tok", 200},      // several leading slashes
      {"tolksurface://localhost///tok", 200},
      {"tolksurface://localhost/tok?v=1", 200},   // query ignored
      {"tolksurface://localhost/tok#frag", 200},  // fragment ignored
      {"tolksurface://localhost/tok/", 404},      // trailing slash
      {"tolksurface://localhost/TOK", 404},       // exact bytes
      {"tolksurface://localhost", 404},           // empty path seeks the empty token
      {"tolksurface://localhost/", 404},
  };
  for (const auto& c : cases) {
    // Names the URI in a failure message, since the loop shares one assertion.
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(get(s, c.uri).status, c.status);
  }
  // A 404 does not show which path was sought, so the parsed path is checked directly here.
  EXPECT_EQ(request_path("tolksurface://localhost"), "/");
  EXPECT_EQ(request_path("tolksurface://localhost/a/b?q#f"), "/a/b");
}

TEST(SurfaceHost, KeepsTheNewestEight) {
  SurfaceHostState s;
  // Nine documents against a limit of eight: t1 is dropped, and t2 to t9 must each still return
  // their own body.
  for (int i = 1; i <= 9; ++i) s.stage("doc" + std::to_string(i), "t" + std::to_string(i));
  EXPECT_EQ(get(s, "tolksurface://localhost/t1").status, 404);
  for (int i = 2; i <= 9; ++i) {
    auto r = get(s, "tolksurface://localhost/t" + std::to_string(i));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, wrap_surface_page("doc" + std::to_string(i)));
  }
}

TEST(SurfaceHost, SameTokenTwiceServesTheFirstAndClearsBoth) {
  SurfaceHostState s;
  s.stage("first", "t");
  s.stage("second", "t");
  s.stage("other", "u");
  // Both documents stay in the list, and the search runs from the oldest, so "first" hides
  // "second".
  EXPECT_EQ(s.body_for("/t"), wrap_surface_page("first"));
  s.clear_token("t");
  // Had only the first match been removed, "second" would now be served. The document under "u"
  // shows that other tokens are untouched.
  EXPECT_FALSE(s.body_for("/t"));
  EXPECT_TRUE(s.body_for("/u"));
  s.clear();
  EXPECT_FALSE(s.body_for("/u"));
}

TEST(SurfaceHost, SchemeHandlerFindsTheStateThroughTheApplication) {
  auto app = std::make_shared<HeadlessAppHandle>();
  // Before setup registered the state: nothing to serve.
  EXPECT_EQ(surface_scheme_handler(app, {"tolksurface://localhost/t", "GET"}).status, 404);
  // The state is staged before it is registered, and the handler sees the document because the
  // registry shares the object rather than copying it.
  auto state = std::make_shared<SurfaceHostState>();
  state->stage("x", "t");
  app->state().manage(state, "SurfaceHostState");
  EXPECT_EQ(surface_scheme_handler(app, {"tolksurface://localhost/t", "GET"}).status, 200);
}

}  // namespace
}  // namespace tolk::app
