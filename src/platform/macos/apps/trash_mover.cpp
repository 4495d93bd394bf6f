/*
 * Moves paths to the Trash one at a time and looks at the old place again after each move, so an
 * outcome rests on the file system and not only on the Trash's own report. For items of another
 * user, the repair first resolves and checks the whole batch, then pins the items, runs one
 * administrator script that changes their owner, and sends the paths as given through the same
 * mover. Items that became the user's but were not trashed are given back to their old owner, and
 * those that cannot be are listed in the result. Resolved paths, pins and outcomes share one index
 * throughout.
 */
#include "platform/macos/apps/trash_mover.hpp"

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/env.hpp"
#include "core/sys_paths.hpp"
#include "core/text.hpp"
#include "platform/macos/apps/removal_rules.hpp"
#include "platform/macos/apps/trash.hpp"

namespace tolk::platform::macos::apps {

namespace {

using Kind = TrashOutcome::Kind;

// The one text lands in `landed_at` for Trashed and in `reason` for the other kinds, so Missing,
// which passes none, leaves both empty.
TrashOutcome outcome(Kind kind, const std::string& path, std::string text = {}) {
  TrashOutcome o;
  o.kind = kind;
  o.path = path;
  if (kind == Kind::Trashed) o.landed_at = std::move(text);
  else o.reason = std::move(text);
  return o;
}

// The parent as a path library gives it: none for "/" and "", "" for a bare name.
std::optional<std::string> parent_path(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are gone by now: "/a/b//" goes on as "/a/b" and gives "/a", while "///" has
  // shrunk to "/" and has no parent.
  if (path.empty() || path == "/") return std::nullopt;
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  if (slash == 0) return std::string("/");
  return std::string(path.substr(0, slash));
}

// Unlike `parent_path`, this strips a lone "/" to nothing, so callers can add exactly one slash of
// their own.
std::string trimmed(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// `substr` stops at the end of `s`, so a text shorter than the prefix simply compares unequal.
bool begins_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Gives every entry of the tree that the user owns now back to `uid`:`gid`, links as links.
// False at the first entry that cannot be given back.
thread_local std::uint32_t t_back_uid = 0;
thread_local std::uint32_t t_back_gid = 0;
// nftw hands its callback no context pointer, so the owner to set and the result travel in these
// variables; being thread-local, they keep walks on two threads apart.
thread_local bool t_back_ok = true;
int give_back(const char* path, const struct stat* st, int, struct FTW*) {
  if (st->st_uid != ::getuid()) return 0;
  if (::lchown(path, t_back_uid, t_back_gid) != 0) {
    t_back_ok = false;
    // A value other than 0 ends the walk, and nftw returns it.
    return 1;
  }
  return 0;
}

bool restore_owner(const std::string& path, std::uint32_t uid, std::uint32_t gid) {
  t_back_uid = uid;
  t_back_gid = gid;
  t_back_ok = true;
  // The walk reports links without following them, stays on one file system and visits a folder
  // after its contents, so a folder is not given away while entries below it still wait. 16 limits
  // the directories nftw holds open.
  const int rc = ::nftw(path.c_str(), give_back, 16, FTW_PHYS | FTW_MOUNT | FTW_DEPTH);
  // `rc` also covers a walk that failed by itself, which the callback never hears of.
  return rc == 0 && t_back_ok;
}

}  // namespace

std::vector<std::string> trash_roots() {
  std::vector<std::string> roots;
  if (auto home = trash().trash_directory(std::nullopt)) roots.push_back(*home);
  const std::string volumes = sys_paths::get("dir:volumes");
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(volumes.c_str()), &::closedir);
  // Without a readable volumes folder the home Trash, if there is one, is the whole answer.
  if (!d) return roots;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string full = volumes + "/" + std::string(name);
    if (!is_valid_utf8(full)) continue;
    auto dir = trash().trash_directory(full);
    // Two entries can lead to the same Trash folder; it is listed once, at its first place.
    if (dir && std::find(roots.begin(), roots.end(), *dir) == roots.end()) roots.push_back(*dir);
  }
  return roots;
}

bool volume_has_trash(const std::string& path) { return trash().trash_directory(path).has_value(); }

TrashOutcome classify_unmoved(const std::string& path, std::string reason) {
  const uid_t me = ::getuid();
  struct stat st {};
  // The owner of an item that cannot be read is unknown, so no ownership repair is offered.
  if (::lstat(path.c_str(), &st) != 0) return outcome(Kind::Failed, path, std::move(reason));
  // A new owner would not help on a volume without a Trash, so that case stays Failed.
  if (st.st_uid != me && volume_has_trash(path)) return outcome(Kind::NeedsOwnership, path, std::move(reason));
  return outcome(Kind::Failed, path, std::move(reason));
}

std::vector<TrashOutcome> move_paths_to_trash(const std::vector<std::string>& paths) {
  std::vector<TrashOutcome> out;
  out.reserve(paths.size());
  for (const std::string& path : paths) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      // Saved at once, because building the outcome's strings may change errno.
      const int err = errno;
      out.push_back(err == ENOENT ? outcome(Kind::Missing, path) : outcome(Kind::Failed, path, std::strerror(err)));
      continue;
    }
    const auto parent = parent_path(path);
    // Moving an item out needs write permission on its folder, so this is asked before trying. A
    // bare name has no folder text to test, and a NUL would cut the C string short and test
    // another folder. Without a Trash on the volume the item goes on to `trash_item`, whose error
    // becomes the reason.
    if (parent && !parent->empty() && parent->find('\0') == std::string::npos &&
        ::access(parent->c_str(), W_OK) != 0 && volume_has_trash(path)) {
      out.push_back(outcome(Kind::NeedsOwnership, path, std::string(kFolderNotWritable)));
      continue;
    }
    TrashMove move = trash().trash_item(path);
    if (!move.moved) {
      out.push_back(classify_unmoved(path, std::move(move.error)));
      continue;
    }
    // `lstat` looks at the item itself, so a link whose target is missing still counts as in
    // place.
    if (::lstat(path.c_str(), &st) == 0) {
      out.push_back(classify_unmoved(path, "macOS reported success but the file is still in place"));
      continue;
    }
    // Still the error of the `lstat` above; no call may come between them. ENOTDIR counts as gone
    // too, since nothing can exist below something that is not a folder.
    const int err = errno;
    if (err != ENOENT && err != ENOTDIR) {
      // The old place cannot be read: nothing shows that the item left it.
      out.push_back(classify_unmoved(path, "the Trash reported success, but Tolk could not confirm that the item left its place: " +
                                               std::string(std::strerror(err))));
      continue;
    }
    out.push_back(outcome(Kind::Trashed, path, move.landed_at.value_or("the Trash")));
  }
  return out;
}

std::optional<std::string> ownership_repair_allowed(std::string_view path, std::string_view home) {
  const std::string p = trimmed(path);
  const std::string h = trimmed(home);
  const std::string applications = trimmed(sys_paths::get("dir:applications")) + "/";
  const std::string volumes = trimmed(sys_paths::get("dir:volumes")) + "/";
  if (begins_with(p, applications) && p.size() > applications.size()) return std::nullopt;
  // An empty home must skip this rule: the prefix would be "/" and would match every absolute
  // path. A home of "/" is trimmed to empty and is skipped as well.
  if (!h.empty() && begins_with(p, h + "/") && p.size() > h.size() + 1) return std::nullopt;
  if (begins_with(p, volumes)) {
    const std::string_view rest = std::string_view(p).substr(volumes.size());
    const auto slash = rest.find('/');
    // Something must follow the volume's name. With volumes at /Volumes, "/Volumes/USB/a.txt"
    // leaves "USB/a.txt", with the slash at 3 and 4 < 9, and is allowed; "/Volumes/USB" leaves no
    // slash and is refused.
    if (slash != std::string_view::npos && slash != 0 && slash + 1 < rest.size()) return std::nullopt;
  }
  return std::string(path) +
         " is not ordinary user content \u2014 Tolk only takes ownership of items in /Applications, your home "
         "folder, or a mounted volume. Changing the owner of a system or /Library item can break it, and would "
         "leave it user-owned if you put it back.";
}

tools::ChangeRecord ownership_change_record(const OwnershipChange& change) {
  // Numeric ids in the form chown takes, such as "0:80", so no account name has to be looked up.
  const std::string owner = std::to_string(change.original_uid) + ":" + std::to_string(change.original_gid);
  return {"Made " + change.path + " yours (it was owned by " + owner +
              "), but moving it to the Trash then failed",
          "",
          {{"note", "an administrator restores the owner: chown -RPh " + owner},
           {"original_owner", owner},
           {"path", change.path}}};
}

RepairResult take_ownership_and_trash_status(const std::vector<std::string>& paths, const RepairOptions& options) {
  RepairResult result;
  if (paths.empty()) return result;
  const std::string home = env_get_text("HOME").value_or("");

  // Gives every path the same refusal, also those that had passed, so the outcomes still match the
  // input one to one. It may run only while `result.outcomes` is empty.
  auto refuse_all = [&](const std::string& text) {
    for (const std::string& p : paths) result.outcomes.push_back(outcome(Kind::Refused, p, text));
    return std::move(result);
  };

  std::vector<ResolvedPath> resolved;
  for (const std::string& p : paths) {
    if (p.empty() || p.front() != '/') return refuse_all("not an absolute path: " + p);
    if (p.find('\0') != std::string::npos) return refuse_all("path contains a NUL byte: " + p);
    Resolution r = staged_remove_resolve(p);
    if (const auto* err = std::get_if<std::string>(&r)) return refuse_all("could not resolve " + p + ": " + *err);
    ResolvedPath rp = std::get<ResolvedPath>(std::move(r));
    if (auto reason = staged_remove_deny_reason_with(rp.text, home, {}))
      return refuse_all(p + " resolves to an unsafe path \u2014 " + *reason);
    // Both rule checks judge the resolved path, not the text the caller wrote.
    if (auto refusal = ownership_repair_allowed(rp.text, home)) return refuse_all(*refusal);
    resolved.push_back(std::move(rp));
  }

  const uid_t me = ::getuid();
  const gid_t my_group = ::getgid();
  std::vector<std::optional<PinnedItem>> pins;
  std::vector<std::string> steps;
  // Recursive, on links themselves, and without leaving the file system, which is the same reach
  // `restore_owner` has when it undoes the change.
  const std::string chown = sh_quote(sys_paths::get("chown")) + " -RPhx " + std::to_string(me) + ":" + std::to_string(my_group);
  for (const ResolvedPath& rp : resolved) {
    // An item that could not be pinned keeps an empty slot, so `pins[i]` still belongs to
    // `resolved[i]`, though it adds no step.
    pins.push_back(pin_item(rp));
    if (pins.back()) steps.push_back(pinned_step(*pins.back(), chown));
  }

  AdminRun run;
  // With no step there is no prompt, and the paths still go to the mover.
  if (!steps.empty()) {
    const Clock& c = options.clock ? *options.clock : clock();
    const auto deadline = c.now() + options.prompt_limit;
    run = run_admin_script(admin_script(steps, deadline), options.prompt_limit);
  }

  // Stays true only when each item still exists and belongs to another user. It must be read
  // before the move, which takes items away; one changed owner shows that the script did run.
  bool still_foreign = true;
  for (const ResolvedPath& rp : resolved) {
    struct stat st {};
    const std::string full = rp.canonical_parent == "/" ? "/" + rp.name : rp.canonical_parent + "/" + rp.name;
    if (::lstat(full.c_str(), &st) != 0 || st.st_uid == me) {
      still_foreign = false;
      break;
    }
  }

  // The move is tried even after a failed prompt, so each path gets its outcome with a current
  // reason.
  result.outcomes = move_paths_to_trash(paths);
  result.declined = still_foreign && !run.succeeded;

  for (std::size_t i = 0; i < resolved.size(); ++i) {
    // Only items that were pinned, had another owner before the script and are not in the Trash
    // can need their owner back.
    if (!pins[i] || pins[i]->uid == me || result.outcomes[i].kind == Kind::Trashed) continue;
    const std::string full =
        resolved[i].canonical_parent == "/" ? "/" + resolved[i].name : resolved[i].canonical_parent + "/" + resolved[i].name;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0 || st.st_uid != me) continue;  // the owner did not change
    if (restore_owner(full, pins[i]->uid, pins[i]->gid)) continue;
    result.owner_changed.push_back({resolved[i].text, pins[i]->uid, pins[i]->gid});
  }
  return result;
}

}  // namespace tolk::platform::macos::apps
