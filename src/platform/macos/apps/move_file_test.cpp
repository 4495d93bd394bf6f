// `mac_move_file` on real files in a temporary HOME, with /dev/shm as the other volume: its
// input rules, its result and change record, its undo, and putting set-aside items back.
#include "platform/macos/apps/move_file.hpp"

#include "core/error.hpp"
#include "core/process.hpp"
#include "platform/macos/apps/clear_app_cache.hpp"
#include "platform/macos/apps/move_test_fixture.hpp"
#include "platform/macos/apps/staging.hpp"
#include "tolk-tools/shell_read.hpp"

namespace tolk::platform::macos::apps {
namespace {

namespace fs = std::filesystem;
namespace safety = tools::safety;
using nlohmann::json;

std::string error_of(const MacMoveFile& tool, const json& input) {
  try {
    (void)tool.execute(input);
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

class MoveFileTest : public MoveFixture {
 protected:
  MacMoveFile tool_;
};

TEST_F(MoveFileTest, InputRules) {
  testing::write_file(home() / "a.txt", "a");
  fs::create_directories(home() / "Archive");
  track_fixture();
  const std::string a = (home() / "a.txt").string(), archive = (home() / "Archive").string();
  struct Row {
    const char* name;
    json input;
    std::string error;
  };
  const Row rows[] = {
      {"no source", {{"destination", archive}}, "Missing required parameter: source"},
      {"source not text", {{"source", 7}, {"destination", archive}}, "Missing required parameter: source"},
      {"no destination", {{"source", a}}, "Missing required parameter: destination"},
      {"not an object", json::array({a, archive}), "Missing required parameter: source"},
      {"capital letters",
       {{"source", a}, {"destination", archive}, {"operation", "Move"}},
       "operation must be 'move' or 'copy', not 'Move'"},
      {"unknown operation",
       {{"source", a}, {"destination", archive}, {"operation", "link"}},
       "operation must be 'move' or 'copy', not 'link'"},
      {"empty source",
       {{"source", ""}, {"destination", archive}},
       "source must be an absolute path or begin with ~/, not ''; nothing was moved."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(error_of(tool_, r.input).starts_with(r.error)) << error_of(tool_, r.input);
  }
  // An operation that is not text counts as a move.
  for (const json& op : {json(5), json(nullptr)}) {
    SCOPED_TRACE(op.dump());
    const auto result = tool_.execute({{"source", a}, {"destination", archive}, {"operation", op}});
    EXPECT_EQ(result.data.at("operation"), "move");
    (void)tool_.execute(result.changes.at(0).undo_input);
  }
}

TEST_F(MoveFileTest, AMoveReportsTheFinalPathAndItsUndoPutsItBack) {
  testing::write_file(home() / "Docs" / "a.txt", "alpha");
  testing::write_file(home() / "Docs" / "b.txt", "beta");
  track_fixture();
  const std::string docs = (home() / "Docs").string();
  const auto result = tool_.execute({{"source", docs}, {"destination", shm_.string()}});
  const std::string target = (shm_ / "Docs").string();
  EXPECT_EQ(result.output, "Successfully moved '" + docs + "' to '" + target + "' (3 items, 9 bytes)");
  EXPECT_EQ(result.data.dump(), json({{"bytes", 9},
                                      {"cross_volume", true},
                                      {"destination", target},
                                      {"entries", 3},
                                      {"exit_code", 0},
                                      {"operation", "move"},
                                      {"source", docs}})
                                    .dump());
  ASSERT_EQ(result.changes.size(), 1u);
  const auto& change = result.changes[0];
  EXPECT_EQ(change.description, "Moved '" + docs + "' to '" + target + "'");
  EXPECT_EQ(change.undo_tool, "mac_move_file");
  // The undo names the item it puts back by what the move left at the target.
  json undo = {{"destination", docs}, {"operation", "move"}, {"source", target}};
  undo[std::string(tools::kRecordedItemKey)] = recorded_item(target);
  EXPECT_EQ(change.undo_input, undo);
  EXPECT_TRUE(undo[std::string(tools::kRecordedItemKey)].is_object());
  record_undos(result.changes);
  EXPECT_TRUE(nothing_lost_.lost().empty());

  const auto undone = tool_.execute(change.undo_input);
  EXPECT_EQ(read(home() / "Docs" / "b.txt"), "beta");
  EXPECT_FALSE(exists(target));
  EXPECT_EQ(undone.data.at("destination"), docs);
}

// The home folder written as "~" or "$HOME" is the folder the decision judged, never a folder
// of that name below the working directory. The texts and the data show the source as it was
// written, with its expanded form beside it; the undo names the expanded form.
TEST_F(MoveFileTest, AHomeWrittenShortIsTheHomeFolder) {
  testing::write_file(home() / "Docs" / "a.txt", "alpha");
  fs::create_directories(home() / "Archive");
  track_fixture();
  const std::string h = home().string();
  struct Row {
    std::string source, destination, target;
  };
  const Row rows[] = {{"~/Docs", "$HOME/Archive", h + "/Archive/Docs"}, {"$HOME/Archive/Docs", "~", h + "/Docs"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.source);
    const auto result = tool_.execute({{"source", r.source}, {"destination", r.destination}});
    record_undos(result.changes);
    const std::string expanded = safety::expand_home(r.source, h);
    EXPECT_EQ(result.output, "Successfully moved '" + r.source + "' to '" + r.target + "' (2 items, 5 bytes)");
    EXPECT_EQ(result.data.at("source"), r.source);
    EXPECT_EQ(result.data.at("expanded_source"), expanded);
    ASSERT_EQ(result.changes.size(), 1u);
    EXPECT_EQ(result.changes[0].description, "Moved '" + r.source + "' to '" + r.target + "'");
    EXPECT_EQ(result.changes[0].undo_input.at("destination"), expanded);
  }
  EXPECT_EQ(read(home() / "Docs" / "a.txt"), "alpha");
  EXPECT_TRUE(nothing_lost_.lost().empty());
}

TEST_F(MoveFileTest, ACopyRecordsNoUndo) {
  testing::write_file(home() / "a.txt", "alpha");
  track_fixture();
  const auto result = tool_.execute(
      {{"source", (home() / "a.txt").string()}, {"destination", shm_.string()}, {"operation", "copy"}});
  EXPECT_EQ(result.output, "Successfully copied '" + (home() / "a.txt").string() + "' to '" + (shm_ / "a.txt").string() +
                               "' (1 items, 5 bytes)");
  ASSERT_EQ(result.changes.size(), 1u);
  EXPECT_EQ(result.changes[0].description,
            "Copied '" + (home() / "a.txt").string() + "' to '" + (shm_ / "a.txt").string() + "'");
  EXPECT_EQ(result.changes[0].undo_tool, "");
  EXPECT_EQ(result.changes[0].undo_input, nullptr);
  EXPECT_EQ(read(shm_ / "a.txt"), "alpha");
  EXPECT_EQ(read(home() / "a.txt"), "alpha");
}

// The cache clearing's backup, put back by its own change record; while the application has
// made a fresh cache folder at the old path, the undo refuses and names it.
TEST_F(MoveFileTest, ACacheBackupGoesBackOnlyToItsOwnPlace) {
  const fs::path caches = home() / "Library" / "Caches";
  testing::write_file(caches / "com.example.app" / "blob", "cached");
  track_fixture();
  sys_paths::set("mv", std::string(TOLK_SOURCE_DIR) + "/standin/macos/mv");
  sys_paths::set("du", "/usr/bin/du");
  const auto cleared = MacClearAppCache().execute({{"app_name", "com.example.app"}});
  ASSERT_EQ(cleared.changes.size(), 1u);
  record_undos(cleared.changes);
  const json undo = cleared.changes[0].undo_input;
  const std::string backup = undo.at("source");

  fs::create_directories(caches / "com.example.app" / "fresh");
  EXPECT_EQ(error_of(tool_, undo), "'" + (caches / "com.example.app").string() + "' is now a different folder, so '" +
                                       backup +
                                       "' was not put back inside it \u2014 move or rename that folder first, then put "
                                       "the item back");
  EXPECT_TRUE(exists(fs::path(backup) / "blob"));
  EXPECT_FALSE(exists(caches / "com.example.app" / fs::path(backup).filename()));

  fs::remove_all(caches / "com.example.app");
  const auto back = tool_.execute(undo);
  EXPECT_EQ(back.data.at("destination"), (caches / "com.example.app").string());
  EXPECT_EQ(read(caches / "com.example.app" / "blob"), "cached");
}

TEST_F(MoveFileTest, ASetAsideItemIsPutBackAtExactlyItsOldPath) {
  const fs::path staged = home() / "Library" / ".tolk_staged_remove" / "items-1" / "0__Report";
  testing::write_file(staged / "page.txt", "page");
  fs::create_directories(home() / "Work");
  testing::write_file(home() / "Taken", "someone else's file");
  track_fixture();
  struct Row {
    std::string name, destination, error;
  };
  const std::string h = home().string();
  const Row rows[] = {
      {"a folder now there", h + "/Work",
       "'" + h + "/Work' is now a different folder, so '" + staged.string() + "' was not put back inside it"},
      {"a file now there", h + "/Taken", "'" + h + "/Taken' already exists \u2014 refusing to overwrite it"},
      {"its folder gone", h + "/Gone/Report", "destination folder '" + h + "/Gone' does not exist"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const json undo = {{"destination", r.destination}, {"operation", "move"}, {"source", staged.string()}};
    EXPECT_TRUE(error_of(tool_, undo).starts_with(r.error)) << error_of(tool_, undo);
    EXPECT_TRUE(exists(staged / "page.txt"));
  }
  const json undo = {{"destination", h + "/Report"}, {"operation", "move"}, {"source", staged.string()}};
  record_undos(tool_.execute(undo).changes);
  EXPECT_EQ(read(home() / "Report" / "page.txt"), "page");
  // An ordinary move still treats an existing folder as a container.
  testing::write_file(home() / "Note", "n");
  const auto moved = tool_.execute({{"source", h + "/Note"}, {"destination", h + "/Work"}});
  record_undos(moved.changes);
  EXPECT_EQ(moved.data.at("destination"), h + "/Work/Note");
}

TEST_F(MoveFileTest, DocumentsMovedToAPurgedPlaceWaitForApproval) {
  using T = tools::SafetyTier;
  const std::string h = home().string();
  struct Row {
    std::string source, destination, operation;
    T tier;
  };
  const Row rows[] = {
      {h + "/Documents/report.docx", "/tmp", "move", T::NeedsApproval},
      {h + "/Documents", "/private/var/folders/xy/T/", "move", T::NeedsApproval},
      {h + "/Documents/Taxes/2025.pdf", h + "/Library/Caches/old.pdf", "", T::NeedsApproval},
      {"/System/Volumes/Data" + h + "/Documents/a", "/var/tmp/a", "move", T::NeedsApproval},
      {h + "/Documents/report.docx", "/tmp", "copy", T::SafeAction},
      {h + "/Desktop/report.docx", "/tmp", "move", T::SafeAction},
      {h + "/Documents/report.docx", h + "/Desktop", "move", T::SafeAction},
      {h + "/DocumentsOld/a", "/tmp", "move", T::SafeAction},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.source + " -> " + r.destination + " " + r.operation);
    json input = {{"source", r.source}, {"destination", r.destination}};
    if (!r.operation.empty()) input["operation"] = r.operation;
    EXPECT_EQ(tool_.safety_tier_for_input(input), r.tier);
  }
  EXPECT_EQ(tool_.safety_tier_for_input(json::array()), T::SafeAction);
}

}  // namespace
}  // namespace tolk::platform::macos::apps
