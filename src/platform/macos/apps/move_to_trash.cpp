#include "platform/macos/apps/move_to_trash.hpp"

#include <algorithm>

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "platform/macos/apps/removal_rules.hpp"

namespace tolk::platform::macos::apps {

namespace {

using nlohmann::json;
using Kind = TrashOutcome::Kind;

constexpr std::string_view kReclaimNote = "Bytes are still on disk until the user empties the Trash. Tolk cannot empty it.";

// The deny rules once each path is resolved (input_error has asked them of each path as
// given): the first refusal ends the call. The first pass never elevates, so a name with an
// apostrophe may go; the ownership repair, which does, still refuses one.
std::optional<std::string> denied_where_it_leads(const json& input) {
  const std::string home = env_get_text("HOME").value_or("");
  for (const json& p : input.at("paths")) {
    if (!p.is_string()) continue;
    const std::string& path = p.get_ref<const std::string&>();
    const Resolution r = staged_remove_resolve(path);
    if (const auto* rp = std::get_if<ResolvedPath>(&r)) {
      if (auto reason = deny_reason_unelevated(rp->text, home, {}))
        return "Refusing mac_move_to_trash: " + path + " resolves to an unsafe path \u2014 " + *reason;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view MacMoveToTrash::description() const {
  return "Move files or folders to the Trash \u2014 the reversible way to remove user data. Restorable with Finder's "
         "Put Back, and on an external drive it goes to that drive's own Trash rather than being copied onto the "
         "startup disk. Prefer this over `shell_run` `mv \u2026 ~/.Trash/`, which breaks Put Back. It does NOT free "
         "space: the bytes are still on disk until the user empties the Trash in Finder, which only they can do "
         "\u2014 say so, and never count trashed bytes as reclaimed. A root-owned or system-owned item is handled "
         "for you: it takes ownership under ONE admin password prompt and then trashes it normally, so it lands in "
         "the user's own Trash where they can empty it. Never fall back to `sudo mv` \u2014 that leaves an item "
         "they cannot empty.";
}

json MacMoveToTrash::input_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"paths",
             {{"type", "array"},
              {"items", {{"type", "string"}}},
              {"description", "Absolute paths to move to the Trash. A missing path is reported as such, never as removed."}}}}},
          {"required", {"paths"}}};
}

std::optional<std::string> MacMoveToTrash::input_error(const json& input) const {
  const auto it = input.is_object() ? input.find("paths") : input.end();
  if (!input.is_object() || it == input.end() || !it->is_array()) return "Missing required parameter: paths";
  if (std::none_of(it->begin(), it->end(), [](const json& p) { return p.is_string(); }))
    return "`paths` must name at least one path";
  // A path the deny rules refuse as written (not absolute, "~" included, "..", a protected
  // place) cannot run, so it is refused before anything is asked; where a path leads is
  // judged by the run.
  const std::string home = env_get_text("HOME").value_or("");
  for (const json& p : *it) {
    if (!p.is_string()) continue;
    if (auto reason = deny_reason_unelevated(p.get_ref<const std::string&>(), home, {}))
      return "Refusing mac_move_to_trash: " + *reason;
  }
  return std::nullopt;
}

std::optional<std::string> MacMoveToTrash::input_refusal(const json& input) const {
  if (input_error(input)) return std::nullopt;
  return denied_where_it_leads(input);
}

tools::ToolResult MacMoveToTrash::execute(const json& input) const {
  if (auto why = input_error(input)) throw Error(*why);
  if (auto why = denied_where_it_leads(input)) throw Error(*why);
  // Entries that are not text are passed over.
  std::vector<std::string> paths;
  for (const json& p : input.at("paths"))
    if (p.is_string()) paths.push_back(p.get<std::string>());

  std::vector<TrashOutcome> outcomes = move_paths_to_trash(paths);
  std::vector<std::size_t> needing;
  std::vector<std::string> repair_paths;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (outcomes[i].kind == Kind::NeedsOwnership) {
      needing.push_back(i);
      repair_paths.push_back(outcomes[i].path);
    }
  }
  bool declined = false;
  std::vector<OwnershipChange> owner_changed;
  if (!repair_paths.empty()) {
    RepairResult repair = take_ownership_and_trash_status(repair_paths, repair_);
    for (std::size_t k = 0; k < needing.size() && k < repair.outcomes.size(); ++k)
      outcomes[needing[k]] = std::move(repair.outcomes[k]);
    declined = repair.declined;
    owner_changed = std::move(repair.owner_changed);
  }

  json landed = json::array();
  std::vector<std::string> trashed, missing, no_trash, unsafe, needs;
  tools::ToolResult result;
  for (const TrashOutcome& o : outcomes) {
    switch (o.kind) {
      case Kind::Trashed:
        trashed.push_back(o.path);
        landed.push_back({{"from", o.path}, {"to", o.landed_at}});
        result.changes.push_back({"Moved " + o.path + " to the Trash",
                                  "",
                                  {{"now_at", o.landed_at}, {"original", o.path}, {"restore", "Finder \u2192 Put Back"}}});
        break;
      case Kind::Missing:
        missing.push_back(o.path);
        break;
      case Kind::Failed:
        no_trash.push_back(o.path + " \u2014 " + o.reason);
        break;
      case Kind::Refused:
        unsafe.push_back(o.path + " \u2014 " + o.reason);
        break;
      case Kind::NeedsOwnership:
        needs.push_back(o.path);
        break;
    }
  }
  for (const OwnershipChange& c : owner_changed) result.changes.push_back(ownership_change_record(c));

  std::string text = trashed.empty() ? "Nothing was moved to the Trash."
                                     : "Moved " + std::to_string(trashed.size()) +
                                           " item(s) to the Trash (recoverable \u2014 Finder \u2192 Put Back).";
  const std::vector<std::string> roots = trash_roots();
  if (!roots.empty() && !roots.front().empty()) {
    std::vector<std::string> elsewhere;
    for (const json& l : landed) {
      const std::string to = l.at("to");
      if (!to.starts_with(roots.front())) elsewhere.push_back(l.at("from").get<std::string>() + " \u2192 " + to);
    }
    if (!elsewhere.empty())
      text += "\nNOTE \u2014 these went to another volume's Trash, not the one in the user's Dock. Say which disk, or "
              "they will look in the wrong place: " +
              join(elsewhere, "; ");
  }
  if (!missing.empty()) text += "\nNot there to move: " + join(missing, ", ");
  if (!no_trash.empty())
    text += "\nCouldn't move (this volume has no Trash \u2014 an external drive formatted exFAT/FAT32, a network share, "
            "or read-only media). Moving these would be a PERMANENT delete, so nothing was moved. Say so, and offer to "
            "move them to another disk instead: " +
            join(no_trash, "; ");
  if (!unsafe.empty())
    text += "\nTolk won't take ownership of these, so nothing was moved: " + join(unsafe, "; ") +
            ". This is a safety limit, not a disk problem \u2014 do not retry, and do not reach for `sudo`. Say what the "
            "item is and let the user decide.";
  if (!needs.empty()) {
    if (declined)
      text += "\nThe admin password step was declined or failed, so these were not moved: " + join(needs, ", ") +
              ". They are NOT protected \u2014 ask the user whether to approve it and try again. Never work around it "
              "with `sudo`.";
    else
      text += "\nCouldn't move even with an admin password \u2014 macOS protects these (System Integrity Protection). "
              "No privilege changes this; do not retry, and do not suggest `sudo`. Tell the user plainly that this item "
              "cannot be removed: " +
              join(needs, ", ");
  }
  if (!owner_changed.empty()) {
    std::vector<std::string> changed;
    for (const OwnershipChange& c : owner_changed) changed.push_back(c.path);
    text += "\nThese are now owned by the user although they stayed in place (the owner could not be set back): " +
            join(changed, ", ") + ".";
  }
  if (!trashed.empty())
    text += "\nThis has NOT freed space yet \u2014 the bytes stay on disk until the user empties the Trash in Finder, "
            "which only they can do.";

  // A call that changed nothing is an error carrying the whole report.
  if (trashed.empty() && owner_changed.empty()) throw Error(text);

  json declined_list = json::array(), protected_list = json::array();
  for (const std::string& p : needs) (declined ? declined_list : protected_list).push_back(p);
  result.output = std::move(text);
  result.data = {{"admin_step_declined", declined_list},
                 {"landed", landed},
                 {"missing", missing},
                 {"reclaim_note", kReclaimNote},
                 {"refused_no_trash_on_volume", no_trash},
                 {"refused_sip_protected", protected_list},
                 {"refused_unsafe", unsafe},
                 {"trashed", trashed}};
  return result;
}

}  // namespace tolk::platform::macos::apps
