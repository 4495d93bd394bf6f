#pragma once
// Nothing lost: the check every test that moves, trashes or stages real files runs after it.
//
// Before the test acts, `track` takes a manifest of every fixture file under a folder (regular
// files by the SHA-256 of their content, links by their target, folders by existence). After
// it, `lost` shows each one:
// - in place, unchanged; or
// - in a watched Trash: inside an item of its files/ folder whose .trashinfo names the place
//   the file was in (Restore's view of it); or
// - set aside: inside an item that an undo record names, with where it is now and where it was
//   ("source"/"destination" of a move back, "staged"/"original" of a staged item).
// `restore_all` then follows the Trash entries and the undo records back (newest first) and
// shows every file in place again with its content.
//
// Undo records are passed as their undo input (the JSON a tool put into its ChangeRecord).
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace tolk::testing {

class NothingLost {
 public:
  // Every entry under `root` (the root itself excluded), links not followed.
  void track(const std::filesystem::path& root);
  // A Trash folder holding files/ and info/.
  void watch_trash(const std::filesystem::path& trash_dir);
  // One undo input of a change record; inputs that describe no move are ignored.
  void add_undo(const nlohmann::json& undo_input);

  // One line per tracked entry that is neither in place nor accounted for; empty when
  // nothing is lost.
  [[nodiscard]] std::vector<std::string> lost() const;
  // Moves every item back where it was (Trash entries by their .trashinfo, set-aside items
  // by their records), then lists the entries that are still not in place.
  [[nodiscard]] std::vector<std::string> restore_all();

  std::size_t tracked() const { return manifest_.size(); }

 private:
  struct Moved {
    std::string was;
    std::string now;
    std::string info;  // the .trashinfo of a Trash entry; empty for a set-aside item
  };
  std::vector<Moved> moved_items() const;

  std::map<std::string, std::string> manifest_;  // path -> fingerprint
  std::vector<std::filesystem::path> trashes_;
  std::vector<Moved> records_;
};

// The fingerprint of one entry as `track` takes it ("file:<sha256>", "link:<target>", "dir"),
// or "" when it cannot be read.
std::string entry_fingerprint(const std::filesystem::path& path);

}  // namespace tolk::testing
