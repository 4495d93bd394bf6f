// The disk audit against real folders in a temporary home, the stand-in du, df and tmutil,
// and a real journal database for the cached mode.
#include "platform/macos/disk_audit.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/fs.hpp"
#include "core/sys_paths.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "journal/db.hpp"
#include "platform/macos/program_run.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::platform::macos {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::write_file;

const fs::path kStandins = fs::path(TOLK_SOURCE_DIR) / "standin/macos";

// Writes real bytes, not a sparse file, so that du has allocated blocks to count.
void write_kb(const fs::path& p, std::size_t kb) { write_file(p, std::string(kb * 1024, 'x')); }

void write_script(const fs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body);
  // The owner needs the execute bit, or the script could not be started as a program.
  fs::permissions(p, fs::perms::owner_all);
}

// Every regular file under `root` with its size: what a read-only tool must leave as it was.
std::map<std::string, std::uintmax_t> inventory(const fs::path& root) {
  // Comparing two of these maps shows files added, removed or resized; a rewrite with the same
  // length would go unnoticed. The iterator does not descend into linked folders by default.
  std::map<std::string, std::uintmax_t> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[e.path().string()] = e.file_size();
  }
  return out;
}

class DiskAuditTest : public testing::TempEnvTest {
 protected:
  DiskAuditTest() {
    fs::create_directories(home());
    sys_paths::set("du", (kStandins / "du").string());
    sys_paths::set("df", (kStandins / "df").string());
    sys_paths::set("tmutil", (kStandins / "tmutil").string());
    // This folder lies beside the temporary home, apart from the Library inside it, and keeps
    // lookups of this name off the machine's own folder.
    sys_paths::set("dir:library", (root() / "Library").string());
  }

  // What the stand-in du says of a path, to set expectations without guessing block sizes.
  std::uint64_t du_kb(const fs::path& p) {
    // Runs whichever du is set at that moment, so a test that swaps du should take its expected
    // sizes first. The output is a number, a tab and the path; value() throws if the number does
    // not parse.
    ProcessResult r = run_program({"du", {"-sk", "--", p.string()}});
    return parse_decimal_u64(std::string(trim(r.out.substr(0, r.out.find('\t'))))).value();
  }

  json entry(const json& data, const std::string& label_start) {
    // Matches the start of the label because a label can grow a suffix such as "(excluding ...)"
    // or "(partial: ...)". The first match wins, and no match gives a JSON null.
    for (const auto& e : data["entries"])
      if (e["label"].get<std::string>().rfind(label_start, 0) == 0) return e;
    return nullptr;
  }

  // As a member it is built before the constructor body sets any path, and it is destroyed
  // together with the fixture.
  sys_paths::Scoped paths_;
};

TEST_F(DiskAuditTest, LiveSummaryCountsNestedLocationsOnceAndFollowsLinks) {
  write_kb(home() / "Library/Caches/com.example/blob", 300);
  write_kb(home() / "Library/Caches/Homebrew/bottle.tar.gz", 500);
  write_kb(home() / "Library/Caches/pip/wheel", 200);
  // The protected folders hold data too, so a leak would raise the measured sum above the expected
  // one.
  write_kb(home() / "Downloads/installer.dmg", 100);
  write_kb(home() / ".Trash/old", 100);
  // ~/.npm is a link to the real cache elsewhere: it is measured where it leads.
  write_kb(root() / "elsewhere/npm/_cacache/blob", 400);
  fs::create_directory_symlink(root() / "elsewhere/npm", home() / ".npm");
  const auto before = inventory(root());

  // Without a database there are no cached rows, which forces the live summary.
  DiskAudit tool(std::nullopt);
  auto r = tool.execute(json::object());

  const std::uint64_t caches = du_kb(home() / "Library/Caches");
  const std::uint64_t npm = du_kb(root() / "elsewhere/npm");
  // Homebrew and pip are taken out of the parent but listed on their own, so the three entries add
  // up to one du of the whole Caches folder.
  EXPECT_EQ(r.data["measured_kb"], caches + npm) << r.output;
  json parent = entry(r.data, "System & App Caches");
  ASSERT_FALSE(parent.is_null()) << r.output;
  EXPECT_EQ(parent["label"], "System & App Caches (excluding Homebrew Cache, pip Cache)");
  EXPECT_EQ(parent["size_kb"], caches - du_kb(home() / "Library/Caches/Homebrew") - du_kb(home() / "Library/Caches/pip"));
  EXPECT_EQ(entry(r.data, "npm Cache")["size_kb"], npm);
  // Canonical on this side as well, since the temporary root may itself be reached through a link.
  EXPECT_EQ(entry(r.data, "npm Cache")["path"], fs::canonical(root() / "elsewhere/npm").string());
  EXPECT_EQ(r.data["skipped"], json::parse(R"([{"label":"Downloads","reason":"needs_permission"},
                                               {"label":"Trash","reason":"needs_full_disk_access"}])"));
  EXPECT_EQ(r.data["time_machine_snapshots"], 2);
  // The stand-in df: 488245288 KB in all, 263192576 KB available.
  EXPECT_EQ(r.data["anchor_kb"], 488245288u - 263192576u);
  EXPECT_EQ(r.data["disk_free_kb"], 263192576u);
  // The text searched for spans the join, which fixes the snapshot line between the listing and
  // the skip block.
  EXPECT_NE(r.output.find("\nTime Machine local snapshots: 2 snapshot(s) found (managed by macOS, "
                          "auto-purged when space is needed)\n\nNot measured"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(inventory(root()), before);
}

TEST_F(DiskAuditTest, LiveSummaryKeepsALocationThatCouldOnlyPartlyBeRead) {
  write_kb(home() / "Library/Caches/readable/blob", 300);
  // Tests may run as root, which reads any folder: this du measures, then reports the
  // unreadable subfolder and exits 1 as the BSD tool does.
  const fs::path du = root() / "bin/du";
  // The arguments are -sk, -- and the path, so $3 is the location being measured. The size still
  // goes to standard output before the complaint and the exit code of 1.
  write_script(du, "\"" + (kStandins / "du").string() +
                       "\" \"$@\"\necho \"du: $3/locked: Permission denied\" >&2\nexit 1\n");
  const std::uint64_t caches = du_kb(home() / "Library/Caches");
  sys_paths::set("du", du.string());

  auto r = DiskAudit(std::nullopt).execute(json::object());
  // No other location from the table exists in this home, so nothing but the caches can be listed.
  ASSERT_EQ(r.data["entries"].size(), 1u) << r.output;
  EXPECT_EQ(r.data["entries"][0]["label"], "System & App Caches (partial: some folders inside could not be read)");
  EXPECT_EQ(r.data["entries"][0]["size_kb"], caches);
  EXPECT_EQ(r.data["measured_kb"], caches);
}

TEST_F(DiskAuditTest, LiveSummaryWithNothingToMeasure) {
  // Both programs point at files that do not exist: the call must still answer, only without an
  // anchor and without snapshots.
  sys_paths::set("tmutil", (root() / "no-tmutil").string());
  sys_paths::set("df", (root() / "no-df").string());
  auto r = DiskAudit(std::nullopt).execute(json::object());
  // Downloads and Trash are reported although the test creates neither, so the skip depends on the
  // place and not on finding it there. With no snapshots, no snapshot line is printed.
  EXPECT_EQ(r.output,
            "=== Disk Space Audit ===\nFound by this audit: 0 KB — a PARTIAL SUM of the locations listed "
            "below. This is NOT a disk total and NOT any folder's full contents.\nNo figure here says how "
            "much is unaccounted for. Never present this as a total.\n\nNo significant space usage found "
            "in common locations.\n\nNot measured, and NOT part of the figure above — tell the user, don't "
            "omit it:\n  (not checked)  Downloads  — needs macOS permission Tolk doesn't have yet\n  (not "
            "checked)  Trash  — write-only to Tolk without Full Disk Access — it cannot be measured, only "
            "moved into. Size it from what you moved; never read it\n  ^ These are often the biggest item on "
            "a full disk, so they are the first place to look for the unattributed space above. Name which "
            "folder is missing; never present the figure as the whole picture.");
  // A failed tmutil still leaves its key with 0, while a failed df leaves out the anchor keys
  // altogether.
  EXPECT_EQ(r.data["time_machine_snapshots"], 0);
  EXPECT_FALSE(r.data.contains("anchor_kb"));
}

TEST_F(DiskAuditTest, DrillDownNeverWalksIntoProtectedFolders) {
  write_kb(home() / "Projects/app/build.o", 600);
  write_kb(home() / "Library/Caches/blob", 100);
  // The protected folders are made much larger than the 100 KB of ordinary Library data, so that
  // walking into either one would break the upper bound checked below.
  write_kb(home() / "Library/Mail/V10/inbox.mbox", 2048);
  write_kb(home() / "Library/Containers/com.apple.Safari/Data/history", 1024);
  write_kb(home() / "Downloads/big.iso", 900);
  write_kb(home() / "Music/song.m4a", 700);
  write_kb(home() / "Pictures/Photos Library.photoslibrary/db", 10);
  write_kb(home() / ".Trash/old", 50);
  const auto before = inventory(root());

  auto r = DiskAudit(std::nullopt).execute(json{{"target", "~"}});
  // Entries come largest first, which puts Projects with 600 KB ahead of Library.
  const std::uint64_t library = r.data["entries"][1]["size_kb"];
  EXPECT_EQ(r.data["entries"][0]["label"], "Projects") << r.output;
  EXPECT_EQ(r.data["entries"][1]["label"], "Library");
  // Mail and Safari's container hold 3 MB; none of it is measured.
  EXPECT_LT(library, 1024u);
  EXPECT_GE(library, 100u);
  EXPECT_EQ(r.data["entries"].size(), 2u);
  // A set makes the check independent of the order of the skips, but it would also hide repeats;
  // the size comparison further down catches those.
  std::set<std::pair<std::string, std::string>> skipped;
  for (const auto& s : r.data["skipped"]) skipped.insert({s["label"].get<std::string>(), s["reason"].get<std::string>()});
  const std::set<std::pair<std::string, std::string>> expected = {
      {"Downloads", "needs_permission"}, {"Music", "personal_content"}, {"Pictures", "personal_content"},
      {"Trash", "needs_full_disk_access"}, {"Mail", "personal_content"}, {"Safari", "personal_content"}};
  EXPECT_EQ(skipped, expected);
  EXPECT_EQ(r.data["skipped"].size(), expected.size());
  // The folder's total is built from the children that were measured. What was skipped is in
  // neither figure, so no gap appears for it.
  EXPECT_EQ(r.data["anchor_kb"], r.data["measured_kb"]);
  EXPECT_NE(r.output.find("(live scan of ~)"), std::string::npos);
  // The target is shown as it was typed, not as the resolved home path.
  EXPECT_NE(r.output.find("\n~ holds "), std::string::npos);
  EXPECT_NE(r.output.find("  ^ These are often the biggest item"), std::string::npos);
  EXPECT_EQ(inventory(root()), before);
}

// Only the protected places themselves are left out: folders that merely share their names,
// deeper down, are measured like any other.
TEST_F(DiskAuditTest, DrillDownMeasuresFoldersNamedLikeProtectedOnes) {
  // The names appear at several depths, and "Work/Library/Mail" even repeats the protected path,
  // only not directly under the home.
  for (const char* nested : {"Projects/Mail", "Projects/app/Contacts", "Projects/app/Messages",
                             "Projects/old/Documents", "Projects/old/Pictures", "Work/Library/Mail"}) {
    write_kb(home() / nested / "data", 512);
  }
  write_kb(home() / "Library/Mail/V10/inbox.mbox", 4096);
  write_kb(home() / "Library/Containers/com.apple.mail/Data/x", 4096);
  // A folder called Mail inside a container that is not protected; its 256 KB must stay in the
  // figure for Library.
  write_kb(home() / "Library/Containers/com.other/Mail/y", 256);
  const auto before = inventory(root());

  auto r = DiskAudit(std::nullopt).execute(json{{"target", "~"}});
  // Equal to a plain du of the whole folder, so nothing inside was masked by its name.
  EXPECT_EQ(entry(r.data, "Projects")["size_kb"].get<std::uint64_t>(), du_kb(home() / "Projects")) << r.output;
  EXPECT_EQ(entry(r.data, "Work")["size_kb"].get<std::uint64_t>(), du_kb(home() / "Work"));
  // Bounds are used because folders and block sizes add a little. Each protected folder alone
  // holds 4096 KB, so a single leak would exceed the upper one.
  const std::uint64_t library = entry(r.data, "Library")["size_kb"];
  EXPECT_GE(library, 256u);
  EXPECT_LT(library, 4096u) << "the protected mail folders are never measured";

  auto inner = DiskAudit(std::nullopt).execute(json{{"target", "~/Projects/app"}});
  EXPECT_EQ(inner.data["entries"].size(), 2u) << inner.output;
  // The anchor is the sum of the two children, not a du of the target, which would add the blocks
  // of the target folder itself.
  EXPECT_EQ(inner.data["anchor_kb"], du_kb(home() / "Projects/app/Contacts") + du_kb(home() / "Projects/app/Messages"));
  EXPECT_EQ(inventory(root()), before);
}

// A folder of any size is measured: its children go to `du` in runs whose arguments stay
// within the budget, never all on one command line.
TEST_F(DiskAuditTest, DrillDownMeasuresAHugeFolderInBatches) {
  const fs::path many = home() / "many";
  fs::create_directories(many);
  // Each name has 26 characters plus its number, so the names alone come to more than 1.5 million
  // characters before the folder path is put in front of them.
  constexpr int kEntries = 50'000;
  for (int i = 0; i < kEntries; ++i) {
    // The files are created empty and closed at once, so the loop does not run into the limit on
    // open files.
    const int fd = ::open((many / ("entry-with-a-longish-name-" + std::to_string(i))).c_str(),
                          O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // Gives a single file some content. The 49,999 empty ones are measured too but are not listed,
  // which is why one entry is expected.
  write_kb(many / "entry-with-a-longish-name-7", 64);
  // Taken before the logging script is installed, or this extra run would be counted in the log.
  const std::uint64_t total_kb = du_kb(many / "entry-with-a-longish-name-7");
  const fs::path du = root() / "bin/du";
  const fs::path log = root() / "du-runs";
  write_script(du, "echo $# >> \"" + log.string() + "\"\nexec \"" + (kStandins / "du").string() + "\" \"$@\"\n");
  sys_paths::set("du", du.string());

  auto r = DiskAudit(std::nullopt).execute(json{{"target", "~/many"}});
  // The output is cut in the failure message because a wrong listing could have thousands of
  // lines.
  ASSERT_EQ(r.data["entries"].size(), 1u) << r.output.substr(0, 500);
  EXPECT_EQ(r.data["entries"][0]["label"], "entry-with-a-longish-name-7");
  EXPECT_EQ(r.data["anchor_kb"], total_kb);
  std::size_t runs = 0, paths = 0;
  const std::string log_text = read_file(log).value_or("");
  for (std::string_view line : lines(log_text)) {
    if (line.empty()) continue;
    const std::size_t args = parse_decimal_u64(line).value_or(0);
    ++runs;
    // Each mask takes two arguments, so ten are not paths: a run logged with 1010 arguments
    // carried 1000 of them.
    paths += args - 1 - 2 * 4 - 1;  // "-sk", four masks, "--"
  }
  EXPECT_GT(runs, 1u);
  // The batches together must carry exactly as many paths as there are children, so none is
  // dropped or sent again at a batch boundary.
  EXPECT_EQ(paths, static_cast<std::size_t>(kEntries));
}

TEST_F(DiskAuditTest, DrillDownThresholdPartialChildAndTargetLink) {
  // With min_size_mb of 1 the limit is 1024 KB: this folder passes with 2000, and Logs with 8
  // falls below it.
  write_kb(home() / "Library/Developer/DerivedData/x", 2000);
  write_kb(home() / "Library/Logs/small", 8);
  fs::create_directory_symlink(home() / "Library", home() / "LibLink");
  const fs::path du = root() / "bin/du";
  // The empty loop leaves the last argument in $last. A fixed position such as $3 would not do
  // here, because the masks come before the paths.
  write_script(du, "\"" + (kStandins / "du").string() +
                       "\" \"$@\"\nfor last; do :; done\necho \"du: $last/sub: Permission denied\" >&2\nexit 1\n");

  auto r = DiskAudit(std::nullopt).execute(json{{"target", "~/LibLink"}, {"min_size_mb", 1}});
  ASSERT_EQ(r.data["entries"].size(), 1u) << r.output;
  EXPECT_EQ(r.data["entries"][0]["label"], "Developer");
  // Logs is hidden by the threshold but still counts in the folder's total, so the total must
  // exceed the listed sum.
  EXPECT_GT(r.data["anchor_kb"].get<std::uint64_t>(), r.data["measured_kb"].get<std::uint64_t>());

  sys_paths::set("du", du.string());
  // du lists "Logs" last, so the complaint names a folder inside it.
  auto partial = DiskAudit(std::nullopt).execute(json{{"target", "~/Library"}});
  // Without min_size_mb the 8 KB folder is listed as well.
  ASSERT_EQ(partial.data["entries"].size(), 2u) << partial.output;
  EXPECT_EQ(partial.data["entries"][1]["label"], "Logs (partial: some folders inside could not be read)");
}

TEST_F(DiskAuditTest, DrillDownAnswersWithoutAListing) {
  write_kb(home() / "Music/song.m4a", 10);
  write_kb(home() / "Projects/x", 10);
  const fs::path du = root() / "bin/du";
  // With exec the sleeping program takes the place of the shell, so stopping the process at the
  // deadline stops the sleep itself.
  write_script(du, "exec sleep 600\n");
  sys_paths::set("du", du.string());
  struct Case {
    std::string target;
    std::string text_start;
    json data;
  };
  // Only the last case gets as far as du. The media library does not exist and is written in
  // capitals, yet it is refused for its name, while an ordinary missing folder is reported as
  // unreadable.
  const std::vector<Case> cases = {
      {"~/Music", "Skipped '~/Music': personal folder — Tolk doesn't scan it. Say so plainly rather than reporting it as empty.",
       {{"reason", "personal_content"}, {"skipped", {{{"label", "Music"}, {"reason", "personal_content"}}}}}},
      {"~/Pictures/Photos Library.PHOTOSLIBRARY/x",
       "Skipped '~/Pictures/Photos Library.PHOTOSLIBRARY/x': personal media library",
       {{"reason", "personal_content"}, {"skipped", {{{"label", "Media library"}, {"reason", "personal_content"}}}}}},
      {"~/nowhere", "Couldn't read '~/nowhere': No such file or directory",
       {{"reason", "unreadable"}, {"skipped", {{{"label", "other"}, {"reason", "unreadable"}}}}}},
      {"~", "Scanning '~' did not finish within 0s, so its size is unknown.",
       {{"reason", "timed_out"}, {"skipped", {{{"label", "other"}, {"reason", "timed_out"}}}}}},
  };
  DiskAuditLimits limits;
  // Short enough to keep the test quick; the message counts whole seconds, so 300 ms reads as
  // "0s".
  limits.drill_down = std::chrono::milliseconds(300);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = DiskAudit(std::nullopt, limits).execute(json{{"target", c.target}});
    EXPECT_EQ(r.output.substr(0, c.text_start.size()), c.text_start) << r.output;
    // The exact match also shows that these answers carry no entries and no measured size, which
    // could be taken for an empty folder.
    EXPECT_EQ(r.data, c.data);
  }
  // A scan that cannot start says so; it is not a slow volume.
  sys_paths::set("nice", (root() / "no-nice").string());
  auto r = DiskAudit(std::nullopt, limits).execute(json{{"target", "~"}});
  EXPECT_EQ(r.output.rfind("Scanning '~' could not start (", 0), 0u) << r.output;
  EXPECT_EQ(r.output.find("network volume"), std::string::npos);
  EXPECT_EQ(r.data, (json{{"reason", "not_started"}, {"skipped", {{{"label", "other"}, {"reason", "not_started"}}}}}));
}

class DiskAuditCacheTest : public DiskAuditTest {
 protected:
  DiskAuditCacheTest() {
    fs::create_directories(data_dir());
    // Creates the database file with its tables; row() then opens it again for each insert.
    journal::Db created = journal::init_db(db_path().string());
    sys_paths::set("du", (root() / "no-du").string());  // a live run would measure nothing
  }
  fs::path db_path() const { return data_dir() / "journal.db"; }

  // Adds one disk row whose scan time lies `age` before the test clock; a negative age puts it in
  // the future. Path, key and size are optional so that incomplete rows can be stored, and
  // `long_unopened` goes into the stale column.
  void row(const std::optional<std::string>& path, const std::optional<std::string>& key, std::optional<double> kb,
           std::chrono::seconds age, bool long_unopened = false) {
    journal::Db db = journal::Db::open(db_path().string());
    db.prepare("INSERT INTO system_scan_results (scan_type, path, key, value_num, stale, scanned_at) "
               "VALUES ('disk', ?1, ?2, ?3, ?4, ?5)")
        .bind(1, path)
        .bind(2, key)
        .bind(3, kb)
        .bind(4, long_unopened)
        .bind(5, rfc3339(clock_.now() - age))
        .run();
  }
  std::string h(const std::string& rest) const { return home().string() + rest; }

  // Declared before the object that refers to it: members are destroyed in reverse order, so the
  // clock outlives its use.
  ManualClock clock_;
  ScopedClock scoped_{clock_};
};

TEST_F(DiskAuditCacheTest, FreshRowsAnswerWithTheirOwnTimes) {
  using std::chrono::hours;
  using std::chrono::seconds;
  row(h("/Library/Caches"), "Caches", 4096, hours(2));
  // Without a key the label comes from the last part of the path, "Homebrew".
  row(h("/Library/Caches/Homebrew"), std::nullopt, 1024, hours(1));
  // This row and the next two lack a usable size or a path and must drop out without affecting the
  // sum.
  row(h("/zero"), "Zero", 0, hours(1));
  row(h("/null"), "Null", std::nullopt, hours(1));
  row(std::nullopt, "No path", 5000, hours(1));
  row(h("/old"), "Old", 9000, hours(30));
  row(h("/Archive"), "Archive", 9000, hours(1), /*long_unopened=*/true);
  row(h("/future"), "Future", 9000, -hours(1));
  // Fresh, but protected: it turns into a skip labelled "Mail" instead of its own key, and its
  // 7000 KB are not counted.
  row(h("/Library/Mail"), "Mail data", 7000, hours(1));
  // Exactly at the age limit, which still counts as fresh.
  row(h("/edge"), "Edge", 512, hours(24));

  auto r = DiskAudit(db_path()).execute(json::object());
  ASSERT_EQ(r.data["entries"].size(), 4u) << r.output;
  // A folder not opened for months is measured like any other.
  EXPECT_EQ(r.data["entries"][0]["label"], "Archive");
  // 4096 KB less the 1024 KB of Homebrew leaves 3072 KB, or 3.0 MB.
  EXPECT_EQ(r.data["entries"][1], (json{{"label", "Caches (excluding Homebrew)"}, {"path", h("/Library/Caches")},
                                         {"size_human", "3.0 MB"}, {"size_kb", 3072}}));
  EXPECT_EQ(r.data["entries"][2]["label"], "Homebrew");
  EXPECT_EQ(r.data["entries"][3]["label"], "Edge");
  // The caches enter with their full 4096 KB because the part taken out of the parent is listed as
  // Homebrew.
  EXPECT_EQ(r.data["measured_kb"], 9000 + 4096 + 512);
  EXPECT_EQ(r.data["skipped"], json::parse(R"([{"label":"Mail","reason":"personal_content"}])"));
  // Sizes come from the journal, but the disk figures still come from df during the call.
  EXPECT_EQ(r.data["anchor_kb"], 488245288u - 263192576u);
  // The time shown is that of the newest row in use, one hour old, and not that of the row from
  // the future.
  EXPECT_NE(r.output.find("  (from background scan)  [scanned: " + rfc3339(clock_.now() - hours(1)) + "]\n"),
            std::string::npos)
      << r.output;

  // A second past a day the edge row goes too, and a newest row from the future is no
  // reason to trust the cache.
  clock_.advance(seconds(1));
  auto later = DiskAudit(db_path()).execute(json::object());
  EXPECT_EQ(later.data["entries"].size(), 3u) << later.output;
}

TEST_F(DiskAuditCacheTest, GoesLiveWhenNothingIsFresh) {
  // Five seconds ahead of the clock is enough for a row to be rejected.
  row(h("/future"), "Future", 9000, -std::chrono::seconds(5));
  row(h("/old"), "Old", 9000, std::chrono::hours(25));
  // Runs once with a journal that holds no usable row and once with a path where no database
  // exists; both must end in a live run.
  for (const auto& database : {std::optional<fs::path>(db_path()), std::optional<fs::path>(root() / "missing.db")}) {
    auto r = DiskAudit(database).execute(json::object());
    EXPECT_EQ(r.output.find("(from background scan)"), std::string::npos) << r.output;
    // The cached answer has no snapshot count, so this key shows which mode replied.
    EXPECT_TRUE(r.data.contains("time_machine_snapshots"));
  }
  // Looking for cached rows must not leave a new, empty database behind.
  EXPECT_FALSE(fs::exists(root() / "missing.db"));
}

TEST_F(DiskAuditCacheTest, TargetPrefixIsLiteralAndRefusalsStillApply) {
  using std::chrono::hours;
  // In an SQL LIKE pattern "_" and "%" are wildcards, so an unescaped "a_b%" would also match the
  // next row's "aXbYZ".
  row(h("/a_b%/one"), "One", 2048, hours(1));
  row(h("/aXbYZ/two"), "Two", 4096, hours(1));
  row(h("/Music/album"), "Album", 4096, hours(1));
  row(h("/Documents/thesis"), "Thesis", 1024, hours(1));

  auto r = DiskAudit(db_path()).execute(json{{"target", "~/a_b%"}});
  ASSERT_EQ(r.data["entries"].size(), 1u) << r.output;
  EXPECT_EQ(r.data["entries"][0]["label"], "One");
  // The rows under a target do not tell how much the folder holds in all, so no anchor is given.
  EXPECT_FALSE(r.data.contains("anchor_kb"));

  // A fresh row exists below this folder, which shows that the refusal comes before the cache is
  // asked.
  auto music = DiskAudit(db_path()).execute(json{{"target", "~/Music"}});
  EXPECT_EQ(music.data["reason"], "personal_content") << music.output;

  // A folder the user can grant is listed from the cache like any other.
  auto docs = DiskAudit(db_path()).execute(json{{"target", "~/Documents"}});
  ASSERT_EQ(docs.data["entries"].size(), 1u) << docs.output;
  EXPECT_EQ(docs.data["entries"][0]["label"], "Thesis");
}

TEST(DiskAuditParseTest, DfLines) {
  // The total is the first number and the available space the third; the 40 in the Used column is
  // passed over. The line ending with a carriage return must not get in the way.
  EXPECT_EQ(parse_df_total_avail_kb("Filesystem 1024-blocks Used Available\n/dev/d 100 40 60 40% /\r\n"),
            std::make_pair(100.0, 60.0));
  // In turn: no text, no second line, a missing column, a total of 0, more available than the
  // total, and a number with a letter in it. Each must give no result rather than a wrong anchor.
  for (const char* bad : {"", "header only\n", "h\n/dev/d 100 40\n", "h\n/dev/d 0 0 0 0% /\n",
                          "h\n/dev/d 100 40 160 0% /\n", "h\n/dev/d 1x0 40 60 0% /\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_df_total_avail_kb(bad), std::nullopt);
  }
}

}  // namespace
}  // namespace tolk::platform::macos
