#include "harness/decision.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>
#include <tuple>

#include "core/box.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/net_address.hpp"
#include "core/text.hpp"
#include "tolk-tools/command_effects.hpp"
#include "tolk-tools/home_search_wait.hpp"
#include "tolk-tools/persistence_gate.hpp"
#include "tolk-tools/protected_gate.hpp"
#include "tolk-tools/sensitive_paths.hpp"
#include "tolk-tools/shell_read.hpp"
#include "tolk-tools/trash_route_gate.hpp"
#include "tolk-tools/zsh_words.hpp"

namespace tolk::harness {

namespace {

using tools::SafetyTier;
namespace safety = tools::safety;

std::string string_or_empty(const json& input, std::string_view key) {
  return get_string(input, key).value_or(std::string());
}

std::optional<Gated> gated(const safety::ResourceDecision& d, const std::string& subject, GateFamily gate) {
  if (d.allowed()) return std::nullopt;
  return Gated{d.tag, subject, d.message(), gate};
}

std::string read_notice(std::string_view what);
std::string box_notice(std::string_view why);

// The file system's answers about what a command line reads, from the decision's facts; a
// fact a caller left out answers as if nothing were there.
safety::ReadFacts read_facts(const PathFacts& facts) {
  safety::ReadFacts r;
  r.cwd = facts.working_folder ? facts.working_folder() : std::string();
  r.real_path = [&facts](const std::string& path) { return facts.resolve(path, true); };
  r.glob = [&facts](const std::string& pattern) {
    return facts.glob ? facts.glob(pattern) : std::vector<std::string>{};
  };
  r.links_below = [&facts](const std::string& folder) {
    return facts.links_below ? facts.links_below(folder) : safety::ReadFacts::Links{};
  };
  r.exists = [&facts](const std::string& path) { return facts.exists ? facts.exists(path) : false; };
  return r;
}

std::string code_notice(std::string_view what) {
  return "This line makes zsh run code of its own while it reads the line (" + std::string(what) +
         "), and Tolk cannot tell ahead of time what that code does.";
}

PreExecDecision decide_shell(const json& input, SafetyTier tier, const safety::InspectedSet& inspected,
                             std::string_view home, const TrashRouting& trash, const std::set<std::string>& secrets,
                             const PathFacts& facts, const safety::ReadScope& scope) {
  auto command = get_string(input, "command");
  if (!command) return Proceed{tier, false};
  // The shell tool refuses a line this long without running it; no gate reads it.
  if (command->size() > safety::kMaxCommandBytes) return Proceed{tier, false};
  const std::string& cmd = *command;
  if (auto d = safety::gate_decision(cmd, home, inspected); !d.allowed()) {
    return Gated{std::string(d.tag()), cmd, d.message(), GateFamily::Safety};
  }
  if (auto g = gated(safety::resource_gate(cmd, home, nullptr), cmd, GateFamily::Resource)) return *g;
  if (trash.active) {
    if (auto g = gated(safety::trash_route_gate(cmd, home, trash.roots), cmd, GateFamily::Resource)) return *g;
  }
  if (auto g = gated(safety::effect_gate(cmd), cmd, GateFamily::Effect)) return *g;
  if (auto what = safety::zsh_word_runs_code(cmd)) {
    return Proceed{SafetyTier::NeedsApproval, safety::is_deletion(cmd), code_notice(*what)};
  }
  // A read that would show the assistant a key, a saved login or a file a secret went into.
  const safety::ReadFacts reads = read_facts(facts);
  if (auto what = safety::command_reads_private(cmd, home, secrets, &reads, scope)) {
    return Proceed{SafetyTier::NeedsApproval, safety::is_deletion(cmd), read_notice(*what)};
  }
  return Proceed{tier, safety::is_deletion(cmd)};
}

// --- moves and copies ------------------------------------------------------------------

// A path of a move as written, and as the checks see it: home expanded, "." and ".." folded
// and the links of its existing folders resolved. `resolved` is empty when the path is empty
// or relative (it cannot be judged).
struct MovePath {
  std::string written;
  std::string resolved;
};

std::string parent_of(const std::string& path) {
  const std::string p = std::filesystem::path(path).parent_path().string();
  return p.empty() ? std::string("/") : p;
}

std::string name_of(const std::string& path) {
  std::filesystem::path p(path);
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return p.filename().string();
}

// Judges paths under both forms of the home folder: as given, and with its links resolved.
struct Homes {
  std::string given;
  std::string real;
  template <typename F>
  bool any(F&& f) const {
    return f(std::string_view(given)) || (real != given && f(std::string_view(real)));
  }
};

bool under_any(const std::vector<std::string>& paths, const Homes& homes,
               bool (*test)(std::string_view, std::string_view)) {
  for (const std::string& p : paths) {
    if (p.empty()) continue;
    if (homes.any([&](std::string_view h) { return test(p, h); })) return true;
  }
  return false;
}

// Folders of the system itself: moving anything into or out of them breaks the machine. A
// top folder holding a move's item is judged by what lands in it (an app lands in
// /Applications), so destinations are judged by the item's own final path.
bool is_system_folder(std::string_view path, std::string_view home) {
  const std::string key = safety::norm(path, home);
  if (key.empty() || !key.starts_with("/")) return false;
  // The top folders themselves: moving one moves everything in it.
  if (one_of(key, {"/", "/users", "/home", "/applications", "/volumes", "/private", "/var", "/library"})) return true;
  if (safety::is_within(key, "/usr/local")) return false;
  for (std::string_view cleared :
       {"/var/tmp", "/var/folders", "/private/var/tmp", "/private/var/folders", "/dev/shm", "/private/tmp", "/tmp"}) {
    if (safety::is_within(key, cleared)) return false;
  }
  static constexpr std::string_view kSystem[] = {"/system",      "/bin", "/sbin",        "/usr",     "/etc",
                                                 "/private/etc", "/var", "/private/var", "/library", "/cores",
                                                 "/dev",         "/opt", "/boot",        "/proc",    "/sys"};
  for (std::string_view root : kSystem) {
    if (safety::is_within(key, root)) return true;
  }
  return false;
}

// The path lies in a home folder that is the user's under neither spelling of their home.
bool in_another_home(std::string_view path, const Homes& homes) {
  return safety::in_another_home(path, homes.given) && (homes.real == homes.given || homes.real.empty() ||
                                                        safety::in_another_home(path, homes.real));
}

// The key is an Applications folder: the system's, the top one or a user's.
bool is_applications_folder(std::string_view key) {
  return key == "/applications" || key.ends_with("/applications") || safety::is_within(key, "/system/applications");
}

// The path lies inside an application bundle: a folder above it is named "*.app" and is in
// an Applications folder or has the bundle's "Contents" folder (a cache folder named after an
// app's identifier, "com.example.app", is no bundle). The bundle itself is not inside one.
// With `existing`, only a bundle that is there counts: a destination is inside an application
// only when one exists above it, so an app moved into /Applications lands beside the others.
bool inside_app_bundle(const std::string& path, const Homes& homes, const PathFacts& facts, bool existing) {
  const std::string expanded = safety::expand_home(path, homes.given);
  if (expanded.empty() || expanded.front() != '/') return false;
  const auto segments = split(expanded, '/');
  std::size_t last = segments.size();
  while (last > 0 && segments[last - 1].empty()) --last;
  std::string prefix;
  for (std::size_t i = 0; i + 1 < last; ++i) {
    const std::string_view segment = segments[i];
    if (segment.empty()) continue;
    const std::string parent_key = safety::norm(prefix.empty() ? "/" : prefix, homes.given);
    prefix += "/" + std::string(segment);
    if (segment.size() <= 4 || !to_lower(segment).ends_with(".app")) continue;
    if (existing && !facts.is_folder(prefix)) continue;
    if (is_applications_folder(parent_key) || facts.is_folder(prefix + "/Contents")) return true;
  }
  return false;
}

// The path is an application bundle directly in an Applications folder: an installed app.
bool installed_app(const std::string& path, const Homes& homes) {
  const std::string key = safety::norm(path, homes.given);
  const std::size_t slash = key.rfind('/');
  if (slash == std::string::npos || key.size() <= slash + 5 || !key.ends_with(".app")) return false;
  return is_applications_folder(std::string_view(key).substr(0, slash));
}

// The path lies in (or holds) one of the folders, under their names or where links lead.
bool touches_folder(const std::vector<std::string>& paths, const std::filesystem::path& folder, const PathFacts& facts,
                    std::string_view home) {
  if (folder.empty()) return false;
  const std::string given = folder.string();
  const std::string real = facts.resolve(given, true);
  for (const std::string& p : paths) {
    if (p.empty()) continue;
    const std::string key = safety::norm(p, home);
    for (const std::string& d : {given, real}) {
      const std::string dk = safety::norm(d, "");
      if (!dk.empty() && dk != "/" && (safety::is_within(key, dk) || safety::is_within(dk, key))) return true;
    }
  }
  return false;
}

constexpr std::string_view kDataFolderWhy =
    "into or out of Tolk's own data folder: its conversations, journal and undo records live there";
constexpr std::string_view kAppFolderWhy = "into or out of the folder Tolk itself runs from: the program lives there";

bool is_secret_file(const std::vector<std::string>& paths, const DecisionContext& ctx, const PathFacts& facts,
                    std::string_view home) {
  for (const std::string& f : ctx.secret_files) {
    if (f.empty() || f.front() != '/') continue;
    for (const std::string& fk : {safety::norm(f, home), safety::norm(facts.resolve(f, false), home)}) {
      for (const std::string& p : paths) {
        if (!p.empty() && safety::is_within(fk, safety::norm(p, home))) return true;
      }
    }
  }
  return false;
}

// The move leaves its volume: the device of the source differs from that of the folder it
// goes into (its nearest existing folder), or that folder is a volume not mounted yet.
bool crosses_device(const std::string& source, const std::string& container, const PathFacts& facts) {
  if (source.empty() || container.empty()) return true;  // a relative path cannot be judged
  const std::string key = safety::norm(container, "");
  if (key.starts_with("/volumes/") && !facts.exists(container)) return true;
  const auto from = facts.device(source);
  const auto to = facts.device(container);
  return !from || !to || *from != *to;
}

Gated move_refusal(std::string tag, const std::string& subject, std::string why) {
  return Gated{std::move(tag), subject,
               "Refused: mac_move_file does not move or copy " + why +
                   ". Nothing was moved. Tell the user what you wanted to do and let them do it themselves if they "
                   "still want it; do not try another tool or a shell command for the same move.",
               GateFamily::Resource};
}

// The folders a user keeps their own files in. A move or copy between them runs unasked;
// everything else Tolk changes asks first, since no list of places that run code is complete.
constexpr std::string_view kDocumentPlaces[] = {"Desktop", "Documents", "Downloads", "Movies", "Music", "Pictures"};

// The document places of the home under each spelling (as given, and with the home's links
// resolved), as comparison keys. A place that is itself a link is none: what lies through it
// is judged where the link leads, as every resolved path is.
std::vector<std::string> document_places(const Homes& homes, const PathFacts& facts) {
  std::vector<std::string> out;
  for (const std::string& h : {homes.given, homes.real}) {
    if (h.empty() || h.front() != '/') continue;
    const std::string home_key = safety::norm(facts.resolve(h, true), "");
    for (std::string_view place : kDocumentPlaces) {
      const std::string p = h + "/" + std::string(place);
      const std::string resolved = safety::norm(facts.resolve(p, true), "");
      if (resolved != home_key + "/" + to_lower(place)) continue;
      for (const std::string& key : {safety::norm(p, ""), resolved}) {
        if (!key.empty() && key != "/") out.push_back(key);
      }
    }
  }
  return out;
}

// The document place a path lies below (the place itself excluded), as its key.
std::optional<std::string> document_place_of(const std::string& path, const std::vector<std::string>& places) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  const std::string key = safety::norm(path, "");
  for (const std::string& root : places) {
    if (key != root && safety::is_within(key, root)) return root;
  }
  return std::nullopt;
}

// The path lies below a document place, with no part below the place that begins with a dot.
bool plain_document_path(const std::string& path, const std::vector<std::string>& places, const PathFacts& facts) {
  const auto place = document_place_of(path, places);
  if (!place || !facts.exists) return false;
  for (std::filesystem::path p(path);; p = p.parent_path()) {
    if (safety::norm(p.string(), "") == *place) return true;
    if (!p.has_relative_path() || p.filename().string().starts_with('.')) return false;
  }
}

// Where Tolk sets items aside in the home (staged removals, uninstall backups, cache backups):
// nothing but Tolk's own changes puts anything there unasked.
bool in_set_aside_place(const std::string& path, const Homes& homes) {
  return homes.any([&](std::string_view h) {
    const std::string key = safety::norm(path, h);
    const std::string library = safety::norm(h, h) + "/library";
    for (const char* folder : {"/.tolk_staged_remove", "/.tolk_uninstall_backup"}) {
      const std::string root = library + folder;
      if (key != root && safety::is_within(key, root)) return true;
    }
    const std::string caches = library + "/caches/.tolk_backup_";
    return key.starts_with(caches) && key.find('/', caches.size()) == std::string::npos;
  });
}

// The move puts back an item that a change the journal recorded left at the source: to the
// place the journal says it came from, and the very item (its device and inode as recorded).
// A row written before items were recorded counts only for Tolk's own set-aside places.
bool is_journaled_undo(const MovePath& from, const MovePath& to, const Homes& homes, std::string_view home,
                       const DecisionContext& ctx, const PathFacts& facts) {
  if (from.resolved.empty() || to.resolved.empty()) return false;
  const std::string source = safety::norm(from.resolved, "");
  const std::string destination = safety::norm(to.resolved, "");
  for (const JournaledUndo& undo : ctx.journaled_undos) {
    const std::string s = safety::expand_home(undo.source, home);
    const std::string d = safety::expand_home(undo.destination, home);
    if (s.empty() || d.empty() || s.front() != '/' || d.front() != '/') continue;
    if (safety::norm(facts.resolve(s, false), "") != source || safety::norm(facts.resolve(d, true), "") != destination)
      continue;
    if (undo.identity) {
      if (facts.identity && facts.identity(from.resolved) == undo.identity) return true;
    } else if (in_set_aside_place(from.resolved, homes)) {
      return true;
    }
  }
  return false;
}

// An application bundle from the document places goes into an Applications folder (the
// system's or the user's), as installing a downloaded app does.
bool installs_app(const MovePath& from, const std::string& target, const Homes& homes,
                  const std::vector<std::string>& places, const PathFacts& facts) {
  if (!to_lower(name_of(from.resolved)).ends_with(".app") || !plain_document_path(from.resolved, places, facts))
    return false;
  const std::string parent = safety::norm(parent_of(target), "");
  if (parent == "/applications") return true;
  return homes.any([&](std::string_view h) { return !h.empty() && parent == safety::norm(h, h) + "/applications"; });
}

// --- what an unasked move keeps whole ------------------------------------------------------

// Folders macOS shows as one file, by the ending of their name: the insides of an application,
// a library or a package document belong to the app that keeps them, which expects them as it
// left them. Compared ignoring case.
constexpr std::string_view kPackageEndings[] = {
    // applications and the parts they load
    ".app", ".appex", ".bundle", ".component", ".framework", ".kext", ".mdimporter", ".plugin", ".prefpane",
    ".qlgenerator", ".saver", ".xpc", ".vst", ".vst3", ".aaxplugin", ".wdgt",
    // media libraries and projects
    ".photoslibrary", ".photolibrary", ".migratedphotolibrary", ".aplibrary", ".musiclibrary", ".tvlibrary",
    ".imovielibrary", ".theater", ".fcpbundle", ".logicx", ".band", ".concert", ".lrdata",
    // documents
    ".pages", ".numbers", ".key", ".rtfd", ".textbundle", ".scriv", ".abbu",
    // disk images, backups, installers, downloads in progress, virtual machines
    ".sparsebundle", ".backupbundle", ".pkg", ".mpkg", ".download", ".vmwarevm", ".pvm", ".utm",
    // developer projects
    ".xcodeproj", ".xcworkspace", ".playground", ".xcarchive", ".xcdatamodeld", ".dsym", ".docset",
    // scripts kept as folders
    ".scptd", ".workflow", ".action"};

// A folder that holds one of these is a work tree: version control, packages a project
// installed, or a build or project file, whose tools run the files of the folder when it is
// built, tested or opened (direnv runs `.envrc` on entering it). Names compared ignoring case.
// clang-format off
constexpr std::string_view kWorkTreeMarks[] = {
    ".git", ".hg", ".svn", ".jj", ".bzr", "_darcs", ".fossil", "_FOSSIL_", ".pijul", ".sl", "node_modules",
    "Makefile", "makefile", "GNUmakefile", "CMakeLists.txt", "meson.build", "SConstruct", "BUILD.bazel",
    "MODULE.bazel", "build.xml", "build.gradle", "build.gradle.kts", "settings.gradle", "settings.gradle.kts",
    "pom.xml", "build.sbt", "package.json", "deno.json", "composer.json", "pyproject.toml", "setup.py", "setup.cfg",
    "Pipfile", "tox.ini", "noxfile.py", "conftest.py", "Cargo.toml", "go.mod", "Gemfile", "Rakefile", "Vagrantfile",
    "Podfile", "Package.swift", "mix.exs", "stack.yaml", "pubspec.yaml", "build.zig", "dune-project", "Makefile.PL",
    "Build.PL", "flake.nix", "default.nix", "shell.nix", "justfile", "Justfile", "Taskfile.yml", ".envrc"};
// clang-format on

// Names of scripts and programs by their ending: what a shell, an interpreter, the Finder or a
// program loading a library runs. Compared ignoring case.
constexpr std::string_view kScriptEndings[] = {
    ".sh",  ".bash", ".zsh",         ".ksh",  ".csh",   ".tcsh",     ".fish",   ".command",  ".tool",
    ".py",  ".pyw",  ".pyc",         ".rb",   ".pl",    ".php",      ".lua",    ".tcl",      ".js",
    ".mjs", ".cjs",  ".applescript", ".scpt", ".scptd", ".workflow", ".action", ".terminal", ".jar",
    ".exe", ".bat",  ".cmd",         ".ps1",  ".vbs",   ".dylib",    ".so"};

// The first bytes of the executable formats: ELF, Mach-O (32 and 64 bits, either byte order),
// universal Mach-O, and PE ("MZ"); and "#!" of a script.
constexpr std::array<std::string_view, 9> kProgramMagic = {
    std::string_view("\177ELF", 4),          std::string_view("\xfe\xed\xfa\xce", 4),
    std::string_view("\xfe\xed\xfa\xcf", 4), std::string_view("\xce\xfa\xed\xfe", 4),
    std::string_view("\xcf\xfa\xed\xfe", 4), std::string_view("\xca\xfe\xba\xbe", 4),
    std::string_view("\xbe\xba\xfe\xca", 4), std::string_view("\xca\xfe\xba\xbf", 4),
    std::string_view("\xbf\xba\xfe\xca", 4)};

// How many entries of a folder a decision looks at before it asks instead: it reads their
// metadata (and a copy's sizes) and nothing more, so this bounds the time a dialog waits.
constexpr std::size_t kMaxLookedThroughEntries = 100'000;

// An unasked copy leaves its volume at least this share free (in percent): a disk filled by
// copies cuts short the next write of every other program.
constexpr std::uint64_t kUnaskedCopyFreePercent = 10;

template <std::size_t N>
bool ends_with_any(std::string_view name, const std::string_view (&endings)[N]) {
  const std::string lower = to_lower(name);
  return std::any_of(std::begin(endings), std::end(endings),
                     [&](std::string_view e) { return lower.size() > e.size() && lower.ends_with(e); });
}

bool is_package_name(std::string_view name) { return ends_with_any(name, kPackageEndings); }
bool is_script_name(std::string_view name) { return ends_with_any(name, kScriptEndings); }
bool is_work_tree_mark(std::string_view name) {
  const std::string lower = to_lower(name);
  return std::any_of(std::begin(kWorkTreeMarks), std::end(kWorkTreeMarks),
                     [&](std::string_view mark) { return to_lower(mark) == lower; });
}

bool program_head(std::string_view head) {
  if (head.starts_with("#!") || head.starts_with("MZ")) return true;
  return std::any_of(kProgramMagic.begin(), kProgramMagic.end(),
                     [&](std::string_view magic) { return head.starts_with(magic); });
}

// A regular file is a script or a program by its execute bit, its name or its first bytes; one
// whose first bytes cannot be read cannot be told from one.
bool file_is_program(const std::string& path, const EntryFacts& entry, const PathFacts& facts) {
  if (entry.kind != EntryFacts::Kind::File) return false;
  if (entry.executable || is_script_name(name_of(path))) return true;
  if (entry.size < 2) return false;
  const auto head = facts.first_bytes ? facts.first_bytes(path) : std::nullopt;
  return !head || program_head(*head);
}

// What the decision found in the item a move or copy takes.
struct ItemSurvey {
  std::string program;      // the first script or program met: the item's name, or a path in it
  std::uint64_t bytes = 0;  // of its regular files, when they were counted
  enum class Unseen : std::uint8_t { None, TooMany, Unreadable };
  Unseen unseen = Unseen::None;  // why some entries were not looked at
};

// The item by its own metadata and first bytes; a link by its name and what it leads to; a
// folder by the metadata and names of everything in it, where a package inside is one item
// whose programs are its own. With `count_bytes` every regular file's size is added up,
// packages' insides included. Nothing is followed below the item and no program runs.
ItemSurvey survey_item(const std::string& item, bool count_bytes, const PathFacts& facts) {
  using Kind = EntryFacts::Kind;
  ItemSurvey out;
  if (!facts.entry) {
    out.unseen = ItemSurvey::Unseen::Unreadable;
    return out;
  }
  const auto top = facts.entry(item);
  if (!top) return out;  // nothing there: the move itself fails
  const std::string name = name_of(item);
  if (is_script_name(name)) out.program = name;
  switch (top->kind) {
    case Kind::File:
      if (file_is_program(item, *top, facts)) out.program = name;
      out.bytes = top->size;
      return out;
    case Kind::Link: {
      const std::string leads = facts.resolve(item, true);
      if (const auto e = facts.entry(leads); e && file_is_program(leads, *e, facts)) out.program = name;
      return out;
    }
    case Kind::Other: return out;
    case Kind::Folder: break;
  }
  struct Folder {
    std::string path;
    std::string rel;
    bool judged;  // its entries are judged as scripts or programs
  };
  std::vector<Folder> stack{{item, "", !is_package_name(name)}};
  std::size_t seen = 0;
  while (!stack.empty()) {
    const Folder folder = std::move(stack.back());
    stack.pop_back();
    if (!count_bytes && (!folder.judged || !out.program.empty())) continue;
    const auto names = facts.names ? facts.names(folder.path, kMaxLookedThroughEntries - seen) : std::nullopt;
    if (!names) {
      out.unseen = ItemSurvey::Unseen::Unreadable;
      return out;
    }
    for (const std::string& n : *names) {
      if (++seen > kMaxLookedThroughEntries) {
        out.unseen = ItemSurvey::Unseen::TooMany;
        return out;
      }
      const std::string path = folder.path + "/" + n;
      const std::string rel = folder.rel.empty() ? n : folder.rel + "/" + n;
      const auto e = facts.entry(path);
      if (!e) continue;
      const bool judge = folder.judged && out.program.empty();
      if (e->kind == Kind::File) {
        out.bytes += e->size;
        if (judge && (e->executable || is_script_name(n))) out.program = rel;
      } else if (e->kind == Kind::Link || e->kind == Kind::Folder) {
        if (judge && is_script_name(n)) out.program = rel;
        if (e->kind == Kind::Folder) stack.push_back({path, rel, folder.judged && !is_package_name(n)});
      }
    }
  }
  return out;
}

// The outermost package a path lies inside (the path itself excluded).
std::optional<std::string> enclosing_package(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::optional<std::string> found;
  for (std::filesystem::path p = std::filesystem::path(path).parent_path(); p.has_relative_path();
       p = p.parent_path()) {
    if (is_package_name(p.filename().string())) found = p.string();
  }
  return found;
}

// The nearest work tree at or above a path, up to its document place: the folder and the mark
// it holds. A path outside the document places has none here (it asks for that alone).
std::optional<std::pair<std::string, std::string>> work_tree_of(const std::string& path,
                                                                const std::vector<std::string>& places,
                                                                const PathFacts& facts) {
  const auto place = document_place_of(path, places);
  if (!place || !facts.exists) return std::nullopt;
  for (std::filesystem::path p(path);; p = p.parent_path()) {
    const std::string text = p.string();
    for (std::string_view mark : kWorkTreeMarks) {
      if (facts.exists(text + "/" + std::string(mark))) return std::pair{text, std::string(mark)};
    }
    if (safety::norm(text, "") == *place || !p.has_relative_path()) return std::nullopt;
  }
}

// "It takes the item out of 'a'", "It puts the item into 'b'", both, or "It moves the item
// within 'a'", for the folders a move leaves and enters; none when it does neither.
std::optional<std::string> crossing(const std::optional<std::string>& out_of, const std::optional<std::string>& into) {
  if (out_of && into && safety::norm(*out_of, "") == safety::norm(*into, ""))
    return "It moves the item within '" + *into + "'.";
  if (out_of && into) return "It takes the item out of '" + *out_of + "' and puts it into '" + *into + "'.";
  if (out_of) return "It takes the item out of '" + *out_of + "'.";
  if (into) return "It puts the item into '" + *into + "'.";
  return std::nullopt;
}

// An application is a bundle: a folder with the bundle's Contents.
bool is_app_bundle(const std::string& path, const PathFacts& facts) {
  const auto e = facts.entry ? facts.entry(path) : std::nullopt;
  return e && e->kind == EntryFacts::Kind::Folder && facts.is_folder(path + "/Contents");
}

// Whether a copy leaves its volume the share of free space an unasked copy keeps.
std::optional<std::string> copy_space_reason(std::uint64_t bytes, const std::string& container,
                                             const PathFacts& facts) {
  const auto space = facts.space && !container.empty() ? facts.space(container) : std::nullopt;
  if (!space || space->total == 0) return "It copies the item onto a disk whose free space Tolk cannot read.";
  using Wide = unsigned __int128;
  if (space->available >= bytes && Wide(space->available - bytes) * 100 >= Wide(space->total) * kUnaskedCopyFreePercent)
    return std::nullopt;
  return "It copies the item onto a disk that would then have less than " + std::to_string(kUnaskedCopyFreePercent) +
         " % of its space free.";
}

// Why a move or copy the allowlist would let run unasked still asks: it would take apart what
// the user keeps whole (a package, a project), change place of a script or a program, or fill
// the disk. Each reason is a sentence of the dialog.
std::vector<std::string> whole_keeping_reasons(bool copy, const std::string& item, const std::string& item_followed,
                                               const std::string& target, const std::string& container,
                                               const std::vector<std::string>& places, const PathFacts& facts) {
  std::vector<std::string> out;
  auto either = [](auto a, auto b) { return a ? a : b; };
  if (auto s = crossing(either(enclosing_package(item), enclosing_package(item_followed)), enclosing_package(target)))
    out.push_back(*s +
                  " That folder is a package, which macOS shows as one file: the app it belongs to expects "
                  "everything inside it to stay as it left it.");
  const auto tree_from = either(work_tree_of(item, places, facts), work_tree_of(item_followed, places, facts));
  const auto tree_to = work_tree_of(target, places, facts);
  auto folder = [](const auto& tree) { return tree ? std::optional(tree->first) : std::nullopt; };
  if (auto s = crossing(folder(tree_from), folder(tree_to))) {
    const std::string mark = (tree_to ? tree_to : tree_from)->second;
    out.push_back(*s + " That folder is a project (it holds '" + mark +
                  "'): building or testing it runs the files in it.");
  } else if (const std::string name = name_of(target); is_work_tree_mark(name)) {
    out.push_back("It puts a build or project file ('" + name +
                  "') into a folder, which makes that folder a project whose builds run the files in it.");
  }
  const std::string verb = copy ? "It copies" : "It moves";
  const std::string item_name = name_of(item);
  const bool named_app = to_lower(item_name).ends_with(".app");
  if ((named_app || to_lower(name_of(target)).ends_with(".app")) && !is_app_bundle(item, facts)) {
    out.push_back(named_app ? verb + " '" + item_name + "', which is named like an application but is not one."
                            : "It gives the item an application's name ('" + name_of(target) +
                                  "'), but it is not an application.");
  }
  const ItemSurvey survey = survey_item(item, copy, facts);
  if (!survey.program.empty()) {
    out.push_back(verb +
                  (survey.program == item_name
                       ? " a script or program ('" + item_name + "')"
                       : " a folder holding a script or program ('" + item_name + "/" + survey.program + "')") +
                  ", which can change what runs later.");
  } else if (const std::string name = name_of(target); is_script_name(name)) {
    out.push_back("It gives the item a script's name ('" + name + "'), so it could run as one later.");
  }
  if (survey.unseen == ItemSurvey::Unseen::TooMany) {
    out.push_back(verb + " a folder with too many items for Tolk to look through first.");
  } else if (survey.unseen == ItemSurvey::Unseen::Unreadable) {
    out.push_back(verb + " an item Tolk cannot look through first, so it cannot tell what the item holds.");
  } else if (copy) {
    if (auto s = copy_space_reason(survey.bytes, container, facts)) out.push_back(*s);
  }
  return out;
}

// Where a path as written goes through a document place that is a link, the dialog says the
// item is judged where the link leads.
std::optional<std::string> linked_place_note(const std::vector<std::string>& written, const Homes& homes,
                                             std::string_view home, const PathFacts& facts) {
  for (const std::string& w : written) {
    const std::string expanded = safety::expand_home(w, home);
    if (expanded.empty() || expanded.front() != '/') continue;
    const std::string key = safety::norm(expanded, "");
    for (const std::string& h : {homes.given, homes.real}) {
      if (h.empty() || h.front() != '/') continue;
      for (std::string_view place : kDocumentPlaces) {
        const std::string p = h + "/" + std::string(place);
        if (!safety::is_within(key, safety::norm(p, ""))) continue;
        const std::string leads = facts.resolve(p, true);
        if (safety::norm(leads, "") != safety::norm(facts.resolve(h, true), "") + "/" + to_lower(place))
          return "Your " + std::string(place) + " folder is a link to '" + leads +
                 "', so the item is judged where that leads.";
      }
    }
  }
  return std::nullopt;
}

// What the dialog says of a move or copy that leaves the places Tolk changes unasked.
std::string outside_notice(bool copy, const MovePath& from, const MovePath& to, const std::string& target) {
  const std::string item = from.resolved.empty() ? from.written : from.resolved;
  std::string notice = std::string(copy ? "It copies '" : "It moves '") + item + "' to '" +
                       (target.empty() ? to.written : target) + "'.";
  if (name_of(item).starts_with("tolk-output-"))
    notice += " That file is a tool's saved output, which Tolk wrote itself: its contents may be the assistant's own.";
  return notice +
         " Tolk changes files without asking only within your Desktop, Documents, Downloads, Movies, Music and "
         "Pictures folders, on one disk, outside hidden folders, packages and projects, and when it puts back "
         "something it changed itself.";
}

// What the item a move or copy takes is private as by what it is, not by its name: another name
// (a hard link) of a private file, a file in a hidden folder, a folder that holds one.
std::optional<std::string> private_source(const MovePath& from, const DecisionContext& ctx) {
  if (!ctx.private_item || from.resolved.empty()) return std::nullopt;
  return ctx.private_item(from.resolved);
}

constexpr std::string_view kTrashMoveRefusal =
    "Refused: a plain move into the Trash records no Put Back, so the user would lose their own undo. Nothing was "
    "moved. Tell the user which items you suggest putting in the Trash, and let them do it in Finder.";

PreExecDecision decide_move(const json& input, SafetyTier tier, std::string_view home, const TrashRouting& trash,
                            const DecisionContext& ctx) {
  const PathFacts& facts = ctx.facts ? *ctx.facts : system_path_facts();
  const std::string source = string_or_empty(input, "source");
  const std::string destination = string_or_empty(input, "destination");
  const std::string subject = source + " -> " + destination;
  const bool copy = get_string(input, "operation") == "copy";
  const Homes homes{std::string(home), home.empty() ? std::string() : facts.resolve(std::string(home), true)};

  // Every spelling of a path decides alike: "~", "..", and links in the folders on the way.
  auto resolve = [&](const std::string& written, bool follow_last) {
    MovePath p{written, {}};
    const std::string expanded = safety::expand_home(written, home);
    if (!expanded.empty() && expanded.front() == '/') p.resolved = facts.resolve(expanded, follow_last);
    return p;
  };
  // The item itself moves, so a link at the source's last component is not followed; the
  // destination is followed like `mv` follows it, into the folder it names.
  const MovePath from = resolve(source, false);
  const MovePath to = resolve(destination, true);
  const bool into_folder = !to.resolved.empty() && facts.is_folder(to.resolved);
  std::string target = to.resolved;
  if (into_folder && !from.resolved.empty()) target = to.resolved + "/" + name_of(from.resolved);
  const std::string container = to.resolved.empty() ? std::string()
                                : into_folder       ? to.resolved
                                                    : parent_of(to.resolved);

  const std::vector<std::string> sources = {from.written, from.resolved};
  const std::vector<std::string> destinations = {to.written, to.resolved, target};
  // The command folders under both spellings: as written and with their links resolved, so a
  // folder reached through a link is one whichever way the search path or the move names it.
  std::vector<std::string> commands;
  for (const std::string& h : {homes.given, homes.real}) {
    for (const std::string& folder : safety::command_search_folders(h, ctx.search_path)) {
      commands.push_back(folder);
      commands.push_back(facts.resolve(folder, true));
    }
  }

  std::vector<std::string> all = sources;
  all.insert(all.end(), destinations.begin(), destinations.end());
  std::erase_if(all, [](const std::string& p) { return p.empty(); });
  if (auto g = gated(safety::resource_gate_paths(all, home, nullptr), subject, GateFamily::Resource)) return *g;
  for (const std::string& p : all) {
    if (homes.any([&](std::string_view h) { return safety::credential_place(p, h).has_value(); }))
      return move_refusal("credentials", subject, "files that hold keys, tokens or saved logins");
  }
  // A plain move into a Trash loses Put Back, whether or not the Trash tool is offered.
  std::vector<std::string> dests = destinations;
  std::erase_if(dests, [](const std::string& p) { return p.empty(); });
  if (auto g = gated(safety::trash_route_gate_paths(dests, home, trash.roots), subject, GateFamily::Resource)) {
    if (!trash.active) g->message = std::string(kTrashMoveRefusal);
    return *g;
  }
  if (auto g = gated(safety::effect_gate_paths(dests), subject, GateFamily::Effect)) return *g;
  if (under_any(dests, homes, safety::is_startup_place))
    return move_refusal("startup_file", subject,
                        "into start-up files or folders: what lies there runs on its own later (shell start-up "
                        "files, autostart and launch folders, login hooks, cron, sudoers, repository hooks, "
                        "authorized_keys)");
  const bool from_launch_place = under_any(sources, homes, safety::is_launch_place);
  if (!copy && !from_launch_place && under_any(sources, homes, safety::is_startup_place))
    return move_refusal("startup_file", subject, "start-up files or folders away: the shell and the system read them");
  if (is_system_folder(target, home)) return move_refusal("system_folder", subject, "into the system's own folders");
  if (!copy) {
    for (const std::string& p : sources) {
      if (!p.empty() && is_system_folder(p, home))
        return move_refusal("system_folder", subject, "out of the system's own folders");
    }
  }
  std::vector<std::string> sources_set = sources;
  std::erase_if(sources_set, [](const std::string& p) { return p.empty(); });
  if (touches_folder(all, ctx.data_dir, facts, home)) return move_refusal("app_data", subject, std::string(kDataFolderWhy));
  if (touches_folder(all, ctx.app_dir, facts, home)) return move_refusal("app_files", subject, std::string(kAppFolderWhy));

  // What asks the user first.
  std::vector<std::string> reasons;
  if (is_secret_file(sources_set, ctx, facts, home))
    reasons.push_back("It takes a file a saved secret was written to, which the assistant could then read.");
  else if (const auto what = private_source(from, ctx))
    reasons.push_back("It takes a private file (" + *what + "), which the assistant could then read.");
  if (inside_app_bundle(target, homes, facts, true))
    reasons.push_back("It puts something inside an application, which changes what the application runs.");
  const auto command_folder = [&](const std::string& p, bool (*test)(std::string_view, std::string_view,
                                                                     const std::vector<std::string>&)) {
    return !p.empty() && homes.any([&](std::string_view h) { return test(p, h, commands); });
  };
  if (command_folder(target, safety::in_command_search_path) ||
      command_folder(target, safety::holds_command_search_folder))
    reasons.push_back(
        "It puts the item where the shell looks for commands, so it can replace a command that runs later.");
  if (!copy) {
    if (std::any_of(sources_set.begin(), sources_set.end(),
                    [&](const std::string& p) { return command_folder(p, safety::holds_command_search_folder); }))
      reasons.push_back(
          "It moves a folder where the shell looks for commands, so a command that runs later can change.");
    if (std::any_of(sources_set.begin(), sources_set.end(),
                    [&](const std::string& p) { return in_another_home(p, homes); }))
      reasons.push_back("It takes the item out of another user's home folder.");
    if (std::any_of(sources_set.begin(), sources_set.end(),
                    [&](const std::string& p) { return inside_app_bundle(p, homes, facts, false); }))
      reasons.push_back("It takes the item out of an application, which may stop the application working.");
    else if (std::any_of(sources_set.begin(), sources_set.end(),
                         [&](const std::string& p) { return installed_app(p, homes); }))
      reasons.push_back("It takes an application out of the Applications folder, where the system looks for it.");
    if (from_launch_place)
      reasons.push_back("It takes the item out of a launch folder, which turns that start-up item off.");
    const auto reclaimed = [&](const std::vector<std::string>& ps) {
      for (const std::string& p : ps) {
        if (!p.empty() && homes.any([&](std::string_view h) {
              return safety::is_reclaimed_cache(p, h, ctx.reclaimed_caches);
            }))
          return true;
      }
      return false;
    };
    const bool source_cached = reclaimed(sources_set);
    if (!source_cached && reclaimed(dests))
      reasons.push_back("It puts the item into a cache folder, which the cache clean-up empties for good.");
    const auto cleared = [&](const std::vector<std::string>& ps, const std::string& existing) {
      return under_any(ps, homes, safety::is_cleared_at_restart) || (!existing.empty() && facts.in_memory(existing));
    };
    if (!cleared(sources_set, from.resolved) && cleared(dests, container))
      reasons.push_back("It puts the item into a place the system clears at restart, where it would be lost.");
    if (crosses_device(from.resolved, container, facts))
      reasons.push_back("It moves the item to another disk: it is copied there and then removed here.");
  }
  // What runs unasked is an allowlist: the exact undo of a change the journal recorded, or,
  // while it keeps whole what the user keeps whole and leaves room on the disk, a move or copy
  // within the document places on one disk or an app put into Applications.
  if (reasons.empty()) {
    const std::vector<std::string> places = document_places(homes, facts);
    const std::string source_followed = from.resolved.empty() ? std::string() : facts.resolve(from.resolved, true);
    const bool within_places =
        plain_document_path(from.resolved, places, facts) && plain_document_path(source_followed, places, facts) &&
        plain_document_path(target, places, facts) && !crosses_device(from.resolved, container, facts);
    if (!copy && is_journaled_undo(from, to, homes, home, ctx, facts)) return Proceed{tier, false};
    if (within_places || (!copy && installs_app(from, target, homes, places, facts))) {
      reasons = whole_keeping_reasons(copy, from.resolved, source_followed, target, container, places, facts);
      if (reasons.empty()) return Proceed{tier, false};
    } else {
      reasons.push_back(outside_notice(copy, from, to, target));
      if (auto note = linked_place_note({source, destination}, homes, home, facts)) reasons.push_back(*note);
    }
  }
  std::string notice;
  for (const std::string& r : reasons) notice += (notice.empty() ? "" : " ") + r;
  return Proceed{SafetyTier::NeedsApproval, false, std::move(notice)};
}

// --- removals ------------------------------------------------------------------------------

// The Trash and staged removal judge each item by their own rules; whatever those allow, the
// application's own folders stay out of their reach, as they stay out of a move's.
PreExecDecision decide_removal(std::string_view tool_name, const json& input, SafetyTier tier, std::string_view home,
                               const DecisionContext& ctx) {
  const PathFacts& facts = ctx.facts ? *ctx.facts : system_path_facts();
  const auto it = input.is_object() ? input.find("paths") : input.end();
  if (it == input.end() || !it->is_array()) return Proceed{tier, false};
  for (const json& item : *it) {
    if (!item.is_string()) continue;
    const std::string& path = item.get_ref<const std::string&>();
    std::vector<std::string> forms = {path};
    const std::string expanded = safety::expand_home(path, home);
    if (!expanded.empty() && expanded.front() == '/') forms.push_back(facts.resolve(expanded, false));
    for (const auto& [folder, tag, why] :
         {std::tuple{&ctx.data_dir, "app_data", kDataFolderWhy}, std::tuple{&ctx.app_dir, "app_files", kAppFolderWhy}}) {
      if (!touches_folder(forms, *folder, facts, home)) continue;
      return Gated{tag, path,
                   "Refused: " + std::string(tool_name) + " does not take anything " + std::string(why) +
                       ". Nothing was removed. Tell the user what you wanted to remove and let them do it themselves "
                       "if they still want it; do not try another tool or a shell command for it.",
                   GateFamily::Resource};
    }
  }
  return Proceed{tier, false};
}

// --- secret writes -----------------------------------------------------------------------

// Files that run what they hold, or guard who gets in, and the system's own folders: a line
// put there acts long after the conversation, so a secret is never written into them.
std::optional<std::string> secret_target_refusal(std::string_view path, std::string_view home) {
  const std::string key = safety::norm(path, home);
  static constexpr std::string_view kSystemRoots[] = {"/etc", "/private", "/system", "/library", "/usr", "/bin",
                                                      "/sbin", "/var", "/applications", "/opt", "/cores", "/dev"};
  for (std::string_view root : kSystemRoots) {
    if (safety::is_within(key, root)) return std::string("system_file");
  }
  if (safety::is_startup_place(path, home)) return std::string("startup_file");
  return std::nullopt;
}

PreExecDecision decide_write_secret(const json& input, std::string_view home, const DecisionContext& ctx) {
  const PathFacts& facts = ctx.facts ? *ctx.facts : system_path_facts();
  const std::string path = string_or_empty(input, "file_path");
  std::vector<std::string> forms = {path};
  if (!path.empty() && path.front() == '/') forms.push_back(facts.resolve(path, true));
  if (auto g = gated(safety::resource_gate_paths(forms, home, nullptr), path, GateFamily::Resource)) return *g;
  if (auto g = gated(safety::effect_gate_paths(forms), path, GateFamily::Effect)) return *g;
  for (const std::string& form : forms) {
    if (auto tag = secret_target_refusal(form, home)) {
      return Gated{*tag, path,
                   "[Blocked: write_secret does not write into " + path +
                       ": a start-up file, launch folder, key or system file acts on its own long after this "
                       "conversation, so a secret is never put there. Nothing was written. Choose the application's "
                       "own configuration file, or tell the user where the value goes so they can add it "
                       "themselves.]",
                   GateFamily::Resource};
    }
  }
  // Every other write of a secret waits for the user's approval.
  return Proceed{SafetyTier::NeedsApproval, false};
}

// --- reads that reach the assistant --------------------------------------------------------

std::string box_notice(std::string_view why) {
  // The reason names programs and system features a person does not know; it is logged, once
  // for each reason, and the dialog says what it means for them.
  static std::mutex mu;
  static std::set<std::string, std::less<>> logged;
  {
    std::lock_guard lock(mu);
    if (logged.insert(std::string(why)).second) log_line("box", "Unasked calls ask: no box (" + std::string(why) + ")");
  }
  return std::string(kNoBoxNotice);
}

std::string read_notice(std::string_view what) {
  return "This reads " + std::string(what) +
         ". Whatever it shows goes to the assistant (the AI model) as well as to you.";
}

// The files a saved secret went into, under their own names and where their links lead.
std::set<std::string> secret_file_forms(const DecisionContext& ctx, const PathFacts& facts) {
  std::set<std::string> out;
  for (const std::string& f : ctx.secret_files) {
    if (f.empty() || f.front() != '/') continue;
    out.insert(f);
    out.insert(facts.resolve(f, true));
  }
  return out;
}

// A shell command runs without a dialog only inside its box; where the box cannot be had,
// the command asks, and the dialog says why.
void ask_without_box(PreExecDecision& decided, const std::function<std::optional<std::string>()>& box_unavailable) {
  auto* proceed = std::get_if<Proceed>(&decided);
  if (proceed == nullptr || proceed->tier == SafetyTier::NeedsApproval || !box_unavailable) return;
  if (std::optional<std::string> why = box_unavailable()) {
    proceed->tier = SafetyTier::NeedsApproval;
    // While the start-up search for private files runs, the reason is written for the person.
    if (tools::is_home_search_wait(*why)) {
      proceed->notice = std::move(*why);
      return;
    }
    proceed->notice = box_notice(*why);
    proceed->no_box = true;
  }
}
void ask_without_box(PreExecDecision& decided, const DecisionContext& context) {
  ask_without_box(decided, context.box_unavailable);
}

// A read-only call of a file reader that would show a file a saved secret went into asks; an
// approved one reads it. Every other private place the reader refuses itself, asked or not.
PreExecDecision decide_read_file(std::string_view tool_name, const json& input, SafetyTier tier, std::string_view home,
                                 const DecisionContext& ctx) {
  std::optional<std::string> path = get_string(input, tool_name == "crash_log_reader" ? "log_path" : "path");
  if (path && tool_name == "crash_log_reader") path = safety::expand_home(*path, home);
  if (!path || path->empty() || path->front() != '/' || ctx.secret_files.empty()) return Proceed{tier, false};
  const PathFacts& facts = ctx.facts ? *ctx.facts : system_path_facts();
  const std::vector<std::string> forms = {*path, facts.resolve(*path, true)};
  if (is_secret_file(forms, ctx, facts, home)) {
    return Proceed{SafetyTier::NeedsApproval, false, read_notice("a file a saved secret was written to")};
  }
  return Proceed{tier, false};
}

// --- network checks ----------------------------------------------------------------------

// A network check runs boxed, unasked. The box keeps it from this machine's own services on
// ports other than its own (53, 80, 443), so a web check of such a port would read as down:
// it asks instead, naming the address, and the approved check runs as it stands. Where the
// URL's host is this machine is decided by its resolved addresses, never by its spelling.
PreExecDecision decide_network_check(std::string_view tool_name, const json& input, SafetyTier tier,
                                     const DecisionContext& context) {
  PreExecDecision decided = Proceed{tier, false};
  auto& proceed = std::get<Proceed>(decided);
  if (tool_name == "mac_http_check") {
    const auto target = net::parse_web_url(string_or_empty(input, "url"));
    const std::vector<int> box_ports = BoxSpec{}.tcp_ports;
    if (target && std::find(box_ports.begin(), box_ports.end(), target->port) == box_ports.end()) {
      const net::WebReach reach{target, net::resolve_host(target->host)};
      if (reach.resolution.reach == net::Reach::ThisMachine) {
        proceed.tier = SafetyTier::NeedsApproval;
        proceed.notice = "It reaches a service on this computer (" + net::reached_address(reach) +
                         "). Read-only checks can't reach this computer's own services, so this one needs your "
                         "approval.";
        return decided;
      }
    }
  }
  // The dialog names the host, name or address a check reaches on its own (from the call's
  // input), so the notice says only why it asks.
  ask_without_box(decided, context);
  return decided;
}

}  // namespace

PreExecDecision decide_pre_exec(std::string_view tool_name, const json& input, SafetyTier tier,
                                const policy::FleetPolicy* fleet, const safety::InspectedSet& inspected,
                                std::string_view home, const TrashRouting& trash, const DecisionContext& context) {
  if (fleet) {
    if (auto effect = policy::resolve_safety_effect(*fleet, tool_name, input)) {
      switch (*effect) {
        case policy::SafetyEffect::Block: return Refuse{std::string(kFleetBlockText)};
        case policy::SafetyEffect::RequireApproval: tier = SafetyTier::NeedsApproval; break;
        case policy::SafetyEffect::AutoApprove: tier = SafetyTier::SafeAction; break;
      }
    }
  }
  if (tool_name == "shell_run") {
    const PathFacts& facts = context.facts ? *context.facts : system_path_facts();
    safety::ReadScope scope;
    if (!context.data_dir.empty()) {
      scope.data_folders = {context.data_dir.string(), facts.resolve(context.data_dir.string(), true)};
    }
    scope.environment = context.environment ? context.environment : [](std::string_view name) {
      return env_get(std::string(name));
    };
    // In the box what is private is hidden, so only a read that names a private place itself
    // asks. Whether the box can be had is asked only of a line that would run unasked; without
    // one, the line is judged again so that a read that could reach a private place says so.
    scope.boxed = true;
    scope.box_can_read = facts.box_can_read;
    const std::set<std::string> secrets = secret_file_forms(context, facts);
    PreExecDecision decided = decide_shell(input, tier, inspected, home, trash, secrets, facts, scope);
    const auto* proceed = std::get_if<Proceed>(&decided);
    if (proceed == nullptr || proceed->tier == SafetyTier::NeedsApproval || !context.box_unavailable) return decided;
    if (const std::optional<std::string> no_box = context.box_unavailable()) {
      scope.boxed = false;
      decided = decide_shell(input, tier, inspected, home, trash, secrets, facts, scope);
      ask_without_box(decided, [&] { return no_box; });
    }
    return decided;
  }
  if (tool_name == "mac_move_file") return decide_move(input, tier, home, trash, context);
  if (tool_name == "mac_move_to_trash" || tool_name == "mac_staged_remove")
    return decide_removal(tool_name, input, tier, home, context);
  if (tool_name == "write_secret") return decide_write_secret(input, home, context);
  if (reads_named_files(tool_name)) return decide_read_file(tool_name, input, tier, home, context);
  if (one_of(tool_name, {"mac_ping", "mac_dns_check", "mac_http_check"}))
    return decide_network_check(tool_name, input, tier, context);
  PreExecDecision decided = Proceed{tier, false};
  if (runs_in_box(tool_name)) ask_without_box(decided, context);
  return decided;
}

bool runs_in_box(std::string_view tool_name) {
  return one_of(tool_name, {"shell_run", "mac_ping", "mac_dns_check", "mac_http_check", "mac_read_log"});
}

bool reads_named_files(std::string_view tool_name) { return one_of(tool_name, {"mac_read_file", "crash_log_reader"}); }

namespace {

// How much a read's patterns and folders are searched before the search gives up.
constexpr std::size_t kMaxGlobMatches = safety::kMaxPatternMatches;
constexpr std::size_t kMaxLinkSearchEntries = 100'000;

// Where the links below the folder lead, searching on through the folders they reach as a
// reader that follows links would; each folder once, however many links lead to it.
safety::ReadFacts::Links links_below(const std::string& folder) {
  namespace fs = std::filesystem;
  safety::ReadFacts::Links out;
  std::set<std::pair<dev_t, ino_t>> visited;
  std::vector<std::string> stack;
  std::size_t entries = 0;
  auto visit = [&](const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && visited.insert({st.st_dev, st.st_ino}).second)
      stack.push_back(dir);
  };
  visit(folder);
  while (!stack.empty()) {
    const std::string dir = std::move(stack.back());
    stack.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (++entries > kMaxLinkSearchEntries) {
        out.complete = false;
        ::closedir(d);
        return out;
      }
      const std::string path = dir + (dir.ends_with('/') ? "" : "/") + std::string(name);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const fs::path target = fs::weakly_canonical(path, ec);
        if (ec) continue;
        out.targets.push_back(target.string());
        visit(target.string());
      } else if (S_ISDIR(st.st_mode)) {
        visit(path);
      }
    }
    ::closedir(d);
  }
  return out;
}

}  // namespace

const PathFacts& system_path_facts() {
  static const PathFacts facts = [] {
    namespace fs = std::filesystem;
    PathFacts f;
    f.resolve = [](const std::string& path, bool follow_last) {
      std::error_code ec;
      std::string trimmed = path;
      while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
      const fs::path given(trimmed);
      const std::string name = name_of(path);
      fs::path out;
      if (follow_last || name.empty() || name == "." || name == "..") {
        out = fs::weakly_canonical(given, ec);
      } else {
        out = fs::weakly_canonical(given.parent_path(), ec) / name;
      }
      if (ec) return given.lexically_normal().string();
      std::string text = out.lexically_normal().string();
      while (text.size() > 1 && text.back() == '/') text.pop_back();
      return text;
    };
    f.is_folder = [](const std::string& path) {
      struct stat st {};
      return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    f.exists = [](const std::string& path) {
      struct stat st {};
      return ::lstat(path.c_str(), &st) == 0;
    };
    f.device = [](const std::string& path) -> std::optional<std::uint64_t> {
      for (fs::path p(path);; p = p.parent_path()) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0) return static_cast<std::uint64_t>(st.st_dev);
        if (!p.has_relative_path()) return std::nullopt;
      }
    };
    f.glob = [](const std::string& pattern) {
      std::vector<std::string> out;
      glob_t g{};
      if (::glob(pattern.c_str(), GLOB_NOSORT | GLOB_BRACE | GLOB_TILDE, nullptr, &g) == 0) {
        for (std::size_t i = 0; i < g.gl_pathc && out.size() < kMaxGlobMatches; ++i) out.emplace_back(g.gl_pathv[i]);
      }
      ::globfree(&g);
      return out;
    };
    f.links_below = [](const std::string& folder) { return links_below(folder); };
    f.identity = [](const std::string& path) -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
      return std::pair{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    };
    f.box_can_read = [](const std::string& path) { return tolk::box_can_read(path); };
    f.working_folder = [] {
      std::error_code ec;
      const fs::path cwd = fs::current_path(ec);
      return ec ? std::string() : cwd.string();
    };
    f.entry = [](const std::string& path) -> std::optional<EntryFacts> {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
      EntryFacts e;
      if (S_ISREG(st.st_mode)) {
        e.kind = EntryFacts::Kind::File;
        e.executable = (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
        e.size = static_cast<std::uint64_t>(st.st_size);
      } else if (S_ISDIR(st.st_mode)) {
        e.kind = EntryFacts::Kind::Folder;
      } else if (S_ISLNK(st.st_mode)) {
        e.kind = EntryFacts::Kind::Link;
      }
      return e;
    };
    f.names = [](const std::string& folder, std::size_t limit) -> std::optional<std::vector<std::string>> {
      DIR* d = ::opendir(folder.c_str());
      if (!d) return std::nullopt;
      std::vector<std::string> out;
      while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        out.emplace_back(name);
        if (out.size() > limit) break;
      }
      ::closedir(d);
      return out;
    };
    f.first_bytes = [](const std::string& path) -> std::optional<std::string> {
      // Only a regular file is opened, never through a link, and without waiting: should the
      // entry become a FIFO or a device in between, the open returns at once and the check
      // after it refuses what it is.
      struct stat before {};
      if (::lstat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
      const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) return std::nullopt;
      struct stat st {};
      std::optional<std::string> out;
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == before.st_dev && st.st_ino == before.st_ino) {
        std::string head(kFileHeadBytes, '\0');
        ssize_t n = 0;
        do {
          n = ::read(fd, head.data(), head.size());
        } while (n < 0 && errno == EINTR);
        if (n >= 0) {
          head.resize(static_cast<std::size_t>(n));
          out = std::move(head);
        }
      }
      ::close(fd);
      return out;
    };
    f.space = [](const std::string& path) -> std::optional<VolumeSpace> {
      for (fs::path p(path);; p = p.parent_path()) {
        struct statvfs vfs {};
        if (::statvfs(p.c_str(), &vfs) == 0) {
          VolumeSpace v;
          if (__builtin_mul_overflow(static_cast<std::uint64_t>(vfs.f_bavail), static_cast<std::uint64_t>(vfs.f_frsize),
                                     &v.available) ||
              __builtin_mul_overflow(static_cast<std::uint64_t>(vfs.f_blocks), static_cast<std::uint64_t>(vfs.f_frsize),
                                     &v.total))
            return std::nullopt;
          return v;
        }
        if (!p.has_relative_path()) return std::nullopt;
      }
    };
    f.in_memory = [](const std::string& path) {
      constexpr long kTmpfsMagic = 0x01021994;
      constexpr long kRamfsMagic = 0x858458f6;
      for (fs::path p(path);; p = p.parent_path()) {
        struct statfs sf {};
        if (::statfs(p.c_str(), &sf) == 0) {
          const long type = static_cast<long>(sf.f_type);
          return type == kTmpfsMagic || type == kRamfsMagic;
        }
        if (!p.has_relative_path()) return false;
      }
    };
    return f;
  }();
  return facts;
}

bool changes_the_machine(std::string_view tool_name, const json& input, SafetyTier tier) {
  switch (tier) {
    case SafetyTier::ReadOnly: return false;
    case SafetyTier::NeedsApproval: return true;
    case SafetyTier::SafeAction: break;
  }
  if (tool_name == "shell_run") {
    auto command = get_string(input, "command");
    return command && command->size() <= safety::kMaxCommandBytes && safety::is_state_changing(*command);
  }
  return !one_of(tool_name, {"write_secret", "write_knowledge"});
}

std::string volume_root(std::string_view path) {
  std::string collapsed;
  collapsed.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !collapsed.empty() && collapsed.back() == '/') continue;
    collapsed.push_back(c);
  }
  std::string lower = to_lower(collapsed);
  constexpr std::string_view kVolumes = "/volumes/";
  if (lower.size() > 8 && lower.starts_with(kVolumes)) {
    std::string_view rest = std::string_view(lower).substr(kVolumes.size());
    std::string_view name = rest.substr(0, rest.find('/'));
    if (!name.empty()) return std::string(kVolumes) + std::string(name);
  }
  return "/";
}

bool crosses_volumes(std::string_view source, std::string_view destination) {
  for (std::string_view p : {source, destination}) {
    if (p.empty() || p.front() != '/') return true;
    for (std::string_view segment : split(p, '/')) {
      if (segment == "..") return true;
    }
  }
  return volume_root(source) != volume_root(destination);
}

}  // namespace tolk::harness
