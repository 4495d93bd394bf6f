#include "platform/macos/apps/staged_remove.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/process.hpp"
#include "core/sys_paths.hpp"
#include "core/text.hpp"
#include "platform/macos/apps/removal_rules.hpp"
#include "platform/macos/apps/staging.hpp"
#include "platform/macos/apps/trash_mover.hpp"

namespace tolk::platform::macos::apps {

namespace {

using nlohmann::json;

constexpr std::string_view kReclaimNote = "Bytes are still on disk until the user empties the Trash. Tolk cannot empty it.";

struct Item {
  std::string input;  // trimmed, as given
  ResolvedPath resolved;
  bool privileged = false;
  std::size_t index = 0;  // among the paths that resolved
};

std::string library_folder() {
  std::string l = sys_paths::get("dir:library");
  while (l.size() > 1 && l.back() == '/') l.pop_back();
  return l;
}

bool is_privileged(const std::string& resolved) {
  const std::string lib = library_folder();
  return resolved == lib || resolved.starts_with(lib + "/");
}

bool exists_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The home folder to stage into; absent when HOME is unset or not an absolute path.
std::optional<std::string> staging_home() {
  auto home = env_get_text("HOME");
  if (!home || home->empty() || home->front() != '/') return std::nullopt;
  return home;
}

// The paths to remove, trimmed, blank ones dropped; the input's shape is checked already.
std::vector<std::string> requested_paths(const json& input) {
  std::vector<std::string> paths;
  for (const json& p : input.at("paths")) {
    std::string t(trim(p.get<std::string>()));
    if (!t.empty()) paths.push_back(std::move(t));
  }
  return paths;
}

// The script's first part: the root-owned run folder, made fresh, under folders that whoever
// runs the step (root) owns; anything else stops the script before an item moves.
std::string root_run_folder_preamble(const std::string& run) {
  const std::string mkdir = sh_quote(sys_paths::get("mkdir"));
  const std::string stat = sh_quote(sys_paths::get("stat"));
  const std::string id = sh_quote(sys_paths::get("id"));
  const std::string base = root_staging_folder();
  const std::string support = library_folder() + "/Application Support";
  const std::string tolk = support + "/Tolk";
  std::string s = mkdir + " -p -- " + sh_quote(base) + " || exit 3; for d in " + sh_quote(support) + " " +
                  sh_quote(tolk) + " " + sh_quote(base) + "; do { [ -d \"$d\" ] && [ ! -h \"$d\" ] && [ \"$(" + stat +
                  " -f %u -- \"$d\")\" = \"$(" + id + " -u)\" ]; } || exit 3; done; " + mkdir + " -m 755 -- " +
                  sh_quote(run) + " || exit 3; { [ ! -h " + sh_quote(run) + " ] && [ \"$(" + stat + " -f %u -- " +
                  sh_quote(run) + ")\" = \"$(" + id + " -u)\" ]; } || exit 3";
  return s;
}

}  // namespace

std::string clean_staging_label(const json& label) {
  std::string text = "items";
  if (label.is_string()) {
    const std::string t(trim(label.get<std::string>()));
    if (!t.empty()) text = t;
  }
  std::u32string cps = to_code_points(text);
  if (cps.size() > 64) cps.resize(64);
  std::string out;
  for (char32_t c : cps) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.';
    out += keep ? static_cast<char>(c) : '_';
  }
  return out;
}

std::string_view MacStagedRemove::description() const {
  return "Reversibly remove a specific set of files/folders: move each to a staging folder (never delete), recording "
         "an undo. Root-owned paths under /Library are moved in ONE batch behind a single admin prompt. You supply the "
         "exact absolute paths (enumerate them first, e.g. via the app-uninstall playbook); this tool only executes the "
         "safe, reversible removal. Refuses OS/system/home-root/keychain/identity paths. Set dry_run=true to preview "
         "which paths would move and which need admin. Requires approval.";
}

json MacStagedRemove::input_schema() const {
  return {{"type", "object"},
          {"required", {"paths"}},
          {"properties",
           {{"paths",
             {{"type", "array"},
              {"items", {{"type", "string"}}},
              {"description", "Absolute paths to remove (files or directories). Enumerate them first."}}},
            {"label", {{"type", "string"}, {"description", "Staging bucket name (e.g. the app name). Default 'items'."}}},
            {"dry_run",
             {{"type", "boolean"}, {"description", "Preview only \u2014 move nothing. Default false."}, {"default", false}}}}}};
}

tools::SafetyTier MacStagedRemove::safety_tier_for_input(const json& input) const {
  if (input.is_object()) {
    auto it = input.find("dry_run");
    if (it != input.end() && it->is_boolean() && it->get<bool>()) return tools::SafetyTier::ReadOnly;
  }
  return tools::SafetyTier::NeedsApproval;
}

// The home folder comes first, as it does for every call: there is nowhere to stage without it.
std::optional<std::string> MacStagedRemove::input_error(const json& input) const {
  if (!staging_home())
    return "Refusing mac_staged_remove: HOME is not set, so there is no home folder to stage into; nothing was "
           "changed.";
  const auto pit = input.is_object() ? input.find("paths") : input.end();
  if (!input.is_object() || pit == input.end() || !pit->is_array()) return "Missing required parameter: paths (array)";
  for (const json& p : *pit)
    if (!p.is_string()) return "every entry in `paths` must be a string";
  const std::vector<std::string> paths = requested_paths(input);
  if (paths.empty()) return "paths must be a non-empty array of absolute paths";
  // A path refused as written ends the call, a dry run's too, before anything is asked.
  for (const std::string& p : paths)
    if (auto reason = staged_remove_deny_reason_with(p, *staging_home(), {}))
      return "Refusing mac_staged_remove: " + *reason;
  return std::nullopt;
}

// A path whose folders lead into a refused place ends the call before anything is asked; a dry
// run shows it as one that would be refused.
std::optional<std::string> MacStagedRemove::input_refusal(const json& input) const {
  if (input_error(input)) return std::nullopt;
  const auto dit = input.find("dry_run");
  if (dit != input.end() && dit->is_boolean() && dit->get<bool>()) return std::nullopt;
  const std::string home = *staging_home();
  for (const std::string& p : requested_paths(input)) {
    const Resolution r = staged_remove_resolve(p);
    const auto* rp = std::get_if<ResolvedPath>(&r);
    if (!rp) continue;
    if (auto reason = staged_remove_deny_reason_with(rp->text, home, {}))
      return "Refusing mac_staged_remove: " + p + " resolves to an unsafe path \u2014 " + *reason;
  }
  return std::nullopt;
}

tools::ToolResult MacStagedRemove::execute(const json& input) const {
  if (auto why = input_error(input)) throw Error(*why);
  const std::string home = *staging_home();
  const std::vector<std::string> paths = requested_paths(input);

  const auto dit = input.find("dry_run");
  const bool dry_run = dit != input.end() && dit->is_boolean() && dit->get<bool>();
  const auto lit = input.find("label");
  const std::string label = clean_staging_label(lit != input.end() ? *lit : json());

  if (dry_run) {
    json plan = json::array();
    std::vector<std::string> lines;
    std::size_t privileged_count = 0;
    for (const std::string& p : paths) {
      const Resolution r = staged_remove_resolve(p);
      const auto* rp = std::get_if<ResolvedPath>(&r);
      const std::string resolved = rp ? rp->text : p;
      const bool refuse = rp && staged_remove_deny_reason_with(rp->text, home, {}).has_value();
      const bool privileged = is_privileged(resolved);
      if (privileged) ++privileged_count;
      plan.push_back({{"exists", exists_no_follow(p)},
                      {"path", p},
                      {"privileged", privileged},
                      {"resolved", resolved},
                      {"would_refuse", refuse}});
      if (refuse) lines.push_back("  \u26d4 " + p + " (would be refused)");
      else if (privileged) lines.push_back("  \U0001F512 " + p);
      else lines.push_back("     " + p);
    }
    tools::ToolResult result;
    result.output = "Would move " + std::to_string(paths.size()) + " path(s) to staging (" +
                    std::to_string(privileged_count) + " need admin):\n" + join(lines, "\n");
    result.data = {{"dry_run", true}, {"label", label}, {"plan", plan}};
    return result;
  }

  std::vector<std::string> failed;
  std::vector<Item> items;
  for (const std::string& p : paths) {
    Resolution r = staged_remove_resolve(p);
    auto* rp = std::get_if<ResolvedPath>(&r);
    if (!rp) {
      failed.push_back(p);
      continue;
    }
    if (auto reason = staged_remove_deny_reason_with(rp->text, home, {}))
      throw Error("Refusing mac_staged_remove: " + p + " resolves to an unsafe path \u2014 " + *reason);
    Item item{p, std::move(*rp), false, items.size()};
    item.privileged = is_privileged(item.resolved.text);
    items.push_back(std::move(item));
  }

  const Clock& c = options_.clock ? *options_.clock : clock();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(c.now().time_since_epoch()).count();
  const std::string stamp = label + "-" + std::to_string(ns < 0 ? 0 : ns);
  const std::string run = home + "/Library/.tolk_staged_remove/" + stamp;
  if (run.find('\'') != std::string::npos)
    throw Error("Refusing: the staging path contains a single quote (from $HOME), which can't be safely elevated.");
  const StagingCleanUp cleaned = gc_staging_backups(home, journaled_set_aside(options_.database), c);
  {
    std::error_code ec;
    std::filesystem::create_directories(run, ec);
  }
  if (!staging_dir_is_sound(run))
    throw Error("Refusing: " + run + " is not a real directory (a symlink there would redirect the move).");

  tools::ToolResult result;
  std::vector<std::string> in_trash, staged_user, staged_root, no_trash;
  std::vector<tools::ChangeRecord> user_records, root_records;

  // User items: the Trash first, a same-volume set-aside when the Trash refused.
  std::vector<const Item*> user;
  for (const Item& item : items) {
    if (item.privileged) continue;
    if (!exists_no_follow(item.resolved.text)) failed.push_back(item.resolved.text);
    else user.push_back(&item);
  }
  if (!user.empty()) {
    std::vector<std::string> to_trash;
    for (const Item* item : user) to_trash.push_back(item->resolved.text);
    (void)move_paths_to_trash(to_trash);
    struct stat run_st {};
    const bool run_known = ::lstat(run.c_str(), &run_st) == 0;
    for (const Item* item : user) {
      const std::string& path = item->resolved.text;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        in_trash.push_back(path);
        user_records.push_back({"Moved " + path + " to the Trash", "", {{"original", path}, {"restore", "Finder \u2192 Put Back"}}});
        continue;
      }
      if (!volume_has_trash(path)) {
        no_trash.push_back(path);
        failed.push_back(path);
        continue;
      }
      // Only a rename: an item on another volume is never copied to this one.
      if (!run_known || st.st_dev != run_st.st_dev) {
        failed.push_back(path);
        continue;
      }
      const std::string dest = run + "/" + std::to_string(item->index) + "__" + item->resolved.name;
      ProcessSpec spec;
      spec.program = sys_paths::get("mv");
      spec.args = {"-f", path, dest};
      spec.timeout = options_.mv_limit;
      if (process_runner().run(spec).success() && exists_no_follow(dest)) {
        staged_user.push_back(path);
        json undo = {{"destination", path}, {"operation", "move"}, {"source", dest}};
        undo[std::string(tools::kRecordedItemKey)] = recorded_item(dest);
        user_records.push_back(
            {"Set aside " + path + " (the Trash refused it; Put Back won't work)", "mac_move_file", std::move(undo)});
      } else {
        failed.push_back(path);
      }
    }
  }

  // /Library items: one administrator step into the root-owned run folder.
  bool admin_declined = false;
  const std::string root_run = root_staging_folder() + "/" + stamp;
  std::vector<std::pair<const Item*, std::string>> privileged;
  std::vector<std::string> steps;
  for (const Item& item : items) {
    if (!item.privileged) continue;
    const std::string dest = root_run + "/" + std::to_string(item.index) + "__" + item.resolved.name;
    const auto pin = pin_item(item.resolved);
    if (!pin) {
      failed.push_back(item.resolved.text);
      continue;
    }
    privileged.emplace_back(&item, dest);
    steps.push_back(pinned_step(*pin, sh_quote(sys_paths::get("mv")) + " -fh", sh_quote(dest)));
  }
  if (!privileged.empty()) {
    // Root's earlier run folders past the age limit go in the same step: the user cannot
    // remove them, and the clean-up never shows a prompt of its own.
    for (std::string& reap : root_staging_reap_steps(c)) steps.push_back(std::move(reap));
    const auto deadline = c.now() + options_.prompt_limit;
    const AdminRun admin = run_admin_script(admin_script(steps, deadline, root_run_folder_preamble(root_run)),
                                            options_.prompt_limit);
    for (const auto& [item, dest] : privileged) {
      const std::string& path = item->resolved.text;
      if (exists_no_follow(dest) && !exists_no_follow(path)) {
        staged_root.push_back(path);
        root_records.push_back({"Staged-removed root-owned " + path + " (needs admin to undo)",
                                "",
                                {{"note", "sudo mv back to restore"}, {"original", path}, {"staged", dest}}});
      } else {
        failed.push_back(path);
      }
    }
    admin_declined = !admin.succeeded && staged_root.empty();
  }

  std::string text = std::to_string(in_trash.size()) +
                     " item(s) moved to the Trash (recoverable \u2014 Put Back in Finder; the space is reclaimed when the "
                     "user empties it).";
  if (!staged_user.empty())
    text += " " + std::to_string(staged_user.size()) + " set aside instead (the Trash refused them; Put Back won't work).";
  if (!staged_root.empty())
    text += " " + std::to_string(staged_root.size()) + " root-owned item(s) set aside in " + root_run + ".";
  if (!failed.empty()) {
    text += admin_declined ? " " + std::to_string(failed.size()) + " failed; admin step was declined/failed."
                           : " " + std::to_string(failed.size()) + " failed.";
  }
  if (!no_trash.empty())
    text += " These stayed where they were because their volume has no Trash (moving them would be a PERMANENT "
            "delete): " +
            join(no_trash, ", ") + ".";

  if (!cleaned.unbacked.empty())
    text += " The clean-up kept " + std::to_string(cleaned.unbacked.size()) + " old entr" +
            (cleaned.unbacked.size() == 1 ? "y" : "ies") +
            " of Tolk's set-aside folders: Tolk's change journal does not say Tolk put them there, so they were not "
            "deleted.";
  result.output = std::move(text);
  result.changes = std::move(user_records);
  for (auto& r : root_records) result.changes.push_back(std::move(r));
  result.data = {{"failed", failed},
                 {"in_trash", in_trash},
                 {"label", label},
                 {"reclaim_note", kReclaimNote},
                 {"space_freed", false},
                 {"staged_root", staged_root},
                 {"staged_user", staged_user},
                 {"staging", run}};
  return result;
}

}  // namespace tolk::platform::macos::apps
