#pragma once
// The Trash as the file manager offers it: where a volume's Trash is, and moving one item
// into it so that the file manager can put it back. Everything in this program that trashes
// goes through `trash()`; tests install their own with `ScopedTrash`.
//
// This build's Trash is the freedesktop one, which file managers on Linux restore from:
// - the home Trash, $XDG_DATA_HOME/Trash (or ~/.local/share/Trash), serves every item on the
//   file system that holds it, and is created (mode 0700) when first needed;
// - any other volume has a Trash only when its top folder holds ".Trash/<uid>" (".Trash"
//   being a real folder with the sticky bit) or ".Trash-<uid>", both real folders. A volume
//   without one has no Trash, and nothing on it is ever moved or copied elsewhere instead;
// - an item moves with one rename that never replaces into "files/<name>", after
//   "info/<name>.trashinfo" was created exclusively with its original place ("Path=") and
//   deletion time, so two items of the same name never meet and Restore puts each back where
//   it was; a taken name moves on to the next one.
//
// A failed move's text names its cause: locked, busy, no permission, or no Trash on this
// volume (`trash_failure_text`).
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolk::platform::macos::apps {

struct TrashMove {
  bool moved = false;
  std::optional<std::string> landed_at;  // where the item is now, when the Trash says
  std::string error;                     // why it was not moved
};

class Trash {
 public:
  virtual ~Trash() = default;
  // The Trash folder of the volume that holds `appropriate_for` (which need not exist), or of
  // the home volume when none is given. None when that volume has no Trash.
  virtual std::optional<std::string> trash_directory(const std::optional<std::string>& appropriate_for) = 0;
  // Moves the item itself (a link as the link) into its volume's Trash.
  virtual TrashMove trash_item(const std::string& path) = 0;
};

struct FreedesktopTrashOptions {
  // Folders treated as the top of a volume of their own, as a mount point would be.
  std::vector<std::string> extra_volume_tops;
};

class FreedesktopTrash final : public Trash {
 public:
  explicit FreedesktopTrash(FreedesktopTrashOptions options = {}) : options_(std::move(options)) {}
  std::optional<std::string> trash_directory(const std::optional<std::string>& appropriate_for) override;
  TrashMove trash_item(const std::string& path) override;

 private:
  FreedesktopTrashOptions options_;
};

// Tests only: called between writing an item's note and moving the item, so a test can end
// the process exactly there. Null in the application.
inline void (*after_trash_note)() = nullptr;

// The Trash in use: the freedesktop Trash unless a test installed another.
Trash& trash();
class ScopedTrash {
 public:
  explicit ScopedTrash(Trash& t);
  ~ScopedTrash();
  ScopedTrash(const ScopedTrash&) = delete;
  ScopedTrash& operator=(const ScopedTrash&) = delete;

 private:
  Trash* prev_;
};

// The home Trash folder ($XDG_DATA_HOME/Trash or $HOME/.local/share/Trash), or none without
// either variable.
std::optional<std::string> home_trash_folder();

// Why `path` could not be moved, from the system error of the move: "… is locked", "… is in
// use", "… you don't have permission …", or the system's own text.
std::string trash_failure_text(const std::string& path, int error_number);
// The text of an item whose volume has no Trash.
std::string no_trash_text(const std::string& path);

// One .trashinfo file read back: where the item was (absolute) and when it was trashed.
struct TrashInfo {
  std::string original_path;
  std::string deletion_date;
};
// Reads "<trash>/info/<name>.trashinfo" for the item "<trash>/files/<name>"; a relative
// "Path=" is taken from the top of the Trash's volume. None when missing or unreadable.
std::optional<TrashInfo> read_trash_info(const std::string& trash_dir, const std::string& name);

}  // namespace tolk::platform::macos::apps
