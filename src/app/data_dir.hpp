#pragma once
// Where the application keeps its files, the one-time move of the earlier identity's
// folder, the clearing of stored credentials and the process name.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/app_info.hpp"

namespace tolk::app {

using ::tolk::kBundleId;
inline constexpr const char* kOldDataDirName = "com.belto.app";
using ::tolk::kAppVersion;
// The copy of the old folder descends at most this many levels below it.
inline constexpr int kMaxCopyDepth = 64;

// TOLK_APP_DIR, honoured only while TOLK_TEST is set (both non-empty); taken unchanged.
std::optional<std::filesystem::path> test_profile_override();

// The platform's application data directory: $XDG_DATA_HOME (when absolute) or
// $HOME/.local/share, joined with the bundle identifier. Throws tolk::Error when neither
// can be resolved.
std::filesystem::path platform_data_dir();

// The override when active, else the platform directory. Does not create it.
std::filesystem::path tolk_app_dir();
// The same, absent instead of an error.
std::optional<std::filesystem::path> try_tolk_app_dir();

// Moves "com.belto.app" beside `data_dir` into it once; reports on stderr only.
void migrate_old_data_dir(const std::filesystem::path& data_dir);

// Copies `source` into `target` without overwriting anything already there. Symbolic
// links are copied as links (never followed), only regular files are copied by content,
// other kinds of entry are skipped, and the tree is descended at most kMaxCopyDepth levels.
// Returns the first error; what was copied before it stays.
std::error_code copy_dir_recursive(const std::filesystem::path& source,
                                   const std::filesystem::path& target);

// Deletes "api_key.txt", "proxy.json" and "session.txt"; every failure is ignored.
void clear_auth_files(const std::filesystem::path& data_dir);

// The file name of the running executable; "Tolk" when it cannot be found.
std::string proc_name();

// A path as `"..."` with quotes, backslashes and control characters escaped (log lines).
std::string debug_quoted(const std::filesystem::path& p);

}  // namespace tolk::app
