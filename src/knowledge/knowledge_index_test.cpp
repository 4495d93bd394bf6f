/*
 * Checks how a query becomes quoted terms, and when the start-up check rebuilds the index. The
 * start-up tests count the log lines of a run: one line means a rebuild was tried, none that the
 * index was kept.
 */
#include "knowledge/knowledge_index.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.hpp"
#include "knowledge/knowledge_test_util.hpp"

namespace tolk::knowledge::knowledge_index {
namespace {

TEST(QueryTerms, WordsThenSynonymsEachOnce) {
  EXPECT_TRUE(query_terms("  ?!… ").empty());
  // The hyphen splits "Wi-Fi" into two words, neither of which is in a synonym group.
  EXPECT_EQ(query_terms("Wi-Fi keeps dropping"),
            (std::vector<std::string>{"\"wi\"", "\"fi\"", "\"keeps\"", "\"dropping\""}));
  EXPECT_EQ(match_expression(query_terms("wifi")),
            "\"wifi\" OR \"wireless\" OR \"network\" OR \"internet\" OR \"connection\"");
  // Repeats use up the limit of eight words though they add no term: three printers and "a" to "e"
  // fill it, so "f" is dropped.
  EXPECT_EQ(query_terms("Printer printer PRINTER a b c d e f"),
            (std::vector<std::string>{"\"printer\"", "\"print\"", "\"printing\"", "\"a\"", "\"b\"", "\"c\"", "\"d\"",
                                      "\"e\""}));
  EXPECT_EQ(query_terms("say \"hi\" OR NOT x*"),
            (std::vector<std::string>{"\"say\"", "\"hi\"", "\"or\"", "\"not\"", "\"x\""}));
}

class StartupIndexTest : public test::KnowledgeTest {
 protected:
  StartupIndexTest() : db(open_db()) { note("devices/printer.md", "# Printer\n"); }
  // The temporary from lock() lives until the full expression ends, so the lock is held for the
  // whole call.
  std::vector<std::string> run() {
    std::vector<std::string> lines;
    ScopedLogSink sink([&](const std::string& l) { lines.push_back(l); });
    (void)rebuild_if_stale(*db->lock(), kd, "1.55.0");
    return lines;
  }
  std::shared_ptr<journal::SharedDb> db;
};

TEST_F(StartupIndexTest, RebuildsForANewVersionOrAnEmptyIndexOnly) {
  EXPECT_EQ(run(), (std::vector<std::string>{"[knowledge] FTS index rebuilt (1 files) for v1.55.0"}));
  EXPECT_EQ(journal::get_setting(*db->lock(), "knowledge_fts_app_version"), "1.55.0");
  EXPECT_TRUE(run().empty());

  // The stored version still matches here, so the empty table alone must cause the rebuild.
  db->lock()->exec("DELETE FROM knowledge_fts");
  EXPECT_EQ(run().size(), 1u);

  // Now the table has rows, and the older version alone must cause it.
  journal::set_setting(*db->lock(), "knowledge_fts_app_version", "1.54.0");
  EXPECT_EQ(run().size(), 1u);
  EXPECT_EQ(journal::get_setting(*db->lock(), "knowledge_fts_app_version"), "1.55.0");
}

TEST_F(StartupIndexTest, AFailedRebuildLeavesTheVersionUnset) {
  // The replacement table lacks the columns the insert names, so the rebuild fails after its
  // transaction has begun.
  db->lock()->exec("DROP TABLE knowledge_fts; CREATE TABLE knowledge_fts (x)");
  auto lines = run();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[knowledge] FTS rebuild failed (search falls back to substring): ", 0), 0u);
  EXPECT_EQ(journal::get_setting(*db->lock(), "knowledge_fts_app_version"), std::nullopt);
}

}  // namespace
}  // namespace tolk::knowledge::knowledge_index
