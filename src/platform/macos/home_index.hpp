#pragma once
// The box's search for private files. In the home: by name (the credential places, key
// endings, histories) and by what files hold (a private key under any name), in every folder,
// package stores and caches included. In the system's configuration places, where servers keep
// their keys: by what files hold, and by the names the lists give there. Every regular file
// with more than one name is recorded on the way, so a private file's other names can be hidden
// with it.
//
// The search is kept, so that a call pays only for what changed:
// - between calls: a folder whose time has not changed since it was listed is not listed
//   again, and only a file that is new or changed since is read;
// - between runs, in the data folder (`kKeptSearchFile`, a versioned binary file with a
//   checksum, written whole and 0600): at start, on a background thread, every folder kept is
//   listed again, and a file is read again unless its identity and times are those it had when
//   it was read. A file that cannot be read, is damaged, of another version or of another home
//   is ignored and the home searched afresh; nothing in it is trusted beyond what the listing
//   confirms, so it never makes a file less private than a fresh search would.
// While that start-up search runs, a call's search of the same home waits for it a moment
// (kStartupSearchWait) and no longer: then it says so (`HomeSearch::pending`), and the call
// asks instead of running in a box that might miss a private file. Safe to call from several
// threads.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::platform::macos {

// Entries of the home searched, at most. A Mac home with its Library, photo library, mail and
// developer tools commonly holds one to three million. The kept search takes about 8 bytes for
// each file and 80 for each folder (27.5 MiB for three million entries in folders of 50), and a
// call that finds nothing changed walks only the folders.
inline constexpr std::size_t kMaxHomeEntriesSearched = 5'000'000;
// Entries of one configuration place searched, at most (a few thousand is usual).
inline constexpr std::size_t kMaxConfigEntriesSearched = 200'000;
// Folders entered below the home or a configuration place, at most.
inline constexpr int kMaxHomeDepth = 64;
// A file smaller than this holds no private key (the shortest, an Ed25519 key in PKCS#8 PEM,
// is about 120 bytes), and is not read.
inline constexpr std::size_t kMinKeyFileBytes = 100;
// A folder or file whose time lies this close to the moment it was listed is looked at again:
// some file systems keep times to the second.
inline constexpr int kTimestampSlackSeconds = 2;
// How long a call waits for the start-up search of its home before it asks instead: the
// search of a small home is done by then (a home of 300,000 files takes a few seconds).
inline constexpr std::chrono::milliseconds kStartupSearchWait{1000};
// Replaces that wait while it lives (tests).
class ScopedStartupSearchWait {
 public:
  explicit ScopedStartupSearchWait(std::chrono::milliseconds wait);
  ~ScopedStartupSearchWait();
  ScopedStartupSearchWait(const ScopedStartupSearchWait&) = delete;
  ScopedStartupSearchWait& operator=(const ScopedStartupSearchWait&) = delete;

 private:
  std::int64_t saved_;
};
// The kept search's file in the data folder.
inline constexpr std::string_view kKeptSearchFile = "home_search.bin";

// Why a search has no answer yet: the start-up search of the home still runs.
enum class SearchPending {
  None,
  FirstSearch,  // nothing was kept: the home is being searched for the first time
  Recheck,      // what the last run kept is being checked against the home
};

struct HomeSearch {
  // The private files and folders found: as below the HOME given, and as real paths in the
  // configuration places.
  std::vector<std::string> paths;
  bool too_large = false;                       // the home holds more than kMaxHomeEntriesSearched entries
  SearchPending pending = SearchPending::None;  // nothing else is set
};

// Brings the search of `home` (whose real path is `home_real`) and of the configuration places
// up to date and returns what is private in them. Never throws.
[[nodiscard]] HomeSearch search_home(const std::string& home, const std::string& home_real);

// Every name the last search of `home` found for the regular file with this identity (a file
// of the home or of a configuration place with more than one name), as search_home gives
// paths. A name inside a private folder, which the search does not enter, is not among them.
[[nodiscard]] std::vector<std::string> names_found(const std::string& home, dev_t dev, ino_t ino);

// The start-up search of one home, kept between runs in `data_dir`. From its construction
// until its first pass is done (or it goes), a call's search of `home` is pending. Passes run
// on one thread at a time.
struct KeptSearchHooks {
  // Called in the first pass once the kept file is read (with whether it is used) and before
  // the home is searched.
  std::function<void(bool kept)> while_first_pass;
  // Called in the first pass once calls may use the search (before a kept one is checked whole).
  std::function<void()> ready;
};
class KeptHomeSearch {
 public:
  KeptHomeSearch(std::string home, std::filesystem::path data_dir, KeptSearchHooks hooks = {});
  ~KeptHomeSearch();
  KeptHomeSearch(const KeptHomeSearch&) = delete;
  KeptHomeSearch& operator=(const KeptHomeSearch&) = delete;

  // The first pass reads what was kept and brings it up to date by folder times (or searches
  // the home afresh), makes it the search calls use, and keeps it; then, for a kept search, and
  // in every later pass, it checks the search against the whole home (every folder listed
  // again, a file read again when its identity or times changed), while calls go on using it,
  // then makes it theirs and keeps it. `cancelled` (the application is quitting) ends a pass
  // early, leaving nothing behind.
  void pass(const std::function<bool()>& cancelled = {});

 private:
  std::string home_;
  std::filesystem::path file_;
  KeptSearchHooks hooks_;
  bool first_done_ = false;
};

// What the kept search of `home` holds, for the bench: entries and folders, and the bytes it
// takes in memory.
struct HomeSearchSize {
  std::size_t entries = 0;
  std::size_t folders = 0;
  std::size_t bytes = 0;
};
[[nodiscard]] HomeSearchSize home_search_size(const std::string& home);

// Forgets every search kept in memory, as a new process starts (benches and tests).
void forget_home_searches();

}  // namespace tolk::platform::macos
