/*
 * Checks that files a test moved can still be accounted for, and can put them back. Tracking
 * stores a fingerprint per path; later checks compare the disk with it and look for missing
 * entries through a list of moves, each saying where an item was and where it is now. That list
 * joins the undo records with what the watched Trash folders hold at the time of the call.
 * Tracking must come before the test changes anything, since the manifest is the only reference.
 */
#include "tests/support/nothing_lost.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/ids.hpp"
#include "core/text.hpp"

namespace tolk::testing {

namespace fs = std::filesystem;

namespace {

bool within(const std::string& path, const std::string& folder) {
  // The '/' test keeps siblings apart: "/a/b" contains "/a/b/c" but not "/a/bc".
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string entry_fingerprint(const fs::path& path) {
  struct stat st {};
  // lstat looks at a link itself, so a dangling link still has a fingerprint.
  if (::lstat(path.c_str(), &st) != 0) return "";
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    return "link:" + fs::read_symlink(path, ec).string();
  }
  if (S_ISDIR(st.st_mode)) return "dir";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  return "file:" + sha256_hex(read_all(path));
}

void NothingLost::track(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    manifest_[it->path().string()] = entry_fingerprint(it->path());
  }
}

void NothingLost::watch_trash(const fs::path& trash_dir) { trashes_.push_back(trash_dir); }

void NothingLost::add_undo(const nlohmann::json& undo) {
  if (!undo.is_object()) return;
  auto text = [&](const char* key) -> std::string {
    auto it = undo.find(key);
    return it != undo.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // An undo input describes the way back: its source is where the item lies now, its destination
  // where it came from.
  if (!text("source").empty() && !text("destination").empty())
    records_.push_back({text("destination"), text("source"), ""});
  else if (!text("staged").empty() && !text("original").empty())
    records_.push_back({text("original"), text("staged"), ""});
}

std::vector<NothingLost::Moved> NothingLost::moved_items() const {
  std::vector<Moved> out = records_;
  for (const fs::path& trash : trashes_) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(trash / "info", ec)) {
      const std::string info_name = e.path().filename().string();
      if (!info_name.ends_with(".trashinfo")) continue;
      // Cuts the 10 characters of ".trashinfo": "a.txt.trashinfo" describes files/a.txt.
      const std::string name = info_name.substr(0, info_name.size() - 10);
      std::string original;
      bool header = false;
      const std::string text = read_all(e.path());
      for (std::string_view line : lines(text)) {
        if (line == "[Trash Info]") header = true;
        if (line.starts_with("Path=")) original = percent_decode(line.substr(5));
      }
      if (!header || original.empty()) continue;
      // A relative path counts from the folder that holds the Trash. For both "/mnt/.Trash-1000"
      // and "/mnt/.Trash/1000" that is "/mnt"; the second needs one more step up.
      if (original.front() != '/') {
        fs::path top = trash.parent_path();
        if (top.filename() == ".Trash") top = top.parent_path();
        original = (top / original).string();
      }
      out.push_back({original, (trash / "files" / name).string(), e.path().string()});
    }
  }
  return out;
}

std::vector<std::string> NothingLost::lost() const {
  const std::vector<Moved> moved = moved_items();
  std::vector<std::string> out;
  for (const auto& [path, fingerprint] : manifest_) {
    if (entry_fingerprint(path) == fingerprint) continue;
    bool found = false;
    for (const Moved& m : moved) {
      if (!within(path, m.was)) continue;
      // Carries the rest of the path over to the new place: if "/h/d" is now "/t/files/d", then
      // "/h/d/x" is looked for at "/t/files/d/x".
      const std::string now = m.now + path.substr(m.was.size());
      if (entry_fingerprint(now) == fingerprint) {
        found = true;
        break;
      }
    }
    if (!found) out.push_back(path + " (" + fingerprint + ") is neither in place, in a Trash nor set aside with an undo");
  }
  return out;
}

std::vector<std::string> NothingLost::restore_all() {
  std::vector<Moved> moved = moved_items();
  std::vector<std::string> problems;
  // Backwards, so chained moves unwind: after A to B and B to C, C goes back to B first and then B
  // to A.
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    struct stat st {};
    if (::lstat(it->now.c_str(), &st) != 0) continue;  // already back, or never there
    // rename would silently replace an existing file, so an occupied place is reported and the
    // item stays where it is.
    if (::lstat(it->was.c_str(), &st) == 0) {
      problems.push_back("cannot put back " + it->now + ": " + it->was + " is taken");
      continue;
    }
    std::error_code ec;
    fs::create_directories(fs::path(it->was).parent_path(), ec);
    if (::rename(it->now.c_str(), it->was.c_str()) != 0) {
      problems.push_back("cannot put back " + it->now + " to " + it->was);
      continue;
    }
    // Removed only after the rename worked; until then it is the only note of where the item
    // belongs.
    if (!it->info.empty()) ::unlink(it->info.c_str());
  }
  // The records are used up even when some moves failed; Trash entries are read from disk again on
  // the next call.
  records_.clear();
  for (const auto& [path, fingerprint] : manifest_)
    if (entry_fingerprint(path) != fingerprint) problems.push_back(path + " is not back in place");
  return problems;
}

}  // namespace tolk::testing
