#pragma once
// The box's search of a home for its private files: by name (the credential places, key
// endings, histories) and by what small files hold (a private key under any name), in every
// folder of the home, package stores and caches included. The search is kept between calls:
// a folder whose time has not changed since it was listed is not listed again, and only a
// small file that is new or changed since is opened. Safe to call from several threads; a
// search of one home waits for another of the same index.
#include <cstddef>
#include <string>
#include <vector>

namespace tolk::platform::macos {

// Entries of the home searched for private files, at most, for one call. The whole home is
// searched, tool and package stores (node_modules, installed toolchains, ~/.cache) included,
// for keys by what they hold; the search is kept between calls, so a call lists again only the
// folders that changed and opens only the small files that are new or changed.
inline constexpr std::size_t kMaxHomeEntriesSearched = 2'000'000;
// Folders entered below the home, at most.
inline constexpr int kMaxHomeDepth = 64;
// A file smaller than this holds no private key (the shortest, an Ed25519 key in PKCS#8 PEM,
// is about 120 bytes), and is not opened.
inline constexpr std::size_t kMinKeyFileBytes = 100;
// A folder or file whose time lies this close to the moment it was listed is looked at again:
// some file systems keep times to the second.
inline constexpr int kTimestampSlackSeconds = 2;
struct HomeSearch {
  std::vector<std::string> paths;  // the private files and folders found, as below the HOME given
  bool too_large = false;          // the home holds more than kMaxHomeEntriesSearched entries
};

// Brings the search of `home` (whose real path is `home_real`) up to date and returns what is
// private in it. Never throws.
[[nodiscard]] HomeSearch search_home(const std::string& home, const std::string& home_real);

}  // namespace tolk::platform::macos
