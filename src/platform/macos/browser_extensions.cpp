/*
 * Lists the installed browser extensions and whether each one is switched on. The execute method
 * picks readers by the requested browser, and each reader turns what is stored under the home
 * folder into groups of rows, one group per profile. Safari's state comes from an SQLite store,
 * the Chromium browsers' from JSON preferences and Firefox's from extensions.json. The Safari and
 * Chromium readers also add to a shared list of notes, so that unknown state is not taken for an
 * absence of extensions. The groups and notes are then written out twice, as short text and as
 * full JSON.
 */
#include "platform/macos/browser_extensions.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "core/env.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "journal/db.hpp"
#include "platform/macos/program_run.hpp"

namespace tolk::platform::macos {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kListedNames = 8;
constexpr int kSafariBusyTimeoutMs = 5000;

constexpr std::string_view kNoHomeNote = "Could not resolve the home directory.";
constexpr std::string_view kSafariOpenNote = "Safari: couldn't open the extension store.";
constexpr std::string_view kSafariUnreadableNote =
    "Safari: the extension store exists but could not be read (Tolk likely needs Full Disk Access) — "
    "Safari's extensions are unknown, not absent.";
constexpr std::string_view kSafariNoDeviceNote =
    "Safari: this Mac isn't in the extension sync store (Safari iCloud sync may be off) — can't read "
    "Safari extension state.";
constexpr std::string_view kNoChromiumNote = "No Chromium-based browser profiles found.";

// The folder is relative to Library/Application Support.
struct ChromiumBrowser {
  std::string_view name;
  std::string_view folder;
};
// The browsers share one profile layout, so a row here is all the Chromium reader needs to cover
// another. The order is also the order of the output.
constexpr ChromiumBrowser kChromiumBrowsers[] = {
    {"Chrome", "Google/Chrome"},
    {"Edge", "Microsoft Edge"},
    {"Brave", "BraveSoftware/Brave-Browser"},
    {"Chromium", "Chromium"},
};

// Gives nothing when the file cannot be opened or is not valid UTF-8, so the callers need a single
// check. An empty file gives an empty string.
std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string s = ss.str();
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

// A missing file and a malformed one look the same to the callers, which skip both.
std::optional<json> read_json(const fs::path& p) {
  auto text = read_text(p);
  if (!text) return std::nullopt;
  return try_parse_strict(*text);
}

// The path's metadata can be read.
bool has_metadata(const fs::path& p) {
  struct stat st {};
  // Needs search permission on the folders above but no read permission on the file itself.
  return ::stat(p.c_str(), &st) == 0;
}

// These names end up in the JSON result, which has to be UTF-8, while a file name may hold other
// bytes.
std::string lossy_name(const fs::path& p) { return decode_lossy(p.filename().string()); }

// The result points into v, so v has to stay alive and unchanged while it is used. A missing step
// on the path gives null, and so does one that makes the library throw, such as a word used as an
// array index.
const json* at_pointer(const json& v, const char* pointer) {
  try {
    json::json_pointer ptr(pointer);
    if (!v.contains(ptr)) return nullptr;
    return &v.at(ptr);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Entries of a folder, sorted by path; none when it cannot be listed.
std::vector<fs::path> sorted_entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  // An error part way ends the listing and keeps the entries read so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  // Directory order is unspecified, so sorting keeps the output the same from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

// Looks up the real name behind a manifest placeholder. For "__MSG_extName__" the underscores go
// first, then "MSG_", and "extname" is searched for in the message files. If nothing is found the
// placeholder itself is returned.
std::string localised_name(const fs::path& profile, const std::string& id, const std::string& manifest_name) {
  std::string_view key = manifest_name;
  while (!key.empty() && key.front() == '_') key.remove_prefix(1);
  while (!key.empty() && key.back() == '_') key.remove_suffix(1);
  while (key.rfind("MSG_", 0) == 0) key.remove_prefix(4);
  const std::string lower_key = ascii_lower(key);
  std::vector<fs::path> versions = sorted_entries(profile / "Extensions" / id);
  // Starts from the last version folder in path order. A version without a usable message falls
  // through to the one before it.
  for (auto v = versions.rbegin(); v != versions.rend(); ++v) {
    // Only English is tried, so an extension without it keeps its placeholder.
    for (const char* locale : {"en", "en_US", "en_GB"}) {
      auto text = read_text(*v / "_locales" / locale / "messages.json");
      if (!text) continue;
      auto messages = try_parse_strict(*text);
      if (!messages || !messages->is_object()) continue;
      for (const auto& [k, entry] : messages->items()) {
        // Message names are compared without regard to case, as Chromium does.
        if (ascii_lower(k) != lower_key) continue;
        if (auto m = get_string(entry, "message")) return *m;
      }
    }
  }
  return manifest_name;
}

// An extension counts as on unless a reason for disabling it is recorded. The reasons may be a
// list or a single number, and a value of some other type counts as no reason.
bool chromium_enabled(const json& settings) {
  const json* reasons = settings.is_object() && settings.contains("disable_reasons") ? &settings["disable_reasons"] : nullptr;
  if (!reasons) return true;
  if (reasons->is_array()) {
    for (const auto& r : *reasons) {
      // Zero entries do not count, so [] and [0] mean on while [0, 1] means off. An entry that is
      // not an integer also means off.
      if (!(r.is_number_integer() && r.get<std::int64_t>() == 0)) return false;
    }
    return true;
  }
  // Newer browsers store the reasons as one bit field: any bit set means switched off.
  if (reasons->is_number_integer()) return reasons->get<std::int64_t>() == 0;
  if (reasons->is_number_unsigned()) return reasons->get<std::uint64_t>() == 0;
  return true;
}

// Ten names come out as the first eight followed by " (+2 more)".
std::string list_text(const std::vector<std::string>& names) {
  if (names.empty()) return "none";
  std::string out;
  const std::size_t shown = std::min(names.size(), kListedNames);
  for (std::size_t i = 0; i < shown; ++i) out += (i ? ", " : "") + names[i];
  if (names.size() > kListedNames) out += " (+" + std::to_string(names.size() - kListedNames) + " more)";
  return out;
}

}  // namespace

// Finds this Mac's device id by its computer name, then reads the extension states that belong to
// that id. The store can hold several devices, so without the first step another Mac's extensions
// could be listed as this one's.
std::vector<ExtGroup> safari_group(const fs::path& home, std::vector<std::string>& notes) {
  const fs::path path = home / "Library/Containers/com.apple.Safari/Data/Library/Safari/CloudExtensions.db";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Without Full Disk Access macOS refuses even to look at the file: the store may be
    // there, so say that it could not be read rather than report no extensions.
    if (errno == EACCES || errno == EPERM) {
      notes.emplace_back(kSafariUnreadableNote);
    }
    return {};
  }
  journal::Db db;
  try {
    db = journal::Db::open_read_only(path.string(), kSafariBusyTimeoutMs);
  } catch (const std::exception&) {
    notes.emplace_back(kSafariOpenNote);
    return {};
  }
  // The computer name is the only link between this Mac and its row in the store. The output ends
  // in a newline, which would spoil the exact match, so it is trimmed. A failed run leaves the
  // name empty and the lookup goes on with that.
  ProcessResult scutil = run_program({"scutil", {"--get", "ComputerName"}});
  const std::string mac_name = scutil.finished() ? std::string(trim(decode_lossy(scutil.out))) : "";

  std::string device;
  try {
    journal::Stmt st = db.prepare("SELECT device_uuid FROM cloud_extension_devices WHERE device_name = ?1");
    // Bound rather than pasted into the SQL, because a computer name may well contain an
    // apostrophe.
    st.bind(1, mac_name);
    if (!st.step() || sqlite3_column_type(st.handle(), 0) != SQLITE_TEXT) {
      notes.emplace_back(kSafariNoDeviceNote);
      return {};
    }
    device = st.text(0);
  } catch (const std::exception&) {
    // A store macOS will not let us read (no Full Disk Access) fails here, at the first read,
    // and must not pass for a Mac without extensions or without sync.
    const int code = db.last_failure_code() & 0xff;
    // The low byte of an extended SQLite code is its primary code, so SQLITE_IOERR_READ, 266,
    // becomes 10 and matches SQLITE_IOERR. Other failures, such as a missing table, get the note
    // about the device.
    const bool unreadable = code == SQLITE_AUTH || code == SQLITE_PERM || code == SQLITE_CANTOPEN ||
                            code == SQLITE_NOTADB || code == SQLITE_IOERR;
    notes.emplace_back(unreadable ? kSafariUnreadableNote : kSafariNoDeviceNote);
    return {};
  }

  std::vector<ExtRow> rows;
  // A failure to prepare or bind reaches the outer handler and gives up the group, while a failing
  // step is caught inside and keeps its rows.
  try {
    journal::Stmt st = db.prepare(
        "SELECT display_name, is_enabled, mac_extension_bundle_identifier FROM cloud_extension_states "
        "WHERE owning_device_uuid = ?1 ORDER BY display_name");
    st.bind(1, device);
    try {
      while (st.step()) {
        sqlite3_stmt* h = st.handle();
        ExtRow row;
        // SQLite columns may hold a value of another type, so each type is checked first. A null
        // name or id stays empty, and a state that is not an integer counts as off.
        if (sqlite3_column_type(h, 0) == SQLITE_TEXT) row.name = st.text(0);
        row.enabled = sqlite3_column_type(h, 1) == SQLITE_INTEGER && st.int64(1) != 0;
        if (sqlite3_column_type(h, 2) == SQLITE_TEXT) row.id = st.text(2);
        rows.push_back(std::move(row));
      }
    } catch (const std::exception&) {
      // The rows read before a failing step stay.
    }
  } catch (const std::exception&) {
    return {};
  }
  // A group without rows would show up as "0/0 enabled".
  if (rows.empty()) return {};
  return {ExtGroup{"Safari", "", std::move(rows)}};
}

// Each profile folder is read by itself and becomes one group, unless no extension is left after
// filtering.
std::vector<ExtGroup> chromium_groups(const fs::path& home, std::vector<std::string>& notes) {
  const fs::path base = home / "Library/Application Support";
  std::vector<ExtGroup> groups;
  for (const auto& browser : kChromiumBrowsers) {
    const fs::path dir = base / browser.folder;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    // A missing or broken Local State becomes a JSON null, in which the lookup below finds
    // nothing, so the profiles keep their folder names. The value has to live as long as
    // info_cache, which points into it.
    const json local_state = read_json(dir / "Local State").value_or(json(nullptr));
    const json* info_cache = at_pointer(local_state, "/profile/info_cache");
    // The lookups by folder name further down need an object.
    if (info_cache && !info_cache->is_object()) info_cache = nullptr;

    std::vector<std::pair<std::string, fs::path>> candidates;
    for (const auto& entry : sorted_entries(dir)) {
      const std::string name = lossy_name(entry);
      // Takes "Default" and names such as "Profile 1". "Guest Profile" is left out because it does
      // not begin with "Profile ".
      const bool named = name == "Default" || (name.size() > 7 && name.rfind("Profile ", 0) == 0);
      if (!named) continue;
      if (!has_metadata(entry / "Secure Preferences") && !has_metadata(entry / "Preferences")) continue;
      candidates.emplace_back(name, entry);
    }
    // The order is textual, so "Profile 10" comes before "Profile 2".
    std::sort(candidates.begin(), candidates.end());

    for (const auto& [folder, profile] : candidates) {
      std::map<std::string, json> merged;
      // The order matters: emplace keeps the entry that is already there, so for an id in both
      // files the one from Secure Preferences wins. An unreadable file is skipped and the other
      // one still counts.
      for (const char* file : {"Secure Preferences", "Preferences"}) {
        auto prefs = read_json(profile / file);
        if (!prefs) continue;
        const json* settings = at_pointer(*prefs, "/extensions/settings");
        if (!settings || !settings->is_object()) continue;
        for (const auto& [id, value] : settings->items()) merged.emplace(id, value);
      }
      std::vector<ExtRow> rows;
      for (const auto& [id, settings] : merged) {
        // Chromium extension ids are 32 characters long, so other keys are not extensions.
        if (id.size() != 32) continue;
        // Entries whose location is 5 are left out of the list. This check handles a value held as
        // a signed number.
        if (settings.is_object() && settings.contains("location") && settings["location"].is_number_integer() &&
            !settings["location"].is_number_unsigned() && settings["location"].get<std::int64_t>() == 5) {
          continue;
        }
        // The JSON library holds a non-negative number parsed from text as unsigned, so a 5 read
        // from the file is caught here.
        if (settings.is_object() && settings.contains("location") && settings["location"].is_number_unsigned() &&
            settings["location"].get<std::uint64_t>() == 5) {
          continue;
        }
        // The id stands in when the manifest copy has no name or an empty one, so a row is never
        // nameless.
        std::string name = id;
        const json* manifest_name = at_pointer(settings, "/manifest/name");
        if (manifest_name && manifest_name->is_string() && !manifest_name->get<std::string>().empty()) {
          name = manifest_name->get<std::string>();
          if (name.size() >= 6 && name.rfind("__MSG_", 0) == 0) name = localised_name(profile, id, name);
        }
        rows.push_back({name, id, chromium_enabled(settings)});
      }
      if (rows.empty()) continue;
      std::string display = folder;
      // The cache is keyed by folder name, so "Profile 1" can be shown under the name the user
      // gave that profile.
      if (info_cache && info_cache->contains(folder)) {
        if (auto n = get_string((*info_cache)[folder], "name")) display = *n;
      }
      groups.push_back({std::string(browser.name), display, std::move(rows)});
    }
  }
  if (groups.empty()) notes.emplace_back(kNoChromiumNote);
  return groups;
}

// Reads one extensions.json per profile folder. It takes no list of notes, so a missing or
// unreadable profile is passed over in silence.
std::vector<ExtGroup> firefox_groups(const fs::path& home) {
  std::vector<ExtGroup> groups;
  for (const auto& path : sorted_entries(home / "Library/Application Support/Firefox/Profiles")) {
    const std::string raw = path.filename().string();
    // A name that is not valid UTF-8 becomes empty, which later makes the label just "Firefox".
    const std::string folder = is_valid_utf8(raw) ? raw : "";
    auto doc = read_json(path / "extensions.json");
    if (!doc || !doc->is_object() || !doc->contains("addons") || !(*doc)["addons"].is_array()) continue;
    std::vector<ExtRow> rows;
    for (const auto& addon : (*doc)["addons"]) {
      // The same list also holds themes and other add-ons. An entry without a type is dropped too.
      if (get_string(addon, "type") != std::optional<std::string>("extension")) continue;
      ExtRow row;
      row.id = get_string(addon, "id").value_or("");
      // The name comes from the default locale, then from the entry itself, and last from the id.
      const json* locale_name = at_pointer(addon, "/defaultLocale/name");
      if (locale_name && locale_name->is_string()) {
        row.name = locale_name->get<std::string>();
      } else {
        row.name = get_string(addon, "name").value_or(row.id);
      }
      // The two defaults differ: a missing "active" means off, while a missing "userDisabled" does
      // not switch the extension off.
      row.enabled = get_bool(addon, "active") == std::optional<bool>(true) &&
                    get_bool(addon, "userDisabled") != std::optional<bool>(true);
      rows.push_back(std::move(row));
    }
    if (rows.empty()) continue;
    auto dot = folder.find('.');
    // Profile folders are named like "ab12cd34.default-release", and only the part after the first
    // dot is shown.
    groups.push_back({"Firefox", dot == std::string::npos ? folder : folder.substr(dot + 1), std::move(rows)});
  }
  return groups;
}

std::string_view BrowserExtensions::description() const {
  return "List installed browser extensions and whether each is ENABLED, across Safari, Chrome/Edge/Brave "
         "(every profile), and Firefox. Read-only. Use this to name the user's actually-enabled extensions "
         "before blaming one for slowness — especially request interceptors (ad blockers, shopping/coupon, "
         "VPN) that can slow heavy sites. Never assume an extension is on from the fact it's installed; this "
         "reports the real enabled-state.";
}

// The enum has to stay in step with the values that execute accepts, because one missing there is
// treated as "all".
nlohmann::json BrowserExtensions::input_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"browser",
             {{"type", "string"},
              {"enum", {"all", "safari", "chrome", "firefox"}},
              {"default", "all"},
              {"description", "Which browser to inspect (default 'all'). 'chrome' covers all Chromium browsers."}}}}},
          {"required", nlohmann::json::array()}};
}

tools::ToolResult BrowserExtensions::execute(const nlohmann::json& input) const {
  std::string selection = "all";
  // A missing or unknown value falls back to every browser instead of an error.
  if (auto b = get_string(input, "browser"); b && one_of(*b, {"safari", "chrome", "firefox"})) selection = *b;
  std::vector<ExtGroup> groups;
  std::vector<std::string> notes;
  const std::optional<std::string> home = env_get("HOME");
  if (!home) {
    // Without a home folder no reader runs, and the result is the empty list with this note.
    notes.emplace_back(kNoHomeNote);
  } else {
    auto append = [&](std::vector<ExtGroup> more) {
      for (auto& g : more) groups.push_back(std::move(g));
    };
    // The readers run one after another, which fixes the order of both the text and the JSON.
    if (selection == "all" || selection == "safari") append(safari_group(*home, notes));
    if (selection == "all" || selection == "chrome") append(chromium_groups(*home, notes));
    if (selection == "all" || selection == "firefox") append(firefox_groups(*home));
  }

  std::string text;
  // Written before the notes, so that a note can explain why nothing was found.
  if (groups.empty()) text += "No browser extensions found.\n";
  nlohmann::json browsers = nlohmann::json::array();
  for (const auto& g : groups) {
    std::vector<std::string> on, off;
    nlohmann::json exts = nlohmann::json::array();
    for (const auto& e : g.extensions) {
      (e.enabled ? on : off).push_back(e.name);
      // The JSON keeps every extension with its id, while the text shows at most eight names in
      // each list.
      exts.push_back({{"name", e.name}, {"id", e.id}, {"enabled", e.enabled}});
    }
    // Safari's profile is empty, so its label is the bare name, while others read like "Chrome ·
    // Work".
    const std::string label = g.profile.empty() ? g.browser : g.browser + " · " + g.profile;
    text += label + " — " + std::to_string(on.size()) + "/" + std::to_string(g.extensions.size()) +
            " enabled\n  enabled: " + list_text(on) + "\n";
    // The disabled line is left out when there is nothing to show, whereas the enabled line is
    // still printed with "none".
    if (!off.empty()) text += "  disabled: " + list_text(off) + "\n";
    browsers.push_back({{"browser", g.browser}, {"profile", g.profile}, {"extensions", exts}});
  }
  for (const auto& n : notes) text += "note: " + n + "\n";

  tools::ToolResult r;
  r.output = std::string(trim_end(text));
  r.data = {{"browsers", browsers}, {"notes", notes}};
  return r;
}

}  // namespace tolk::platform::macos
