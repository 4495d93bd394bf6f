// tolk-decide: what the tool call pipeline would do with each call, without running any.
//
//   tolk-decide [--home DIR] [--data-dir DIR] [--json] < calls
//   tolk-decide --tools
//
// Reads one shell command per line (or, with --json, one tool call object
// {"name": …, "input": {…}} per line) and prints one compact JSON line per input:
//   {"input":…,"decision":"refused"|"approval"|"run","by":<gate label or rule, or null>,"tier":…}
// Each call is judged as the application would judge a model's call in a turn the user
// typed, with no earlier inspections: the application's own tool list, the home folder from
// --home (default $HOME), and from the data folder (--data-dir, default the application's
// own) its fleet rules, the tools its policy activates (the Trash route runs when that
// includes "mac_move_to_trash", with the Trash folders the Trash mover finds), and the files
// its journal says a saved secret went into and what it recorded of each change (the undo
// moves, the startup items turned off); a tool the policy leaves off is refused as not
// offered. A line it answers "run" is one the application runs without asking. Blank lines
// are skipped. With --tools it reads nothing and prints the name of every tool the
// application registers, one a line, in the router's order. Exit code 0, or 2 on a usage
// error.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/data_dir.hpp"
#include "app/tool_list.hpp"
#include "core/env.hpp"
#include "core/host_facts.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "instruments/call/judgement.hpp"
#include "harness/pipeline.hpp"
#include "harness/tool_router.hpp"
#include "journal/db.hpp"
#include "platform/macos/apps/trash_mover.hpp"
#include "platform/macos/package_caches.hpp"
#include "platform/macos/shell_box.hpp"
#include "policy/accessors.hpp"
#include "policy/fleet_policy.hpp"

namespace {

using namespace tolk;

// The application's own tool list, built by its own setup code, so a call is judged by the
// tier the real tool gives it. Nothing here runs a tool: without a knowledge folder or
// playbooks the tools that need them would refuse, and none is ever called.
std::shared_ptr<const harness::ToolRouter> decision_router(const std::filesystem::path& data_dir) {
  app::ToolListParts parts;
  // The tools that judge a call by what the journal recorded (turning a startup item back on)
  // read it as the application's would.
  std::error_code ec;
  if (!data_dir.empty() && std::filesystem::is_regular_file(data_dir / "journal.db", ec))
    parts.database = data_dir / "journal.db";
  parts.playbooks = std::make_shared<knowledge::SharedPlaybookRegistry>(knowledge::PlaybookRegistry{});
  return app::build_tool_router(parts);
}

// The names a turn offers the model: the router's list for the activated tools (a deferred
// one among them is offered once the model loads it). A call of any other registered tool
// is refused as the pipeline refuses it.
std::set<std::string> offered_names(const harness::ToolRouter& router, const std::vector<std::string>& activated) {
  std::set<std::string> out;
  for (const auto& def : *router.model_tool_definitions(activated)) out.insert(def.name);
  return out;
}

// A tool the policy leaves off is refused before anything else; every other call is judged
// as the application judges it.
harness::CallJudgement judge(const harness::ToolRouter& router, const std::set<std::string>& offered,
                             const std::string& name, const json& input, const harness::JudgeSetting& setting) {
  if (router.find(name) && !offered.contains(name)) return {harness::Verdict::Refused, "not_offered", std::nullopt};
  return instruments::judge_as_application(router, name, input, setting);
}

int usage() {
  std::cerr << "usage: tolk-decide [--home DIR] [--data-dir DIR] [--json] < calls\n       tolk-decide --tools\n";
  return 2;
}

// What the application's journal says: the files a saved secret went into, and the undo moves
// of the changes it recorded; nothing without one.
void read_journal(const std::filesystem::path& data_dir, harness::JudgeSetting& setting) {
  const std::filesystem::path db_path = data_dir / "journal.db";
  std::error_code ec;
  if (data_dir.empty() || !std::filesystem::is_regular_file(db_path, ec)) return;
  try {
    journal::Db db = journal::Db::open_read_only(db_path.string());
    setting.secret_files = harness::secret_written_files(db);
    setting.journaled_undos = harness::journaled_undos(db);
  } catch (const std::exception& e) {
    std::cerr << "[decide] journal not read: " << e.what() << '\n';
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool json_mode = false;
  bool list_tools = false;
  harness::JudgeSetting setting;
  setting.home = home_dir();
  std::filesystem::path data_dir = app::try_tolk_app_dir().value_or(std::filesystem::path());
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--json") {
      json_mode = true;
    } else if (args[i] == "--tools") {
      list_tools = true;
    } else if (args[i] == "--home" && i + 1 < args.size()) {
      setting.home = args[++i];
    } else if (args[i].starts_with("--home=")) {
      setting.home = args[i].substr(7);
    } else if (args[i] == "--data-dir" && i + 1 < args.size()) {
      data_dir = args[++i];
    } else if (args[i].starts_with("--data-dir=")) {
      data_dir = args[i].substr(11);
    } else {
      return usage();
    }
  }
  if (list_tools && (json_mode || args.size() != 1)) return usage();
  const std::shared_ptr<const harness::ToolRouter> shared_router = decision_router(data_dir);
  const harness::ToolRouter& router = *shared_router;
  if (list_tools) {
    for (const auto& tool : router.tools()) std::cout << tool->name() << '\n';
    return 0;
  }
  // The application's own settings, read as the pipeline reads them for every call.
  const std::optional<policy::FleetPolicy> fleet =
      data_dir.empty() ? std::nullopt : policy::FleetPolicy::load(data_dir);
  setting.fleet = fleet ? &*fleet : nullptr;
  setting.data_dir = data_dir;
  const auto activated =
      data_dir.empty() ? std::vector<std::string>{} : policy::activated_tools(data_dir, router.policy_caps());
  setting.trash_routing = std::find(activated.begin(), activated.end(), "mac_move_to_trash") != activated.end();
  setting.trash_roots = platform::macos::apps::trash_roots();
  read_journal(data_dir, setting);
  // The folders the application judges moves against: its own, the shell's command folders and
  // where the package managers keep their caches.
  setting.app_dir = application_folder();
  setting.search_path = command_search_path();
  // A line runs unasked only inside the shell tool's box; where none can be had, it asks.
  setting.box_unavailable = [&setting] {
    return platform::macos::box_unavailable(
        setting.home, {setting.data_dir.string(),
                       std::vector<std::string>(setting.secret_files.begin(), setting.secret_files.end())});
  };
  // A move of another name of a private file asks, as the box hides it.
  setting.private_item = [&setting](const std::string& path) {
    return platform::macos::private_identities(
               setting.home, {setting.data_dir.string(),
                              std::vector<std::string>(setting.secret_files.begin(), setting.secret_files.end())})
        .of_path(path);
  };
  bool caches_read = false;  // their settings are read once, when a move is judged
  const std::set<std::string> offered = offered_names(router, activated);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (trim(line).empty()) continue;
    const std::string text = decode_lossy(line);
    if (!json_mode) {
      json call = {{"command", text}};
      std::cout << to_compact(instruments::decision_line(ojson(text),
                                                                 judge(router, offered, "shell_run", call, setting)))
                << '\n';
      continue;
    }
    // Read strictly, like every other outside input; the echo keeps the line's key order.
    auto parsed = try_parse_strict(text);
    auto shown = try_parse_strict_ordered(text);
    auto name = parsed ? get_string(*parsed, "name") : std::nullopt;
    if (!name || !shown) {
      harness::CallJudgement bad{harness::Verdict::Refused, "invalid_call", std::nullopt};
      std::cout << to_compact(instruments::decision_line(shown ? std::move(*shown) : ojson(text), bad)) << '\n';
      continue;
    }
    json input = parsed->contains("input") ? (*parsed)["input"] : json::object();
    if (*name == "mac_move_file" && !caches_read) {
      caches_read = true;
      if (!setting.home.empty()) setting.reclaimed_caches = platform::macos::reclaimed_folders(setting.home);
    }
    auto judgement = judge(router, offered, *name, input, setting);
    // Echoed as written, keys in the line's own order.
    std::cout << to_compact(instruments::decision_line(std::move(*shown), judgement)) << '\n';
  }
  return 0;
}
