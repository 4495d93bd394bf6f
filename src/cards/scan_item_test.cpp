/*
 * Checks the two written forms byte for byte, then reads them back, and last feeds the reader
 * short, loose and faulty input. Two sample records cover the optional fields between them: the
 * row has a name and lacks the rest, the group lacks only the name.
 */
#include "cards/scan_item.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/errors.hpp"

namespace tolk::cards {
namespace {

using tolk::testing::error_of;

ScanItem row_without_size() {
  ScanItem item;
  item.kind = "row";
  item.name = "Zoom.app";
  item.klass = "app";
  item.count = 1;
  item.destination = "admin";
  return item;
}

ScanItem full_group() {
  ScanItem item;
  item.kind = "group";
  item.klass = "cache_log";
  item.folder = "~/Library/Caches";
  // The largest 64-bit value. A detour through double would round it up to 2^64, so it shows that
  // the count stays an integer.
  item.count = 18446744073709551615ull;
  item.size = "1.2 GB";
  item.destination = "trash";
  item.suffix = "~/Library/Caches";
  return item;
}

TEST(ScanItemTest, BothWrittenForms) {
  EXPECT_EQ(
      to_json(row_without_size()).dump(),
      R"({"class":"app","count":1,"destination":"admin","kind":"row","name":"Zoom.app","size":null})");
  EXPECT_EQ(
      to_json_text(row_without_size()),
      R"({"kind":"row","name":"Zoom.app","class":"app","count":1,"size":null,"destination":"admin"})");
  EXPECT_EQ(
      to_json_text(full_group()),
      R"({"kind":"group","class":"cache_log","folder":"~/Library/Caches","count":18446744073709551615,"size":"1.2 GB","destination":"trash","suffix":"~/Library/Caches"})");
}

// Equality covers all fields, so an absent name and a null size must both come back as empty
// optionals.
TEST(ScanItemTest, WrittenAndReadBackIsTheSameRecord) {
  for (const ScanItem& item : {row_without_size(), full_group()}) {
    EXPECT_EQ(scan_item_from_json(to_json(item)), item);
    EXPECT_EQ(scan_item_from_json(json::parse(to_json_text(item))), item);
  }
}

TEST(ScanItemTest, Reading) {
  // The unknown key holds an object and must be skipped without an error.
  ScanItem minimal = scan_item_from_json(json::parse(
      R"({"kind":"group","class":"cache_log","count":3,"destination":"trash","added_by_frontend":{"x":1}})"));
  EXPECT_EQ(minimal.kind, "group");
  EXPECT_EQ(minimal.count, 3u);
  EXPECT_FALSE(minimal.name || minimal.folder || minimal.size || minimal.suffix);
  EXPECT_EQ(
      scan_item_from_json(
          json::parse(R"({"kind":"row","class":"a","count":2.0,"destination":"t","name":null})"))
          .count,
      2u);

  // Seven values end at destination, the last required field, so suffix may be left off the end.
  ScanItem seven = scan_item_from_json(
      json::parse(R"(["row","Zoom.app","app","~/Applications",1,null,"trash"])"));
  EXPECT_EQ(seven.name, "Zoom.app");
  EXPECT_EQ(seven.folder, "~/Applications");
  EXPECT_FALSE(seven.size || seven.suffix);
  EXPECT_EQ(seven.destination, "trash");

  // Most entries break one rule. The first eight of the nine values would make a valid record, so
  // only the length can refuse them; the two values stop before class.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"no count", R"({"kind":"row","class":"app","destination":"trash"})"},
      {"count -1", R"({"kind":"row","class":"app","count":-1,"destination":"trash"})"},
      {"count 1.5", R"({"kind":"row","class":"app","count":1.5,"destination":"trash"})"},
      {"count as text", R"({"kind":"row","class":"app","count":"1","destination":"trash"})"},
      {"name as a number",
       R"({"kind":"row","name":5,"class":"app","count":1,"destination":"trash"})"},
      {"kind missing", R"({"class":"app","count":1,"destination":"trash"})"},
      {"destination null", R"({"kind":"row","class":"app","count":1,"destination":null})"},
      {"two values", R"(["row","Zoom.app"])"},
      {"nine values", R"(["row",null,"app",null,1,null,"trash",null,"x"])"},
      {"a string", R"("row")"},
      {"null", "null"},
  };
  for (const auto& [name, text] : bad) {
    SCOPED_TRACE(name);
    // Only the fact of a refusal is checked here, so the message wording may change freely.
    EXPECT_NE(error_of([&] { (void)scan_item_from_json(json::parse(text)); }), "<no error>");
  }
}

}  // namespace
}  // namespace tolk::cards
