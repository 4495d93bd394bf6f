#include "platform/macos/apps/login_items.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <set>

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/sys_paths.hpp"
#include "core/text.hpp"

namespace tolk::platform::macos::login_items {

namespace {

using nlohmann::json;

Limits g_limits;

constexpr std::string_view kListScript =
    "on cleanField(t)\n"
    "\tset AppleScript's text item delimiters to {return, linefeed, tab}\n"
    "\tset parts to text items of (t as text)\n"
    "\tset AppleScript's text item delimiters to \" \"\n"
    "\tset t to (parts as text)\n"
    "\tset AppleScript's text item delimiters to \"\"\n"
    "\treturn t\n"
    "end cleanField\n"
    "tell application \"System Events\"\n"
    "\tset res to {}\n"
    "\trepeat with li in login items\n"
    "\t\tset n to \"\"\n"
    "\t\ttry\n"
    "\t\t\tset n to name of li\n"
    "\t\tend try\n"
    "\t\tset p to \"\"\n"
    "\t\ttry\n"
    "\t\t\tset p to path of li\n"
    "\t\tend try\n"
    "\t\tset end of res to cleanField(n) & tab & cleanField(p)\n"
    "\tend repeat\n"
    "\tset AppleScript's text item delimiters to linefeed\n"
    "\treturn res as text\n"
    "end tell\n";

constexpr std::string_view kUnnamed = "(unnamed startup item)";
constexpr char kUnitSeparator = '\x1f';

bool is_control(char32_t cp) { return cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f); }

// The entries of a folder in listing order; none with `missing` set when it does not exist,
// none with `error` set when it cannot be listed.
std::vector<std::string> list_folder(const std::string& folder, bool& missing, bool& error) {
  std::vector<std::string> names;
  missing = error = false;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    (errno == ENOENT ? missing : error) = true;
    return names;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// "x.plist" has the extension; ".plist" (a hidden file with no extension) and "x.PLIST" do not.
bool has_plist_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "plist";
}

std::optional<json> plist_as_json(const std::string& path) {
  ProcessSpec spec;
  try {
    spec.program = sys_paths::get("plutil");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  spec.args = {"-convert", "json", "-o", "-", path};
  spec.timeout = limits().plutil;
  spec.max_output = limits().max_output;
  spec.capture_stderr = false;
  const ProcessResult r = process_runner().run(spec);
  if (!r.success() || r.out_truncated) return std::nullopt;
  return try_parse_strict(r.out);
}

std::optional<std::string> program_of(const json& plist) {
  if (!plist.is_object()) return std::nullopt;
  if (auto it = plist.find("Program"); it != plist.end() && it->is_string()) return it->get<std::string>();
  if (auto it = plist.find("ProgramArguments");
      it != plist.end() && it->is_array() && !it->empty() && it->front().is_string())
    return it->front().get<std::string>();
  return std::nullopt;
}

}  // namespace

const Limits& limits() { return g_limits; }
ScopedLimits::ScopedLimits(const Limits& l) : saved_(g_limits) { g_limits = l; }
ScopedLimits::~ScopedLimits() { g_limits = saved_; }

json to_json(const LoginItemRow& row) {
  return {{"id", row.id},     {"impact", row.impact}, {"kind", row.kind},
          {"name", row.name}, {"path", row.path},     {"safe_to_disable", row.safe_to_disable}};
}

std::string home_or_tmp() { return env_get_text("HOME").value_or("/tmp"); }

std::string_view login_items_script() { return kListScript; }

std::vector<LoginItemRow> parse_login_items(std::string_view output) {
  std::vector<LoginItemRow> rows;
  for (std::string_view line : lines(output)) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    LoginItemRow row;
    row.listed_name = std::string(line.substr(0, tab));
    row.listed_path = std::string(line.substr(tab + 1));
    row.name = display_name(row.listed_name);
    row.path = std::string(trim(row.listed_path));
    row.id = login_item_id(row.name, row.path);
    row.kind = "login_item";
    row.safe_to_disable = !is_apple_owned(row.name, row.path);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::variant<std::vector<LoginItemRow>, std::string> read_login_items() {
  ProcessSpec spec;
  try {
    spec.program = sys_paths::get("osascript");
  } catch (const std::exception& e) {
    return std::string("osascript spawn failed: ") + e.what();
  }
  spec.args = {"-e", std::string(kListScript)};
  spec.timeout = limits().osascript;
  spec.max_output = limits().max_output;
  const ProcessResult r = process_runner().run(spec);
  if (r.outcome == ProcessOutcome::SpawnFailed) return "osascript spawn failed: " + r.error;
  // A list cut at the cap would drop items silently; it counts as unread.
  if (!r.success() || r.out_truncated) return std::string("login items (Automation permission)");
  return parse_login_items(decode_lossy(r.out));
}

std::vector<std::pair<std::string, std::string>> launchd_dirs(const std::string& home) {
  const std::string library = sys_paths::get("dir:library");
  return {{home + "/Library/LaunchAgents", "launch_agent"},
          {library + "/LaunchAgents", "launch_agent"},
          {library + "/LaunchDaemons", "launch_daemon"}};
}

Inventory collect_rows() {
  Inventory inv;
  const std::string home = home_or_tmp();
  auto items = read_login_items();
  if (auto* rows = std::get_if<std::vector<LoginItemRow>>(&items))
    for (auto& row : *rows) inv.rows.push_back(std::move(row));
  else
    inv.unreadable.push_back(std::get<std::string>(items));

  for (const auto& [folder, kind] : launchd_dirs(home)) {
    bool missing = false, error = false;
    const std::vector<std::string> names = list_folder(folder, missing, error);
    if (missing) continue;
    if (error) {
      inv.unreadable.push_back(folder);
      continue;
    }
    for (const std::string& name : names) {
      if (!has_plist_extension(name)) continue;
      const std::string path = decode_lossy(folder + "/" + name);
      const auto plist = plist_as_json(path);
      if (!plist) {
        inv.incomplete.push_back(path);
        continue;
      }
      std::string label;
      if (plist->is_object() && plist->contains("Label") && (*plist)["Label"].is_string())
        label = (*plist)["Label"].get<std::string>();
      else {
        const std::string stem = name.substr(0, name.size() - 6);
        label = is_valid_utf8(stem) ? stem : "";
      }
      LoginItemRow row;
      row.name = display_name(label);
      row.kind = kind;
      row.path = path;
      row.id = launchd_id(kind, path);
      const auto program = program_of(*plist);
      row.safe_to_disable =
          !is_apple_owned(row.name, program ? std::optional<std::string_view>(*program) : std::nullopt);
      inv.rows.push_back(std::move(row));
    }
  }
  std::stable_sort(inv.rows.begin(), inv.rows.end(), [](const LoginItemRow& a, const LoginItemRow& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.name < b.name;
  });
  return inv;
}

std::string display_name(std::string_view raw) {
  std::u32string cps = to_code_points(raw);
  for (char32_t& cp : cps)
    if (is_control(cp)) cp = U' ';
  std::string out;
  std::u32string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!out.empty()) out += ' ';
    out += from_code_points(piece);
    piece.clear();
  };
  for (char32_t cp : cps) {
    if (is_whitespace(cp)) flush();
    else piece += cp;
  }
  flush();
  return out.empty() ? std::string(kUnnamed) : out;
}

bool is_apple_owned(std::string_view name, std::optional<std::string_view> program) {
  const std::string lower = ascii_lower(name);
  if (lower == "loginwindow" || std::string_view(lower).starts_with("com.apple.")) return true;
  return program && program->starts_with("/System/");
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

std::string login_item_id(std::string_view name, std::string_view path) {
  std::string joined(name);
  joined += kUnitSeparator;
  joined += path;
  return "loginitem:" + hex_encode(joined);
}

std::string launchd_id(std::string_view kind, std::string_view plist_path) {
  return std::string(kind == "launch_daemon" ? "launchdaemon:" : "launchagent:") + hex_encode(plist_path);
}

std::optional<ParsedId> parse_id(std::string_view id) {
  const std::size_t colon = id.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view prefix = id.substr(0, colon);
  const std::string_view hex = id.substr(colon + 1);
  if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes += static_cast<char>(hi * 16 + lo);
  }
  if (!is_valid_utf8(bytes)) return std::nullopt;
  if (prefix == "loginitem") {
    const std::size_t sep = bytes.find(kUnitSeparator);
    if (sep == std::string::npos) return std::nullopt;
    return ParsedId{LoginItemId{bytes.substr(0, sep), bytes.substr(sep + 1)}};
  }
  if (prefix == "launchagent") return ParsedId{LaunchdId{bytes, "launch_agent"}};
  if (prefix == "launchdaemon") return ParsedId{LaunchdId{bytes, "launch_daemon"}};
  return std::nullopt;
}

namespace {

// The ids into `ids`, or why the input holds none to act on.
std::optional<std::string> read_ids_arg(const json& input, std::vector<std::string>& ids) {
  const auto it = input.is_object() ? input.find("ids") : input.end();
  if (!input.is_object() || it == input.end() || !it->is_array())
    return "Missing required parameter: ids (array of item ids)";
  if (it->size() > kMaxIds)
    return "Too many items in one call (" + std::to_string(it->size()) + " > " + std::to_string(kMaxIds) +
           ") \u2014 split the batch";
  std::set<std::string> seen;
  for (const json& element : *it) {
    if (!element.is_string()) return "every entry in `ids` must be a string";
    std::string id(trim(element.get_ref<const std::string&>()));
    if (id.empty() || !seen.insert(id).second) continue;
    ids.push_back(std::move(id));
  }
  if (ids.empty()) return "ids must be a non-empty array of item ids";
  // An id that names no item cannot be acted on: the whole call is turned away before anything
  // is asked, so that the model sends the ids the list gave.
  for (const std::string& id : ids)
    if (!parse_id(id))
      return "unrecognized item id: '" + id +
             "' \u2014 use the exact ids mac_login_items_list gives; nothing was "
             "changed";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ids_arg_error(const json& input) {
  std::vector<std::string> ids;
  return read_ids_arg(input, ids);
}

std::vector<std::string> parse_ids_arg(const json& input) {
  std::vector<std::string> ids;
  if (auto why = read_ids_arg(input, ids)) throw Error(*why);
  return ids;
}

std::map<std::string, std::size_t> id_counts(const std::vector<LoginItemRow>& rows) {
  std::map<std::string, std::size_t> counts;
  for (const auto& row : rows) ++counts[row.id];
  return counts;
}

json ids_schema(std::string_view verb) {
  return {{"type", "object"},
          {"properties",
           {{"ids",
             {{"type", "array"},
              {"items", {{"type", "string"}}},
              {"description", "Exact `id` values from mac_login_items_list for the items to " + std::string(verb) +
                                  ". The review app supplies these; never invent one."}}}}},
          {"required", {"ids"}}};
}

std::string_view MacLoginItems::description() const {
  return "List everything that launches at login or boot on this Mac \u2014 login items, LaunchAgents, and "
         "LaunchDaemons \u2014 as a reviewable dataset. Read-only. Returns a compact summary; the full typed list is "
         "handed to the review app, not to you, so you never re-type the rows. CALL THIS ON ITS OWN: it ends the turn "
         "by putting the interactive list on screen, so pairing it with any other tool call in the same turn is "
         "refused and you will have to re-issue it alone.";
}

json MacLoginItems::input_schema() const {
  return {{"type", "object"}, {"properties", json::object()}, {"required", json::array()}};
}

tools::ToolResult MacLoginItems::execute(const json&) const {
  const Inventory inv = collect_rows();
  std::size_t login = 0, agents = 0, daemons = 0, third_party = 0;
  json rows = json::array();
  for (const auto& row : inv.rows) {
    if (row.kind == "login_item") ++login;
    else if (row.kind == "launch_agent") ++agents;
    else if (row.kind == "launch_daemon") ++daemons;
    if (row.safe_to_disable) ++third_party;
    rows.push_back(to_json(row));
  }
  std::string text = "Found " + std::to_string(inv.rows.size()) + " startup items: " + std::to_string(login) +
                     " login items, " + std::to_string(agents) + " user/system LaunchAgents, " +
                     std::to_string(daemons) + " system LaunchDaemons. " + std::to_string(third_party) +
                     " are third-party (safe to review).";
  if (!inv.unreadable.empty()) {
    std::string joined;
    for (const auto& u : inv.unreadable) joined += (joined.empty() ? "" : ", ") + u;
    text += " Could not read: " + joined + " (permission needed \u2014 the count above is incomplete).";
  }
  if (!inv.incomplete.empty())
    text += " " + std::to_string(inv.incomplete.size()) +
            " plist(s) could not be parsed and were skipped (the count is incomplete).";
  tools::ToolResult result;
  result.output = std::move(text);
  result.data = {{"count", inv.rows.size()}, {"incomplete", inv.incomplete}, {"rows", rows}, {"unreadable", inv.unreadable}};
  return result;
}

}  // namespace tolk::platform::macos::login_items
