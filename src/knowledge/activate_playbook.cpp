/*
 * Turns a playbook name into the full text of one file in the playbook folder. A name with a slash
 * is tried as a module path at two fixed places; a plain name is matched against a folder entry
 * and all flat Markdown files, and the highest origin wins. The name is checked before any path is
 * built from it, and the lookup runs under the registry's shared lock. Failures leave as Error
 * with a message for the model.
 */
#include "knowledge/activate_playbook.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <vector>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace tolk::knowledge {

namespace {

struct Found {
  std::string text;
  PlaybookSource source;
};

// A file that is missing, unreadable or not valid UTF-8 counts as absent, so lookups go on to
// their next candidate instead of failing.
std::optional<std::string> read_utf8(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  auto bytes = read_file(p);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

// Text without front matter ranks as Local; the folder scan below applies the same rule to flat
// files.
PlaybookSource origin_of(std::string_view text) {
  auto meta = parse_frontmatter(text);
  return meta ? meta->source : PlaybookSource::Local;
}

// Joining an absolute path to the folder would replace the folder, hence the checks on the first
// character. A later slash passes because it marks a module; ".." is refused anywhere, even in
// "a..b".
bool unsafe_name(std::string_view name) {
  return name.find("..") != std::string_view::npos || name.starts_with('/') || name.starts_with('\\') ||
         name.find(':') != std::string_view::npos || name.find('\0') != std::string_view::npos;
}

// For "setup/step-2" this tries setup/step-2.md, then setup/step-2/playbook.md, and the first
// readable one wins.
std::string load_module(const fs::path& folder, const std::string& name) {
  for (const fs::path& p : {folder / (name + ".md"), folder / name / "playbook.md"})
    if (auto text = read_utf8(p)) return *text;
  throw Error("Playbook module '" + name + "' not found. Check the available modules in the parent playbook.");
}

std::string load_playbook(const fs::path& folder, const std::string& name) {
  std::vector<Found> found;
  // Added before the scan so that the stable sort keeps it ahead of flat files with the same
  // origin.
  if (auto text = read_utf8(folder / name / "playbook.md")) found.push_back({*text, origin_of(*text)});

  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) throw Error(ec.message());
  // An error while advancing ends the scan, and the matches gathered so far still count; only
  // failing to open the folder throws.
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    std::error_code fec;
    if (!it->is_regular_file(fec) || p.extension() != ".md") continue;
    auto text = read_utf8(p);
    if (!text) continue;
    auto meta = parse_frontmatter(*text);
    bool matches = meta ? meta->name == name : false;
    // The file name is a second way to match: wifi-new.md with the front matter name "wifi"
    // answers to both names.
    if (!matches) matches = decode_lossy(p.stem().string()) == name;
    if (matches) found.push_back({std::move(*text), meta ? meta->source : PlaybookSource::Local});
  }
  if (found.empty())
    throw Error("Playbook '" + name + "' not found. Use `list_knowledge` with category 'playbooks' to see what's available.");
  // Descending order, so the enumerators of PlaybookSource must stay declared from lowest to
  // highest origin.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.source > b.source; });
  if (found.size() > 1)
    log_line("playbooks", "'" + name + "': returning " + std::string(to_string(found.front().source)) +
                              " version, shadowing " + std::to_string(found.size() - 1) + " other source(s)");
  return std::move(found.front().text);
}

}  // namespace

std::string_view ActivatePlaybookTool::description() const {
  return "Load a playbook by name. Returns the full step-by-step protocol. Use 'folder/module' to load a sub-module "
         "(e.g. 'setup-openclaw/add-telegram').";
}

nlohmann::json ActivatePlaybookTool::input_schema() const {
  return nlohmann::json{
      {"type", "object"},
      {"properties",
       {{"name",
         {{"type", "string"},
          {"description", "The playbook name (e.g. 'network-diagnostics') or path for sub-modules (e.g. "
                          "'setup-openclaw/add-telegram')"}}}}},
      {"required", {"name"}},
  };
}

std::optional<std::string> ActivatePlaybookTool::input_error(const nlohmann::json& input) const {
  const auto name = get_string(input, "name");
  if (!name) return "Missing required parameter: name";
  if (unsafe_name(*name)) return "invalid playbook name '" + *name + "'";
  return std::nullopt;
}

tools::ToolResult ActivatePlaybookTool::execute(const nlohmann::json& input) const {
  // Checked again here so that a direct call cannot reach the dereference below without a name.
  if (auto why = input_error(input)) throw Error(*why);
  const std::string name = *get_string(input, "name");
  std::string text;
  {
    // folder refers into the registry, so it may be used only while this lock is held. The text is
    // copied out, and the result is built after release.
    std::shared_lock lock(registry_->mu);
    const fs::path& folder = registry_->registry.folder();
    text = name.find('/') != std::string::npos ? load_module(folder, name) : load_playbook(folder, name);
  }
  tools::ToolResult r;
  r.output = std::move(text);
  r.data = nlohmann::json{{"playbook", name}, {"loaded", true}};
  return r;
}

}  // namespace tolk::knowledge
