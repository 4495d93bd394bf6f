#pragma once
// Files the page hands to the window as downloads (an exported conversation) land in the
// user's Downloads folder under a name of their own: the page's suggested name made safe,
// and numbered when a file of that name is already there. A file already in the folder is
// never replaced: the name is reserved by creating the file exclusively before anything is
// written to it.
#include <filesystem>
#include <string>
#include <string_view>

namespace tolk::host {

// A plain file name from the page's suggestion: its last path part, without control
// characters or leading dots, at most 200 bytes (cut at a character boundary). Nothing
// usable left gives "download".
std::string download_file_name(std::string_view suggested);

// "$HOME/Downloads". Throws tolk::Error when HOME is not set.
std::filesystem::path downloads_dir();

// Creates `dir` when missing, then creates an empty file named `name`, or "stem (2).ext",
// "stem (3).ext" … for the first name no file in `dir` has yet. Returns its path. Throws
// tolk::Error naming the folder when none can be created.
std::filesystem::path reserve_download(const std::filesystem::path& dir, std::string_view name);

// A blob of the app's own origin: what the page's export link points at.
bool is_app_blob(std::string_view uri);

}  // namespace tolk::host
