/*
 * The tests pin the table's shape and then run each lookup over paths, shell lines or error text,
 * comparing the label of the row found. Home is passed with and without a trailing slash, and
 * mixed-case input shows which lookups fold case themselves.
 */
#include "tolk-tools/privacy_locations.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolk::tools::tcc {
namespace {

// Turning null into "none" lets a row without a match sit in the same tables as the others.
std::string_view label(const TccLocation* row) { return row == nullptr ? "none" : row->label; }

TEST(TccLocations, TableShape) {
  const auto& rows = tcc_locations();
  int consent = 0;
  for (const TccLocation& r : rows) {
    if (r.consent_prompt) ++consent;
  }
  EXPECT_EQ(consent, 3);
  // The first and last rows are checked, so inserting or reordering rows shows up here.
  EXPECT_EQ(rows[0].pattern, "downloads");
  EXPECT_EQ(rows[20].label, "Photos library");
  EXPECT_EQ(rows[19].grant, TccGrant::FullDiskAccess);
  EXPECT_EQ(static_cast<int>(TccGrant::MediaAndAppleMusic), 3);
}

TEST(ClassifyPath, EdgeCases) {
  struct Case {
    std::string path;
    std::string home;
    std::string label;
  };
  // The backup-volume path appears with and without a home because Mail must be found either way,
  // while Bob's folder is not found under Ann's home.
  const std::vector<Case> cases{
      {"/Users/Ann/Downloads", "/Users/Ann/", "Downloads"},
      {"/Users/Ann/DownloadsOld", "/Users/Ann", "none"},
      {"/Users/Ann/Downloads/x.zip", "/Users/Ann", "Downloads"},
      {"/Users/Ann/Pictures/Photos Library.photoslibrary", "/Users/Ann", "Pictures"},
      {"/Volumes/Backup/Users/Ann/Library/Mail/V10", "/Users/Ann", "Mail"},
      {"/Volumes/Backup/Users/Ann/Library/Mail/V10", "", "Mail"},
      {"/Users/Ann/Library/Containers/com.apple.Safari/Data", "/Users/Ann", "Safari"},
      {"/Users/Ann/.Trash/x", "/Users/Ann", "Trash"},
      {"/Users/Bob/Documents", "/Users/Ann", "none"},
      {"/Users/Ann/Music", "/Users/Ann", "Music"},
  };
  for (const Case& c : cases) EXPECT_EQ(label(classify_path(c.path, c.home)), c.label) << c.path;
  // The pointer is used unchecked, so this relies on the Music row matching paths below the folder
  // as well.
  EXPECT_EQ(classify_path("/Users/Ann/Music/x", "/Users/Ann")->grant, TccGrant::MediaAndAppleMusic);
}

TEST(CommandTouchesTcc, EdgeCases) {
  struct Case {
    std::string command;
    bool consent_only;
    std::string label;
  };
  // Mail and Pictures appear twice to show that `consent_only` alone hides them. "Desktop2" and
  // "Desktop.bak" fail because neither "2" nor "." ends a folder name.
  const std::vector<Case> cases{
      {"ls -la ~/Desktop", true, "Desktop"},
      {"ls ~/Desktop2", true, "none"},
      {"du -sh \"$HOME/Documents\"", true, "Documents"},
      {"du -sh '${HOME}/Downloads'", true, "Downloads"},
      {"ls /Users/Ann/Desktop/x", true, "Desktop"},
      {"ls ~/Desktop2 ~/Desktop", true, "Desktop"},
      {"ls ~/Desktop\u3000", true, "Desktop"},
      {"ls ~/Library/Mail", true, "none"},
      {"ls ~/Library/Mail", false, "Mail"},
      {"ls ~/Pictures", true, "none"},
      {"ls ~/Pictures", false, "Pictures"},
      {"ls ~/Desktop.bak", true, "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(label(command_touches_tcc(c.command, "/Users/Ann/", c.consent_only)), c.label) << c.command;
  }
}

TEST(DenialLocation, EdgeCases) {
  EXPECT_EQ(label(denial_location("cat /users/ann/desktop/notes.txt")), "Desktop");
  // Same path as above in mixed case: it finds nothing, since lower-casing is the caller's part.
  EXPECT_EQ(label(denial_location("cat /Users/Ann/Desktop/notes.txt")), "none");
  EXPECT_EQ(label(denial_location("ls ~/library/messages")), "Messages");
  EXPECT_EQ(label(denial_location("")), "none");
}

}  // namespace
}  // namespace tolk::tools::tcc
