/*
 * Turns one JSON call into either a scan or a removal and reports the outcome twice, as readable
 * text and as structured data. Input is checked first; a scan then resolves the app and, when at
 * least one row can be removed, stores its result under a scan_id tied to the conversation. A
 * removal fetches that stored scan by id and hands it, with the picked ids, to remove::run, so it
 * needs an earlier scan from the same conversation. The same injected scanner serves both steps,
 * the second time as the removal's rescan callback. Failures leave as Error exceptions, not as
 * results.
 */
#include "platform/macos/uninstall/tool.hpp"

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "knowledge/knowledge_seen.hpp"
#include "platform/macos/uninstall/effects.hpp"
#include "platform/macos/uninstall/remove.hpp"
#include "platform/macos/uninstall/scan_store.hpp"

namespace tolk::uninstall {

namespace {

using nlohmann::json;

// The schema declares the fields of both actions together, so these lists are what rejects a field
// that belongs to the other action, such as "ids" on a scan.
const std::vector<std::string> kScanKeys = {"action", "app"};
const std::vector<std::string> kRemoveKeys = {"action", "scan_id", "ids"};

// Collects every extra key before answering, so one message covers them all. A remove call that
// also carries "app" and "force" gives "unexpected field(s) app, force for this action; allowed:
// action, scan_id, ids".
std::optional<std::string> unexpected_keys(const json& input, const std::vector<std::string>& allowed) {
  std::vector<std::string> extra;
  for (const auto& [key, value] : input.items())  // json keeps keys in ascending order
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) extra.push_back(key);
  if (extra.empty()) return std::nullopt;
  return "unexpected field(s) " + join(extra, ", ") + " for this action; allowed: " + join(allowed, ", ");
}

// What a scan looks for: "app", trimmed; empty when it is missing or not text.
std::string scan_query(const json& input) { return std::string(trim(get_string(input, "app").value_or(""))); }

std::optional<std::string> scan_input_error(const json& input) {
  // Extra keys are reported ahead of a missing "app", so {"action":"scan","name":"Notes"} is told
  // about "name", the more useful hint.
  if (auto extra = unexpected_keys(input, kScanKeys)) return extra;
  if (scan_query(input).empty()) return "scan needs \"app\": a display name, .app path or bundle id";
  return std::nullopt;
}

// An empty list of ids passes here; the removal itself refuses it.
std::optional<std::string> remove_input_error(const json& input) {
  if (auto extra = unexpected_keys(input, kRemoveKeys)) return extra;
  // Only presence as text is checked here; whether the id can still be used is settled by
  // store::get in remove_action.
  if (!get_string(input, "scan_id")) return "remove needs \"scan_id\" from a scan";
  const auto ids = input.find("ids");
  if (ids == input.end() || !ids->is_array()) return "remove needs \"ids\": row and group ids from the scan";
  // remove_action converts each entry with get<std::string>(), which throws a JSON type error on
  // anything but a string, so mixed lists must stop here.
  for (const json& v : *ids)
    if (!v.is_string()) return "every entry in \"ids\" must be a string";
  return std::nullopt;
}

std::string home_folder() {
  const auto home = env_get_text("HOME");
  // An unset, empty or relative HOME ends in the same error, because the roots for scanning and
  // removing are built from this path and must not depend on the working directory.
  if (!home || home->empty() || home->front() != '/') throw Error("HOME is not set, so the user's Library cannot be found");
  return *home;
}

// Both actions take an input that `input_error` found nothing wrong with.
tools::ToolResult scan_action(const ScanFn& scanner, const json& input, const std::string& conversation) {
  const std::string query = scan_query(input);
  const Roots roots = Roots::real(home_folder());
  const RealPkgUtil pkgutil;
  const RealBundleProbe probe;
  // Index 0 holds a finished scan and index 1 a message saying why there is none. It is declared
  // outside the try block because the rest of the function reads from it.
  std::variant<Scan, std::string> scanned;
  try {
    scanned = scanner(query, roots, pkgutil, probe, kToolScanBudget);
  } catch (const std::exception& e) {
    throw Error(std::string("the scan stopped unexpectedly: ") + e.what());
  }
  // The scanner's own message is passed on unchanged, while an exception gets the "stopped
  // unexpectedly" prefix above.
  if (scanned.index() == 1) throw Error(std::get<1>(scanned));
  const Scan& s = std::get<0>(scanned);

  // Stays empty when no row is removable, and the text and data below both depend on that. The
  // time stored with the scan comes from the same clock that remove_action passes to store::get,
  // so the two can be compared.
  std::optional<std::string> id;
  if (std::any_of(s.rows.begin(), s.rows.end(), [](const Row& r) { return r.removable; }))
    id = store::put(conversation, s, tolk::clock().mono());
  std::string text;
  // A checklist ref carries the scan_id as a prefix, but the ids in the remove call do not: with
  // scan_id "s-1", the ref is "s-1:r3" and the id sent later is just "r3".
  if (id)
    text = "scan_id " + *id + " (valid 30 minutes in this conversation). In the checklist, set each option's ref to \"" +
           *id + ":<row or group id>\" (e.g. \"" + *id + ":r1\", \"" + *id +
           ":g:settings\"). After the customer picks, call {\"action\":\"remove\",\"scan_id\":\"" + *id +
           "\",\"ids\":[...]} with the row or group ids they picked.";
  else
    text = "Nothing in this scan can be removed, so no scan_id was issued.";
  text += "\n" + s.render();
  if (!s.groups.empty()) {
    text += "\nGroups:";
    for (const Group& g : s.groups) text += " " + g.id + " (" + join(g.row_ids, ", ") + ");";
  }
  if (s.vendor_uninstaller)
    text += "\nVendor uninstaller" + (s.vendor_uninstaller->row_id ? " " + *s.vendor_uninstaller->row_id : std::string()) +
            ": " + s.vendor_uninstaller->note;
  for (const Row& r : s.rows) {
    if (r.removable) continue;
    // A row can carry several reasons; the first one set wins, in the order pending removal,
    // refused, demoted. A kept row with none of them gets no line.
    const auto& reason = r.pending_removal_reason ? r.pending_removal_reason : r.refused_reason ? r.refused_reason : r.demoted;
    if (reason) text += "\n" + r.id + " kept: " + *reason;
  }
  json data = to_json(s);
  // The key is present even when no id was issued, as null, so readers of the data need not test
  // for it.
  data["scan_id"] = id ? json(*id) : json(nullptr);
  return {text, data, {}};
}

// Row and group ids are passed to remove::run as they came; nothing here expands a group or checks
// an id against the scan.
tools::ToolResult remove_action(const ScanFn& scanner, const json& input, const std::string& conversation) {
  std::vector<std::string> ids;
  for (const json& v : input.at("ids")) ids.push_back(v.get<std::string>());
  auto got = store::get(conversation, input.at("scan_id").get<std::string>(), tolk::clock().mono());
  // A failed lookup throws before the effects object exists, so nothing on disk has been touched
  // at this point.
  if (got.index() == 1) throw Error(std::get<1>(got));
  const store::Stored stored = std::get<0>(std::move(got));
  const std::string home = home_folder();

  const RealPkgUtil pkgutil;
  const RealBundleProbe probe;
  RealEffects effects;
  // The environment holds plain pointers to the three locals above and a callback that refers to
  // the caller's scanner. All of them outlive the remove::run call, but the environment must not
  // be kept beyond it.
  remove::Environment env;
  env.pkgutil = &pkgutil;
  env.probe = &probe;
  env.effects = &effects;
  env.roots = Roots::real(home);
  // Here the scanner is given the app's path where the scan step gave it the user's query.
  env.rescan = [&scanner](const std::string& app_path, const Roots& roots, const PkgUtil& p, const BundleProbe& b,
                          std::chrono::milliseconds budget) { return scanner(app_path, roots, p, b, budget); };
  env.cancel = current_process_cancel();
  remove::RunResult ran;
  try {
    ran = remove::run(stored, ids, env);
  } catch (const std::exception& e) {
    throw Error(std::string("the removal stopped unexpectedly: ") + e.what());
  }
  // Index 1 means the whole removal was refused. From here on the call returns normally even if no
  // row was moved, so the row lines and verify lines must carry any partial failure.
  if (ran.index() == 1) throw Error(std::get<1>(ran));
  const remove::Report& report = std::get<0>(ran);

  using remove::Outcome;
  std::size_t trashed = 0, staged = 0;
  std::string text = report.app + " (" + report.bundle_id + "), removal " + report.run_id + ": " +
                     std::to_string(report.results.size()) + " row result(s).";
  std::vector<tools::ChangeRecord> changes;
  // Every result gets a text line, but only trashed and staged rows are counted and recorded as
  // changes. Three results of which two were trashed and one had another outcome give three lines,
  // trashed = 2 and two change records.
  for (const remove::RowResult& r : report.results) {
    text += "\n" + r.id + " " + std::string(remove::to_text(r.outcome)) + " " + r.klass + " " + r.path +
            (r.destination ? " \u2192 " + *r.destination : std::string()) + " \u2014 " + r.detail;
    if (r.outcome == Outcome::Trashed) {
      ++trashed;
      changes.push_back({"Uninstall " + report.app + ": moved " + r.path + " to the Trash", "",
                         json{{"original", r.path}, {"restore", "Finder \u2192 Put Back"}}});
    } else if (r.outcome == Outcome::Staged) {
      ++staged;
      // Unlike a trashed item, a staged one cannot be restored from Finder, so the record keeps
      // what a manual restore needs. Missing values are written as null, which keeps the set of
      // keys the same.
      changes.push_back({"Uninstall " + report.app + ": moved admin item " + r.path +
                             " to root-owned staging (needs admin to undo)",
                         "",
                         json{{"integrity", r.integrity ? *r.integrity : json(nullptr)},
                              {"note", "admin move back to restore; check integrity first"},
                              {"original", r.path},
                              {"staged", r.destination ? json(*r.destination) : json(nullptr)},
                              {"undo_record", report.undo_record ? json(*report.undo_record) : json(nullptr)}}});
    }
  }
  if (trashed)
    text += "\n" + std::to_string(trashed) +
            " item(s) are in the Trash: Finder's Put Back restores them, and no disk space is freed until the Trash is "
            "emptied.";
  if (staged)
    text += "\n" + std::to_string(staged) + " admin item(s) are in " + report.staging.value_or("staging") +
            ": kept at least " + std::to_string(report.staging_reap_days) +
            " days, then deleted for good by the next admin removal step Tolk runs. Restoring one needs an admin move "
            "back (see the undo record).";
  // Other states of the admin step add no line.
  if (report.admin_step.state == remove::AdminStep::State::DeclinedOrFailed)
    text += "\nThe admin step did not run: " + report.admin_step.detail + ".";
  const remove::Verify& v = report.verify;
  // Success is claimed only if nothing remains and at least one row was moved. When neither holds,
  // for example nothing remaining but nothing moved either, both lines are left out.
  if (!v.remaining_ids.empty()) text += "\nVerified still in place: " + join(v.remaining_ids, ", ") + ".";
  else if (trashed || staged) text += "\nVerified: no picked row is at its original place any more.";
  if (!v.still_running_pids.empty()) {
    std::vector<std::string> pids;
    for (int p : v.still_running_pids) pids.push_back(std::to_string(p));
    text += "\nStill running from the app: pid " + join(pids, ", ") + ".";
  }
  if (!v.loaded_labels.empty()) text += "\nStill loaded in launchd: " + join(v.loaded_labels, ", ") + ".";
  if (!v.receipts_forgotten.empty()) text += "\nInstall receipts forgotten: " + join(v.receipts_forgotten, ", ") + ".";
  if (!v.receipts_left.empty())
    text += "\nInstall receipts still registered: " + join(v.receipts_left, ", ") +
            " (Tolk forgets a receipt only when every file it installed is gone by the admin step and that step "
            "completes).";
  // A written record takes precedence over an error; with neither set, the text does not mention
  // an undo record.
  if (report.undo_record) text += "\nUndo record: " + *report.undo_record;
  else if (report.undo_record_error) text += "\nThe undo record could not be written: " + *report.undo_record_error;
  return {text, remove::to_json(report), changes};
}

}  // namespace

// The 30 minute lifetime is spelled out here and again in the scan's text, so both must be kept in
// step with the scan store.
std::string_view MacUninstallApp::description() const {
  return "Uninstall a macOS app in two steps. (1) {\"action\":\"scan\",\"app\":\"<name, .app path or bundle id>\"} "
         "changes nothing and returns a scan_id plus a row table (id, class, tier, size, recommended/optional/kept, "
         "admin, path) and g:<class> groups. Show the customer a checklist built from those rows or groups: "
         "ui_user_question with multiSelect and approves_change true, each option's ref set to \"<scan_id>:<row or "
         "group id>\" (\"s-\u2026:r3\", \"s-\u2026:g:settings\"); user_data rows are never pre-ticked. (2) "
         "{\"action\":\"remove\",\"scan_id\":\"...\",\"ids\":[...]} runs only in the turn the customer's pick opened, "
         "only on ids inside that pick, from the scan that checklist was built from; anything else is refused. It "
         "removes in a fixed order: quit the app, stop its launchd jobs, move user items to the Trash and admin items "
         "to a root-owned staging folder (one admin prompt), forget install receipts whose files are gone, then "
         "verify. A vendor uninstaller id must be removed on its own; scan again after it finishes. Rows that changed "
         "since the scan are skipped, and a changed app refuses the call. A scan_id lasts 30 minutes. Report only "
         "what the result says: its per-row outcomes and its verify lines. No space is freed until the Trash is "
         "emptied.";
}

// Only "action" is required because the other fields depend on its value; input_error enforces
// what each action needs.
json MacUninstallApp::input_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"action", {{"type", "string"}, {"enum", {"scan", "remove"}}}},
            {"app", {{"type", "string"}, {"description", "scan: the app's display name, its .app path, or its bundle id."}}},
            {"scan_id",
             {{"type", "string"}, {"description", "remove: the scan_id a scan in this conversation returned."}}},
            {"ids",
             {{"type", "array"},
              {"items", {{"type", "string"}}},
              {"description",
               "remove: row ids (r3) and group ids (g:cache_log) from that scan, exactly as the customer picked them."}}}}},
          {"required", {"action"}},
          {"additionalProperties", false}};
}

// Falls back to NeedsApproval for everything except a plain scan: an object whose action is
// exactly "scan" and whose keys are only "action" and "app". A scan without "app" still counts as
// read-only, since execute rejects it before scanning.
tools::SafetyTier MacUninstallApp::safety_tier_for_input(const json& input) const {
  if (!input.is_object()) return tools::SafetyTier::NeedsApproval;
  const auto action = input.find("action");
  // The type test must come before get<std::string>(), which throws on a non-string value.
  if (action == input.end() || !action->is_string() || action->get<std::string>() != "scan")
    return tools::SafetyTier::NeedsApproval;
  // These are the keys of kScanKeys written out again, so a new scan field has to be added in both
  // places.
  for (const auto& [key, value] : input.items())
    if (key != "action" && key != "app") return tools::SafetyTier::NeedsApproval;
  return tools::SafetyTier::ReadOnly;
}

std::optional<std::string> MacUninstallApp::input_error(const json& input) const {
  // A missing action compares unequal to both names and so reaches the final message.
  const auto action = get_string(input, "action");
  if (action == "remove") return remove_input_error(input);
  if (action == "scan") return scan_input_error(input);
  return "\"action\" must be \"scan\" or \"remove\"; there is no other way to call this tool";
}

tools::ToolResult MacUninstallApp::execute(const json& input) const {
  // Checked again here so that execute does not rely on its caller having done so. The action
  // functions read "scan_id" and "ids" with at(), which throws if a key is absent.
  if (auto why = input_error(input)) throw Error(*why);
  const std::string conversation = knowledge::current_session().value_or("");
  if (get_string(input, "action") == "remove") return remove_action(scan_, input, conversation);
  return scan_action(scan_, input, conversation);
}

}  // namespace tolk::uninstall
