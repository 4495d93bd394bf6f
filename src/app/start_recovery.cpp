#include "app/start_recovery.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "journal/changes.hpp"
#include "platform/macos/apps/move_engine.hpp"
#include "platform/macos/apps/removal_rules.hpp"
#include "platform/macos/apps/staged_remove.hpp"
#include "platform/macos/apps/staging.hpp"
#include "platform/macos/apps/trash.hpp"
#include "platform/macos/uninstall/undo_record.hpp"
#include "tolk-tools/shell_read.hpp"

namespace tolk::app::start_recovery {

namespace {

namespace fs = std::filesystem;
namespace safe_move = platform::macos::safe_move;
namespace apps = platform::macos::apps;

constexpr std::string_view kPlannedPrefix = "Planned: ";
// Where the staged removal keeps its user run folders, under the home folder.
constexpr std::string_view kStagedRemoveFolder = "Library/.tolk_staged_remove";

bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string shown_path(const std::string& path) { return "'" + decode_lossy(path) + "'"; }

std::string base_name(std::string path) {
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parent_of(std::string path) {
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string joined(const std::string& folder, const std::string& name) {
  return folder + (folder.ends_with('/') ? "" : "/") + name;
}

// The process that named a staging folder ".tolk-move-<pid>-<n>" no longer runs.
bool staging_of_dead_process(const std::string& name) {
  if (!name.starts_with(safe_move::kStagingPrefix)) return false;
  std::string_view rest = std::string_view(name).substr(safe_move::kStagingPrefix.size());
  rest = rest.substr(0, rest.find('-'));
  const auto pid = parse_decimal_u64(rest);
  if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(INT32_MAX)) return false;
  return ::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH;
}

std::vector<std::string> staging_folders_in(const std::string& folder) {
  std::vector<std::string> out;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return out;
  while (const dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    if (!staging_of_dead_process(name)) continue;
    const std::string path = joined(folder, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) out.push_back(path);
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

// What tells one Trash note from another that later takes its name: the same path with the
// same inode, size and modification time is the same note, untouched since.
std::optional<json> note_key(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  const std::int64_t mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return json{{"inode", static_cast<std::uint64_t>(st.st_ino)},
              {"kind", "stray_trash_note"},
              {"mtime_ns", mtime_ns},
              {"path", path},
              {"size", static_cast<std::int64_t>(st.st_size)}};
}

json copy_key(const std::string& path) { return json{{"kind", "interrupted_copy"}, {"path", path}}; }

// A recorded copy is still at its path.
bool still_there(const json& key) {
  const std::string path = get_string(key, "path").value_or("");
  return !path.empty() && present(path);
}

class Recovery {
 public:
  Recovery(journal::Db& db, const Setting& setting) : db_(db), setting_(setting) {}

  std::vector<Notice> run() {
    step("reading what earlier starts told", [&] { load_told(); });
    step("looking for unfinished changes", [&] { unfinished_changes(); });
    step("looking for unfinished uninstalls", [&] { unfinished_uninstalls(); });
    step("looking for stray Trash notes", [&] { stray_trash_notes(); });
    step("recording what this start told", [&] { save_told(); });
    return std::move(notices_);
  }

 private:
  template <class F>
  void step(std::string_view what, F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      log_line("recovery", std::string(what) + " failed: " + e.what());
    }
  }

  // ---- Journal rows written ahead of a change that never completed.

  void unfinished_changes() {
    for (const journal::PlannedRow& row : journal::planned_rows(db_)) {
      std::string what =
          row.description.starts_with(kPlannedPrefix) ? row.description.substr(kPlannedPrefix.size()) : row.description;
      Notice n{"unfinished_change",
               "Tolk stopped while it was making a change (" + row.tool_name + ", started " + row.timestamp +
                   "), so the change may be partly done: " + what,
               {},
               false};
      if (row.tool_name == "mac_move_file") describe_move(row.input, n);
      if (row.tool_name == "mac_move_to_trash" || row.tool_name == "mac_staged_remove") describe_batch(row, n);
      if (row.tool_name == "shell_run") n.where.push_back("The command may have run in part, in full or not at all.");
      std::string note = "Interrupted: Tolk stopped before this change finished.";
      for (const std::string& w : n.where) note += " " + w;
      journal::mark_interrupted(db_, row.id, note);
      notices_.push_back(std::move(n));
    }
  }

  void describe_move(const json& input, Notice& n) {
    const auto source_text = get_string(input, "source");
    const auto destination_text = get_string(input, "destination");
    if (!source_text || !destination_text) return;
    const std::string source = tools::safety::expand_home(*source_text, setting_.home);
    const std::string destination = tools::safety::expand_home(*destination_text, setting_.home);
    const bool copy = get_string(input, "operation").value_or("move") == "copy";
    const bool source_here = present(source);
    // The item lands inside the destination when that is a folder, else at the destination.
    struct stat st {};
    const bool into_folder = ::stat(destination.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    const std::string target = into_folder ? joined(destination, base_name(source)) : destination;
    const bool target_here = present(target);
    if (!source_here) {
      n.where.push_back(shown_path(source) + " is no longer at its place.");
    } else if (target_here && !copy) {
      n.where.push_back(shown_path(source) + " is still at its place, perhaps only in part.");
    } else {
      n.where.push_back(shown_path(source) + " is still at its place.");
    }
    if (target_here) {
      n.where.push_back(
          shown_path(target) + " holds the " + (copy ? "copy" : "moved item") +
          (source_here && !copy ? "; the original is there too, so compare the two before removing either." : "."));
    } else {
      n.where.push_back("Nothing arrived at " + shown_path(target) + ".");
    }
    std::set<std::string> folders{parent_of(destination), destination};
    for (const std::string& folder : folders) {
      for (const std::string& staging : staging_folders_in(folder)) interrupted_copy(staging, source, source_here);
    }
  }

  // A batch that was moving items to the Trash (or, for the staged removal, setting aside
  // what the Trash refused): each item, where it is now.
  void describe_batch(const journal::PlannedRow& row, Notice& n) {
    if (!row.input.is_object() || !row.input.contains("paths") || !row.input.at("paths").is_array()) return;
    const bool staged = row.tool_name == "mac_staged_remove";
    const std::optional<std::string> stamp = staged ? staged_run_of(row) : std::nullopt;
    std::size_t index = 0;  // among the paths that resolve, as the staged removal counts them
    std::set<std::string> told;
    for (const json& p : row.input.at("paths")) {
      if (!p.is_string()) continue;
      json item = {{"path", p.get<std::string>()}};
      if (staged) {
        // The staged removal trims each path and acts on it resolved, set-asides named by index.
        const std::string trimmed(trim(p.get<std::string>()));
        if (trimmed.empty()) continue;
        item["path"] = trimmed;
        const apps::Resolution r = apps::staged_remove_resolve(trimmed);
        if (const auto* rp = std::get_if<apps::ResolvedPath>(&r)) {
          item["path"] = rp->text;
          if (stamp) item["staged"] = set_aside_place(*stamp, index, rp->name);
          ++index;
        }
      }
      if (!told.insert(item.at("path").get<std::string>()).second) continue;
      n.where.push_back(where_is(item, {}));
    }
  }

  // The name of the run folder the interrupted staged removal made: its label and the time
  // of the call, the first such folder made after the row was written.
  std::optional<std::string> staged_run_of(const journal::PlannedRow& row) {
    const auto planned = parse_rfc3339(row.timestamp);
    if (!planned || setting_.home.empty()) return std::nullopt;
    const auto planned_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(planned->time_since_epoch()).count();
    const std::string label =
        apps::clean_staging_label(row.input.contains("label") ? row.input.at("label") : json()) + "-";
    std::optional<std::uint64_t> best;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(joined(setting_.home, std::string(kStagedRemoveFolder)), ec)) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with(label)) continue;
      const auto ns = parse_decimal_u64(std::string_view(name).substr(label.size()));
      if (!ns || static_cast<std::int64_t>(*ns) < planned_ns) continue;
      if (!best || *ns < *best) best = *ns;
    }
    if (!best) return std::nullopt;
    return label + std::to_string(*best);
  }

  // Where the staged removal sets item `index` aside: the user's run folder, or root's for an
  // item under /Library.
  std::string set_aside_place(const std::string& stamp, std::size_t index, const std::string& name) {
    const std::string entry = std::to_string(index) + "__" + name;
    const std::string user = joined(joined(joined(setting_.home, std::string(kStagedRemoveFolder)), stamp), entry);
    const std::string root = joined(joined(apps::root_staging_folder(), stamp), entry);
    return present(user) || !present(root) ? user : root;
  }

  // A hidden copy beside the target. Safe to remove only while the original is still there.
  void interrupted_copy(const std::string& staging, const std::string& source, bool source_here) {
    if (!seen_staging_.insert(staging).second) return;
    if (!source_here && told_before(copy_key(staging))) {
      log_line("recovery", "Told at an earlier start: the interrupted copy " + shown_path(staging) + " is still kept.");
      keep(copy_key(staging));
      return;
    }
    Notice n{
        "interrupted_copy", "A copy that Tolk was making of " + shown_path(source) + " was interrupted.", {}, false};
    if (source_here) {
      std::error_code ec;
      fs::remove_all(staging, ec);
      if (!ec) {
        n.cleaned = true;
        n.where.push_back("Its unfinished copy " + shown_path(staging) + " was removed; the original " +
                          shown_path(source) + " is still at its place.");
      } else {
        n.where.push_back("Its unfinished copy is at " + shown_path(staging) + " (it could not be removed: " +
                          ec.message() + "); the original " + shown_path(source) + " is still at its place.");
      }
    } else {
      n.where.push_back("The original is no longer at " + shown_path(source) + ", so the copy at " +
                        shown_path(staging) + " was kept: it may hold the only whole copy.");
    }
    if (present(staging)) keep(copy_key(staging));
    notices_.push_back(std::move(n));
  }

  // ---- Uninstalls whose undo record was never completed.

  void unfinished_uninstalls() {
    for (const auto& run : uninstall::undo::in_progress_runs(setting_.home)) {
      const json& record = run.record;
      std::string app = "an app";
      if (record.contains("app") && record["app"].is_object()) app = get_string(record.at("app"), "name").value_or(app);
      Notice n{"unfinished_uninstall",
               "Tolk stopped in the middle of removing " + app + ". Its undo record " + shown_path(run.path) +
                   " lists what was planned.",
               {},
               false};
      std::map<std::string, std::string> landed;  // id -> where the record says it went
      if (record.contains("results") && record["results"].is_array()) {
        for (const json& r : record.at("results"))
          if (auto id = get_string(r, "id"); id && get_string(r, "destination"))
            landed[*id] = *get_string(r, "destination");
      }
      if (record.contains("planned") && record["planned"].is_array()) {
        for (const json& item : record.at("planned")) n.where.push_back(where_is(item, landed));
      }
      if (auto err = uninstall::undo::mark_interrupted(run)) log_line("recovery", "could not mark " + *err);
      notices_.push_back(std::move(n));
    }
  }

  std::string where_is(const json& item, const std::map<std::string, std::string>& landed) {
    const std::string path = get_string(item, "path").value_or("");
    const std::string id = get_string(item, "id").value_or("");
    if (path.empty()) return "An item without a path.";
    if (present(path)) return shown_path(path) + " is still at its place.";
    if (auto it = landed.find(id); it != landed.end() && present(it->second))
      return shown_path(path) + " is at " + shown_path(it->second) + ".";
    if (auto in_trash = trashed_from(path))
      return shown_path(path) + " is in the Trash at " + shown_path(*in_trash) + ".";
    if (auto staged = get_string(item, "staged"); staged && present(*staged))
      return shown_path(path) + " is in Tolk's staging folder at " + shown_path(*staged) + ".";
    return shown_path(path) + " is no longer at its place, and Tolk could not find where it went.";
  }

  // The Trash entry whose note names `original`; of several, the one trashed last. The
  // Trash is read once per start, however many items are looked for.
  std::optional<std::string> trashed_from(const std::string& original) {
    if (!trashed_) {
      trashed_.emplace();
      for (const std::string& trash : setting_.trash_dirs) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(fs::path(trash) / "files", ec)) {
          const auto info = apps::read_trash_info(trash, e.path().filename().string());
          if (!info) continue;
          auto [it, fresh] = trashed_->try_emplace(info->original_path, info->deletion_date, e.path().string());
          if (!fresh && info->deletion_date > it->second.first) it->second = {info->deletion_date, e.path().string()};
        }
      }
    }
    if (auto it = trashed_->find(original); it != trashed_->end()) return it->second.second;
    return std::nullopt;
  }

  // ---- Trash notes whose item never arrived.

  void stray_trash_notes() {
    const auto now = fs::file_time_type::clock::now();
    for (const std::string& trash : setting_.trash_dirs) {
      std::error_code ec;
      std::vector<fs::path> infos;
      for (const auto& e : fs::directory_iterator(fs::path(trash) / "info", ec)) {
        if (e.path().extension() == ".trashinfo") infos.push_back(e.path());
      }
      std::sort(infos.begin(), infos.end());
      for (const fs::path& info_path : infos) {
        const std::string name = info_path.stem().string();
        if (present((fs::path(trash) / "files" / name).string())) continue;
        const std::string note = info_path.string();
        const auto key = note_key(note);
        if (!key) continue;  // gone meanwhile
        const auto info = apps::read_trash_info(trash, name);
        const std::string original = info ? info->original_path : std::string();
        const bool told = told_before(*key);
        std::error_code age_ec;
        const auto written = fs::last_write_time(info_path, age_ec);
        const bool old_enough = !age_ec && now - written >= setting_.note_min_age;
        // A note that names no item and outlived a whole run unchanged is nobody's move in
        // progress, however young it is.
        const bool removable = old_enough || (told && original.empty());
        const bool removed = removable && ::unlink(note.c_str()) == 0;
        if (!removed) keep(*key);
        if (told) {
          log_line("recovery", "Told at an earlier start: the Trash note " + shown_path(note) +
                                   (removed ? " pointed at nothing and was removed." : " is still there."));
          continue;
        }
        Notice n{"stray_trash_note",
                 "A move to the Trash was interrupted before the item moved: the Trash kept a note for an item that "
                 "never arrived.",
                 {},
                 removed};
        if (!original.empty()) {
          n.where.push_back(shown_path(original) + (present(original) ? " is still at its place."
                                                                      : " is not at its place, and not in the Trash."));
        } else if (key->at("size") == 0) {
          n.where.push_back("The note " + shown_path(note) + " is empty: it does not say where the item was.");
        } else {
          n.where.push_back("The note " + shown_path(note) + " does not say where the item was.");
        }
        if (removed) {
          n.where.push_back("The note " + shown_path(note) + " pointed at nothing and was removed.");
        } else if (original.empty() && !setting_.data_dir.empty()) {
          n.where.push_back("The note is at " + shown_path(note) + "; the next start removes it if it is unchanged.");
        } else {
          n.where.push_back("The note is at " + shown_path(note) + ".");
        }
        notices_.push_back(std::move(n));
      }
    }
  }

  // ---- What earlier starts told, so that the same leftover is told once.

  std::string told_file() const {
    return setting_.data_dir.empty() ? std::string() : joined(setting_.data_dir, std::string(kSeenFileName));
  }

  void load_told() {
    const std::string file = told_file();
    if (file.empty()) return;
    told_text_ = read_file(file);
    if (!told_text_) return;  // no earlier start left anything to remember
    const auto record = try_parse_strict(*told_text_);
    if (!record || !record->is_object() || !record->contains("reported") || !record->at("reported").is_array()) {
      log_line("recovery", "the record " + shown_path(file) + " could not be read; everything found is told again");
      return;
    }
    for (const json& key : record->at("reported"))
      if (key.is_object() && get_string(key, "kind") && get_string(key, "path")) told_.push_back(key);
  }

  bool told_before(const json& key) const { return std::find(told_.begin(), told_.end(), key) != told_.end(); }

  // Still there after this start: stays in the record.
  void keep(json key) {
    if (std::find(kept_.begin(), kept_.end(), key) == kept_.end()) kept_.push_back(std::move(key));
  }

  // The record is rewritten whole: what this start told or found again, and the kept copies
  // earlier starts told that are still there (nothing but their interrupted change leads to
  // them, and that is told once). Whatever is gone leaves it, so the record stays small.
  void save_told() {
    const std::string file = told_file();
    if (file.empty()) return;
    for (const json& key : told_)
      if (get_string(key, "kind") == "interrupted_copy" && still_there(key)) keep(key);
    const std::string text = json{{"reported", kept_}}.dump(2) + "\n";
    if (text == told_text_ || (kept_.empty() && !told_text_)) return;
    if (const std::error_code ec = write_atomic(file, text))
      log_line("recovery", "could not write " + shown_path(file) + ": " + ec.message());
  }

  journal::Db& db_;
  const Setting& setting_;
  std::vector<Notice> notices_;
  std::set<std::string> seen_staging_;
  // original place -> (deletion date, entry in files/), read on first use
  std::optional<std::map<std::string, std::pair<std::string, std::string>>> trashed_;
  std::vector<json> told_;  // what earlier starts told, as the record holds it
  std::vector<json> kept_;  // what the record holds after this start
  std::optional<std::string> told_text_;
};

}  // namespace

std::vector<Notice> recover(journal::Db& db, const Setting& setting) { return Recovery(db, setting).run(); }

void log_notices(const std::vector<Notice>& notices) {
  for (const Notice& n : notices) {
    std::string line = n.text;
    for (const std::string& w : n.where) line += " " + w;
    log_line("recovery", line);
  }
}

json to_json(const std::vector<Notice>& notices) {
  json out = json::array();
  for (const Notice& n : notices)
    out.push_back(json{{"cleaned", n.cleaned}, {"kind", n.kind}, {"text", n.text}, {"where", n.where}});
  return out;
}

}  // namespace tolk::app::start_recovery
