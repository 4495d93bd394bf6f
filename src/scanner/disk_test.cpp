// The disk scanner on a real temporary home folder measured by the du stand-in, and on a
// scripted du for the thresholds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/process.hpp"
#include "core/sys_paths.hpp"
#include "diagnosis/cards.hpp"
#include "journal/db.hpp"
#include "platform/macos/disk_audit.hpp"
#include "scanner/disk.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::scanner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Guards the order in which the category rules win. A path with both `cache` and `node_modules` in
// it counts as cache, while `_cacache` under `.npm` comes out as package_cache although it
// contains the letters "cache". The trailing slash on `Movies/` must not change the result.
TEST(DiskRows, CategoriesSizesAndKeys) {
  struct Case {
    std::string path;
    std::string category;
  };
  const Case categories[] = {
      {"/Users/a/Library/Caches/com.x", "cache"},
      {"/Users/a/cache/node_modules/x", "cache"},
      {"/Users/a/src/app/node_modules", "build_artifact"},
      {"/Users/a/Downloads", "download"},
      {"/Users/a/.npm/_cacache", "package_cache"},
      {"/Users/a/.Trash", "backup"},
      {"/Users/a/Library/Application Support/MobileSync/Backup", "backup"},
      {"/Users/a/Library/Containers/com.docker.docker", "devtools"},
      {"/Users/a/Movies/", "media"},
      {"/Users/a/Projects", "other"},
  };
  for (const auto& c : categories) EXPECT_EQ(categorize_path(c.path), c.category) << c.path;

  // The unit is picked from the raw KB count before rounding: 1,048,575 KB is one short of a GB,
  // so it stays in MB and rounds up to "1024.0 MB". Below 1,024 the number is printed whole,
  // without a decimal.
  const std::pair<std::uint64_t, std::string> sizes[] = {
      {1023, "1023 KB"}, {1024, "1.0 MB"}, {1'048'575, "1024.0 MB"}, {1'048'576, "1.0 GB"}, {5'347'738, "5.1 GB"}};
  for (const auto& [kb, text] : sizes) EXPECT_EQ(size_text(kb), text) << kb;

  // The key is the last path component, and a path without any slash is its own key. value_num
  // stays in KB, so 2048 is stored as 2048.0 and shown as "2.0 MB".
  auto row = folder_row({"/Users/a/Library", 2048}, 1);
  EXPECT_EQ(row.key, "Library");
  EXPECT_EQ(row.value_num, 2048.0);
  EXPECT_EQ(row.value_text, "2.0 MB");
  EXPECT_EQ(folder_row({"relative", 1}, 1).key, "relative");
}

TEST(DiskRows, DuLinesAndStoredStates) {
  // Of the seven lines three survive: no tab, an empty number, a non-number and the line of `/h`
  // itself are dropped, while a leading plus is accepted. The result is sorted by size, 40, 40,
  // 12, and the sort has to be stable for `/h/b` to stay ahead of `/h/e`.
  auto got = parse_du("12\t/h/a\nbad line\n+40\t/h/b\n\t/h/c\nx\t/h/d\n40\t/h/e\n99\t/h\n", "/h");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].path, "/h/b");  // equal sizes keep du's order
  EXPECT_EQ(got[1].path, "/h/e");
  EXPECT_EQ(got[2].path, "/h/a");

  // The exact text matters because a scan resumes from it after a restart; renaming a key would
  // make parse_state reject the states already stored.
  DiskScanState state{{"/h/a", "/h/b"}, 2, 1, 1};
  const std::string text = state_json(state);
  EXPECT_EQ(text, R"({"queue":["/h/a","/h/b"],"total_top_level":2,"completed_top_level":1,"generation":1})");
  auto back = parse_state(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->queue, state.queue);
  EXPECT_TRUE(parse_state(R"({"queue":[],"total_top_level":0,"completed_top_level":0,"generation":1,"x":1})"));
  // In turn: a missing key, a queue that is no list, a negative count, a non-object, cut-off text,
  // a repeated key and text after the object. Each gives none for the whole state, not a partly
  // filled one.
  for (const char* bad : {R"({"queue":[],"total_top_level":0,"completed_top_level":0})",
                          R"({"queue":"a","total_top_level":0,"completed_top_level":0,"generation":1})",
                          R"({"queue":[],"total_top_level":-1,"completed_top_level":0,"generation":1})", "[]", "{",
                          R"({"queue":[],"queue":["/h/a"],"total_top_level":0,"completed_top_level":0,"generation":1})",
                          R"({"queue":[],"total_top_level":0,"completed_top_level":0,"generation":1} x)"}) {
    EXPECT_FALSE(parse_state(bad)) << bad;
  }
  // The first of the three numbers is used. Unreadable output gives 0.0, which lies under the
  // default busy limit of 4.0, so a failed reading does not hold a scan back.
  EXPECT_EQ(parse_loadavg("{ 2.31 2.05 1.87 }\n"), 2.31);
  EXPECT_EQ(parse_loadavg("{ }"), 0.0);
  EXPECT_EQ(parse_loadavg("high"), 0.0);
}

// The journal is a real file in the temporary data folder, so a test can also hand its path to
// code that opens the database by itself.
class DiskScanTest : public tolk::testing::TempEnvTest {
 protected:
  DiskScanTest() {
    fs::create_directories(data_dir());
    fs::create_directories(home());
    db_ = std::make_unique<journal::SharedDb>(journal::init_db((data_dir() / "journal.db").string()));
  }
  // Rows keyed by full path, read afresh at each call. Indexing the returned map with a path that
  // has no row yields an empty result, so a missing row shows up as a failed comparison.
  std::map<std::string, journal::ScanResult> rows() {
    auto conn = db_->lock();
    std::map<std::string, journal::ScanResult> out;
    for (auto& r : journal::query_scan_results(*conn, "disk", std::nullopt, std::nullopt, std::nullopt, 1000))
      out[*r.path] = r;
    return out;
  }
  std::optional<journal::ScanJobRecord> job() {
    auto conn = db_->lock();
    return journal::get_latest_scan_job(*conn, "disk");
  }
  std::string h(const std::string& rel) const { return (home() / rel).string(); }

  sys_paths::Scoped paths_;
  std::unique_ptr<journal::SharedDb> db_;
};

// Answers du by the folder it was given and sysctl with a set load; records every call.
class ScriptedDu final : public ProcessRunner {
 public:
  // Takes every program but sysctl for `du` and its last argument for the measured folder, so it
  // answers for one folder per call. A folder without a scripted size gets empty output with exit
  // code 0, which is a success that measured nothing.
  ProcessResult run(const ProcessSpec& spec) override {
    calls.push_back(spec);
    ProcessResult r;
    r.outcome = ProcessOutcome::Exited;
    r.exit_code = 0;
    if (spec.program.ends_with("sysctl")) {
      r.out = "{ " + load + " 1.00 1.00 }\n";
    } else {
      const std::string& folder = spec.args.back();
      auto it = sizes.find(folder);
      if (it != sizes.end()) r.out = std::to_string(it->second) + "\t" + folder + "\n";
    }
    return r;
  }
  std::map<std::string, std::uint64_t> sizes;
  std::string load = "1.00";
  std::vector<ProcessSpec> calls;
};

// `exact` sits on the 1,048,576 KB threshold and `above` one KB over it, so one folder is queued.
// `Documents` gets a large size on purpose: if it were measured, it would appear as a third row.
TEST_F(DiskScanTest, WalksOnlyIntoFoldersAboveTheThresholdAndStopsWhenBusy) {
  for (const char* d : {"exact", "above", "above/inner", "Documents"}) fs::create_directories(home() / d);
  ScriptedDu du;
  du.sizes = {{h("exact"), 1'048'576}, {h("above"), 1'048'577}, {h("above/inner"), 2}, {h("Documents"), 5'000'000}};
  ScopedProcessRunner scoped(du);

  // 4.5 is over the limit of 4.0. The home folder is still measured and its rows stored, but the
  // tick ends before walking into `above`, leaving 0 of 1 folders done.
  du.load = "4.5";
  TickOutcome first = DiskScanner().tick(60s, *db_);
  EXPECT_FALSE(first.complete);
  EXPECT_EQ(first.progress_pct, 0u);
  EXPECT_EQ(first.summary, "Scanning ~/above (1 dirs remaining)");
  EXPECT_EQ(rows().size(), 2u);  // the protected folder has no row
  EXPECT_EQ(rows()[h("exact")].value_text, "1.0 GB");
  EXPECT_EQ(job()->status, "running");

  du.load = "4.0";  // exactly the limit does not stop a tick
  // A new scanner object is used, so the queue it continues with can come only from the stored job
  // row. `above/inner` has 2 KB and is not queued, which ends the scan.
  TickOutcome second = DiskScanner().tick(60s, *db_);
  EXPECT_TRUE(second.complete);
  EXPECT_EQ(second.summary, "Scan complete");
  EXPECT_EQ(second.progress_pct, 100u);
  EXPECT_TRUE(rows().count(h("above/inner")));
  EXPECT_EQ(job()->status, "completed");
  // The two load checks differ at the boundary: 4.0 lets a tick walk on, yet does not count as
  // idle.
  EXPECT_FALSE(DiskScanner().is_system_idle());

  // Every command needs a timeout within the tick's 60 seconds, or one slow `du` could outlast the
  // budget.
  for (const auto& spec : du.calls) {
    ASSERT_TRUE(spec.timeout);
    EXPECT_LE(*spec.timeout, std::chrono::nanoseconds(60s));
    for (const auto& arg : spec.args) EXPECT_NE(arg, h("Documents"));
  }
}

// With 10 KB as the largest folder nothing is queued, so the scan ends right after the first
// measurement, with 100 percent and a summary of its own.
TEST_F(DiskScanTest, NothingLargeCompletesInOneTick) {
  fs::create_directories(home() / "small");
  ScriptedDu du;
  du.sizes = {{h("small"), 10}};
  ScopedProcessRunner scoped(du);
  TickOutcome out = DiskScanner().tick(60s, *db_);
  EXPECT_EQ(out.summary, "Scan complete (no large directories to explore)");
  EXPECT_TRUE(out.complete);
  EXPECT_EQ(out.progress_pct, 100u);
  // The scanner made its own job row.
  ASSERT_TRUE(job());
  EXPECT_EQ(job()->status, "completed");
}

TEST_F(DiskScanTest, AHomeThatCannotBeMeasuredFailsAndStoresNothing) {
  // Without HOME the scanner falls back to `/Users/unknown`. The scripted runner reports success
  // for any command, so the error has to come from listing that folder.
  ScopedEnv env({{"HOME", std::nullopt}});
  ScriptedDu du;
  ScopedProcessRunner scoped(du);
  try {
    DiskScanner().tick(60s, *db_);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain().front(), "Failed to run du on /Users/unknown");
  }
  EXPECT_TRUE(rows().empty());
  EXPECT_FALSE(job());
}

// The storage card and the disk audit read the rows as the scan wrote them.
TEST_F(DiskScanTest, TheStorageCardAndTheDiskAuditReadTheRows) {
  // 204,800 KB is 200 MB, below the walking threshold, so a single tick finishes the scan.
  fs::create_directories(home() / "Projects");
  ScriptedDu du;
  du.sizes = {{h("Projects"), 204'800}};
  ScopedProcessRunner scoped(du);
  DiskScanner().tick(60s, *db_);

  std::vector<diagnosis::DiskEntry> entries;
  {
    // The inner block releases the connection before DiskAudit opens the same journal file by its
    // path.
    auto conn = db_->lock();
    entries = diagnosis::read_disk_entries(*conn, std::chrono::system_clock::now());
  }
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].label, "Projects");
  EXPECT_EQ(entries[0].size_kb, 204'800.0);

  auto audit = platform::macos::DiskAudit(data_dir() / "journal.db").execute(json::object());
  ASSERT_EQ(audit.data["entries"].size(), 1u) << audit.output;
  EXPECT_EQ(audit.data["entries"][0]["label"], "Projects");
  EXPECT_EQ(audit.data["entries"][0]["size_kb"], 204'800);
  EXPECT_NE(audit.output.find("(from background scan)"), std::string::npos) << audit.output;
}

// Records what is run, and runs it.
class Recording final : public ProcessRunner {
 public:
  ProcessResult run(const ProcessSpec& spec) override {
    // Stored before the run, so calls are in starting order and a call that throws is still
    // listed.
    calls.push_back(spec);
    return real.run(spec);
  }
  RealProcessRunner real;
  std::vector<ProcessSpec> calls;
};

// Reserves real disk blocks. `du` counts allocated space, so a file merely stretched to the same
// length could measure close to nothing. posix_fallocate returns its error number instead of
// setting errno, hence the comparison with 0.
void make_file(const fs::path& p, off_t bytes) {
  fs::create_directories(p.parent_path());
  int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::posix_fallocate(fd, 0, bytes), 0) << p;
  ::close(fd);
}

// Protected folders appear both directly in the home folder and deeper down, because the two are
// kept out by different means: the list given to `du` and its skip masks.
TEST_F(DiskScanTest, RealTreeSkipsProtectedFoldersAndResumesAfterAStop) {
  constexpr off_t kMiB = 1 << 20;
  make_file(home() / "Big/one/file", 3 * kMiB);
  make_file(home() / "Big/two/file", 2 * kMiB);
  make_file(home() / "Small/file", 16 * 1024);
  make_file(home() / "Documents/private", 3 * kMiB);
  make_file(home() / ".Trash/old", 3 * kMiB);
  make_file(home() / "Library/Mail/V10/mbox", 3 * kMiB);
  make_file(home() / "Library/Caches/app/blob", 2 * kMiB);
  make_file(home() / "Projects/Old.photoslibrary/originals/p", 4 * kMiB);
  make_file(home() / "Projects/code/obj", 2 * kMiB);
  const std::string standins = std::string(TOLK_SOURCE_DIR) + "/standin/macos";
  sys_paths::set("du", standins + "/du");
  sys_paths::set("sysctl", standins + "/sysctl");
  sys_paths::set("nice", "nice");

  Recording runner;
  ScopedProcessRunner scoped(runner);
  DiskScanLimits limits;
  // Lowers the threshold to 1 MiB, so files of a few MiB are enough. `Big`, `Library` and
  // `Projects` pass it and `Small` with 16 KB does not, which gives the three queued folders.
  limits.walk_above_kb = 1024;

  // A scan stopped right after its first measurement, as by a pause or a quit.
  std::atomic<bool> stop{true};
  // The flag is already set, yet the home folder is measured and saved, as it is looked at between
  // folders. The count of 3 includes `Big`, the next to be walked.
  TickOutcome first = DiskScanner(limits, &stop).tick(60s, *db_);
  EXPECT_FALSE(first.complete);
  EXPECT_EQ(first.summary, "Scanning ~/Big (3 dirs remaining)");
  auto top = rows();
  EXPECT_EQ(top.size(), 4u);
  for (const char* name : {"Big", "Small", "Library", "Projects"}) EXPECT_TRUE(top.count(h(name))) << name;
  // Measured without what lies in the protected folders below them.
  EXPECT_GE(top[h("Big")].value_num, 5 * 1024.0);
  // `Library` holds 2 MiB of caches and 3 MiB of mail, `Projects` 2 MiB of code and a 4 MiB photo
  // library. Each bound can be met only when the protected part is left out.
  EXPECT_LT(top[h("Library")].value_num, 3 * 1024.0);
  EXPECT_LT(top[h("Projects")].value_num, 4 * 1024.0);
  ASSERT_TRUE(job());
  EXPECT_EQ(job()->status, "running");

  // A new scanner, as after a restart, goes on with the stored queue: home is not measured
  // again.
  const std::size_t calls_before = runner.calls.size();
  TickOutcome second = DiskScanner(limits).tick(60s, *db_);
  EXPECT_TRUE(second.complete);
  EXPECT_EQ(second.summary, "Scan complete");
  // `Small` is under the threshold, so it is handed to `du` only when the home folder itself is
  // measured. Its absence shows that the second tick used the stored queue.
  for (std::size_t i = calls_before; i < runner.calls.size(); ++i) {
    EXPECT_NE(runner.calls[i].args.back(), h("Small"));
  }
  auto all = rows();
  // `Library/Caches/app` lies three levels down: `Library/Caches` was itself over 1 MiB, so it was
  // queued and walked during the scan.
  for (const char* name : {"Big/one", "Big/two", "Library/Caches", "Library/Caches/app", "Projects/code"})
    EXPECT_TRUE(all.count(h(name))) << name;
  for (const auto& [path, row] : all) {
    for (const char* hidden : {"Documents", ".Trash", "Mail", "photoslibrary"})
      EXPECT_EQ(path.find(hidden), std::string::npos) << path;
  }
  // No du was ever handed a protected folder.
  for (const auto& spec : runner.calls) {
    for (const auto& arg : spec.args) {
      // The slash separates paths from masks: a bare folder name passed to `-I` is allowed, a path
      // through that folder is not.
      for (const char* hidden : {"/Documents", "/.Trash", "/Mail", ".photoslibrary"})
        EXPECT_EQ(arg.find(hidden), std::string::npos) << arg;
    }
  }
  // The files are all still there.
  for (const char* f : {"Big/one/file", "Documents/private", ".Trash/old", "Library/Mail/V10/mbox",
                        "Projects/Old.photoslibrary/originals/p"})
    EXPECT_TRUE(fs::exists(home() / f)) << f;

  // The next tick starts afresh.
  EXPECT_EQ(DiskScanner(limits).tick(0s, *db_).summary, "Scanning ~/Big (3 dirs remaining)");
}

}  // namespace
}  // namespace tolk::scanner
