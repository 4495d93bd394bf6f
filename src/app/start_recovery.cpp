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

#include "core/log.hpp"
#include "core/text.hpp"
#include "journal/changes.hpp"
#include "platform/macos/apps/move_engine.hpp"
#include "platform/macos/apps/trash.hpp"
#include "platform/macos/uninstall/undo_record.hpp"
#include "tolk-tools/shell_read.hpp"

namespace tolk::app::start_recovery {

namespace {

namespace fs = std::filesystem;
namespace safe_move = platform::macos::safe_move;

constexpr std::string_view kPlannedPrefix = "Planned: ";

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

class Recovery {
 public:
  Recovery(journal::Db& db, const Setting& setting) : db_(db), setting_(setting) {}

  std::vector<Notice> run() {
    step("unfinished changes", [&] { unfinished_changes(); });
    step("unfinished uninstalls", [&] { unfinished_uninstalls(); });
    step("stray Trash notes", [&] { stray_trash_notes(); });
    return std::move(notices_);
  }

 private:
  template <class F>
  void step(std::string_view what, F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      log_line("recovery", "looking for " + std::string(what) + " failed: " + e.what());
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

  // A hidden copy beside the target. Safe to remove only while the original is still there.
  void interrupted_copy(const std::string& staging, const std::string& source, bool source_here) {
    if (!seen_staging_.insert(staging).second) return;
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

  // The Trash entry whose note names `original`.
  std::optional<std::string> trashed_from(const std::string& original) {
    for (const std::string& trash : setting_.trash_dirs) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(fs::path(trash) / "files", ec)) {
        const std::string name = e.path().filename().string();
        const auto info = platform::macos::apps::read_trash_info(trash, name);
        if (info && info->original_path == original) return e.path().string();
      }
    }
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
        const auto info = platform::macos::apps::read_trash_info(trash, name);
        const std::string original = info ? info->original_path : std::string();
        Notice n{"stray_trash_note",
                 "A move to the Trash was interrupted before the item moved: the Trash kept a note for an item that "
                 "never arrived.",
                 {},
                 false};
        if (original.empty()) {
          n.where.push_back("The note " + shown_path(info_path.string()) + " does not say where the item was.");
        } else {
          n.where.push_back(shown_path(original) + (present(original) ? " is still at its place."
                                                                      : " is not at its place, and not in the Trash."));
        }
        std::error_code age_ec;
        const auto written = fs::last_write_time(info_path, age_ec);
        const bool old_enough = !age_ec && now - written >= setting_.note_min_age;
        if (old_enough && ::unlink(info_path.c_str()) == 0) {
          n.cleaned = true;
          n.where.push_back("The note " + shown_path(info_path.string()) + " pointed at nothing and was removed.");
        } else {
          n.where.push_back("The note is at " + shown_path(info_path.string()) + ".");
        }
        notices_.push_back(std::move(n));
      }
    }
  }

  journal::Db& db_;
  const Setting& setting_;
  std::vector<Notice> notices_;
  std::set<std::string> seen_staging_;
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
