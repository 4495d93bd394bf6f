/*
 * Keeps the removal records on disk as JSON files, one for each run id, and finds those that were
 * left unfinished. The writers return an error text on failure and nothing on success. The readers
 * list the folder anew on each call, so the files are the only state. The two listings differ on
 * damaged files: one counts them as incomplete, the other passes them over.
 */
#include "platform/macos/uninstall/undo_record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <filesystem>

#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"

namespace tolk::uninstall::undo {

namespace fs = std::filesystem;

std::string records_folder(const std::string& home) {
  return (fs::path(home) / "Library/Application Support/Tolk/uninstall-runs").string();
}

std::string record_path(const std::string& home, const std::string& run_id) {
  return (fs::path(records_folder(home)) / (run_id + ".json")).string();
}

std::string record_text(const json& record) { return record.dump(2); }

std::optional<std::string> create(const std::string& path, const json& record) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return path + ": " + ec.message();
  // O_EXCL makes an existing file an error, so a run cannot overwrite another record, and
  // O_NOFOLLOW refuses a symbolic link at that place.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return path + ": " + std::strerror(errno);
  const std::string text = record_text(record);
  std::size_t done = 0;
  // write may take only part of the text, so each round goes on from what is already done; a call
  // broken off by a signal is tried again.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error text is taken first because close and unlink can change errno. Removing the
      // partial file keeps it from blocking a later create.
      const std::string err = std::strerror(errno);
      ::close(fd);
      ::unlink(path.c_str());
      return path + ": " + err;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return path + ": " + std::strerror(errno);
  return std::nullopt;
}

std::optional<std::string> replace(const std::string& path, const json& record) {
  if (const std::error_code ec = write_atomic_mode(path, record_text(record), 0600)) return path + ": " + ec.message();
  return std::nullopt;
}

std::vector<IncompleteRun> incomplete_runs(const std::string& home) {
  std::vector<IncompleteRun> out;
  std::error_code ec;
  // With ec passed, a missing folder gives no entries instead of an exception.
  for (const auto& e : fs::directory_iterator(records_folder(home), ec)) {
    const fs::path p = e.path();
    if (p.extension() != ".json") continue;
    const auto text = read_file(p);
    // Unreadable or malformed text becomes a null value, which is not an object and so counts as
    // incomplete.
    json record = text ? try_parse_strict(*text).value_or(json()) : json();
    const bool complete = record.is_object() && record.value("state", "") == "complete";
    if (!complete) out.push_back({p.stem().string(), p.string()});
  }
  // Directory order is unspecified; sorting makes the result repeatable.
  std::sort(out.begin(), out.end(), [](const IncompleteRun& a, const IncompleteRun& b) { return a.run_id < b.run_id; });
  return out;
}

std::vector<OpenRun> in_progress_runs(const std::string& home) {
  std::vector<OpenRun> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(records_folder(home), ec)) {
    const fs::path p = e.path();
    if (p.extension() != ".json") continue;
    const auto text = read_file(p);
    auto record = text ? try_parse_strict(*text) : std::nullopt;
    // A damaged record is skipped here, since there would be no content to hand on for
    // mark_interrupted to rewrite.
    if (!record || !record->is_object() || record->value("state", "") != "in_progress") continue;
    out.push_back({p.string(), std::move(*record)});
  }
  std::sort(out.begin(), out.end(), [](const OpenRun& a, const OpenRun& b) { return a.path < b.path; });
  return out;
}

std::optional<std::string> mark_interrupted(const OpenRun& run) {
  json record = run.record;
  // The new state is neither "in_progress" nor "complete", so the run leaves in_progress_runs but
  // stays in incomplete_runs.
  record["state"] = "interrupted";
  return replace(run.path, record);
}

std::size_t report_incomplete_runs_at_start() {
  const auto home = env_get_text("HOME");
  // A relative HOME would make the folder depend on the working directory.
  if (!home || home->empty() || home->front() != '/') return 0;
  const auto runs = incomplete_runs(*home);
  for (const IncompleteRun& r : runs)
    log_line("uninstall", "removal " + r.run_id + " did not finish; its undo record " + r.path +
                              " lists what was moved, and its staging folder is kept until the record is complete");
  return runs.size();
}

}  // namespace tolk::uninstall::undo
