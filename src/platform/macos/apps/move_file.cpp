#include "platform/macos/apps/move_file.hpp"

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/sys_paths.hpp"
#include "core/text.hpp"
#include "platform/macos/apps/staging.hpp"
#include "tolk-tools/sensitive_paths.hpp"
#include "tolk-tools/shell_read.hpp"

namespace tolk::platform::macos::apps {

namespace {

using nlohmann::json;
namespace safety = tools::safety;

std::string home_key() {
  const auto home = env_get_text("HOME");
  if (!home || home->empty() || home->front() != '/') return "";
  return safety::norm(*home, *home);
}

// "/users/<name>/<rest>" for a key inside a home folder of the usual layout.
bool under_users_home(std::string_view key, std::string_view rest) {
  constexpr std::string_view kUsers = "/users/";
  if (!key.starts_with(kUsers)) return false;
  const std::string_view after = key.substr(kUsers.size());
  const std::size_t slash = after.find('/');
  if (slash == 0 || slash == std::string_view::npos) return false;
  const std::string root = std::string(key.substr(0, kUsers.size() + slash)) + "/" + std::string(rest);
  return safety::is_within(key, root);
}

bool under_home(std::string_view key, const std::string& home, std::string_view rest) {
  if (!home.empty() && safety::is_within(key, home + "/" + std::string(rest))) return true;
  return under_users_home(key, rest);
}

// Folders the system empties on its own, or that a reclaim empties: what lands there is gone
// later with no Trash in between.
bool is_purged_place(std::string_view key, const std::string& home) {
  if (safety::is_reclaimed_cache(key, home)) return true;
  if (!home.empty() && safety::is_within(key, home)) return false;
  if (safety::is_cleared_at_restart(key, home)) return true;
  for (const std::string& own : {sys_paths::get("dir:tmp"), env_get_text("TMPDIR").value_or("")}) {
    if (own.empty() || own.front() != '/') continue;
    const std::string own_key = safety::norm(own, home);
    if (own_key != "/" && safety::is_within(key, own_key)) return true;
  }
  return false;
}

// "move" unless the input names another operation as text: a number, null or nothing is a move.
std::string operation_of(const json& input) { return get_string(input, "operation").value_or("move"); }

}  // namespace

bool is_set_aside_item(const std::string& source, const std::string& home) {
  if (home.empty() || home.front() != '/') return false;
  const std::string key = safety::norm(source, home);
  const std::string library = safety::norm(home, home) + "/library";
  for (const char* folder : {"/.tolk_staged_remove", "/.tolk_uninstall_backup"}) {
    const std::string root = library + folder;
    if (key != root && safety::is_within(key, root)) return true;
  }
  const std::string caches = library + "/caches/";
  return key.starts_with(caches) && key.substr(caches.size()).starts_with(".tolk_backup_") &&
         key.find('/', caches.size()) == std::string::npos;
}

std::string_view MacMoveFile::description() const {
  return "Move or copy a file or directory. Refuses, without touching anything, if the source can't be fully read, "
         "the destination folder doesn't exist, something is already at the destination, or the destination volume "
         "is short of space. A move to another volume is copied and verified before the original is removed. NOT "
         "for discarding: a destination inside the Trash is refused, because a plain move records no Put Back and "
         "the user loses their own undo \u2014 use the dedicated Trash tool where one is offered.";
}

json MacMoveFile::input_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"source", {{"type", "string"}, {"description", "Source file or directory path"}}},
            {"destination",
             {{"type", "string"},
              {"description",
               "Destination path. An existing folder is treated as a container, as in `mv`. Its parent must already "
               "exist \u2014 this tool does not create it."}}},
            {"operation",
             {{"type", "string"},
              {"description", "Operation: 'move' or 'copy'. Default: 'move'"},
              {"enum", {"move", "copy"}},
              {"default", "move"}}}}},
          {"required", {"source", "destination"}}};
}

tools::SafetyTier MacMoveFile::safety_tier_for_input(const json& input) const {
  if (!input.is_object()) return safety_tier();
  const auto source = get_string(input, "source");
  const auto destination = get_string(input, "destination");
  if (!source || !destination || get_string(input, "operation") == "copy") return safety_tier();
  const std::string home = home_key();
  const std::string from = safety::norm(*source, home);
  const std::string to = safety::norm(*destination, home);
  if (under_home(from, home, "documents") && is_purged_place(to, home)) return tools::SafetyTier::NeedsApproval;
  return safety_tier();
}

std::optional<std::string> MacMoveFile::input_error(const json& input) const {
  for (const char* key : {"source", "destination"})
    if (!get_string(input, key)) return std::string("Missing required parameter: ") + key;
  // A path is judged, and moved, where it leads from the root or the home folder: an empty or
  // relative one would depend on where the application happens to run.
  const std::string home = env_get_text("HOME").value_or("");
  for (const char* key : {"source", "destination"}) {
    const std::string path = *get_string(input, key);
    if (!safety::expand_home(path, home).starts_with("/"))
      return std::string(key) + " must be an absolute path or begin with ~/, not '" + path + "'; nothing was moved.";
  }
  const std::string operation = operation_of(input);
  if (operation != "move" && operation != "copy") return "operation must be 'move' or 'copy', not '" + operation + "'";
  return std::nullopt;
}

namespace {

// The move as the engine plans it: every refusal it has is decided here, before anything on
// disk is touched. "~" and "$HOME" mean what the decision took them to mean, never a folder
// named "~".
safe_move::Plan plan_of(const json& input) {
  const std::string home = env_get_text("HOME").value_or("");
  const std::string source = safety::expand_home(*get_string(input, "source"), home);
  const std::string destination = safety::expand_home(*get_string(input, "destination"), home);
  const bool copy = operation_of(input) == "copy";
  safe_move::PlanOptions options;
  options.exact_target = !copy && is_set_aside_item(source, home);
  options.copy = copy;
  return safe_move::plan(source, destination, options);
}

}  // namespace

// A move the engine would refuse (no such source, a target that exists, too little room) is
// refused before anyone is asked to approve it.
std::optional<std::string> MacMoveFile::input_refusal(const json& input) const {
  if (input_error(input)) return std::nullopt;
  try {
    (void)plan_of(input);
  } catch (const Error& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

tools::ToolResult MacMoveFile::execute(const json& input) const {
  if (auto why = input_error(input)) throw Error(*why);
  // The texts say the source as the caller wrote it; the expanded form stands beside it in the
  // data and in the undo, which must reach the same place whoever reads it.
  const std::string home = env_get_text("HOME").value_or("");
  const std::string source_as_passed = *get_string(input, "source");
  const std::string source = safety::expand_home(source_as_passed, home);
  const std::string destination = safety::expand_home(*get_string(input, "destination"), home);
  const std::string operation = operation_of(input);
  const bool copy = operation == "copy";

  const safe_move::Plan plan = plan_of(input);
  if (copy) {
    safe_move::execute_copy(plan, limits_);
  } else {
    safe_move::execute_move(plan, limits_);
  }

  const std::string target = decode_lossy(plan.target);
  tools::ToolResult result;
  result.output = "Successfully " + std::string(copy ? "copie" : "move") + "d '" + source_as_passed + "' to '" + target +
                  "' (" + std::to_string(plan.entries) + " items, " + safe_move::human_bytes(plan.bytes) + ")";
  if (copy) {
    result.changes.push_back({"Copied '" + source_as_passed + "' to '" + target + "'", "", nullptr});
  } else {
    json undo = {{"destination", source}, {"operation", "move"}, {"source", target}};
    undo[std::string(tools::kRecordedItemKey)] = recorded_item(plan.target);
    result.changes.push_back(
        {"Moved '" + source_as_passed + "' to '" + target + "'", "mac_move_file", std::move(undo)});
  }
  result.data = {{"bytes", plan.bytes},         {"cross_volume", plan.cross_volume}, {"destination", target},
                 {"entries", plan.entries},     {"exit_code", 0},                    {"operation", operation},
                 {"source", source_as_passed}};
  if (source != source_as_passed) result.data["expanded_source"] = source;
  return result;
}

}  // namespace tolk::platform::macos::apps
