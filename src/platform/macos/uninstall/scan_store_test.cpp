/*
 * Tests the scan store with a hand-built scan of seven rows and five groups, a small bundle in a
 * temporary folder and a clock the tests move by hand. The fixture writes the bundle before a test
 * body runs, because put reads its status from disk. The tests go through lifetime and ownership,
 * eviction, the choices and refusals of expand, picks, approval cards and checklist items.
 * Refusals are mostly compared as whole texts, so a changed wording in the store shows up here.
 */
#include "platform/macos/uninstall/scan_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/ids.hpp"
#include "core/time.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::uninstall::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Row make_row(std::string id, Class c, bool removable, std::string path, std::optional<std::uint64_t> size = 1024,
             bool admin = false) {
  Row r;
  r.id = std::move(id);
  r.klass = c;
  r.removable = removable;
  r.path = std::move(path);
  r.size_bytes = size;
  r.needs_admin = admin;
  return r;
}

class ScanStoreTest : public ::testing::Test {
 protected:
  ScanStoreTest() : scoped_(clock_) {
    const fs::path app = tmp_.path() / "Foo.app";
    // Only this bundle has to exist on disk. The row paths below are plain text to the store and
    // are never opened.
    testing::write_file(app / "Contents" / "Info.plist", "<plist/>");
    scan_.app.name = "Foo";
    scan_.app.path = app.string();
    scan_.app.bundle_id = "com.vendor.foo";
    const std::string h = "/Users/u";
    // The rows are chosen to reach the store's branches: r1 is an uninstaller, r3 has no size, r5
    // needs admin rights, and r6 and r7 cannot be removed.
    scan_.rows = {make_row("r1", Class::VendorUninstaller, true, "/Applications/Uninstall Foo.app"),
                  make_row("r2", Class::App, true, "/Applications/Foo.app", 2048),
                  make_row("r3", Class::CacheLog, true, h + "/Library/Caches/com.vendor.foo", std::nullopt),
                  make_row("r4", Class::CacheLog, true, h + "/Library/Logs/Foo"),
                  make_row("r5", Class::Background, true, "/Library/LaunchDaemons/com.vendor.foo.plist", 10, true),
                  make_row("r6", Class::UserData, false, h + "/Library/Application Support/Foo")};
    // Index 5 is r6, which carries a demotion, while r7 gets a refusal reason below. Together they
    // run both detail branches of expand.
    scan_.rows[5].demoted = "scan_incomplete";
    scan_.rows.push_back(make_row("r7", Class::Kext, false, "/Library/Extensions/Foo.kext"));
    scan_.rows[6].refused_reason = "no";
    // The last group names r99, which no row carries, so that checklist_item meets a group without
    // rows.
    scan_.groups = {{"g:vendor_uninstaller", {"r1"}},
                    {"g:app", {"r2"}},
                    {"g:background", {"r5"}},
                    {"g:cache_log", {"r3", "r4"}},
                    {"g:ghost", {"r99"}}};
  }

  std::string put_scan(std::string_view conversation) {
    // The check below is an EXPECT because gtest's ASSERT macros cannot be used in a function that
    // returns a value. An empty id then lets the test go on and fail at its own checks.
    auto id = put(conversation, scan_, clock_.mono());
    EXPECT_TRUE(id.has_value());
    return id.value_or("");
  }

  testing::TempDir tmp_;
  // scoped_ is built from clock_, so clock_ must stay declared before it. Members are destroyed in
  // reverse order, which ends scoped_ first.
  ManualClock clock_;
  ScopedClock scoped_;
  Scan scan_;
};

TEST_F(ScanStoreTest, ScanIdsAreShortLowerHexAndLiveUnder1800Seconds) {
  const std::string conv = uuid_v4();
  const std::string id = put_scan(conv);
  ASSERT_EQ(id.size(), 14u);
  EXPECT_TRUE(is_scan_reference(id + ":r1"));
  EXPECT_EQ(id.find_first_not_of("s-0123456789abcdef"), std::string::npos);
  const MonoTime stored = clock_.mono();

  // The time is passed in, so the edge is tested without moving the clock: 1799 s is the last
  // whole second at which the scan is found.
  auto got = get(conv, id, stored + 1799s);
  ASSERT_TRUE(std::holds_alternative<Stored>(got));
  EXPECT_EQ(std::get<Stored>(got).scan, scan_);
  EXPECT_EQ(std::get<Stored>(got).identity, BundleIdentity::of(scan_.app.path));

  const std::string refusal = unknown_scan_text(id);
  EXPECT_EQ(std::get<std::string>(get(conv, id, stored + 1800s)), refusal);
  // Asked at age zero, so only the conversation can be the cause of this refusal.
  EXPECT_EQ(std::get<std::string>(get("another conversation", id, stored)), refusal);
  EXPECT_EQ(std::get<std::string>(get(conv, "s-000000000000", stored)), unknown_scan_text("s-000000000000"));

  // The operations that read the clock themselves see the same edge.
  clock_.advance(1799s);
  // The clock now stands at 1799 s. One more second brings it to the 1800 s edge that get was
  // tested with above.
  EXPECT_TRUE(std::holds_alternative<std::vector<std::string>>(expand_for_session(conv, id, {"r2"})));
  clock_.advance(1s);
  EXPECT_EQ(std::get<std::string>(expand_for_session(conv, id, {"r2"})), refusal);
}

TEST_F(ScanStoreTest, SixtyFifthScanPushesOutTheOldestAndAnUnreadableAppIsNotStored) {
  const std::string conv = uuid_v4();
  const std::string first = put_scan(conv);
  const std::string second = put_scan(conv);
  // Two scans and 63 more make 65, one above the limit, so exactly the first is gone. Entries left
  // by earlier tests in the same process sit further forward and are pushed out before it.
  for (int i = 0; i < 63; ++i) put_scan(conv);
  EXPECT_TRUE(std::holds_alternative<std::string>(get(conv, first, clock_.mono())));
  EXPECT_TRUE(std::holds_alternative<Stored>(get(conv, second, clock_.mono())));

  Scan gone = scan_;
  gone.app.path = (tmp_.path() / "Missing.app").string();
  fs::create_directories(gone.app.path);  // a folder without Contents/Info.plist
  EXPECT_FALSE(put(conv, gone, clock_.mono()).has_value());
  // The second scan is now the oldest in a full list, so a failed put that still made room would
  // have lost it.
  EXPECT_TRUE(std::holds_alternative<Stored>(get(conv, second, clock_.mono())));
}

TEST_F(ScanStoreTest, ExpandTurnsPicksIntoRowIdsOrRefuses) {
  // An empty refusal means the rows are expected, otherwise the refusal text is.
  struct Case {
    std::vector<std::string> ids;
    std::vector<std::string> rows;
    std::string refusal;
  };
  // A group and one of its own rows overlap without repeating r4. Unremovable ids, in contrast,
  // are listed as often as they were given, so r6 appears twice. "R2" shows that ids are compared
  // with their case.
  const std::vector<Case> cases = {
      {{"g:cache_log", "r4"}, {"r3", "r4"}, ""},
      {{"r5", "r2", "r5"}, {"r2", "r5"}, ""},
      {{"r1"}, {"r1"}, ""},
      {{}, {}, "ids is empty: name the rows or groups to remove."},
      {{"r6", "nope", "r7", "x"}, {}, "Refused, nothing was changed: nope, x not in this scan. Use only ids and g:<class> groups from the scan."},
      {{"r6", "r7", "r6"}, {}, "Refused, nothing was changed: r6 (user_data, scan_incomplete), r7 (kext, no), r6 (user_data, scan_incomplete) cannot be removed. Remove them from ids."},
      {{"r1", "r2"}, {}, "Refused, nothing was changed: run the vendor uninstaller on its own (only its id), then scan again after it finishes and remove what it left."},
      {{"g:vendor_uninstaller", "g:app"}, {}, "Refused, nothing was changed: run the vendor uninstaller on its own (only its id), then scan again after it finishes and remove what it left."},
      {{"R2"}, {}, "Refused, nothing was changed: R2 not in this scan. Use only ids and g:<class> groups from the scan."},
  };
  for (const Case& c : cases) {
    // Each case needs at least one row or a refusal text, since front() is called when the refusal
    // is empty.
    SCOPED_TRACE(c.refusal.empty() ? c.rows.front() : c.refusal);
    Expansion e = expand(scan_, c.ids);
    if (c.refusal.empty()) {
      // The streamed text is evaluated only when the check fails, and then the variant does hold
      // the string.
      ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(e)) << std::get<std::string>(e);
      EXPECT_EQ(std::get<std::vector<std::string>>(e), c.rows);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(e));
      EXPECT_EQ(std::get<std::string>(e), c.refusal);
    }
  }
}

TEST_F(ScanStoreTest, PickedRowsAndApprovalRowsFollowTheStoredScan) {
  const std::string conv = uuid_v4();
  const std::string id = put_scan(conv);
  // The group gives r3 and r4, and r2 is named directly. The other three add nothing: r404 is no
  // row, one reference has another scan's id, and the bare "r5" has no scan id.
  auto picked = picked_rows(conv, id, {id + ":g:cache_log", id + ":r2", id + ":r404", "s-aaaaaaaaaaaa:r5", "r5"});
  ASSERT_TRUE(std::holds_alternative<std::set<std::string>>(picked));
  EXPECT_EQ(std::get<std::set<std::string>>(picked), (std::set<std::string>{"r2", "r3", "r4"}));

  auto none = picked_rows(conv, id, {"s-aaaaaaaaaaaa:r2"});
  EXPECT_EQ(std::get<std::string>(none), "The customer's pick names no rows of scan " + id +
                                              ". Show a checklist built from scan " + id + ", each option's ref set to \"" +
                                              id + ":<row or group id>\", and wait for their pick.");

  // Goes through harness_view so that the forwarding class is tested too. The cards follow scan
  // order, r3, r4, r5, although r5 was named first, so index 2 is r5.
  auto rows = harness_view().approval_rows(conv, id, {"r5", "g:cache_log"}, "/Users/u");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0], (harness::ApprovalRow{"r3", "com.vendor.foo", "~/Library/Caches", std::nullopt, "trash"}));
  EXPECT_EQ((*rows)[2], (harness::ApprovalRow{"r5", "com.vendor.foo.plist", "/Library/LaunchDaemons", "10 bytes", "admin"}));
  EXPECT_FALSE(approval_rows(conv, id, {"r6"}, "/Users/u").has_value());
  EXPECT_FALSE(approval_rows("other", id, {"r2"}, "/Users/u").has_value());
}

TEST_F(ScanStoreTest, RowCardWritesTheHomeFolderAsTilde) {
  // The second path lies directly in the home folder and gives a bare "~". The third shares the
  // home's bytes but not its last path part, so it stays as it is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/Users/u/Library/Logs/Foo", "~/Library/Logs"},
      {"/Users/u/Foo", "~"},
      {"/Users/uv/Foo", "/Users/uv"},
      {"/Foo", "/"},
  };
  for (const auto& [path, folder] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(row_card(make_row("r1", Class::CacheLog, true, path), "/Users/u").folder, folder);
  }
  EXPECT_EQ(row_card(make_row("r1", Class::CacheLog, true, "/Users/u/x"), "").folder, "/Users/u");
  // The row needs admin rights as well, which shows that the class decides before the flag.
  EXPECT_EQ(row_card(make_row("r1", Class::VendorUninstaller, true, "/A/U.app", 1, true), "").destination, "uninstaller");
}

TEST_F(ScanStoreTest, ChecklistItemsDescribeRowsAndGroups) {
  const std::string conv = uuid_v4();
  const std::string id = put_scan(conv);
  using Kind = cards::ScanRefLookup::Kind;

  // The item id has a colon of its own. The reference is cut at a fixed place, so "g:cache_log"
  // arrives whole.
  auto group = checklist_item(conv, id + ":g:cache_log", "/Users/u");
  ASSERT_EQ(group.kind, Kind::Item);
  EXPECT_EQ(group.item.kind, "group");
  EXPECT_FALSE(group.item.name.has_value());
  EXPECT_EQ(group.item.klass, "cache_log");
  EXPECT_FALSE(group.item.folder.has_value());  // ~/Library/Caches and ~/Library/Logs
  EXPECT_EQ(group.item.count, 2u);
  EXPECT_FALSE(group.item.size.has_value());  // r3 has no size
  EXPECT_EQ(group.item.destination, "trash");

  auto row = checklist_item(conv, id + ":r5", "/Users/u");
  ASSERT_EQ(row.kind, Kind::Item);
  EXPECT_EQ(row.item, (cards::ScanItem{"row", "com.vendor.foo.plist", "background", "/Library/LaunchDaemons", 1,
                                       "10 bytes", "admin", std::nullopt}));

  struct Case {
    std::string ref;
    Kind kind;
    std::string reason;
  };
  std::string upper = id;
  for (char& c : upper)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  // Refused cases have the form of a reference but lead nowhere. The others fail the form itself:
  // a missing colon, nothing after the id, or a "g" among the hexadecimal digits.
  const std::vector<Case> cases = {
      {id + ":g:ghost", Kind::Refused, "g:ghost has no rows in scan " + id + "."},
      {id + ":r9", Kind::Refused, "r9 is not in scan " + id + "."},
      {id + ":r6", Kind::Refused, "r6 in scan " + id + " cannot be removed (user_data)."},
      {"s-0123456789ab:r1", Kind::Refused, unknown_scan_text("s-0123456789ab")},
      {id + "r1", Kind::NotScanRef, ""},
      {id, Kind::NotScanRef, ""},
      {"s-0123456789ag:r1", Kind::NotScanRef, ""},
      {"plain option", Kind::NotScanRef, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    auto got = checklist_item(conv, c.ref, "/Users/u");
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.reason, c.reason);
  }
  // An id made only of decimal digits is the same in upper case and would be found, so the check
  // is skipped for it.
  if (upper != id) {
    EXPECT_EQ(checklist_item(conv, upper + ":r2", "").reason, unknown_scan_text(upper));
  }
}

}  // namespace
}  // namespace tolk::uninstall::store
