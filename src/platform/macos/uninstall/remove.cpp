/*
 * Carries out the removal of picked scan rows and reports what became of them. run() first refuses
 * the whole call if the bundle or a fresh scan no longer fits the stored one, then writes an undo
 * record before it stops jobs or moves files. Items outside the Library folder go to the Trash one
 * by one; items under it go to a staging folder in a single administrator script. Outcomes gather
 * in one Report, which is also the source of each rewrite of the undo record. Checks on disk, not
 * the helpers' answers alone, decide whether an item counts as moved.
 */
#include "platform/macos/uninstall/remove.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "core/ids.hpp"
#include "core/sys_paths.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "platform/macos/apps/admin_steps.hpp"
#include "platform/macos/apps/removal_rules.hpp"
#include "platform/macos/apps/staging.hpp"
#include "platform/macos/apps/trash_mover.hpp"
#include "platform/macos/uninstall/batch.hpp"
#include "platform/macos/uninstall/undo_record.hpp"

namespace tolk::uninstall::remove {

namespace {

namespace fs = std::filesystem;
using platform::macos::apps::PinnedItem;
using platform::macos::apps::ResolvedPath;
using TrashKind = apps_trash_outcome::Kind;

constexpr std::string_view kRefused = "Refused, nothing was changed: ";
// Parts of the system that are never asked to quit.
const std::set<std::string, std::less<>> kNeverQuit = {"Dock",   "Finder",        "launchd",        "loginwindow",
                                                        "WindowServer", "ControlCenter", "SystemUIServer"};

// True for the folder itself and for what lies below it. The match must end at a slash: "/A.app"
// holds "/A.app/x" but not "/A.application". Trailing slashes on the folder are ignored, except
// that "/" stays and holds any absolute path. This compares text only and resolves no links or
// "..".
bool under(std::string_view path, std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) &&
                            (folder == "/" || path[folder.size()] == '/'));
}

// Destination and integrity start out empty; the caller fills them in once a move is confirmed.
RowResult result(const Row& row, Outcome o, std::string detail) {
  return RowResult{row.id, row.path, std::string(to_text(row.klass)), o, std::move(detail), std::nullopt, std::nullopt};
}

// The target is a launchd service name such as "system/com.vendor.job" or
// "gui/501/com.vendor.job". It is set only on rows that are launchd jobs, and later decides
// whether an item that stayed has a job to disable.
struct Item {
  Row row;
  std::optional<std::string> target;
};

// Words for a move that did not count. The Trashed case is reached only when the Trash claimed
// success but gone() found the path still there.
std::string trash_reason(const apps_trash_outcome& o) {
  switch (o.kind) {
    case TrashKind::Trashed: return "the Trash reported a move, but it is still in its place";
    case TrashKind::Missing: return "it was already gone when the move ran";
    default: return o.reason;
  }
}

// The item at `path` is still the one the re-check saw.
bool same_item(const std::string& path, const std::optional<FileIdentity>& expected) {
  // A missing identity on either side counts as a different item, so a path that cannot be
  // examined is not acted on.
  const auto now = identity_of(path);
  return now && expected && *now == *expected;
}

const char* kDifferentItem = "a different file or folder has this name now than the one that was scanned";

// While a run is in progress, "planned" lists the items it set out to move and "results" the ones
// already settled, so a planned item without a result marks where the run stopped. A null
// `planned` is left out of the record.
json record_json(const Report& report, const AppInfo& app, std::string_view state, const json& planned) {
  json results = json::array();
  for (const RowResult& r : report.results) results.push_back(to_json(r));
  json record = {
      {"app", to_json(app)},
      {"created_at", rfc3339(tolk::clock().now())},
      {"restore",
       {{"staged", "Needs an admin move back to the original path. Compare `integrity.in_staging` with the item first; "
                   "Tolk never restores root items itself (TQX-601)."},
        {"trashed", "Finder > Put Back from the Trash."}}},
      {"results", results},
      {"run_id", report.run_id},
      {"staging", report.staging ? json(*report.staging) : json(nullptr)},
      {"staging_reap_days", report.staging_reap_days},
      {"verify", to_json(report.verify)},
      {"state", state},
  };
  if (!planned.is_null()) record["planned"] = planned;
  return record;
}

// Asks the app to quit when something of it runs, and waits out the grace. False when it
// still runs then.
bool quit(Environment& env, const std::string& bundle_id, const std::string& app_path) {
  Effects& fx = *env.effects;
  if (fx.pids_inside(app_path).empty()) return true;
  (void)fx.terminate_app(bundle_id);
  // The floor of one millisecond keeps a zero poll interval from looping forever, because the wait
  // is counted by adding up polls instead of reading a clock. With a grace of 1000 ms and a poll
  // of 300 ms it sleeps at most four times. The quit request's own answer is ignored: only an
  // empty process list counts as quit.
  const auto poll = std::max(fx.poll_interval(), std::chrono::milliseconds(1));
  for (std::chrono::milliseconds waited{0}; waited < env.quit_grace; waited += poll) {
    fx.sleep(poll);
    if (fx.pids_inside(app_path).empty()) return true;
  }
  return false;
}

// Without a cancel flag the run cannot be cancelled.
bool cancelled(const Environment& env) { return env.cancel && env.cancel->load(); }

}  // namespace

std::string_view to_text(Outcome o) {
  switch (o) {
    case Outcome::Trashed: return "trashed";
    case Outcome::Staged: return "staged";
    case Outcome::Launched: return "launched";
    case Outcome::SkippedChanged: return "skipped_changed";
    case Outcome::SkippedProtected: return "skipped_protected";
    case Outcome::PendingRemoval: return "pending_removal";
    case Outcome::Failed: return "failed";
  }
  // Reached only for a value outside the enumerators, so the function still returns a defined
  // text.
  return "failed";
}

json to_json(const RowResult& r) {
  json j = {{"class", r.klass}, {"detail", r.detail}, {"id", r.id}, {"outcome", to_text(r.outcome)}, {"path", r.path}};
  // These two keys are absent when unset, unlike `staging` and `undo_record` in the report, which
  // are written as null.
  if (r.destination) j["destination"] = *r.destination;
  if (r.integrity) j["integrity"] = *r.integrity;
  return j;
}

json to_json(const Verify& v) {
  return {{"loaded_labels", v.loaded_labels},
          {"receipts_forgotten", v.receipts_forgotten},
          {"receipts_left", v.receipts_left},
          {"remaining_ids", v.remaining_ids},
          {"still_running_pids", v.still_running_pids}};
}

json to_json(const Report& r) {
  json results = json::array();
  for (const RowResult& x : r.results) results.push_back(to_json(x));
  json admin = {{"state", r.admin_step.state == AdminStep::State::NotNeeded ? "not_needed"
                          : r.admin_step.state == AdminStep::State::Ran     ? "ran"
                                                                            : "declined_or_failed"}};
  if (r.admin_step.state == AdminStep::State::DeclinedOrFailed) admin["detail"] = r.admin_step.detail;
  json j = {{"run_id", r.run_id},
            {"app", r.app},
            {"bundle_id", r.bundle_id},
            {"results", results},
            {"verify", to_json(r.verify)},
            {"admin_step", admin},
            {"staging", r.staging ? json(*r.staging) : json(nullptr)},
            {"staging_reap_days", r.staging_reap_days},
            {"undo_record", r.undo_record ? json(*r.undo_record) : json(nullptr)},
            {"space_freed", r.space_freed}};
  if (r.undo_record_error) j["undo_record_error"] = *r.undo_record_error;
  return j;
}

// Uses lstat, so a dangling link still counts as present. Only ENOENT means gone; any other error,
// such as a folder that may not be searched, leaves the question open and reads as not gone.
bool gone(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Decides whether a receipt may be forgotten: each of its files must be absent already or be
// covered by a planned move. Only leaves are looked at, since shared folders may well stay. For
// /Library, /Library/LaunchDaemons and /Library/LaunchDaemons/a.plist the only leaf is a.plist.
bool payload_gone(const std::vector<std::string>& payload, const std::vector<std::string>& planned) {
  for (const std::string& p : payload) {
    // The coverage test below compares text, which ".." would defeat: "/A/../B" starts with "/A/"
    // but lies elsewhere. One such path keeps the whole receipt.
    for (const auto& part : fs::path(p))
      if (part == "..") return false;
  }
  std::set<std::string> ancestors;
  for (const std::string& p : payload) {
    fs::path a = fs::path(p).parent_path();
    // The root is its own parent, which ends the loop, so it is added separately afterwards.
    while (!a.empty() && a != a.parent_path()) {
      ancestors.insert(a.string());
      a = a.parent_path();
    }
    if (!a.empty()) ancestors.insert(a.string());
  }
  std::vector<std::string> leaves;
  for (const std::string& p : payload)
    if (!ancestors.count(p)) leaves.push_back(p);
  // A payload that is empty or only "/" has no leaves. That proves nothing about files being gone,
  // so the receipt stays.
  if (leaves.empty()) return false;
  for (const std::string& leaf : leaves) {
    const std::string text = decode_lossy(leaf);
    // A leaf is covered when it equals a planned path or lies below one, again cut at a slash.
    const bool covered = std::any_of(planned.begin(), planned.end(), [&](const std::string& q) {
      return text == q || (text.size() > q.size() && text.starts_with(q) && text[q.size()] == '/');
    });
    if (!covered && !gone(leaf)) return false;
  }
  return true;
}

// Gives back a text when the whole call is refused, which happens only before the first job is
// stopped or file moved, and a Report from then on, even if single items fail. The effects,
// pkgutil and probe pointers in env must be set, since they are used without a check.
RunResult run(const store::Stored& stored, const std::vector<std::string>& ids, Environment& env) {
  const Scan& old = stored.scan;
  const std::string& app_path = old.app.path;
  Effects& fx = *env.effects;

  // Checks that refuse the whole call.
  auto expansion = store::expand(old, ids);
  if (expansion.index() == 1) return std::get<1>(expansion);
  const std::vector<std::string> expanded = std::get<0>(std::move(expansion));
  // This comparison comes before the rescan, so a replaced bundle is refused without paying for a
  // second scan. A bundle whose identity cannot be read is refused as well.
  const auto identity = store::BundleIdentity::of(app_path);
  if (!identity || !(*identity == stored.identity))
    return std::string(kRefused) + app_path +
           " changed since the scan (updated, reinstalled, moved or replaced), so the scan's row ids no longer describe "
           "it. Scan again.";
  auto rescanned = env.rescan(app_path, env.roots, *env.pkgutil, *env.probe, env.recheck_budget);
  if (rescanned.index() == 1) return std::string(kRefused) + "the re-check scan failed: " + std::get<1>(rescanned);
  const Scan fresh = std::get<0>(std::move(rescanned));
  // Only a block that is new since the first scan refuses here; one that the stored scan already
  // carried does not.
  if (fresh.app.bundle_id != old.app.bundle_id || (fresh.blocked && !old.blocked))
    return std::string(kRefused) + app_path + " is no longer the app that was scanned. Scan again.";

  Report report;
  // The id names both the undo record and the staging folder. The random part keeps two runs
  // started within the same second apart.
  report.run_id = "run-" + format_utc(tolk::clock().now(), "%Y%m%dT%H%M%SZ") + "-" + uuid_v4().substr(0, 8);
  report.app = old.app.name;
  report.bundle_id = old.app.bundle_id;

  // Re-check each picked row against the fresh scan.
  std::vector<Item> items;
  // Old and fresh rows are paired by path. The tests run from vanished to replaced, reclassed and
  // no longer removable, and the first that applies sets the row's outcome. A row dropped here
  // does not stop the others.
  for (const std::string& id : expanded) {
    const Row* was = old.row(id);
    if (!was) continue;
    const auto now = std::find_if(fresh.rows.begin(), fresh.rows.end(), [&](const Row& r) { return r.path == was->path; });
    if (now == fresh.rows.end()) {
      report.results.push_back(
          result(*was, Outcome::SkippedChanged, "it is no longer there, or the re-check no longer finds it as this app's"));
    } else if (!was->identity || !now->identity || !(*was->identity == *now->identity)) {
      report.results.push_back(result(*was, Outcome::SkippedChanged, kDifferentItem));
    } else if (was->klass != now->klass) {
      report.results.push_back(result(*was, Outcome::SkippedChanged, "the re-check classes it differently than the scan did"));
    } else if (!now->removable) {
      report.results.push_back(result(*was, Outcome::SkippedProtected,
                                      now->refused_reason ? *now->refused_reason
                                      : now->demoted      ? *now->demoted
                                                          : "it can no longer be removed"));
    } else {
      // The work goes by the fresh row, with its current identity, kind and label, but keeps the
      // id that the caller picked so the report can be matched to the request.
      Row acted = *now;
      acted.id = was->id;
      items.push_back({std::move(acted), std::nullopt});
    }
  }
  const std::string home = decode_lossy(env.roots.home.string());
  // Asks about the items that passed the re-check, not the ones picked. It must be worked out now,
  // because the list is moved from further down.
  const bool app_acted = std::any_of(items.begin(), items.end(), [](const Item& i) { return i.row.klass == Class::App; });

  // The vendor's own uninstaller runs alone.
  const auto vendor = std::find_if(items.begin(), items.end(), [](const Item& i) { return i.row.klass == Class::VendorUninstaller; });
  if (vendor != items.end()) {
    const EffectStatus opened = fx.open(vendor->row.path);
    report.results.push_back(opened.ok() ? result(vendor->row, Outcome::Launched,
                                                  "the vendor's uninstaller is open and removes the app itself; scan again "
                                                  "after it finishes to see what it left")
                                         : result(vendor->row, Outcome::Failed, "could not open it: " + *opened.error));
    // The run ends here, with no undo record, since nothing was moved. Other rows that passed the
    // re-check are left alone, and get no result before this call.
    finish(report, old, env, app_path, {}, {}, expanded, std::nullopt);
    return report;
  }

  // The app is asked to quit whichever rows were picked (a cache or a job it would write back
  // or restart while open), and is never forced.
  const bool quit_needed = !items.empty();
  // An app named in kNeverQuit skips the request and the wait, and the run goes on. For others, a
  // process that outlasts the grace refuses the call before any file is touched.
  if (quit_needed && !kNeverQuit.count(old.app.name) && !quit(env, old.app.bundle_id, app_path))
    return std::string(kRefused) + old.app.name + " is still open. Ask the customer to save their work and quit it, then " +
           "remove again.";

  // The undo record exists before the first change.
  std::optional<std::string> record;
  json planned = json::array();
  for (const Item& i : items)
    planned.push_back({{"class", to_text(i.row.klass)}, {"id", i.row.id}, {"path", i.row.path}});
  // With no items left there is no record, and checkpoint() then does nothing. A record that
  // cannot be written refuses the call, because later moves could not be traced.
  if (!items.empty()) {
    const std::string path = undo::record_path(home, report.run_id);
    if (auto err = undo::create(path, record_json(report, old.app, "in_progress", planned)))
      return std::string(kRefused) + "the undo record could not be written (" + *err + "), so nothing was moved.";
    record = path;
  }
  // Captures by reference, so each call writes the results and plans as they stand at that moment.
  // A failed rewrite is ignored: the run goes on and the last record written remains.
  auto checkpoint = [&] {
    if (record) (void)undo::replace(*record, record_json(report, old.app, "in_progress", planned));
  };

  const std::uint32_t uid = ::getuid();
  const std::uint32_t gid = ::getgid();
  const std::string library = decode_lossy(env.roots.library.string());

  // Launchd jobs: user-domain ones stop now, system ones in the batch.
  std::vector<std::string> booted;
  std::vector<std::string> system_targets;
  {
    std::vector<Item> kept;
    for (Item& i : items) {
      if (i.row.kind == "launch_daemon" || i.row.kind == "launch_agent") {
        if (!i.row.label || !platform::macos::apps::is_safe_launchd_label(*i.row.label)) {
          report.results.push_back(result(i.row, Outcome::Failed,
                                          "its launchd Label is missing or unusable, so its job cannot be stopped first; "
                                          "left in place rather than moved while it may still run"));
          continue;
        }
        // A daemon under the Library folder belongs to the system domain and needs root, so its
        // target is only noted here. Other jobs live in the user's own domain, for example
        // "gui/501/com.vendor.agent", and are booted out at once, before their files move.
        if (i.row.kind == "launch_daemon" && under(i.row.path, library)) {
          i.target = "system/" + *i.row.label;
        } else {
          i.target = "gui/" + std::to_string(uid) + "/" + *i.row.label;
          (void)fx.launchctl("bootout", *i.target);
          booted.push_back(*i.target);
        }
      }
      kept.push_back(std::move(i));
    }
    items = std::move(kept);
  }
  if (app_acted) {
    // These helpers are stopped only when the app itself is being removed; they have labels here
    // but no row, so no result is reported for them.
    for (const std::string& label : fresh.login_item_helpers) {
      if (!platform::macos::apps::is_safe_launchd_label(label)) continue;
      const std::string target = "gui/" + std::to_string(uid) + "/" + label;
      (void)fx.launchctl("bootout", target);
      booted.push_back(target);
    }
  }
  // Taken before the items are split, because the split moves them out and the receipt check still
  // needs all the paths.
  std::vector<std::string> item_paths;
  for (const Item& i : items) item_paths.push_back(i.row.path);

  std::vector<Item> admin_items, user_items;
  // The location alone picks the route: under the Library folder an item goes to the administrator
  // batch, anywhere else to the Trash.
  for (Item& i : items) (under(i.row.path, library) ? admin_items : user_items).push_back(std::move(i));

  // User items to the Trash, each checked again just before it goes.
  struct Unmoved {
    Item item;
    std::string reason;
  };
  // Holds an index into the results instead of a reference, since the vector grows and may
  // reallocate.
  struct Trashed {
    std::size_t result;
    std::string landed_at;
  };
  std::vector<Unmoved> unmoved;
  std::vector<std::pair<Item, ResolvedPath>> repair;
  std::vector<Trashed> trashed;
  // The record is brought up to date after every item, so a run that dies part-way leaves
  // a record that says where each item went up to that point.
  auto trash_one = [&](Item& i) {
    if (!same_item(i.row.path, i.row.identity)) {
      report.results.push_back(result(i.row, Outcome::SkippedChanged,
                                      gone(i.row.path) ? "it was already gone when the move ran" : kDifferentItem));
      return;
    }
    const auto outcomes = fx.trash({i.row.path});
    if (outcomes.empty()) {
      unmoved.push_back({std::move(i), "the Trash gave no answer for it"});
      return;
    }
    const apps_trash_outcome& o = outcomes.front();
    // Both are required: the Trash says it moved the item, and the path is really gone. If the
    // path is still there, the item falls through to the last branch and counts as unmoved.
    if (o.kind == TrashKind::Trashed && gone(i.row.path)) {
      RowResult r = result(i.row, Outcome::Trashed, "moved to the Trash");
      r.destination = o.landed_at;
      // The index is taken before the push, so it is that of the row added on the next line.
      trashed.push_back({report.results.size(), o.landed_at});
      report.results.push_back(std::move(r));
    } else if (o.kind == TrashKind::Missing) {
      report.results.push_back(result(i.row, Outcome::SkippedChanged, "it was already gone when the move ran"));
    } else if (o.kind == TrashKind::NeedsOwnership) {
      // An ownership repair has to pass three tests: the path resolves, the repair rules allow it,
      // and its real parent is the applications folder. Failing one leaves the item unmoved with
      // both reasons; passing puts it off until the batch has changed the owner.
      auto resolved = platform::macos::apps::staged_remove_resolve(i.row.path);
      std::optional<std::string> error;
      if (resolved.index() == 1) error = std::get<1>(resolved);
      else if (auto no = platform::macos::apps::ownership_repair_allowed(std::get<0>(resolved).text, home)) error = *no;
      else if (std::get<0>(resolved).canonical_parent != sys_paths::get("dir:applications"))
        error = "it belongs to another user, and Tolk repairs ownership only for an app directly in /Applications, where "
                "no folder above it can be swapped during the admin prompt (" + std::get<0>(resolved).text + ")";
      if (error) unmoved.push_back({std::move(i), o.reason + "; " + *error});
      else repair.push_back({std::move(i), std::get<0>(resolved)});
    } else {
      unmoved.push_back({std::move(i), trash_reason(o)});
    }
  };
  for (Item& i : user_items) {
    trash_one(i);
    checkpoint();
  }

  // The administrator moves.
  const fs::path staging_root = env.roots.library / "Application Support/Tolk/UninstallStaging";
  const fs::path run_dir = staging_root / report.run_id;
  std::vector<batch::RootMove> moves;
  std::vector<std::pair<std::string, std::string>> disable;
  struct StagedRecord {
    Item item;
    std::string source;
    std::string destination;
    json at_origin;
  };
  std::vector<StagedRecord> staged_records;
  std::vector<std::string> planned_paths;
  for (Item& i : admin_items) {
    auto resolved = platform::macos::apps::staged_remove_resolve(i.row.path);
    if (resolved.index() == 1) {
      report.results.push_back(result(i.row, Outcome::Failed, std::get<1>(resolved)));
      continue;
    }
    const ResolvedPath& rp = std::get<0>(resolved);
    const auto pin = platform::macos::apps::pin_item(rp);
    // The path is pinned to an inode and device that must match the re-checked row, so an item
    // swapped in under the same name is skipped instead of being moved as root.
    if (!pin || !i.row.identity || pin->inode != i.row.identity->inode ||
        pin->device != static_cast<std::uint64_t>(i.row.identity->device)) {
      report.results.push_back(result(i.row, Outcome::SkippedChanged, kDifferentItem));
      continue;
    }
    std::string entry = fs::path(rp.text).filename().string();
    if (entry.empty()) entry = "item";
    // The running number keeps equal file names apart: two items called x.plist become
    // "0__x.plist" and "1__x.plist". Skipped items use up no number, as it is the count of moves
    // so far.
    const std::string destination = decode_lossy((run_dir / (std::to_string(moves.size()) + "__" + decode_lossy(entry))).string());
    // System targets join the batch only after the identity check, so the job of a file that was
    // swapped meanwhile is not stopped.
    if (i.target && i.target->starts_with("system/")) {
      system_targets.push_back(*i.target);
      disable.push_back({rp.text, *i.target});
    }
    json at_origin = platform::macos::apps::staged_integrity(rp.text);
    // Where the first measurement has no hash, the hash of the listing is used if there is one, so
    // that the copy in staging can still be compared.
    if (at_origin.is_object() && at_origin.value("sha256", json()).is_null())
      if (auto listing = batch::listing_sha256(rp.text)) at_origin["sha256"] = *listing;
    // moves and staged_records grow together, one entry each per item. Results are matched by
    // position later, so a step that skips an item has to come before this line.
    moves.push_back({*pin, destination});
    // Both the resolved and the scanned spelling are kept, because a receipt may name the file
    // either way.
    planned_paths.push_back(rp.text);
    planned_paths.push_back(i.row.path);
    // The plan learns the destination before the move happens. If the run dies during the
    // administrator step, the record still says where the item was to go.
    for (json& p : planned)
      if (p["id"] == i.row.id) p["staged"] = destination;
    staged_records.push_back({std::move(i), rp.text, destination, std::move(at_origin)});
  }

  // Receipts whose every file is gone once the batch has run.
  std::vector<std::string> forget;
  // A partial scan, or one that lists siblings, lets no receipt be forgotten.
  if (fresh.scan_complete && fresh.siblings.empty()) {
    for (const std::string& receipt : fresh.receipts) {
      // A leading "-" would be read as an option, and a NUL would cut the id short when passed as
      // a command argument.
      if (receipt.starts_with("-") || receipt.find('\0') != std::string::npos) continue;
      const auto payload = env.pkgutil->payload(receipt);
      if (!payload) continue;
      // The planned paths cover only the administrator moves. Files already in the Trash pass
      // because they are gone, while an app still waiting for its ownership repair keeps its
      // receipt.
      if (payload_gone(*payload, planned_paths)) {
        forget.push_back(receipt);
      } else if (std::any_of(payload->begin(), payload->end(), [&](const std::string& p) {
                   // A receipt that stays is reported only if it has a file at or below one of
                   // this run's items; an unrelated one goes unmentioned.
                   return std::any_of(item_paths.begin(), item_paths.end(), [&](const std::string& ip) { return under(p, ip); });
                 })) {
        report.verify.receipts_left.push_back(receipt);
      }
    }
  }

  // The one administrator batch.
  std::vector<std::optional<batch::StagedFacts>> facts(moves.size());
  bool turn_cancelled = false;
  if (moves.empty() && repair.empty() && system_targets.empty()) {
    // Receipts alone do not bring up the administrator prompt. Without moves, repairs or system
    // jobs they are reported as left.
    for (const std::string& r : forget) report.verify.receipts_left.push_back(r);
    forget.clear();
  } else {
    batch::BatchPlan plan;
    plan.bootout = system_targets;
    // An item that can no longer be pinned is left out of the ownership change but stays in the
    // repair list, so it still gets a result further down.
    for (const auto& [item, rp] : repair)
      if (auto pin = platform::macos::apps::pin_item(rp)) plan.chown.push_back(*pin);
    plan.moves = moves;
    plan.forget = forget;
    plan.disable = disable;
    plan.staging = staging_root.string();
    plan.run_id = report.run_id;
    plan.owner = env.staging_owner;
    plan.uid = uid;
    plan.gid = gid;
    // Other unfinished runs are named as ones to keep, since their records may still point at
    // staged items. This run's own record is unfinished too, hence the filter.
    for (const auto& open_run : undo::incomplete_runs(home))
      if (open_run.run_id != report.run_id) plan.keep_runs.push_back(open_run.run_id);
    plan.deadline = tolk::clock().now() + kElevateLimit;
    auto built = batch::build(plan);
    if (built.index() == 1) {
      report.admin_step = {AdminStep::State::DeclinedOrFailed, "the admin step was not attempted: " + std::get<1>(built)};
      forget.clear();
    } else if (cancelled(env)) {
      turn_cancelled = true;
      report.admin_step = {AdminStep::State::DeclinedOrFailed, "the turn was cancelled before the admin prompt opened"};
    } else {
      // Last write before the prompt: it saves the Trash results and the staging destinations
      // while the run may be waiting for a long time.
      checkpoint();
      const batch::Built& b = std::get<0>(built);
      const ElevateAnswer answer = fx.elevate(b.script);
      // The cancel flag is read only when the step failed. A batch that finished stands, even if
      // the turn was cancelled meanwhile. Having no error is not enough either: the output must
      // show through the marker that the script ran.
      if (answer.error) {
        turn_cancelled = cancelled(env);
        report.admin_step = {AdminStep::State::DeclinedOrFailed, *answer.error};
      } else if (!batch::ran(answer.output, b.marker)) {
        report.admin_step = {AdminStep::State::DeclinedOrFailed, "the admin step ended before it finished"};
      } else {
        // Holds one slot per move in the same order; a slot stays empty for a move the script did
        // not report.
        facts = batch::parse_staged(answer.output, b.marker, moves.size());
        report.admin_step = {AdminStep::State::Ran, ""};
      }
    }
  }
  const bool admin_ran = report.admin_step.state == AdminStep::State::Ran;
  const std::string fail_detail = report.admin_step.state == AdminStep::State::DeclinedOrFailed
                                      ? report.admin_step.detail
                                      : "the admin move did not move it";

  // A cancelled turn takes the run's Trash moves back: every item is where it was.
  if (turn_cancelled) {
    for (const Trashed& t : trashed) {
      RowResult& r = report.results[t.result];
      // If putting an item back fails, its row stays as trashed with its destination, so the
      // report still tells where it is.
      const EffectStatus back = fx.put_back(t.landed_at, r.path);
      if (!back.ok()) continue;
      // The item is in its old place again, so the row turns into a failure and loses the
      // destination, which no longer holds it.
      r.outcome = Outcome::Failed;
      r.detail = "the turn was cancelled while the admin prompt was open, so it was put back where it was";
      r.destination.reset();
    }
  }

  // Staged results.
  for (std::size_t k = 0; k < staged_records.size() && k < facts.size(); ++k) {
    StagedRecord& s = staged_records[k];
    const bool system = s.item.target && s.item.target->starts_with("system/");
    // The disk decides before the script's report does. If the source is still there, a system job
    // is pending when the batch ran, as its job was to be stopped and disabled there, and failed
    // otherwise. Other items join the unmoved ones, where a user-domain job can still be disabled.
    if (!gone(s.source)) {
      if (system && admin_ran)
        report.results.push_back(result(s.item.row, Outcome::PendingRemoval,
                                        "it could not be moved and is still in place; the admin step asked launchd to boot "
                                        "out and disable its job (verify shows whether it is still loaded)"));
      else if (system)
        report.results.push_back(result(s.item.row, Outcome::Failed, fail_detail));
      else
        unmoved.push_back({std::move(s.item), fail_detail});
      continue;
    }
    // The source is gone but staging was not confirmed, so no destination is claimed.
    if (!facts[k]) {
      report.results.push_back(
          result(s.item.row, Outcome::Failed, "it left its original place, but the admin step did not report it in staging"));
      continue;
    }
    const batch::StagedFacts& f = *facts[k];
    const json origin_sha = s.at_origin.is_object() ? s.at_origin.value("sha256", json()) : json();
    // With no hash from the original place nothing can be compared and no mismatch is reported.
    // With one, a missing hash in staging counts as a mismatch just like a different one.
    const bool mismatch = origin_sha.is_string() && (!f.sha256 || *f.sha256 != origin_sha.get<std::string>());
    RowResult r = result(s.item.row, Outcome::Staged,
                         mismatch ? "moved to Tolk's root-owned staging folder, but what arrived there does not match what "
                                    "was measured at its original place; check it before any restore"
                                  : "moved to Tolk's root-owned staging folder");
    r.destination = s.destination;
    r.integrity = json{{"at_origin", s.at_origin},
                       {"in_staging",
                        {{"gid", f.gid},
                         {"mode", f.mode},
                         {"sha256", f.sha256 ? json(*f.sha256) : json(nullptr)},
                         {"size", f.size},
                         {"uid", f.uid}}}};
    report.results.push_back(std::move(r));
    // Set only once an item is confirmed in staging, so a run that staged nothing reports no
    // folder.
    report.staging = decode_lossy(run_dir.string());
  }
  checkpoint();

  // Ownership-repaired items, now the user's, go to the Trash.
  std::vector<apps_trash_outcome> repaired;
  // One call takes all the paths, and its answers are matched to the repair list by position. If
  // the batch did not run, the answers stay empty and each item below is unmoved with the batch's
  // failure text.
  if (admin_ran && !repair.empty()) {
    std::vector<std::string> paths;
    for (const auto& [item, rp] : repair) paths.push_back(item.row.path);
    repaired = fx.trash(paths);
  }
  for (std::size_t k = 0; k < repair.size(); ++k) {
    Item& item = repair[k].first;
    if (k >= repaired.size()) {
      unmoved.push_back({std::move(item), fail_detail});
      continue;
    }
    const apps_trash_outcome& o = repaired[k];
    if (o.kind == TrashKind::Trashed && gone(item.row.path)) {
      RowResult r = result(item.row, Outcome::Trashed, "its ownership was repaired, then it was moved to the Trash");
      r.destination = o.landed_at;
      report.results.push_back(std::move(r));
      continue;
    }
    std::string reason = trash_reason(o);
    struct stat st {};
    // The batch may have changed the owner although the Trash then refused the item. That change
    // remains, so the reason has to mention it.
    if (::lstat(item.row.path.c_str(), &st) == 0 && st.st_uid == uid)
      reason += "; the admin step had already made it owned by you instead of root, and it still is";
    unmoved.push_back({std::move(item), reason});
  }
  checkpoint();

  // Items that stayed: their jobs are disabled so they do not start again.
  for (Unmoved& u : unmoved) {
    // An item without a launchd target has no job to disable, and after a cancelled turn nothing
    // further is changed.
    if (!u.item.target || turn_cancelled) {
      report.results.push_back(result(u.item.row, Outcome::Failed, u.reason));
      continue;
    }
    // The earlier bootout only unloads the job for now; with its file still in place launchd could
    // load it again at the next login. Disabling lasts beyond that. If it fails, the row is a
    // failure that carries both reasons.
    const EffectStatus disabled = fx.launchctl("disable", *u.item.target);
    report.results.push_back(
        disabled.ok()
            ? result(u.item.row, Outcome::PendingRemoval,
                     "the move was refused (" + u.reason +
                         "); the file is still in place and its job is disabled so it does not start again (verify shows "
                         "whether it is still loaded)")
            : result(u.item.row, Outcome::Failed,
                     "the move was refused (" + u.reason + "), and disabling its job failed too (" + *disabled.error + ")"));
  }

  // Extensions the system removes itself once their app is gone.
  if (app_acted && !turn_cancelled) {
    // These rows get a result even if they were not picked, since removing the app affects them.
    // The old scan's row is used, so the id is one the caller knows; an extension that only the
    // fresh scan lists is passed over.
    for (const Row& f : fresh.rows) {
      if (f.klass != Class::SystemExtension && f.klass != Class::Kext) continue;
      for (const Row& s : old.rows)
        if (s.path == f.path) {
          RowResult r = result(s, Outcome::PendingRemoval, f.pending_removal_reason.value_or(""));
          report.results.push_back(std::move(r));
          break;
        }
    }
  }

  // Gathers the user-domain jobs booted out here and the system ones meant for the batch. finish()
  // comes last, when no more items will move and each result is in the report.
  std::vector<std::string> targets = booted;
  targets.insert(targets.end(), system_targets.begin(), system_targets.end());
  finish(report, old, env, app_path, targets, forget, expanded, record);
  return report;
}

}  // namespace tolk::uninstall::remove
