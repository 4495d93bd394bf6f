// Verification and the undo record: the last step of every removal run that got past its checks.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/text.hpp"
#include "core/time.hpp"
#include "platform/macos/uninstall/remove.hpp"
#include "platform/macos/uninstall/undo_record.hpp"

namespace tolk::uninstall::remove {

namespace {

// lstat looks at the link itself, so a link with a missing target still counts as there. Only
// ENOENT proves absence; after another error, such as a denied folder, the path is reported as
// remaining.
bool still_there(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Copies the results and the verification as they stand, so it must run after finish has sorted
// the first and filled in the second.
json final_record(const Report& report, const AppInfo& app) {
  json results = json::array();
  for (const RowResult& r : report.results) results.push_back(to_json(r));
  return {{"app", to_json(app)},
          {"created_at", rfc3339(tolk::clock().now())},
          {"restore",
           {{"staged", "Needs an admin move back to the original path. Compare `integrity.in_staging` with the item "
                       "first; Tolk never restores root items itself (TQX-601)."},
            {"trashed", "Finder > Put Back from the Trash."}}},
          {"results", results},
          {"run_id", report.run_id},
          {"staging", report.staging ? json(*report.staging) : json(nullptr)},
          {"staging_reap_days", report.staging_reap_days},
          {"state", "complete"},
          {"verify", to_json(report.verify)}};
}

}  // namespace

void finish(Report& report, const Scan& stored, Environment& env, const std::string& app_path,
            const std::vector<std::string>& targets, const std::vector<std::string>& receipts_to_forget,
            const std::vector<std::string>& expanded_ids, const std::optional<std::string>& pending_record) {
  // An id that the stored scan does not know gets the position rows.size(), which sorts it after
  // all known rows.
  auto position = [&](const std::string& id) {
    const auto it = std::find_if(stored.rows.begin(), stored.rows.end(), [&](const Row& r) { return r.id == id; });
    return static_cast<std::size_t>(it - stored.rows.begin());
  };
  // Puts results back in scan order: with stored rows r1, r2, r3, the results r3, r1 become r1,
  // r3. The stable sort keeps unknown ids in their order.
  std::stable_sort(report.results.begin(), report.results.end(),
                   [&](const RowResult& a, const RowResult& b) { return position(a.id) < position(b.id); });

  Verify& v = report.verify;
  for (const RowResult& r : report.results) {
    if (r.outcome == Outcome::Launched) continue;
    if (std::find(expanded_ids.begin(), expanded_ids.end(), r.id) == expanded_ids.end()) continue;
    if (still_there(r.path)) v.remaining_ids.push_back(r.id);
  }
  v.still_running_pids = env.effects->pids_inside(app_path);
  for (const std::string& t : targets) {
    const LoadedAnswer answer = env.effects->loaded(t);
    // A failed query counts as loaded, so a label is left out only when the answer was a plain no.
    if (answer.error || answer.loaded) v.loaded_labels.push_back(t);
  }
  if (!receipts_to_forget.empty()) {
    const auto pkgs = env.pkgutil->pkgs();
    for (const std::string& r : receipts_to_forget) {
      // A receipt counts as forgotten only if the list could be read, no longer names it, and the
      // administrator step ran. Without a readable list they all go to receipts_left.
      const bool forgotten = pkgs && std::find(pkgs->begin(), pkgs->end(), r) == pkgs->end() &&
                             report.admin_step.state == AdminStep::State::Ran;
      (forgotten ? v.receipts_forgotten : v.receipts_left).push_back(r);
    }
  }

  // An item in staging or awaiting removal counts as a change too, so its record is kept.
  const bool changed = std::any_of(report.results.begin(), report.results.end(), [](const RowResult& r) {
    return r.outcome == Outcome::Trashed || r.outcome == Outcome::Staged || r.outcome == Outcome::PendingRemoval;
  });
  if (!changed) {
    // Nothing changed after all (every item skipped, failed or put back): no record stays.
    if (pending_record) ::unlink(pending_record->c_str());
    return;
  }
  const json record = final_record(report, stored.app);
  const std::string path =
      pending_record ? *pending_record : undo::record_path(decode_lossy(env.roots.home.string()), report.run_id);
  // A pending record already exists and create refuses an existing file, so it has to be replaced.
  // A failure is only noted in the report; the removal itself stands.
  const auto error = pending_record ? undo::replace(path, record) : undo::create(path, record);
  if (error) report.undo_record_error = *error;
  else report.undo_record = path;
}

}  // namespace tolk::uninstall::remove
