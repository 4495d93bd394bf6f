// The search kept between runs finds what a fresh search would, the start-up search makes a
// call ask rather than wait, and keys in the configuration places are found by what they hold.
#include "platform/macos/home_index.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "core/fs.hpp"
#include "core/sha256.hpp"
#include "core/sys_paths.hpp"
#include "core/time.hpp"
#include "platform/macos/shell_box.hpp"
#include "tests/support/temp_env.hpp"
#include "tolk-tools/home_search_wait.hpp"

namespace tolk::platform::macos {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

const std::string kKey =
    "-----BEGIN OPENSSH PRIVATE KEY-----\n" + std::string(200, 'k') + "\n-----END OPENSSH PRIVATE KEY-----\n";
const std::string kPlain = "Notes from the meeting, nothing secret.\n" + std::string(200, 'n') + "\n";

class KeptSearch : public testing::TempEnvTest {
 protected:
  // The configuration places searched are the test's own, never the machine's.
  KeptSearch() {
    for (std::string_view key : {"dir:private_etc", "dir:usr_local_etc", "dir:homebrew_etc", "dir:macports_etc",
                                 "dir:library"})
      sys_paths::set(key, (root() / "none").string());
    sys_paths::set("dir:etc", (root() / "etc").string());
    forget_home_searches();
  }
  ~KeptSearch() override { forget_home_searches(); }

  fs::path real_home() const { return fs::canonical(home()); }
  bool found(const HomeSearch& s, const fs::path& p) const {
    return std::find(s.paths.begin(), s.paths.end(), p.string()) != s.paths.end();
  }
  // One start of the application: the kept search's first pass, then a call's search.
  HomeSearch start(bool* kept_used = nullptr) {
    forget_home_searches();
    KeptHomeSearch kept(home().string(), data_dir(),
                        {[kept_used](bool kept) {
                           if (kept_used) *kept_used = kept;
                         },
                         {}});
    kept.pass();
    return search_home(home().string(), real_home().string());
  }
  fs::path kept_file() const { return data_dir() / std::string(kKeptSearchFile); }
  static void settle(const fs::path& dir) {
    const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_directory() && !e.is_symlink()) fs::last_write_time(e.path(), an_hour_ago);
    fs::last_write_time(dir, an_hour_ago);
  }

 private:
  sys_paths::Scoped restore_;
};

// What changed between two runs is found as a fresh search would find it.
TEST_F(KeptSearch, WhatChangedSinceTheLastRunIsFound) {
  const fs::path h = home();
  const fs::path etc = root() / "etc";
  fs::create_directories(data_dir());
  write_file(h / "Documents/handover.md", kPlain);
  write_file(h / "Documents/plain.txt", kPlain);
  write_file(h / "old/deploy", kKey);
  write_file(h / "gone/id", kKey);
  write_file(h / "swap/notes.txt", kPlain);
  write_file(root() / "outside/inner", kKey);
  write_file(etc / "nginx/nginx.conf", kPlain);
  write_file(etc / "nginx/ssl/site.pem", kKey);
  // Folders unchanged for an hour: a search kept between calls would take them as they were.
  settle(h);
  settle(etc);

  bool kept = true;
  HomeSearch s = start(&kept);
  EXPECT_FALSE(kept);
  ASSERT_TRUE(fs::exists(kept_file()));
  struct stat st {};
  ASSERT_EQ(::stat(kept_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(found(s, h / "gone/id"));
  EXPECT_FALSE(found(s, h / "Documents/handover.md"));

  // Between the runs: a key pasted into a document and into a configuration file in place, a
  // new folder, a folder removed, a folder replaced by a link.
  std::ofstream(h / "Documents/handover.md", std::ios::app) << kKey;
  std::ofstream(etc / "nginx/nginx.conf", std::ios::app) << kKey;
  write_file(h / "new/deeper/key.txt", kKey);
  fs::remove_all(h / "gone");
  fs::remove_all(h / "swap");
  fs::create_directory_symlink(root() / "outside", h / "swap");

  s = start(&kept);
  EXPECT_TRUE(kept);
  const fs::path real_etc = fs::canonical(etc);
  struct Row {
    fs::path path;
    bool private_file;
  };
  const std::vector<Row> rows = {
      {h / "Documents/handover.md", true},
      {real_etc / "nginx/nginx.conf", true},
      {h / "new/deeper/key.txt", true},
      {h / "old/deploy", true},
      {real_etc / "nginx/ssl/site.pem", true},
      {h / "gone/id", false},
      {h / "swap/inner", false},
      {h / "Documents/plain.txt", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(found(s, r.path), r.private_file);
  }
}

// A key written into a file of a folder that did not change is found by the next pass, which
// lists every folder again as the first did.
TEST_F(KeptSearch, ALaterPassFindsAKeyWrittenIntoAnOldFile) {
  fs::create_directories(data_dir());
  write_file(home() / "Documents/plain.txt", kPlain);
  settle(home());
  forget_home_searches();
  KeptHomeSearch kept(home().string(), data_dir());
  kept.pass();
  std::ofstream(home() / "Documents/plain.txt", std::ios::app) << kKey;
  kept.pass();
  EXPECT_TRUE(found(search_home(home().string(), real_home().string()), home() / "Documents/plain.txt"));
}

// A file unchanged since the last run (same identity, both times well before it was read) is
// not read again: what it held then it holds now, a key or not.
TEST_F(KeptSearch, WhatAnUnchangedFileHeldIsKept) {
  fs::create_directories(data_dir());
  write_file(home() / "Documents/deploy", kKey);
  write_file(home() / "Documents/plain.txt", kPlain);
  // The files were last changed an hour before each listing.
  ManualClock later(std::chrono::system_clock::now() + std::chrono::hours(1));
  ScopedClock clock(later);
  (void)start();
  later.advance(std::chrono::minutes(1));
  bool kept = false;
  const HomeSearch s = start(&kept);
  EXPECT_TRUE(kept);
  EXPECT_TRUE(found(s, home() / "Documents/deploy"));
  EXPECT_FALSE(found(s, home() / "Documents/plain.txt"));
}

// A kept file that cannot be trusted whole is ignored and the home searched afresh; the file
// is then written again.
TEST_F(KeptSearch, ADamagedOrForeignFileIsIgnored) {
  fs::create_directories(data_dir());
  write_file(home() / "Projectfolder/deploy", kKey);
  (void)start();
  const std::string good = *read_file(kept_file());
  auto resealed = [](std::string bytes) {
    bytes.resize(bytes.size() - 64);
    Sha256 digest;
    return bytes + digest.update(bytes).finish_hex();
  };
  struct Case {
    const char* name;
    std::function<std::string(std::string)> change;
    bool used;
  };
  const std::vector<Case> cases = {
      {"as written", [](std::string b) { return b; }, true},
      {"cut short", [](std::string b) { return b.substr(0, b.size() / 2); }, false},
      {"a byte changed",
       [](std::string b) {
         b[b.size() / 2] ^= 0x20;
         return b;
       },
       false},
      {"another version",
       [&](std::string b) {
         b[8] = static_cast<char>(b[8] + 1);
         return resealed(b);
       },
       false},
      {"a folder's name with a slash",
       [&](std::string b) {
         b[b.find("Projectfolder") + 4] = '/';
         return resealed(b);
       },
       false},
      {"another home",
       [&](std::string b) {
         b[b.find("/home") + 1] = 'H';
         return resealed(b);
       },
       false},
      {"empty", [](std::string) { return std::string(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(write_atomic(kept_file(), c.change(good)));
    bool used = !c.used;
    const HomeSearch s = start(&used);
    EXPECT_EQ(used, c.used);
    EXPECT_TRUE(found(s, home() / "Projectfolder/deploy"));
    (void)start(&used);
    EXPECT_TRUE(used);
  }
}

// While the start-up search runs, a call's box is not built: the call asks, and says why in
// words the person can read. Once it is done the box is there again.
TEST_F(KeptSearch, ACallDuringTheStartUpSearchAsksAndSaysWhy) {
  fs::create_directories(data_dir());
  write_file(home() / "Downloads/mk-proj-0123abcd.json", R"({"private_key": "-----BEGIN PRIVATE KEY-----\n)" +
                                                             std::string(200, 'A') +
                                                             R"(\n-----END PRIVATE KEY-----\n"})");
  for (const std::string_view expected : {tools::kHomeFirstSearchWait, tools::kHomeRecheckWait}) {
    SCOPED_TRACE(expected);
    forget_home_searches();
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    KeptHomeSearch kept(home().string(), data_dir(),
                        {[&](bool) {
                           entered.set_value();
                           released.wait();
                         },
                         {}});
    std::thread first([&] { kept.pass(); });
    entered.get_future().wait();
    const ScopedStartupSearchWait no_wait(std::chrono::milliseconds(0));
    const BoxPlaces during = box_places(home().string(), {});
    release.set_value();
    first.join();
    ASSERT_TRUE(during.unavailable);
    EXPECT_EQ(*during.unavailable, expected);
    const BoxPlaces after = box_places(home().string(), {});
    ASSERT_FALSE(after.unavailable) << *after.unavailable;
    EXPECT_TRUE(std::find(after.hidden.begin(), after.hidden.end(),
                          (real_home() / "Downloads/mk-proj-0123abcd.json").string()) != after.hidden.end());
  }
  // A call that comes while it runs waits for it a while: when it ends within the wait, the
  // call's box is built as usual.
  forget_home_searches();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  KeptHomeSearch kept(home().string(), data_dir(), {[&](bool) { released.wait(); }, {}});
  std::thread first([&] { kept.pass(); });
  const ScopedStartupSearchWait long_wait(std::chrono::minutes(10));
  std::future<BoxPlaces> call = std::async(std::launch::async, [&] { return box_places(home().string(), {}); });
  release.set_value();
  first.join();
  const BoxPlaces waited = call.get();
  EXPECT_FALSE(waited.unavailable) << waited.unavailable.value_or("");
}

// What the last run kept is brought up to date by folder times first: calls run in their box
// while the whole home is still being checked again, and find what changed folders hold.
TEST_F(KeptSearch, AKeptSearchServesCallsBeforeTheWholeHomeIsCheckedAgain) {
  fs::create_directories(data_dir());
  write_file(home() / "Documents/plain.txt", kPlain);
  (void)start();
  write_file(home() / "Downloads/new-key.txt", kKey);  // a new file: its folder's time changed
  forget_home_searches();
  std::promise<void> ready, release;
  std::shared_future<void> released = release.get_future().share();
  KeptHomeSearch kept(home().string(), data_dir(), {{}, [&] {
                                                      ready.set_value();
                                                      released.wait();
                                                    }});
  std::thread first([&] { kept.pass(); });
  ready.get_future().wait();
  const ScopedStartupSearchWait no_wait(std::chrono::milliseconds(0));
  const BoxPlaces during = box_places(home().string(), {});
  release.set_value();
  first.join();
  ASSERT_FALSE(during.unavailable) << *during.unavailable;
  EXPECT_TRUE(std::find(during.hidden.begin(), during.hidden.end(), (real_home() / "Downloads/new-key.txt").string()) !=
              during.hidden.end());
}

}  // namespace
}  // namespace tolk::platform::macos
