/*
 * Turns startup items off and on again, keeping enough about each one to undo the change. Turning
 * off checks the requested ids against a new inventory, removes login items through System Events
 * and moves launchd plists into a hidden folder under the user's Library, the system ones as root.
 * Each confirmed change carries an undo input with the item's record; turning on looks for it in
 * the change journal and acts only when it agrees with the id. Both directions plan first, then
 * act, then look at the list or the disk again to decide what worked.
 */
#include "platform/macos/apps/login_items_switch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <set>

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/sys_paths.hpp"
#include "core/time.hpp"
#include "journal/changes.hpp"
#include "journal/db.hpp"
#include "platform/macos/apps/admin_steps.hpp"
#include "platform/macos/apps/login_items.hpp"
#include "platform/macos/apps/move_engine.hpp"
#include "platform/macos/apps/staging.hpp"
#include "platform/macos/program_run.hpp"

namespace tolk::platform::macos::login_items {

namespace {

using nlohmann::json;

constexpr std::string_view kNoRecord =
    "Tolk has no record of turning this item off, so it will not turn it on \u2014 only items Tolk itself set aside "
    "can be turned back on here";
// Shared by both restore paths: a user plist whose owner or content differs from the record, and a
// system plist that root does not own.
constexpr std::string_view kNotTheOne = "the set-aside file is not the one Tolk moved aside";
constexpr std::string_view kUnbacked =
    "a set-aside record in the home folder names this item, but Tolk's change journal has no record of turning it "
    "off, so that record was ignored and nothing was turned on";

// Looks at the entry itself and not at what a link points to, so a dangling link still counts as
// something standing at the path. A failed lstat, whatever the cause, reads as absent.
bool lexists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Describes a link as a link, so the S_ISREG and S_ISDIR tests made on the result turn down links
// to files and folders as well.
std::optional<struct stat> lstat_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Expects a path with a slash in it. "/Library/LaunchDaemons/a.plist" gives
// "/Library/LaunchDaemons", and "/a.plist" gives "/" where the plain substring would be empty.
std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}
// Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole string comes back.
std::string base_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Runs one program under its own deadline and the shared output cap. The callers here drop the
// result and look at the disk or the login-item list instead.
ProcessResult run_checked(const std::string& key, std::vector<std::string> args, std::chrono::milliseconds limit) {
  return run_program({.key = key, .args = std::move(args), .timeout = limit, .max_output = limits().max_output});
}

// Judged by the disk afterwards, never by the exit status.
bool moved(const std::string& from, const std::string& to) { return lexists(to) && !lexists(from); }

// "-n": a move never replaces what stands at its target.
void plain_move(const std::string& from, const std::string& to) {
  run_checked("mv", {"-n", from, to}, limits().mv);
}

// A copy that an earlier turn-off set aside under the same name is kept: it moves to the first
// free "<name>.earlier-<n>.plist" beside it before the new copy comes. Should that fail, the new
// move finds the name taken and fails, and both files stay where they are.
void keep_earlier_copy(const std::string& staged) {
  // The suffix test also guards the next line, which cuts six characters, the length of ".plist",
  // from the end.
  if (!lexists(staged) || !staged.ends_with(".plist")) return;
  const std::string stem = staged.substr(0, staged.size() - 6);
  // With "x.plist" and "x.earlier-1.plist" both present, the first try reports file_exists and the
  // second renames to "x.earlier-2.plist". Any other error ends the search, since another number
  // would not help; after 999 taken names the copy stays where it is.
  for (int n = 1; n < 1000; ++n) {
    const std::error_code ec = safe_move::rename_no_clobber(staged, stem + ".earlier-" + std::to_string(n) + ".plist");
    if (!ec || ec != std::errc::file_exists) return;
  }
}

// The shape of each entry in the "refused" and "failed" lists of both tools' result data.
json id_and_reason(const std::string& id, std::string why) { return {{"id", id}, {"why", std::move(why)}}; }

// Empty when no digest could be had. An empty optional compares unequal to any string, so the
// restore check treats an unreadable file like one with the wrong content.
std::optional<std::string> file_sha256(const std::string& path) {
  const json facts = apps::staged_integrity(path);
  if (!facts.is_object() || !facts["sha256"].is_string()) return std::nullopt;
  return facts["sha256"].get<std::string>();
}

// The deletion script finds each item by the fields the listing printed for it, compared
// case-sensitively, and deletes the first that matches; arguments come in (name, path) pairs.
const std::vector<std::string>& deletion_script_args() {
  // cleanField turns returns, linefeeds and tabs into spaces, as the listing did, so both sides
  // compare in the same form. A name or path that cannot be read counts as "". The loop is left
  // right after a delete: one pair removes one item, and the indexes after it have shifted by
  // then.
  static const std::vector<std::string> lines = {
      "on cleanField(t)",
      "set AppleScript's text item delimiters to {return, linefeed, tab}",
      "set parts to text items of (t as text)",
      "set AppleScript's text item delimiters to \" \"",
      "set t to (parts as text)",
      "set AppleScript's text item delimiters to \"\"",
      "return t",
      "end cleanField",
      "on run argv",
      "tell application \"System Events\"",
      "repeat with i from 1 to (count of argv) by 2",
      "set wantName to item i of argv",
      "set wantPath to item (i + 1) of argv",
      "repeat with k from 1 to (count of login items)",
      "set li to login item k",
      "set n to \"\"",
      "try",
      "set n to name of li",
      "end try",
      "set p to \"\"",
      "try",
      "set p to path of li",
      "end try",
      "considering case",
      "set found to ((my cleanField(n)) is wantName and (my cleanField(p)) is wantPath)",
      "end considering",
      "if found then",
      "delete li",
      "exit repeat",
      "end if",
      "end repeat",
      "end repeat",
      "end tell",
      "end run",
  };
  // Each script line becomes its own "-e" argument. The closing "--" ends the options, so an item
  // name that begins with a dash still arrives in argv; callers append the (name, path) pairs to a
  // copy of this list.
  static const std::vector<std::string> args = [] {
    std::vector<std::string> a;
    for (const auto& line : lines) {
      a.emplace_back("-e");
      a.push_back(line);
    }
    a.emplace_back("--");
    return a;
  }();
  return args;
}

// The path travels as an argument and is not pasted into the script text, so quotes or backslashes
// in it cannot change what the script says.
std::vector<std::string> readd_args(const std::string& path) {
  return {"-e", "on run argv",
          "-e", "tell application \"System Events\"",
          "-e", "make new login item at end with properties {path:(item 1 of argv), hidden:false}",
          "-e", "end tell",
          "-e", "end run",
          "--", path};
}

// The pointer leads into `records`, so it holds only while that object lives and is not changed. A
// missing entry and one that is not an object both give null.
const json* record_for(const json& records, const std::string& id) {
  const auto items = records.find("items");
  if (items == records.end() || !items->is_object()) return nullptr;
  const auto it = items->find(id);
  return it == items->end() || !it->is_object() ? nullptr : &*it;
}

// A missing field and one of another type both read as "", so comparing it with a non-empty
// expected value simply fails and nothing is thrown.
std::string text_field(const json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The record matches what the id names.
bool record_matches(const json* record, const ParsedId& parsed, const std::string& id, const std::string& home) {
  // A null record, which is what an item without a journal row gets, matches nothing; callers can
  // therefore pass the result of backed_record straight in.
  if (!record) return false;
  if (const auto* login = std::get_if<LoginItemId>(&parsed))
    return text_field(*record, "kind") == "login_item" && text_field(*record, "path") == login->path &&
           text_field(*record, "name") == login->name;
  const auto& launchd = std::get<LaunchdId>(parsed);
  // An id such as "launchagent:2f61" splits here into "launchagent" and "2f61", the two parts the
  // set-aside file name is built from.
  const std::size_t colon = id.find(':');
  // The set-aside path is worked out again from the id and has to equal the recorded one, so a
  // record cannot point a restore at some other file. The type checks on sha256 and uid are what
  // lets the restore read both fields later without checking them again.
  return text_field(*record, "kind") == launchd.kind && text_field(*record, "original") == launchd.path &&
         text_field(*record, "staged") == staged_path(home, id.substr(0, colon), id.substr(colon + 1)) &&
         record->contains("sha256") && record->at("sha256").is_string() && record->contains("uid") &&
         record->at("uid").is_number_unsigned();
}

// The items the change journal says were turned off and not turned back on since, each with
// the record its turning-off row carries (null for a row written before rows carried one). The
// journal lives in the data folder, out of reach of everything a call can write unasked; a
// journal that is missing or cannot be read backs nothing.
std::map<std::string, json> turned_off_in_journal(const std::optional<std::filesystem::path>& database) {
  // Replays the rows in the order they are handed over, so the last one for an id decides: off,
  // on, off leaves it in the map, while off, on takes it out.
  std::map<std::string, json> out;
  if (!database || !lexists(database->string())) return out;
  try {
    journal::Db db = journal::Db::open_read_only(database->string());
    for (const journal::UndoRow& row :
         journal::rows_undone_by(db, {"mac_login_items_enable", "mac_login_items_disable"})) {
      const auto ids = row.undo_input.find("ids");
      if (ids == row.undo_input.end() || !ids->is_array()) continue;
      // Both the tool and its undo tool have to fit the direction. A row with any other pairing
      // changes nothing in the map.
      const bool off = row.tool_name == "mac_login_items_disable" && row.undo_tool == "mac_login_items_enable";
      const bool on = row.tool_name == "mac_login_items_enable" && row.undo_tool == "mac_login_items_disable";
      for (const json& id : *ids) {
        if (!id.is_string()) continue;
        if (off) {
          // Turning off writes one row per item, so the record beside "ids" belongs to the single
          // id in that list. A null value still marks the item as turned off; it only says that
          // the record has to come from elsewhere.
          const auto record = row.undo_input.find(std::string(tools::kRecordedItemKey));
          out[id.get<std::string>()] = record != row.undo_input.end() && record->is_object() ? *record : json();
        } else if (on) {
          out.erase(id.get<std::string>());
        }
      }
    }
  } catch (const Error& e) {
    // A journal that fails to open or read is logged and does not stop the call; the items it
    // would have backed are then refused one by one.
    log_line("login_items", "the change journal could not be read: " + e.message());
  }
  return out;
}

// The record an item is turned back on from: its journal row's own, or, for a row written
// before rows carried one, the set-aside note in the home folder. None without a journal row.
const json* backed_record(const std::map<std::string, json>& journal, const json& home_records, const std::string& id) {
  // The result points into one of the two arguments, so both must outlive it. The home-folder note
  // is consulted only after the journal has confirmed the id, and so cannot get an item turned on
  // by itself.
  const auto it = journal.find(id);
  if (it == journal.end()) return nullptr;
  return it->second.is_object() ? &it->second : record_for(home_records, id);
}

// Something in the home folder speaks for an item the journal does not back: a note in the
// records file, or a file at its set-aside place.
bool unbacked_note(const std::map<std::string, json>& journal, const json& home_records, const std::string& id,
                   const ParsedId& parsed, const std::string& home) {
  // Decides only which explanation a refused item gets. An id the journal does know, but whose
  // record failed to match, is reported as having no record and not as an ignored note.
  if (journal.contains(id)) return false;
  if (record_for(home_records, id)) return true;
  // A login item leaves no file behind when it is turned off, so for it the records file is the
  // only place to look.
  if (!std::holds_alternative<LaunchdId>(parsed)) return false;
  const std::size_t colon = id.find(':');
  return lexists(staged_path(home, id.substr(0, colon), id.substr(colon + 1)));
}

// Moves system plists into the set-aside folder, as root, behind one prompt. Root changes
// into the folder (links resolved) and goes on only when it is the folder Tolk made, so a
// folder swapped for a link while the prompt is open cannot send a root-owned file elsewhere.
void elevated_set_aside(const std::vector<std::pair<std::string, std::string>>& moves, const std::string& folder) {
  // No moves means no administrator prompt.
  if (moves.empty()) return;
  std::error_code ec;
  // canonical needs the folder to exist. If it fails, nothing is moved and no error is returned;
  // the caller finds each file still in place and reports it as failed.
  const std::string real = std::filesystem::canonical(folder, ec).string();
  if (ec) return;
  const std::string mv = apps::sh_quote(sys_paths::get("mv"));
  std::vector<std::string> steps;
  // Each move runs in its own subshell: the cd does not carry over to the next one, and a failure
  // sets the flag without stopping the rest. The target is written as "./name", so it is resolved
  // inside the folder that was just checked and not through the long path again.
  for (const auto& [from, to] : moves)
    steps.push_back("( cd -P -- " + apps::sh_quote(real) + " && [ \"$(pwd -P)\" = " + apps::sh_quote(real) + " ] && " +
                    mv + " -n -- " + apps::sh_quote(from) + " " + apps::sh_quote("./" + base_of(to)) + " ) || failed=1");
  // Counted from just before the prompt opens, with the same limit as the run that waits for it,
  // so script and caller work to one time span.
  const auto deadline = tolk::clock().now() + apps::kAdminPromptLimit;
  apps::run_admin_script(apps::admin_script(steps, deadline), apps::kAdminPromptLimit);
}

// One system plist waiting for the administrator step. `staged` is derived from the id, and
// `sha256` is the digest recorded when the item was turned off.
struct Restore {
  std::string id;
  std::string staged;
  std::string original;
  std::string sha256;
};

// Puts set-aside plists back into system folders, as root, behind one prompt. Root first
// takes each file out of the user's folder into a hidden name beside its destination, where
// the user can no longer replace or change it; only there does it check that it is a regular
// file owned by root with the recorded content, and only then installs it. A file that fails
// the check goes back to the set-aside folder.
void elevated_restore(const std::vector<Restore>& restores, const std::string& folder) {
  // As with setting aside, an empty list opens no prompt.
  if (restores.empty()) return;
  std::error_code ec;
  const std::string real = std::filesystem::canonical(folder, ec).string();
  if (ec) return;
  const std::string mv = apps::sh_quote(sys_paths::get("mv"));
  const std::string stat = apps::sh_quote(sys_paths::get("stat"));
  const std::string shasum = apps::sh_quote(sys_paths::get("shasum"));
  std::vector<std::string> steps;
  for (const auto& r : restores) {
    const std::string entry = apps::sh_quote("./" + base_of(r.staged));
    // For "/Library/LaunchDaemons/a.plist" this is "/Library/LaunchDaemons/.a.plist.tolk-restore".
    // Being in the destination's own folder, the last step is a plain rename there.
    const std::string held = apps::sh_quote(parent_of(r.original) + "/." + base_of(r.original) + ".tolk-restore");
    const std::string original = apps::sh_quote(r.original);
    // shasum reads the file on standard input and prints the digest, two spaces and a dash, which
    // is why "  -" is added to the recorded digest. stat prints the owner's numeric id, 0 for
    // root. The `false` after putting a rejected file back makes the subshell fail, so the item
    // still sets the failed flag although that last mv worked.
    steps.push_back("( cd -P -- " + apps::sh_quote(real) + " && [ \"$(pwd -P)\" = " + apps::sh_quote(real) + " ] && " +
                    mv + " -f -- " + entry + " " + held + " && if [ -f " + held + " ] && [ ! -L " + held +
                    " ] && [ \"$(" + stat + " -f %u " + held + ")\" = 0 ] && [ \"$(" + shasum + " -a 256 < " + held +
                    ")\" = " + apps::sh_quote(r.sha256 + "  -") + " ]; then " + mv + " -f -- " + held + " " + original +
                    "; else " + mv + " -f -- " + held + " " + entry + "; false; fi ) || failed=1");
  }
  const auto deadline = tolk::clock().now() + apps::kAdminPromptLimit;
  apps::run_admin_script(apps::admin_script(steps, deadline), apps::kAdminPromptLimit);
}

// Each record names a single id, so items changed together in one call can be undone separately.
tools::ChangeRecord change(std::string description, std::string_view undo_tool, const std::string& id) {
  return {std::move(description), std::string(undo_tool), {{"ids", json::array({id})}}};
}

}  // namespace

// Returns the reason a path may not be touched, or nothing when it may. Both tools ask this before
// they plan a move, since the path comes out of an id supplied with the call.
std::optional<std::string> plist_refusal(const std::string& path, const std::string& kind, const std::string& home) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path + " is not an absolute path";
  const std::string folder = path.substr(0, slash);
  const std::string file = path.substr(slash + 1);
  bool managed = false;
  // The folder must equal a listed one letter for letter and belong to the same kind.
  // "/Library/LaunchAgents/sub/a.plist" and "/Library/LaunchAgents/../a.plist" are both turned
  // down, because their folder parts are "/Library/LaunchAgents/sub" and
  // "/Library/LaunchAgents/..".
  for (const auto& [dir, dir_kind] : launchd_dirs(home))
    if (dir == folder && dir_kind == kind) managed = true;
  if (!managed) return path + " is not in a startup directory Tolk manages";
  if (file.size() < 6 || !file.ends_with(".plist")) return path + " does not name a .plist file";
  return std::nullopt;
}

std::string set_aside_folder(const std::string& home) { return home + "/Library/.tolk_login_items"; }

// With prefix "launchagent" and hex "2f61" the file is "launchagent__2f61.plist" in the set-aside
// folder. The hex stands for the full original path, so plists of the same name from different
// folders do not collide, and no slash from the path ends up in the file name.
std::string staged_path(const std::string& home, const std::string& prefix, const std::string& hex) {
  return set_aside_folder(home) + "/" + prefix + "__" + hex + ".plist";
}

std::string records_path(const std::string& home) { return set_aside_folder(home) + "/.records.json"; }

// The result has an "items" object in every case. A file that is missing, is not valid JSON or has
// another shape reads as having no entries.
json read_records(const std::string& home) {
  json records = {{"items", json::object()}};
  if (const auto bytes = read_file(records_path(home))) {
    json parsed = try_parse_strict(*bytes).value_or(json());
    if (parsed.is_object() && parsed.contains("items") && parsed["items"].is_object()) records = std::move(parsed);
  }
  return records;
}

// ---- turning off ----

std::string_view MacLoginItemsDisable::description() const {
  return "Stop the selected items from launching at login or boot. Login items are removed from the user's "
         "login-item list; LaunchAgents/LaunchDaemons have their plist moved aside. Nothing is deleted and nothing "
         "running is killed \u2014 every change is reversible with mac_login_items_enable, and takes effect at the "
         "next login. Address items by the exact `id` from mac_login_items_list. Requires approval.";
}

json MacLoginItemsDisable::input_schema() const { return ids_schema("turn off"); }

// Gives the text that parse_ids_arg would throw for the same input, so a malformed call can be
// turned down before execute runs.
std::optional<std::string> MacLoginItemsDisable::input_error(const json& input) const { return ids_arg_error(input); }

// All ids are sorted into refusals, deletions and moves before anything on the Mac changes. Each
// id ends in exactly one of disabled, refused or failed.
tools::ToolResult MacLoginItemsDisable::execute(const json& input) const {
  const std::string home = home_or_tmp();
  const std::vector<std::string> ids = parse_ids_arg(input);
  const Inventory inv = collect_rows();

  // `admin` marks a plist outside the home folder, which has to be moved as root.
  struct Move {
    std::string id, name, path, staged;
    bool admin = false;
  };
  struct Deletion {
    std::string id, name;
  };
  std::vector<Move> moves;
  std::vector<Deletion> deletions;
  // Filled while planning, when the item is still in place; an entry reaches the journal only if
  // its change is confirmed afterwards.
  std::map<std::string, json> new_records;
  // "refused" items were ruled out while planning, "failed" ones were accepted but could not be
  // changed or confirmed, and "collateral" holds login items that vanished without being asked
  // for.
  json refused = json::array(), failed = json::array(), collateral = json::array();
  std::vector<std::string> disabled;
  std::vector<tools::ChangeRecord> changes;

  for (const std::string& id : ids) {
    // The id has to be in the inventory just taken. One that decodes properly but names nothing
    // listed now is refused.
    const auto row = std::find_if(inv.rows.begin(), inv.rows.end(), [&](const LoginItemRow& r) { return r.id == id; });
    if (row == inv.rows.end()) {
      refused.push_back(id_and_reason(id, "not currently a startup item on this Mac"));
      continue;
    }
    if (!row->safe_to_disable) {
      refused.push_back(id_and_reason(id, "Apple-owned \u2014 turning it off can break macOS"));
      continue;
    }
    const auto parsed = parse_id(id);
    if (!parsed) {
      refused.push_back(id_and_reason(id, "unrecognized item id"));
      continue;
    }
    if (const auto* launchd = std::get_if<LaunchdId>(&*parsed)) {
      if (auto why = plist_refusal(launchd->path, std::string(launchd->kind), home)) {
        refused.push_back(id_and_reason(id, *why));
        continue;
      }
      // Only a plain file can be checked and put back as the same file later.
      const auto st = lstat_of(launchd->path);
      if (!st || !S_ISREG(st->st_mode)) {
        refused.push_back(id_and_reason(id, launchd->path + " is not a regular file, so Tolk could not put it back"));
        continue;
      }
      // Taken before the move, so the digest describes the file as it stood in its startup folder.
      const auto sha = file_sha256(launchd->path);
      if (!sha) {
        refused.push_back(
            id_and_reason(id, launchd->path + " could not be read, so Tolk could not recognise it when putting it back"));
        continue;
      }
      const std::size_t colon = id.find(':');
      // The added slash keeps a neighbour out: with home "/Users/a", a path under "/Users/ab" does
      // not count as the user's own.
      Move m{id, row->name, launchd->path, staged_path(home, id.substr(0, colon), id.substr(colon + 1)),
             !launchd->path.starts_with(home + "/")};
      // record_matches compares kind, original and staged with the id later on, and the restore of
      // a user's plist also checks sha256 and uid. Renaming or retyping one of these fields would
      // make items that are already off impossible to turn back on.
      new_records[id] = {{"kind", launchd->kind},
                         {"original", m.path},
                         {"sha256", *sha},
                         {"size", static_cast<std::uint64_t>(st->st_size)},
                         {"staged", m.staged},
                         {"uid", static_cast<std::uint32_t>(st->st_uid)}};
      moves.push_back(std::move(m));
    } else {
      const auto& login = std::get<LoginItemId>(*parsed);
      // Adding a login item back takes nothing but its path, so one without a path would be gone
      // for good.
      if (login.path.empty()) {
        refused.push_back(id_and_reason(id,
                                        "macOS reports no path for this login item, so Tolk could not put it back "
                                        "\u2014 leave it, or remove it in System Settings"));
        continue;
      }
      new_records[id] = {{"kind", "login_item"}, {"name", login.name}, {"path", login.path}};
      deletions.push_back({id, row->name});
    }
  }

  // The folder comes first: without it nothing could be set aside. What each change left is
  // recorded in its journal row (its undo input), which alone can turn it back on.
  const std::string folder = set_aside_folder(home);
  // create_directories accepts an existing link to a folder, so lstat has to confirm that a real
  // directory stands there. The throw comes before the login items are touched, which means a bad
  // folder leaves the whole request undone.
  if (!moves.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const auto st = lstat_of(folder);
    if (!ec && (!st || !S_ISDIR(st->st_mode))) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) throw Error("Could not create the set-aside folder " + folder + ": " + ec.message());
  }
  // Expects an entry in new_records for the id, which both planning branches add before they queue
  // the item.
  const auto recorded_change = [&new_records](std::string description, const std::string& id) {
    tools::ChangeRecord c = change(std::move(description), "mac_login_items_enable", id);
    c.undo_input[std::string(tools::kRecordedItemKey)] = new_records[id];
    return c;
  };

  if (!deletions.empty()) {
    // The list is read again right before the deletion: it supplies the exact printed fields the
    // script searches for and the counts the result is measured against.
    auto fresh = read_login_items();
    if (auto* error = std::get_if<std::string>(&fresh)) {
      for (const auto& d : deletions) failed.push_back(id_and_reason(d.id, *error));
    } else {
      const auto& before_rows = std::get<std::vector<LoginItemRow>>(fresh);
      const auto before = id_counts(before_rows);
      // Points into `deletions`, which must not grow from here on.
      std::vector<const Deletion*> targets;
      std::vector<std::string> args = deletion_script_args();
      for (const auto& d : deletions) {
        const auto row = std::find_if(before_rows.begin(), before_rows.end(),
                                      [&](const LoginItemRow& r) { return r.id == d.id; });
        if (row == before_rows.end()) {
          failed.push_back(id_and_reason(d.id, "it left the login-item list between the read and the write"));
          continue;
        }
        targets.push_back(&d);
        args.push_back(row->listed_name);
        args.push_back(row->listed_path);
      }
      if (!targets.empty()) {
        // One run handles all the pairs. Its outcome is judged from the list read afterwards.
        run_checked("osascript", args, limits().osascript);
        auto after_read = read_login_items();
        if (std::holds_alternative<std::string>(after_read)) {
          for (const auto* t : targets)
            failed.push_back(id_and_reason(t->id, "could not re-read the login items to confirm the change"));
        } else {
          const auto after = id_counts(std::get<std::vector<LoginItemRow>>(after_read));
          auto count_in = [](const std::map<std::string, std::size_t>& m, const std::string& id) -> std::size_t {
            const auto it = m.find(id);
            return it == m.end() ? 0 : it->second;
          };
          std::set<std::string> target_ids;
          for (const auto* t : targets) {
            target_ids.insert(t->id);
            // Two login items with the same name and path share one id, so the count has to fall
            // but need not reach zero: one pair deletes one item, taking such a twin from 2 to 1.
            if (count_in(after, t->id) < count_in(before, t->id)) {
              disabled.push_back(t->id);
              changes.push_back(recorded_change("Stopped '" + t->name + "' from opening at login", t->id));
            } else {
              failed.push_back(
                  id_and_reason(t->id, "System Events did not remove it (Automation permission may be denied)"));
            }
          }
          // Compares the items that were not requested as well. These get a warning and an entry
          // in the data but no change record, so there is no undo for them.
          for (const auto& [id, n] : before)
            if (!target_ids.count(id) && count_in(after, id) < n) collateral.push_back(id);
        }
      }
    }
  }

  // Runs for user and system plists alike before the first move, because both kinds of move use
  // "-n" and would leave the new file in place if the name were taken.
  for (const auto& m : moves) keep_earlier_copy(m.staged);
  std::vector<std::pair<std::string, std::string>> admin_moves;
  std::vector<const Move*> admin_planned;
  for (const auto& m : moves) {
    // System plists are collected and moved together after the loop, so several of them need a
    // single administrator prompt.
    if (m.admin) {
      admin_moves.emplace_back(m.path, m.staged);
      admin_planned.push_back(&m);
      continue;
    }
    plain_move(m.path, m.staged);
    if (moved(m.path, m.staged)) {
      disabled.push_back(m.id);
      changes.push_back(recorded_change("Set aside the startup file for '" + m.name + "' (" + m.path + ")", m.id));
    } else {
      failed.push_back(id_and_reason(m.id, m.path + " could not be set aside"));
    }
  }
  elevated_set_aside(admin_moves, folder);
  // A declined prompt, a timeout and a failed move all look the same here: the file is still at
  // its old path.
  for (const auto* m : admin_planned) {
    if (moved(m->path, m->staged)) {
      disabled.push_back(m->id);
      changes.push_back(recorded_change("Set aside the startup file for '" + m->name + "' (" + m->path + ")", m->id));
    } else {
      failed.push_back(id_and_reason(m->id, m->path + " could not be set aside \u2014 the admin step may have been declined"));
    }
  }

  std::string text = "Turned off " + std::to_string(disabled.size()) +
                     " startup item(s). They stay on disk and start again if you re-enable them; the change takes "
                     "effect at the next login.";
  if (!refused.empty())
    text += " " + std::to_string(refused.size()) + " were left alone (Apple-owned, no longer present, or not reversible).";
  if (!failed.empty()) text += " " + std::to_string(failed.size()) + " could not be changed.";
  if (!collateral.empty())
    text += " WARNING: " + std::to_string(collateral.size()) +
            " other login item(s) also disappeared during this change and were not part of the request \u2014 tell the "
            "user.";
  tools::ToolResult result;
  result.output = std::move(text);
  result.changes = std::move(changes);
  // `requested` counts distinct ids and equals disabled plus refused plus failed, for example 5 =
  // 3 + 1 + 1. Collateral items are outside that sum.
  result.data = {{"collateral", collateral}, {"disabled", disabled},        {"failed", failed},
                 {"refused", refused},       {"requested", ids.size()}, {"takes_effect", "next login"}};
  return result;
}

// ---- turning on ----

std::string_view MacLoginItemsEnable::description() const {
  return "Let previously turned-off startup items launch at login again \u2014 the undo for mac_login_items_disable. "
         "Login items are re-added; a set-aside LaunchAgent/LaunchDaemon plist is moved back. Address items by the "
         "same `id` that turned them off.";
}

json MacLoginItemsEnable::input_schema() const { return ids_schema("turn back on"); }

// Works out in advance whether execute would need the administrator prompt. Login items and plists
// under the home folder can go ahead as a safe action; one backed system plist is enough to make
// the whole call need approval.
tools::SafetyTier MacLoginItemsEnable::safety_tier_for_input(const json& input) const {
  const auto it = input.is_object() ? input.find("ids") : input.end();
  // Input that cannot be read as a list of ids falls to the stricter tier.
  if (!input.is_object() || it == input.end() || !it->is_array()) return tools::SafetyTier::NeedsApproval;
  // Unlike execute, this does not fall back to "/tmp": without a home folder there is no telling
  // user and system paths apart, so any id then needs approval.
  const std::string home = env_get_text("HOME").value_or("");
  const json records = home.empty() ? json{{"items", json::object()}} : read_records(home);
  const auto journal = turned_off_in_journal(database_);
  for (const json& element : *it) {
    if (!element.is_string()) return tools::SafetyTier::NeedsApproval;
    const std::string id = element.get<std::string>();
    const auto parsed = parse_id(id);
    if (!parsed || home.empty()) return tools::SafetyTier::NeedsApproval;
    // An item the journal does not back is refused untouched, and the result says why: there
    // is nothing to ask about.
    if (!record_matches(backed_record(journal, records, id), *parsed, id, home)) continue;
    if (const auto* launchd = std::get_if<LaunchdId>(&*parsed); launchd && !launchd->path.starts_with(home + "/"))
      return tools::SafetyTier::NeedsApproval;
  }
  return tools::SafetyTier::SafeAction;
}

std::optional<std::string> MacLoginItemsEnable::input_error(const json& input) const { return ids_arg_error(input); }

// Sorts the ids as turning off does, but moves the user's own plists back during the sorting loop.
// Login items and system plists are queued, the latter so that they share one prompt.
tools::ToolResult MacLoginItemsEnable::execute(const json& input) const {
  const std::string home = home_or_tmp();
  const std::vector<std::string> ids = parse_ids_arg(input);
  const json records = read_records(home);
  const auto journal = turned_off_in_journal(database_);
  // Counts the refusals caused by a note or file in the home folder that the journal does not
  // confirm. They are in `refused` too; the separate number only feeds the extra sentence in the
  // text.
  std::size_t ignored = 0;

  struct Readd {
    std::string id, path;
  };
  std::vector<Readd> readds;
  std::vector<Restore> restores;
  json refused = json::array(), failed = json::array(), already = json::array();
  std::vector<std::string> restored;
  std::vector<tools::ChangeRecord> changes;
  const uid_t me = ::getuid();

  for (const std::string& id : ids) {
    const auto parsed = parse_id(id);
    if (!parsed) {
      refused.push_back(id_and_reason(id, "unrecognized item id"));
      continue;
    }
    // Points into `journal` or `records`, which both stay unchanged for the rest of the call.
    const json* record = backed_record(journal, records, id);
    if (!record_matches(record, *parsed, id, home)) {
      const bool unbacked = unbacked_note(journal, records, id, *parsed, home);
      ignored += unbacked ? 1 : 0;
      refused.push_back(id_and_reason(id, std::string(unbacked ? kUnbacked : kNoRecord)));
      continue;
    }
    if (const auto* launchd = std::get_if<LaunchdId>(&*parsed)) {
      const std::string& p = launchd->path;
      if (auto why = plist_refusal(p, std::string(launchd->kind), home)) {
        refused.push_back(id_and_reason(id, *why));
        continue;
      }
      // Anything at the original path, even a link, counts as already on. The set-aside copy is
      // left where it is.
      if (lexists(p)) {
        already.push_back(id);
        continue;
      }
      const std::size_t colon = id.find(':');
      const std::string s = staged_path(home, id.substr(0, colon), id.substr(colon + 1));
      // A link at the set-aside place is not followed, so it fails the regular-file test just as a
      // missing file does.
      const auto st = lstat_of(s);
      if (!st || !S_ISREG(st->st_mode)) {
        failed.push_back(id_and_reason(id, "Tolk has no set-aside copy of this startup file"));
        continue;
      }
      const std::string sha = record->at("sha256").get<std::string>();
      if (p.starts_with(home + "/")) {
        // The owner has to be both the current user and the one recorded, and the content has to
        // hash to the recorded digest. A plist that was edited while set aside is therefore not
        // put back.
        if (st->st_uid != me || st->st_uid != record->at("uid").get<std::uint32_t>() || file_sha256(s) != sha) {
          failed.push_back(id_and_reason(id, std::string(kNotTheOne)));
          continue;
        }
        // Should something appear at the target after the check above, "-n" leaves both files
        // alone, and moved() then reports failure because the set-aside copy still exists.
        plain_move(s, p);
        if (moved(s, p)) {
          restored.push_back(id);
          changes.push_back(change("Restored the startup file " + p, "mac_login_items_disable", id));
        } else {
          failed.push_back(id_and_reason(id, p + " could not be restored"));
        }
        continue;
      }
      // An early test that spares the user a prompt for a file that could not pass. It does not
      // replace the checks in elevated_restore, which run once the file is out of the user's
      // reach.
      if (st->st_uid != 0) {
        failed.push_back(id_and_reason(id, std::string(kNotTheOne) + ", so it will not be installed as a system service"));
        continue;
      }
      restores.push_back({id, s, p, sha});
      continue;
    }
    const auto& login = std::get<LoginItemId>(*parsed);
    if (login.path.empty()) {
      refused.push_back(id_and_reason(id, "no path recorded for this login item, so there is nothing to restore"));
      continue;
    }
    readds.push_back({id, login.path});
  }

  if (!readds.empty()) {
    auto current = read_login_items();
    if (auto* error = std::get_if<std::string>(&current)) {
      for (const auto& r : readds) failed.push_back(id_and_reason(r.id, *error));
    } else {
      // Goes by the path alone, since that is all the adding script is given; the name System
      // Events lists afterwards need not be the old one.
      auto present = [](const std::vector<LoginItemRow>& rows, const std::string& path) {
        return std::any_of(rows.begin(), rows.end(), [&](const LoginItemRow& row) { return row.path == path; });
      };
      std::vector<const Readd*> to_add;
      for (const auto& r : readds) {
        if (present(std::get<std::vector<LoginItemRow>>(current), r.path)) already.push_back(r.id);
        else to_add.push_back(&r);
      }
      // One run per item, so the deadline applies to each separately and one failure does not keep
      // the others from being added. A single listing afterwards settles them all.
      for (const auto* r : to_add) run_checked("osascript", readd_args(r->path), limits().osascript);
      if (!to_add.empty()) {
        auto after = read_login_items();
        for (const auto* r : to_add) {
          if (auto* error = std::get_if<std::string>(&after)) {
            failed.push_back(id_and_reason(r->id, *error));
          } else if (present(std::get<std::vector<LoginItemRow>>(after), r->path)) {
            restored.push_back(r->id);
            changes.push_back(change("Let " + r->path + " open at login again", "mac_login_items_disable", r->id));
          } else {
            failed.push_back(
                id_and_reason(r->id, "System Events did not add it back (Automation permission may be denied)"));
          }
        }
      }
    }
  }

  elevated_restore(restores, set_aside_folder(home));
  // A file that failed root's checks was put back in the set-aside folder, so its old path is
  // still taken and it counts as failed here, like one whose prompt was declined.
  for (const auto& r : restores) {
    if (moved(r.staged, r.original)) {
      restored.push_back(r.id);
      changes.push_back(change("Restored the startup file " + r.original, "mac_login_items_disable", r.id));
    } else {
      failed.push_back(id_and_reason(r.id, r.original + " could not be restored"));
    }
  }

  std::string text = "Turned " + std::to_string(restored.size()) +
                     " startup item(s) back on; they run again from the next login.";
  if (!already.empty()) text += " " + std::to_string(already.size()) + " were already on \u2014 nothing to do.";
  if (!refused.empty()) text += " " + std::to_string(refused.size()) + " could not be addressed.";
  if (!failed.empty()) text += " " + std::to_string(failed.size()) + " could not be restored.";
  if (ignored > 0)
    text += " " + std::to_string(ignored) +
            " set-aside record(s) in the home folder were ignored: Tolk's change journal has no record of turning "
            "those items off, and only the journal is trusted to say what Tolk set aside.";
  tools::ToolResult result;
  result.output = std::move(text);
  result.changes = std::move(changes);
  // Each distinct id is in exactly one of restored, already_enabled, refused and failed, so those
  // four add up to `requested`.
  result.data = {{"already_enabled", already}, {"failed", failed},   {"refused", refused},
                 {"requested", ids.size()},    {"restored", restored}, {"takes_effect", "next login"}};
  return result;
}

}  // namespace tolk::platform::macos::login_items
