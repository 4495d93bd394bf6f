/*
 * Pins the exact wording and JSON of the audit answer with fixed sizes, without touching a disk.
 * The rendering and data functions are called directly for the anchor and skip cases, then
 * build_output is checked as a whole for how it joins the pieces. Because whole strings are
 * compared, any change to a sentence, a space or a line break in the report has to be repeated
 * here.
 */
#include "platform/macos/disk_audit_report.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tolk::platform::macos {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(DiskAuditReportTest, SizeTexts) {
  // The values sit on both sides of each unit change. 1048575 KB stays in MB although it rounds to
  // 1024.0, and GB is the largest unit, so sizes beyond 1024 GB keep it.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 KB"},           {1023, "1023 KB"},       {1024, "1.0 MB"},
      {1536, "1.5 MB"},      {1048575, "1024.0 MB"},  {1048576, "1.0 GB"},
      {1073741824, "1024.0 GB"},
  };
  for (const auto& [kb, text] : cases) {
    SCOPED_TRACE(kb);
    EXPECT_EQ(human_kb(kb), text);
  }
}

TEST(DiskAuditReportTest, EmptyAnswerWithoutAnchor) {
  auto r = build_output({}, std::nullopt, std::nullopt, {}, std::nullopt);
  // The final line break is the one put before the skip block, which is empty here.
  EXPECT_EQ(r.output,
            "=== Disk Space Audit ===\nFound by this audit: 0 KB — a PARTIAL SUM of the locations "
            "listed below. This is NOT a disk total and NOT any folder's full contents.\nNo figure "
            "here says how much is unaccounted for. Never present this as a total.\n\nNo significant "
            "space usage found.\n");
  // Comparing the whole object also proves that no anchor key slips in when there is no anchor.
  EXPECT_EQ(r.data, nlohmann::json::parse(
                        R"({"entries":[],"measured_human":"0 KB","measured_kb":0,"skipped":[]})"));
  EXPECT_TRUE(r.changes.empty());
}

TEST(DiskAuditReportTest, VolumeAnchorLines) {
  struct Case {
    std::uint64_t used, measured;
    std::string tail;
    std::uint64_t unattributed;
  };
  // One case for each branch: used above, equal to and below the measured sum. In the first,
  // 104857600 KB is 100 GB and 78643200 KB is 75 GB, leaving 26214400 KB, or 25 GB.
  const std::vector<Case> cases = {
      {104857600, 78643200,
       "\nUNATTRIBUTED: 25.0 GB (25% of what is in use) — this audit did NOT find where this "
       "went.\nDo NOT describe the 75.0 GB as the contents of the disk and do NOT call it a total; "
       "it is a sum of the locations below. The unattributed figure is the finding — account for "
       "it before proposing a cleanup.",
       26214400},
      {2048, 2048, "\nUNATTRIBUTED: none — this audit accounts for everything in use.", 0},
      {1024, 2048,
       "\nINCONSISTENT: this audit measured 2.0 MB but the disk reports only 1.0 MB in use. The "
       "measurement is stale (space freed since it ran) or double-counted. Treat NEITHER figure as "
       "settled — re-run the audit before drawing a conclusion, and do not tell the user the disk "
       "is fully accounted for.",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.used);
    // Total and free stay fixed at 200 GB and 1 GB. They are only printed and copied, so they need
    // not add up with the used figure.
    const Anchor a = VolumeAnchor{c.used, 209715200, 1048576};
    EXPECT_EQ(render_attribution(c.measured, a),
              "=== Disk Space Audit ===\nDisk: " + human_kb(c.used) +
                  " used of 200.0 GB (1.0 GB free)\nFound by this audit: " + human_kb(c.measured) + c.tail);
    nlohmann::json data = nlohmann::json::object();
    attach_anchor(data, a, c.measured);
    // The inconsistent case expects 0 here, not a wrapped difference.
    EXPECT_EQ(data["unattributed_kb"], c.unattributed);
    EXPECT_EQ(data["unattributed_human"], human_kb(c.unattributed));
    EXPECT_EQ(data["anchor_kb"], c.used);
    EXPECT_EQ(data["disk_total_kb"], 209715200u);
    EXPECT_EQ(data["disk_free_kb"], 1048576u);
  }
}

TEST(DiskAuditReportTest, FolderAnchorNamesTheGapOnlyWhenThereIsOne) {
  EXPECT_EQ(render_attribution(1024, Anchor(FolderAnchor{"~/Library", 3072})),
            "=== Disk Space Audit ===\n~/Library holds 3.0 MB\nFound by this audit: 1.0 MB\n"
            "UNATTRIBUTED: 2.0 MB — inside ~/Library but not in the list below (items under the size "
            "threshold, or a child that could not be read).");
  // A folder equal to the measured sum and one smaller than it must read alike: no gap line and a
  // gap of 0.
  for (std::uint64_t folder : {1024u, 512u}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(render_attribution(1024, Anchor(FolderAnchor{"~/x", folder})),
              "=== Disk Space Audit ===\n~/x holds " + human_kb(folder) + "\nFound by this audit: 1.0 MB");
    nlohmann::json data = nlohmann::json::object();
    attach_anchor(data, FolderAnchor{"~/x", folder}, 1024);
    // The exact match also shows that a folder anchor adds no disk_total_kb or disk_free_kb.
    EXPECT_EQ(data, nlohmann::json::parse(R"({"anchor_kb":)" + std::to_string(folder) +
                                          R"(,"unattributed_human":"0 KB","unattributed_kb":0})"));
  }
}

TEST(DiskAuditReportTest, SkipBlockAndItsHint) {
  const std::string head = "\nNot measured, and NOT part of the figure above — tell the user, don't omit it:";
  const std::string hint =
      "\n  ^ These are often the biggest item on a full disk, so they are the first place to look "
      "for the unattributed space above. Name which folder is missing; never present the figure as "
      "the whole picture.";
  EXPECT_EQ(render_skipped({}), "");
  // Neither reason is a missing permission, so the block ends without the hint.
  EXPECT_EQ(render_skipped({{"Music", PrivacySkip::PersonalContent}, {"Trash", PrivacySkip::NeedsFullDiskAccess}}),
            head + "\n  (not checked)  Music  — personal folder — Tolk doesn't scan it" +
                "\n  (not checked)  Trash  — write-only to Tolk without Full Disk Access — it cannot "
                "be measured, only moved into. Size it from what you moved; never read it");
  // Two folders lack permission, yet the hint appears once, after both.
  EXPECT_EQ(render_skipped({{"Downloads", PrivacySkip::NeedsPermission},
                            {"Desktop", PrivacySkip::NeedsPermission}}),
            head + "\n  (not checked)  Downloads  — needs macOS permission Tolk doesn't have yet" +
                "\n  (not checked)  Desktop  — needs macOS permission Tolk doesn't have yet" + hint);
}

TEST(DiskAuditReportTest, ListingWithLabelsAnchorAndCappedSum) {
  auto r = build_output({{"Big", "/big", 1073741824}, {"Small", "/small", 512}},
                        std::string("(from background scan)"), std::string("2025-01-02T03:04:05+00:00"),
                        {{"Downloads", PrivacySkip::NeedsPermission}}, std::nullopt);
  // "total." closes the sentence used without an anchor, so the cut shows the mode label and scan
  // time on that same line. "1024.0 GB" has nine characters and gets one space of padding besides
  // the two that start each line.
  EXPECT_EQ(r.output.substr(r.output.find("total.")),
            "total.  (from background scan)  [scanned: 2025-01-02T03:04:05+00:00]\n\n"
            "   1024.0 GB  Big  (/big)\n"
            "      512 KB  Small  (/small)\n"
            "\nNot measured, and NOT part of the figure above — tell the user, don't omit it:\n"
            "  (not checked)  Downloads  — needs macOS permission Tolk doesn't have yet\n"
            "  ^ These are often the biggest item on a full disk, so they are the first place to "
            "look for the unattributed space above. Name which folder is missing; never present the "
            "figure as the whole picture.");
  // 1073741824 + 512.
  EXPECT_EQ(r.data["measured_kb"], 1073742336u);
  EXPECT_EQ(r.data["entries"][1], nlohmann::json::parse(
                                      R"({"label":"Small","path":"/small","size_human":"512 KB","size_kb":512})"));
  EXPECT_EQ(r.data["skipped"], nlohmann::json::parse(R"([{"label":"Downloads","reason":"needs_permission"}])"));

  // At the top of the range the sum stops at the largest value instead of wrapping to a small one.
  EXPECT_EQ(add_capped(kMax - 1, 1), kMax);
  EXPECT_EQ(add_capped(kMax, 1), kMax);
  EXPECT_EQ(add_capped(kMax - 2, 1), kMax - 1);
  // The true sum is one past the range. Capped, it equals the used size, so the answer takes the
  // "none" branch instead of showing a false gap.
  auto capped = build_output({{"A", "/a", kMax}, {"B", "/b", 1}}, std::nullopt, std::nullopt, {},
                             Anchor(VolumeAnchor{kMax, kMax, 0}));
  EXPECT_EQ(capped.data["measured_kb"], kMax);
  EXPECT_EQ(capped.data["unattributed_kb"], 0u);
  EXPECT_NE(capped.output.find("UNATTRIBUTED: none"), std::string::npos);
  // Nineteen characters do not fit the ten of the column; the size is printed whole. As a double,
  // kMax rounds to 2^64, and divided by 2^20 that is 2^44.
  EXPECT_NE(capped.output.find("  17592186044416.0 GB  A  (/a)"), std::string::npos);
}

}  // namespace
}  // namespace tolk::platform::macos
