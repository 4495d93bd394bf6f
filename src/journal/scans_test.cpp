// Scan results (one row per scan type and path, filters, literal path prefixes), scan jobs
// and health scores.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "journal/journal_test_util.hpp"
#include "journal/scans.hpp"

namespace tolk::journal {
namespace {

using test::count_rows;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The fixture pins the clock to 1714557600 seconds, which is 2024-05-01T10:00:00 UTC, so a test
// can compare scanned_at with an exact string instead of a range.
class ScansTest : public test::StoreTest {
 protected:
  ScansTest() { clock_.set(from_unix_secs(1'714'557'600)); }

  // Fields not passed here keep the defaults of ScanRow, which lets the replacement test see
  // whether a second write clears what the first one stored.
  static ScanRow row(std::string path, std::optional<double> value,
                     std::optional<std::string> category = std::nullopt) {
    ScanRow r;
    r.path = std::move(path);
    r.value_num = value;
    r.category = std::move(category);
    return r;
  }
  // A row stored without a path shows up as "<null>", so it makes a list comparison fail visibly
  // instead of throwing from an empty optional.
  std::vector<std::string> paths(const std::vector<ScanResult>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.path.value_or("<null>"));
    return out;
  }
  // The scan type is fixed to "disk" here; rows a test stores under another type must therefore
  // stay out of the result.
  std::vector<std::string> query(std::optional<std::string> category, std::optional<double> min,
                                 std::optional<std::string> prefix, std::uint64_t limit = 100) {
    return paths(query_scan_results(db, "disk", category, min, prefix, limit));
  }
};

TEST_F(ScansTest, SamePathIsReplacedAndScanTypesStayApart) {
  // This first row fills each optional field, so the plain row written over it later can prove
  // that a replacement resets old values rather than merging with them.
  ScanRow first = row("/Users/me/Movies", 10.0, "large");
  first.key = "size";
  first.value_text = "10 GB";
  first.metadata = R"({"files":3})";
  first.long_unopened = true;
  first.generation = 4;
  upsert_scan_results(db, "disk", {first});
  upsert_scan_results(db, "backup", {row("/Users/me/Movies", 1.0)});
  // Moving the clock by 250 ms separates the two writes: a replaced row must carry .250, not the
  // time of its first insert.
  clock_.advance(std::chrono::milliseconds(250));
  upsert_scan_results(db, "disk", {row("/Users/me/Movies", 12.5), row("/Users/me/Music", 2.0)});

  // Results come by falling value, so Movies with 12.5 is disk[0] and Music with 2.0 is disk[1].
  auto disk = query_scan_results(db, "disk", std::nullopt, std::nullopt, std::nullopt, 10);
  ASSERT_EQ(disk.size(), 2u);
  const ScanResult& movies = disk[0];
  EXPECT_EQ(movies.scan_type, "disk");
  EXPECT_EQ(movies.path, "/Users/me/Movies");
  EXPECT_EQ(movies.value_num, 12.5);
  EXPECT_EQ(movies.category, std::nullopt);
  EXPECT_EQ(movies.key, std::nullopt);
  EXPECT_EQ(movies.value_text, std::nullopt);
  EXPECT_EQ(movies.metadata, std::nullopt);
  EXPECT_FALSE(movies.long_unopened);
  EXPECT_EQ(movies.generation, 0);
  EXPECT_EQ(movies.scanned_at, "2024-05-01T10:00:00.250+00:00");
  EXPECT_EQ(disk[1].scanned_at, movies.scanned_at);  // one time for the whole call

  // The same path under "backup" keeps its own value 1.0, untouched by both writes to "disk".
  auto backup = query_scan_results(db, "backup", std::nullopt, std::nullopt, std::nullopt, 10);
  ASSERT_EQ(backup.size(), 1u);
  EXPECT_EQ(backup[0].value_num, 1.0);
  // Three rows remain: Movies and Music for "disk", Movies for "backup". A replacement that left
  // the old row behind would give four.
  EXPECT_EQ(count_rows(db, "system_scan_results"), 3);

  // Every optional value survives a round trip.
  upsert_scan_results(db, "disk", {first});
  // Only the rewritten Movies row has the category "large"; Music was stored without one, so the
  // filter has to skip rows with no category.
  auto again = query_scan_results(db, "disk", std::string("large"), std::nullopt, std::nullopt, 1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].key, "size");
  EXPECT_EQ(again[0].value_text, "10 GB");
  EXPECT_EQ(again[0].metadata, R"({"files":3})");
  EXPECT_TRUE(again[0].long_unopened);
  EXPECT_EQ(again[0].generation, 4);
}

TEST_F(ScansTest, FiltersCombineAndRowsWithoutValueComeLast) {
  upsert_scan_results(db, "disk",
                      {row("/a/1", 5.0, "cache"), row("/a/2", 50.0, "cache"),
                       row("/a/3", std::nullopt, "cache"), row("/b/1", 70.0, "cache"),
                       row("/a/4", 60.0, "logs"), row("/a/5", 1.0, "cache")});
  // At 99.0 this row would head the unfiltered lists below if the scan type were ignored.
  upsert_scan_results(db, "network", {row("/a/9", 99.0, "cache")});

  // The order follows the values 70, 60, 50, 5, 1 and then the row without one.
  EXPECT_THAT(query(std::nullopt, std::nullopt, std::nullopt),
              ElementsAre("/b/1", "/a/4", "/a/2", "/a/1", "/a/5", "/a/3"));
  // The minimum is inclusive: /a/1 at exactly 5.0 stays, while /a/5 at 1.0 and /a/3 without a
  // value drop out. The category removes /a/4 and the prefix removes /b/1.
  EXPECT_THAT(query("cache", 5.0, "/a/"), ElementsAre("/a/2", "/a/1"));
  EXPECT_THAT(query(std::nullopt, 5.0, "/a/"), ElementsAre("/a/4", "/a/2", "/a/1"));
  // With no minimum the row without a value is back, still last.
  EXPECT_THAT(query("cache", std::nullopt, "/a/"), ElementsAre("/a/2", "/a/1", "/a/5", "/a/3"));
  EXPECT_THAT(query(std::nullopt, std::nullopt, "/b"), ElementsAre("/b/1"));
  EXPECT_THAT(query("logs", std::nullopt, std::nullopt), ElementsAre("/a/4"));
  // The limit applies after sorting, so 2 keeps the two largest values rather than the first two
  // inserted; 0 means no rows, not no limit.
  EXPECT_THAT(query(std::nullopt, std::nullopt, std::nullopt, 2), ElementsAre("/b/1", "/a/4"));
  EXPECT_THAT(query(std::nullopt, std::nullopt, std::nullopt, 0), IsEmpty());
}

TEST_F(ScansTest, PathPrefixMatchesItsWildcardsLiterally) {
  // The paths come in pairs that a wildcard reading of "_", "%" or a backslash would confuse, such
  // as a_b and aXb. The values rise from 1 to 7, so expected lists run opposite to the insert
  // order.
  upsert_scan_results(db, "disk",
                      {row("/tmp/a_b/x", 1.0), row("/tmp/aXb/x", 2.0), row("/tmp/100%/x", 3.0),
                       row("/tmp/100 percent/x", 4.0), row("/tmp/back\\slash", 5.0),
                       row("/tmp/backXslash", 6.0), row("/TMP/A_B/y", 7.0)});
  struct Case {
    std::string prefix;
    std::vector<std::string> expected;
  };
  // A lone "%" or "_" finds nothing because no stored path begins with that character, whereas the
  // empty prefix filters nothing and gives back the seven rows.
  const Case cases[] = {
      {"/tmp/a_b", {"/TMP/A_B/y", "/tmp/a_b/x"}},  // ASCII letters still match either case
      {"/tmp/100%", {"/tmp/100%/x"}},
      {"/tmp/back\\", {"/tmp/back\\slash"}},
      {"%", {}},
      {"_", {}},
      {"", {"/TMP/A_B/y", "/tmp/backXslash", "/tmp/back\\slash", "/tmp/100 percent/x",
            "/tmp/100%/x", "/tmp/aXb/x", "/tmp/a_b/x"}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(query(std::nullopt, std::nullopt, c.prefix), ElementsAreArray(c.expected))
        << c.prefix;
  }
}

// A job ranks by updated_at, or by started_at while updated_at is NULL. That gives j2 09:30, j3
// 09:10 and j1 09:00, though j3 started before j1.
TEST_F(ScansTest, ScanJobsRankByLastUpdateOrStart) {
  EXPECT_EQ(get_latest_scan_job(db, "disk"), std::nullopt);
  db.exec(
      "INSERT INTO scan_jobs (id, scan_type, status, started_at, updated_at) VALUES "
      "('j1', 'disk', 'done', '2024-05-01T08:00:00+00:00', '2024-05-01T09:00:00+00:00'),"
      "('j2', 'disk', 'running', '2024-05-01T09:30:00+00:00', NULL),"
      "('j3', 'disk', 'paused', '2024-05-01T07:00:00+00:00', '2024-05-01T09:10:00+00:00'),"
      "('n1', 'network', 'done', '2024-05-01T10:00:00+00:00', NULL)");
  // These values fill the nullable columns of j2, so its JSON shows them set while j1 below shows
  // the same keys as null or default.
  db.exec(
      "UPDATE scan_jobs SET progress_pct = 40, progress_detail = 'Library', budget_secs = 120, "
      "config = '{\"roots\":[\"/\"]}' WHERE id = 'j2'");

  // The network job n1 is newer at 10:00, but the lookup stays within the requested scan type.
  auto latest = get_latest_scan_job(db, "disk");
  ASSERT_TRUE(latest);
  // The config column holds JSON as text and comes out as an escaped string, not as a nested
  // object.
  EXPECT_EQ(to_compact(ojson(*latest)),
            R"({"id":"j2","scan_type":"disk","status":"running","progress_pct":40,)"
            R"("progress_detail":"Library","budget_secs":120,)"
            R"("started_at":"2024-05-01T09:30:00+00:00","updated_at":null,"completed_at":null,)"
            R"("config":"{\"roots\":[\"/\"]}"})");

  std::vector<std::string> ids;
  for (const auto& j : list_scan_jobs(db)) ids.push_back(j.id);
  EXPECT_THAT(ids, ElementsAre("n1", "j2", "j3", "j1"));
  // The insert gave no progress for j1, so the 0 comes from the column default; the other unset
  // columns stay null.
  EXPECT_EQ(to_compact(ojson(list_scan_jobs(db).back())),
            R"({"id":"j1","scan_type":"disk","status":"done","progress_pct":0,)"
            R"("progress_detail":null,"budget_secs":null,)"
            R"("started_at":"2024-05-01T08:00:00+00:00",)"
            R"("updated_at":"2024-05-01T09:00:00+00:00","completed_at":null,"config":null})");
}

TEST_F(ScansTest, HealthScoresNewestFirstWithinTheLimit) {
  // The insert names no columns, so it depends on the column order of health_scores. By
  // computed_at the order is h2, h3, h1, which differs from the insert order.
  db.exec(
      "INSERT INTO health_scores VALUES "
      "('h1', 71, 'C', '{\"disk\":50}', '2024-05-01T08:00:00+00:00', NULL),"
      "('h2', 93, 'A', '{\"disk\":90}', '2024-05-02T08:00:00+00:00', 'dev-1'),"
      "('h3', 85, 'B', '{}', '2024-05-01T20:00:00+00:00', NULL)");
  auto ids = [&](std::int64_t limit) {
    std::vector<std::string> out;
    for (const auto& h : list_health_scores(db, limit)) out.push_back(h.id);
    return out;
  };
  EXPECT_THAT(ids(2), ElementsAre("h2", "h3"));
  EXPECT_THAT(ids(0), IsEmpty());
  // A negative limit means no limit, unlike 0, which gives an empty list.
  EXPECT_THAT(ids(-1), ElementsAre("h2", "h3", "h1"));
  EXPECT_EQ(to_compact(ojson(list_health_scores(db, 1)[0])),
            R"({"id":"h2","score":93,"grade":"A","categories":"{\"disk\":90}",)"
            R"("computed_at":"2024-05-02T08:00:00+00:00","device_id":"dev-1"})");
  EXPECT_EQ(to_compact(ojson(list_health_scores(db, -1)[2])),
            R"({"id":"h1","score":71,"grade":"C","categories":"{\"disk\":50}",)"
            R"("computed_at":"2024-05-01T08:00:00+00:00","device_id":null})");
}

TEST_F(ScansTest, DatabaseErrorsPassThroughUnwrapped) {
  // SQLite keeps 'high' as text in an INTEGER column because it cannot be converted, and
  // 9999999999 fits its 64-bit storage but exceeds 2147483647. Both inserts succeed, and the
  // errors appear on reading.
  db.exec(
      "INSERT INTO health_scores VALUES ('h', 'high', 'A', '{}', 't', NULL);"
      "INSERT INTO scan_jobs (id, scan_type, status, budget_secs) VALUES ('j', 'disk', 's', "
      "9999999999)");
  // A chain with a single entry shows that no context text is put around the error. Column numbers
  // in the message count from zero.
  EXPECT_THAT(test::error_chain([&] { list_health_scores(db, 5); }),
              ElementsAre("column 1 (score) holds TEXT, not an integer"));
  EXPECT_THAT(test::error_chain([&] { list_scan_jobs(db); }),
              ElementsAre("column 5 (budget_secs) value 9999999999 does not fit a 32-bit integer"));

  db.exec("DROP TABLE system_scan_results");
  EXPECT_THAT(test::error_chain([&] { upsert_scan_results(db, "disk", {row("/a", 1.0)}); }),
              ElementsAre("no such table: system_scan_results"));
  EXPECT_THAT(test::error_chain([&] {
                query_scan_results(db, "disk", std::nullopt, std::nullopt, std::nullopt, 5);
              }),
              ElementsAre("no such table: system_scan_results"));
}

TEST_F(ScansTest, AFailedWriteKeepsTheRowsBeforeIt) {
  // RAISE(ABORT) undoes only the statement that fired the trigger, so what happens to the earlier
  // rows depends on whether the call groups its rows.
  db.exec(
      "CREATE TRIGGER no_bad BEFORE INSERT ON system_scan_results WHEN NEW.path = '/bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THAT(test::error_chain([&] {
                upsert_scan_results(db, "disk", {row("/ok", 1.0), row("/bad", 2.0), row("/late", 3.0)});
              }),
              ElementsAre("refused"));
  // /ok was written before the failure and stays, so the call is not all or nothing. /late comes
  // after the refused row and is not reached.
  EXPECT_THAT(query(std::nullopt, std::nullopt, std::nullopt), ElementsAre("/ok"));
}

}  // namespace
}  // namespace tolk::journal
