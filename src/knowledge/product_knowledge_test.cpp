/*
 * Checks how product knowledge is rendered and how the tool behaves over HTTP. The plain tests
 * pass JSON straight through the parser and renderer, or aim the tool at a closed port. The
 * fixture tests run a local server whose single route returns whatever answer() set last, so each
 * test sets a reply, calls ask() and compares the text and data of the result.
 */
#include "knowledge/product_knowledge.hpp"

#include <gtest/gtest.h>

#include <string>

#include "backend/credentials.hpp"
#include "core/env.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::knowledge {
namespace {

using nlohmann::json;
using tolk::testing::ScriptedResponse;

constexpr const char* kHead = "Tolk product knowledge (live from the server \xE2\x80\x94 quote these, don't guess):\n";

class ProductKnowledgeTest : public tolk::testing::TempEnvTest {
 protected:
  // env_ is declared after srv, so the server already exists when its base URL is read here, and
  // the variable is restored before the server goes away.
  ProductKnowledgeTest() : env_({{"TOLK_CONSUMER_URL", srv.base_url()}}) {
    // The handler reads reply when a request arrives, so answer() changes the next response
    // without registering the route again.
    srv.on("GET", "/product/knowledge", [this](const tolk::testing::RecordedRequest&) { return reply; });
  }
  tools::ToolResult ask(const json& input = json::object()) { return ProductKnowledgeTool().execute(input); }
  void answer(int status, std::string body) {
    reply.status = status;
    reply.body = std::move(body);
  }

  tolk::testing::TestHttpServer srv;
  ScriptedResponse reply;

 private:
  ScopedEnv env_;
};

// The sections come out in a fixed order, whatever the order in the JSON: the third row gives
// pricing first, yet the account and client parts precede it. The last row separates a missing
// header, which gets a default title, from an empty one, which leaves an empty title line.
TEST(ProductBrief, RendersEachSectionExactly) {
  struct Row {
    const char* answer;
    std::string brief;
  } rows[] = {
      {"{}", std::string(kHead) + "\n(No product knowledge is currently published.)\n"},
      {R"({"faq":[{"q":"Is it safe?","a":"Yes."}],"pricing_note":"hidden without options"})",
       std::string(kHead) + "\nFAQ\nQ: Is it safe?\nA: Yes.\n"},
      {R"({"pricing":[{"name":"Monthly","price":"$5","unit":"/mo"},)"
       R"({"name":"Yearly","price":"$50","detail":"billed yearly"}],"pricing_note":"VAT included",)"
       R"("account_header":"Your plan","account_facts":["Plan: Pro"],"client_facts":["Version 1.55.0"]})",
       std::string(kHead) + "\nYour plan\n- Plan: Pro\n\nThis copy of Tolk\n- Version 1.55.0\n\nPricing\n" +
           "- Monthly: $5/mo\n- Yearly: $50 \xE2\x80\x94 billed yearly\n(VAT included)\n"},
      {R"({"account_facts":["a"],"client_header":"","client_facts":["c"]})",
       std::string(kHead) + "\nYour Tolk account\n- a\n\n\n- c\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.answer);
    EXPECT_EQ(render_brief(parse_product_knowledge(r.answer)), r.brief);
  }
}

TEST_F(ProductKnowledgeTest, AnswersAndFailuresAreOrdinaryResults) {
  answer(200, R"({"version":"1.55.0","faq":[{"q":"q","a":"a"}],"unknown":1})");
  auto ok = ask();
  EXPECT_EQ(ok.output, std::string(kHead) + "\nFAQ\nQ: q\nA: a\n");
  // The version travels only in the data; the expected text above does not contain it.
  EXPECT_EQ(ok.data, (json{{"version", "1.55.0"}}));
  answer(200, "{}");
  EXPECT_EQ(ask().data, (json{{"version", nullptr}}));

  // The 503 row has a body that parses, so the status alone decides. The other rows fail on a
  // missing price, a repeated key and text that is not JSON.
  struct Row {
    int status;
    const char* body;
    const char* output;
    const char* error;
  } rows[] = {
      {503, "{}", "Product information isn't available right now.", "http_error"},
      {200, R"({"pricing":[{"name":"Monthly"}]})", "Product information couldn't be read right now.", "parse_failed"},
      {200, R"({"version":"a","version":"b"})", "Product information couldn't be read right now.", "parse_failed"},
      {200, "not json", "Product information couldn't be read right now.", "parse_failed"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body);
    answer(r.status, r.body);
    auto res = ask();
    EXPECT_EQ(res.output, r.output);
    EXPECT_EQ(res.data["error"], r.error);
  }
  // The server still holds the loop's last reply, "not json".
  EXPECT_NE(ask().data.value("detail", ""), "");  // the parse error's text travels in "detail"
}

TEST_F(ProductKnowledgeTest, TheQueryTravelsEncodedAndOnlyWhenGiven) {
  answer(200, "{}");
  // An empty query must give the same bare target as no query at all.
  ask({{"query", ""}});
  ask({{"query", "refund?"}});
  auto reqs = srv.requests_to("/product/knowledge");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/product/knowledge");
  EXPECT_EQ(reqs[1].target, "/product/knowledge?q=refund%3F");
}

TEST(ProductKnowledgeOffline, AnUnreachableBackendIsAResult) {
  ScopedEnv env({{"TOLK_CONSUMER_URL", "http://127.0.0.1:" + std::to_string(tolk::testing::closed_port())}});
  auto r = ProductKnowledgeTool().execute(json::object());
  EXPECT_EQ(r.output, "Couldn't reach Tolk's servers for product info right now.");
  EXPECT_EQ(r.data["error"], "fetch_failed");
  EXPECT_TRUE(r.data["detail"].is_string());
}

}  // namespace
}  // namespace tolk::knowledge
