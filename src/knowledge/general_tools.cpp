/*
 * Implements the two tools: their descriptions and input schemas for the model, and what they do
 * when called. The application list is built in stages: raw names come from the output of ps or
 * from folder listings, tidy sorts, thins and caps them, and render_section turns them into text.
 * The result carries the same lists twice, as readable output and as JSON data. Nothing is kept
 * between calls, and a source that cannot be read leaves its list shorter or empty.
 */
#include "knowledge/general_tools.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "core/env.hpp"
#include "core/process.hpp"
#include "core/sys_paths.hpp"
#include "core/text.hpp"

namespace tolk::knowledge {

namespace {

namespace fs = std::filesystem;

// Names of the ".app" entries directly inside the folder, without the suffix; it does not descend,
// so subfolders need a call of their own. A folder that cannot be opened gives an empty list, and
// an error half way keeps the names found so far.
std::vector<std::string> installed_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return names;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = decode_lossy(it->path().filename().string());
    // An entry called just ".app" yields an empty name here, which tidy drops later.
    if (name.size() >= 4 && name.ends_with(".app")) names.push_back(name.substr(0, name.size() - 4));
  }
  return names;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// open_loop

std::string_view OpenLoopTool::description() const {
  return "Record an open loop: an outcome on this Mac that only time can verify — a restart to confirm, \"watch "
         "whether it recurs\", next time on that network. kind `confirm` = one-shot confirmation of a fix; `watch` "
         "= an ongoing condition to keep an eye on. Write `expect` in the user's terms (what would confirm it) and "
         "`check` as the concrete move a future session should make. Call it before your closing card; the card "
         "should still tell the user what to watch for in plain words.";
}

nlohmann::json OpenLoopTool::input_schema() const {
  using nlohmann::json;
  // The braces become JSON by shape: a list of pairs that each start with a string turns into an
  // object, while a plain list of strings, as for "enum" and "required", turns into an array.
  return json{
      {"type", "object"},
      {"properties",
       {{"kind",
         {{"type", "string"},
          {"enum", {"confirm", "watch"}},
          {"description", "confirm = one-shot (closes when answered); watch = standing (re-checked on later visits)"}}},
        {"expect",
         {{"type", "string"},
          {"description", "What would confirm the outcome, in the user's terms (e.g. \"no unexpected shutdowns for "
                          "several days\")"}}},
        {"check",
         {{"type", "string"},
          {"description", "The concrete next-session move (e.g. \"ask whether any shutdowns occurred; re-read panic "
                          "logs if unsure\")"}}},
        {"horizon_days",
         {{"type", "integer"},
          {"minimum", 1},
          {"maximum", 365},
          {"description", "Days until silence counts as a weak close (optional)"}}}}},
      {"required", {"kind", "expect", "check"}},
  };
}

tools::ToolResult OpenLoopTool::execute(const nlohmann::json& /*input*/) const {
  tools::ToolResult r;
  // The text output is the dump of the same object, so the two forms cannot drift apart.
  r.data = nlohmann::json{{"kind", "recorded"}};
  r.output = r.data.dump();
  return r;
}

// ---------------------------------------------------------------------------------------
// list_machine_apps

std::string_view MachineAppsTool::description() const {
  return "List the applications on this machine — what is currently running and what is installed — by name "
         "only, for debugging context. Use when you need to know what software the user has or is using (e.g. to "
         "diagnose a conflict, slowdown, or app-specific problem). Returns app names only: it never reads window "
         "titles, documents, URLs, file paths, or any content.";
}

nlohmann::json MachineAppsTool::input_schema() const {
  using nlohmann::json;
  // The empty "required" list has to be spelled json::array(), because bare braces would not
  // produce an array.
  return json{
      {"type", "object"},
      {"properties",
       {{"scope",
         {{"type", "string"},
          {"enum", {"running", "installed", "both"}},
          {"description", "Which apps to list. 'running' = currently open user-facing apps, 'installed' = apps "
                          "present on disk, 'both' (default) = both sections."}}}}},
      {"required", json::array()},
  };
}

std::vector<std::string> tidy(std::vector<std::string> names, std::size_t cap) {
  std::erase_if(names, [](const std::string& n) { return n.empty(); });
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(names.size());
  // std::move is only a cast here, so to_lower still reads the whole name; the string is moved
  // when the pair is built.
  for (auto& n : names) keyed.emplace_back(to_lower(n), std::move(n));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& [key, name] : keyed) {
    // Only a neighbour with exactly the same spelling is dropped: "Safari", "Safari" becomes one
    // entry, while "zoom" and "Zoom" share a sort key and both stay.
    if (!out.empty() && out.back() == name) continue;
    out.push_back(std::move(name));
  }
  // The cap comes last, so empty names and dropped repeats use up no places, and what is cut is
  // the end of the alphabet.
  if (out.size() > cap) out.resize(cap);
  return out;
}

std::string render_section(std::string_view title, const std::vector<std::string>& names) {
  std::string out(title);
  if (names.empty()) return out + " (0):\n- (none detected)";
  out += " (" + std::to_string(names.size()) + "):";
  for (const auto& n : names) out += "\n- " + n;
  return out;
}

std::vector<std::string> running_app_names(std::string_view ps_output) {
  std::vector<std::string> names;
  for (std::string_view line : lines(trim(ps_output))) {
    // "/Applications/" may stand anywhere in the path, so an Applications folder in a home
    // directory counts too, while a bundle in /System/Library/CoreServices does not.
    if (!contains(line, ".app/Contents/MacOS/") || !contains(line, "/Applications/")) continue;
    // Cutting at the first ".app/" names the outer bundle: a helper at
    // /Applications/Foo.app/Contents/Frameworks/Bar.app/Contents/MacOS/Bar is reported as "Foo".
    // The check above guarantees that the search finds something.
    std::string_view before = line.substr(0, line.find(".app/"));
    auto slash = before.rfind('/');
    std::string_view name = slash == std::string_view::npos ? before : before.substr(slash + 1);
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

tools::ToolResult MachineAppsTool::execute(const nlohmann::json& input) const {
  // A missing scope, or one that is not a string, means "both". An unknown string matches neither
  // test below and gives no sections at all.
  std::string scope = "both";
  if (input.is_object()) {
    auto it = input.find("scope");
    if (it != input.end() && it->is_string()) scope = it->get<std::string>();
  }
  const bool want_running = scope == "running" || scope == "both";
  const bool want_installed = scope == "installed" || scope == "both";

  std::vector<std::string> running, installed;
  if (want_running) {
    ProcessSpec spec;
    spec.program = "ps";
    spec.args = {"-axo", "comm="};
    spec.capture_stderr = false;
    ProcessResult res = process_runner().run(spec);
    // When ps cannot be run or fails, the list stays empty and the section reads "(none
    // detected)".
    if (res.success()) running = tidy(running_app_names(decode_lossy(res.out)), kRunningAppsCap);
  }
  if (want_installed) {
    const fs::path applications = sys_paths::get("dir:applications");
    // The three folders are joined before tidy runs, so an application present in two of them is
    // listed once and the cap applies to the total.
    std::vector<std::string> names = installed_in(applications);
    auto utilities = installed_in(applications / "Utilities");
    names.insert(names.end(), utilities.begin(), utilities.end());
    // Without a usable HOME the personal folder is simply left out.
    if (auto home = env_get("HOME"); home && is_valid_utf8(*home)) {
      auto own = installed_in(fs::path(*home) / "Applications");
      names.insert(names.end(), own.begin(), own.end());
    }
    installed = tidy(std::move(names), kInstalledAppsCap);
  }

  std::vector<std::string> sections;
  if (want_running) sections.push_back(render_section("Currently running (user-facing apps)", running));
  if (want_installed) sections.push_back(render_section("Installed", installed));
  std::string joined;
  for (std::size_t i = 0; i < sections.size(); ++i) joined += (i ? "\n\n" : "") + sections[i];

  tools::ToolResult r;
  r.output = joined + "\n\n(App names only — no window titles, documents, or file contents are read.)";
  // Both keys are present whatever the scope; the list that was not asked for is an empty array.
  r.data = nlohmann::json{{"running", running}, {"installed", installed}};
  return r;
}

}  // namespace tolk::knowledge
