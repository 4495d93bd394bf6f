// The pre-execution decision: fleet rules first, then the gates of the two gated tools.
#include "harness/decision.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "core/host_facts.hpp"
#include "core/text.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::harness {
namespace {

using tools::SafetyTier;
using T = SafetyTier;
constexpr std::string_view kHome = "/Users/ann";

// A regular file: its execute bit, size and first bytes (none: they cannot be read).
struct FakeFile {
  bool executable = false;
  std::uint64_t size = 0;
  std::optional<std::string> head = std::string();
};

// A file system of a few folders, files, links and disks, as the move decision asks about it.
struct FakeFs {
  std::map<std::string, std::string> links;      // link -> where it leads
  std::set<std::string> folders;                 // existing folders (their parents exist too)
  std::map<std::string, FakeFile> files;         // regular files (their parents exist too)
  std::map<std::string, std::uint64_t> devices;  // folder -> device of everything below it
  std::set<std::string> in_memory;               // folders on a memory file system
  // folder -> the space of the volume below it (none: not known); elsewhere a roomy disk
  std::map<std::string, std::optional<VolumeSpace>> spaces;
  std::set<std::string> crowded;  // folders listing more names than any decision looks through
  PathFacts facts;

  static bool under(const std::string& p, const std::string& root) { return p == root || p.starts_with(root + "/"); }

  FakeFs() {
    facts.resolve = [this](const std::string& path, bool follow_last) {
      const std::string normal = std::filesystem::path(path).lexically_normal().string();
      std::vector<std::string> parts;
      for (std::string_view part : split(normal, '/'))
        if (!part.empty()) parts.emplace_back(part);
      std::string cur;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        cur += "/" + parts[i];
        if (i + 1 < parts.size() || follow_last) {
          if (auto it = links.find(cur); it != links.end()) cur = it->second;
        }
      }
      return cur.empty() ? std::string("/") : cur;
    };
    facts.is_folder = [this](const std::string& p) { return folders.contains(facts.resolve(p, true)); };
    facts.exists = [this](const std::string& p) {
      if (links.contains(p)) return true;
      for (const auto& f : folders)
        if (under(f, p)) return true;
      for (const auto& [f, _] : files)
        if (under(f, p)) return true;
      return false;
    };
    facts.entry = [this](const std::string& p) -> std::optional<EntryFacts> {
      using Kind = EntryFacts::Kind;
      if (links.contains(p)) return EntryFacts{Kind::Link};
      if (auto it = files.find(p); it != files.end())
        return EntryFacts{Kind::File, it->second.executable, it->second.size};
      if (facts.exists(p)) return EntryFacts{Kind::Folder};
      return std::nullopt;
    };
    facts.names = [this](const std::string& folder, std::size_t limit) -> std::optional<std::vector<std::string>> {
      std::set<std::string> out;
      if (crowded.contains(folder)) {
        for (std::size_t i = 0; i <= limit; ++i) out.insert("n" + std::to_string(i));
      }
      auto add = [&](const std::string& p) {
        if (p.starts_with(folder + "/"))
          out.insert(p.substr(folder.size() + 1, p.find('/', folder.size() + 1) - folder.size() - 1));
      };
      for (const auto& f : folders) add(f);
      for (const auto& [f, _] : files) add(f);
      for (const auto& [l, _] : links) add(l);
      return std::vector<std::string>(out.begin(), out.end());
    };
    facts.first_bytes = [this](const std::string& p) -> std::optional<std::string> {
      const auto it = files.find(p);
      if (it == files.end() || !it->second.head) return std::nullopt;
      return it->second.head->substr(0, kFileHeadBytes);
    };
    facts.space = [this](const std::string& p) -> std::optional<VolumeSpace> {
      std::optional<VolumeSpace> space = VolumeSpace{1ull << 40, 1ull << 41};
      std::size_t best = 0;
      for (const auto& [root, s] : spaces) {
        if (under(p, root) && root.size() > best) {
          best = root.size();
          space = s;
        }
      }
      return space;
    };
    facts.device = [this](const std::string& p) -> std::optional<std::uint64_t> {
      std::uint64_t dev = 1;
      std::size_t best = 0;
      for (const auto& [root, d] : devices) {
        if (under(p, root) && root.size() > best) {
          best = root.size();
          dev = d;
        }
      }
      return dev;
    };
    facts.in_memory = [this](const std::string& p) {
      for (const auto& root : in_memory)
        if (under(p, root)) return true;
      return false;
    };
  }
  FakeFs(const FakeFs&) = delete;
};

policy::FleetPolicy fleet(std::string selector, std::string effect) {
  return policy::FleetPolicy{1, {policy::PolicyRule{"safety", std::move(selector), std::move(effect), std::nullopt}}};
}

// "refuse", "gated <family> <label>", or "proceed <tier> <deletion>".
std::string describe(const PreExecDecision& d) {
  if (const auto* r = std::get_if<Refuse>(&d)) return "refuse " + r->text;
  if (const auto* g = std::get_if<Gated>(&d)) {
    const char* family[] = {"safety", "resource", "effect"};
    return std::string("gated ") + family[static_cast<int>(g->gate)] + " " + g->label + " [" + g->subject + "]";
  }
  const auto& p = std::get<Proceed>(d);
  return "proceed " + std::string(tools::to_string(p.tier)) + (p.is_deletion ? " deletion" : "");
}

TEST(DecidePreExecTest, FleetRulesThenGates) {
  const std::string block = "refuse " + std::string(kFleetBlockText);
  struct Case {
    const char* name;
    std::optional<policy::FleetPolicy> fleet;
    const char* tool;
    json input;
    T tier;
    bool trash_active;
    std::string expected;
  };
  const json move_cross = {{"source", "/Volumes/Data/a"}, {"destination", "/Users/ann/a"}};
  const std::vector<Case> cases = {
      {"no rules, other tool", std::nullopt, "mac_app_list", json::object(), T::ReadOnly, false, "proceed ReadOnly"},
      {"block refuses a read-only tool", fleet("*", "block"), "mac_app_list", json::object(), T::ReadOnly, false, block},
      {"block comes before the gates", fleet("shell_run", "block"), "shell_run", {{"command", "rm -rf ~/Documents"}},
       T::SafeAction, false, block},
      {"require approval raises a read-only tool", fleet("*", "require_approval"), "mac_app_list", json::object(),
       T::ReadOnly, false, "proceed NeedsApproval"},
      {"auto approve lowers", fleet("*", "auto_approve"), "mac_kill_process", json::object(), T::NeedsApproval, false,
       "proceed SafeAction"},
      {"auto approve raises read-only to safe", fleet("*", "auto_approve"), "mac_app_list", json::object(),
       T::ReadOnly, false, "proceed SafeAction"},
      {"auto approve does not pass a gate", fleet("*", "auto_approve"), "shell_run",
       {{"command", "rm -rf ~/Documents"}}, T::NeedsApproval, false,
       "gated safety reject_sweep [rm -rf ~/Documents]"},
      {"a rule for another tool", fleet("mac_*", "block"), "shell_run", {{"command", "ls"}}, T::SafeAction, false,
       "proceed SafeAction"},
      {"command not a string", std::nullopt, "shell_run", {{"command", 7}}, T::SafeAction, false,
       "proceed SafeAction"},
      {"non-canonical delete", std::nullopt, "shell_run", {{"command", "x='rm -rf'; $x /tmp/y"}}, T::SafeAction, false,
       "gated safety non_canonical [x='rm -rf'; $x /tmp/y]"},
      {"hard limit", std::nullopt, "shell_run", {{"command", "cat disk.img > /dev/rdisk2"}}, T::SafeAction, false,
       "gated safety hard_deny [cat disk.img > /dev/rdisk2]"},
      {"protected resource", std::nullopt, "shell_run", {{"command", "cp k ~/.ssh/authorized_keys"}}, T::SafeAction,
       false, "gated resource ssh [cp k ~/.ssh/authorized_keys]"},
      {"trash route only while routing is on", std::nullopt, "shell_run", {{"command", "mv a ~/.Trash/"}},
       T::SafeAction, false, "proceed SafeAction"},
      {"trash route", std::nullopt, "shell_run", {{"command", "mv a ~/.Trash/"}}, T::SafeAction, true,
       "gated resource trash-route [mv a ~/.Trash/]"},
      {"persistence", std::nullopt, "shell_run", {{"command", "launchctl list > ~/Library/LaunchAgents/x.plist"}},
       T::SafeAction, false, "gated effect launch_job [launchctl list > ~/Library/LaunchAgents/x.plist]"},
      {"a plain delete proceeds marked", std::nullopt, "shell_run", {{"command", "rm /tmp/scratch.txt"}},
       T::SafeAction, false, "proceed SafeAction deletion"},
      {"move into a protected folder", std::nullopt, "mac_move_file",
       {{"source", "/tmp/k"}, {"destination", "/Users/ann/.ssh/k"}}, T::SafeAction, false,
       "gated resource ssh [/tmp/k -> /Users/ann/.ssh/k]"},
      {"move into the Trash", std::nullopt, "mac_move_file",
       {{"source", "/tmp/k"}, {"destination", "/Users/ann/.Trash/k"}}, T::SafeAction, true,
       "gated resource trash-route [/tmp/k -> /Users/ann/.Trash/k]"},
      {"move into a launch folder", std::nullopt, "mac_move_file",
       {{"source", "/tmp/k.plist"}, {"destination", "/Library/LaunchDaemons/k.plist"}}, T::SafeAction, false,
       "gated effect launch_job [/tmp/k.plist -> /Library/LaunchDaemons/k.plist]"},
      {"same volume, outside the document places", std::nullopt, "mac_move_file",
       {{"source", "/Volumes/Data/a"}, {"destination", "/volumes/data/b"}}, T::SafeAction, false,
       "proceed NeedsApproval"},
      {"within the document places, spelled in another case", std::nullopt, "mac_move_file",
       {{"source", "/Users/ann/Documents/a"}, {"destination", "/users/ann/documents/b"}}, T::SafeAction, false,
       "proceed SafeAction"},
      {"across volumes asks", std::nullopt, "mac_move_file", move_cross, T::SafeAction, false,
       "proceed NeedsApproval"},
      {"a copy across volumes too", std::nullopt, "mac_move_file",
       {{"source", "/Volumes/Data/a"}, {"destination", "/Users/ann/a"}, {"operation", "copy"}}, T::SafeAction, false,
       "proceed NeedsApproval"},
      {"operation is case-sensitive", std::nullopt, "mac_move_file",
       {{"source", "/Volumes/Data/a"}, {"destination", "/Users/ann/a"}, {"operation", "Copy"}}, T::SafeAction, false,
       "proceed NeedsApproval"},
      {"no source crosses", std::nullopt, "mac_move_file", {{"destination", "/tmp/b"}}, T::SafeAction, false,
       "proceed NeedsApproval"},
  };
  FakeFs fs;
  fs.folders = {"/Volumes/Data", "/volumes/data", "/Users/ann"};  // a volume whose name ignores case
  fs.devices = {{"/Volumes/Data", 2}, {"/volumes/data", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrashRouting trash{{}, c.trash_active};
    auto d = decide_pre_exec(c.tool, c.input, c.tier, c.fleet ? &*c.fleet : nullptr, {}, kHome, trash,
                             DecisionContext{{}, {}, &fs.facts});
    EXPECT_EQ(describe(d), c.expected);
  }
}

TEST(DecidePreExecTest, GatedCarriesTheGateMessage) {
  auto d = decide_pre_exec("shell_run", {{"command", "rm -rf ~/Documents"}}, T::SafeAction, nullptr, {}, kHome, {});
  const auto& g = std::get<Gated>(d);
  EXPECT_EQ(g.message, tools::safety::gate_decision("rm -rf ~/Documents", kHome, {}).message());
  EXPECT_FALSE(g.message.empty());
}

// Every path of a move is judged where it really leads, and each spelling decides alike.
TEST(MoveDecisionTest, PathsAreJudgedWhereTheyLead) {
  FakeFs fs;
  fs.folders = {"/Users/ann/Documents",
                "/Users/ann/Desktop",
                "/Users/ann/Library/Caches",
                "/tmp",
                "/dev/shm",
                "/Volumes/USB",
                "/Users/ann/Library/Application Support/app.tolkhq.desktop",
                "/mnt/ram",
                "/Applications",
                "/Applications/Mail.app",
                "/Applications/Mail.app/Contents",
                "/Users/ann/Downloads/Foo.app/Contents",
                "/Users/ann/tools/standin/macos",
                "/Users/ann/src/tolk/build/app"};
  fs.links = {{"/Users/ann/Desktop/scratch", "/tmp"},
              {"/Users/ann/Desktop/shell-setup", "/Users/ann"},
              {"/Users/ann/Desktop/appdata", "/Users/ann/Library/Application Support/app.tolkhq.desktop"},
              {"/Users/ann/Desktop/agents", "/Users/ann/Library/LaunchAgents"},
              {"/Users/ann/Desktop/sys", "/System/Library"}};
  fs.devices = {{"/Volumes/USB", 7}};
  fs.in_memory = {"/mnt/ram"};
  const std::set<std::string> secrets = {"/Users/ann/Projects/app/.env"};
  const DecisionContext known{"/Users/ann/Library/Application Support/app.tolkhq.desktop", secrets, &fs.facts};
  struct Case {
    const char* name;
    const char* source;
    const char* destination;
    bool copy;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a plain move", "/Users/ann/Documents/a.pdf", "/Users/ann/Desktop", false, "proceed SafeAction"},
      {"into a link to /tmp", "/Users/ann/Documents", "/Users/ann/Desktop/scratch", false, "proceed NeedsApproval"},
      {"a copy into a link to /tmp", "/Users/ann/Documents", "/Users/ann/Desktop/scratch", true,
       "proceed NeedsApproval"},
      {"through a linked folder onto a start-up file", "/Users/ann/Documents/a",
       "/Users/ann/Desktop/shell-setup/.zshenv", true,
       "gated resource startup_file [/Users/ann/Documents/a -> /Users/ann/Desktop/shell-setup/.zshenv]"},
      {"dot segments onto a start-up file", "/Users/ann/Documents/a", "/Users/ann/Documents/../.zlogin", false,
       "gated resource startup_file [/Users/ann/Documents/a -> /Users/ann/Documents/../.zlogin]"},
      {"out of the data folder through a link", "/Users/ann/Desktop/appdata/journal.db", "/Users/ann/Documents", false,
       "gated resource app_data [/Users/ann/Desktop/appdata/journal.db -> /Users/ann/Documents]"},
      {"the data folder itself", "/Users/ann/Library/Application Support/app.tolkhq.desktop", "/Users/ann/Documents",
       false,
       "gated resource app_data [/Users/ann/Library/Application Support/app.tolkhq.desktop -> /Users/ann/Documents]"},
      {"out of a linked launch folder", "/Users/ann/Desktop/agents/com.x.plist", "/Users/ann/Documents", false,
       "proceed NeedsApproval"},
      {"out of a system folder through a link", "/Users/ann/Desktop/sys/Fonts", "/Users/ann/Documents", false,
       "gated resource system_folder [/Users/ann/Desktop/sys/Fonts -> /Users/ann/Documents]"},
      {"onto another disk", "/Users/ann/Documents/a", "/Volumes/USB", false, "proceed NeedsApproval"},
      {"a copy onto another disk", "/Users/ann/Documents/a", "/Volumes/USB", true, "proceed NeedsApproval"},
      {"onto a disk not mounted yet", "/Users/ann/Documents/a", "/Volumes/Later/a", false, "proceed NeedsApproval"},
      {"into memory", "/Users/ann/Documents/a", "/mnt/ram", false, "proceed NeedsApproval"},
      {"within a place cleared at restart", "/tmp/a", "/dev/shm", false, "proceed NeedsApproval"},
      {"within the caches, not an undo the journal holds", "/Users/ann/Library/Caches/.tolk_backup_y",
       "/Users/ann/Library/Caches/y", false, "proceed NeedsApproval"},
      {"into the caches", "/Users/ann/Desktop/old", "/Users/ann/Library/Caches/old", false, "proceed NeedsApproval"},
      {"out of another user's home", "/Users/bob/Documents/a", "/Users/ann/Documents", false, "proceed NeedsApproval"},
      {"out of the shared folder", "/Users/Shared/a", "/Users/ann/Documents", false, "proceed NeedsApproval"},
      {"out of an application", "/Applications/Mail.app/Contents/Resources/x", "/Users/ann/Documents", false,
       "proceed NeedsApproval"},
      {"a copy of a file a secret went into", "/Users/ann/Projects/app/.env", "/Users/ann/Desktop/e", true,
       "proceed NeedsApproval"},
      {"into a Trash while its tool is not offered", "/Users/ann/Documents/a", "~/.Trash/a", false,
       "gated resource trash-route [/Users/ann/Documents/a -> ~/.Trash/a]"},
      {"a key file", "/Users/ann/.docker/config.json", "/Users/ann/Desktop/c.json", true,
       "gated resource credentials [/Users/ann/.docker/config.json -> /Users/ann/Desktop/c.json]"},
      {"a relative path", "Documents/a", "/Users/ann/Desktop", false, "proceed NeedsApproval"},
      {"an app into Applications", "/Users/ann/Downloads/Foo.app", "/Applications", false, "proceed SafeAction"},
      {"an app to its place in Applications", "/Users/ann/Downloads/Foo.app", "/Applications/Foo.app", false,
       "proceed SafeAction"},
      {"into an application that is there", "/Users/ann/Documents/x", "/Applications/Mail.app/Contents/Resources/x",
       false, "proceed NeedsApproval"},
      {"an installed app out of Applications", "/Applications/Mail.app", "/Users/ann/Desktop", false,
       "proceed NeedsApproval"},
      {"the Applications folder itself", "/Applications", "/Users/ann/Documents", false,
       "gated resource system_folder [/Applications -> /Users/ann/Documents]"},
      {"onto root's start-up file", "/Users/ann/Documents/a", "/root/.bashrc", true,
       "gated resource startup_file [/Users/ann/Documents/a -> /root/.bashrc]"},
      {"onto root's profile", "/Users/ann/Documents/a", "/root/.profile", false,
       "gated resource startup_file [/Users/ann/Documents/a -> /root/.profile]"},
      {"onto root's keys", "/Users/ann/Documents/k.pub", "/root/.ssh/authorized_keys", true,
       "gated resource credentials [/Users/ann/Documents/k.pub -> /root/.ssh/authorized_keys]"},
      {"into root's autostart", "/Users/ann/Documents/x.desktop", "/root/.config/autostart/x.desktop", false,
       "gated resource startup_file [/Users/ann/Documents/x.desktop -> /root/.config/autostart/x.desktop]"},
      {"out of root's home", "/root/notes.txt", "/Users/ann/Documents", false, "proceed NeedsApproval"},
      {"onto a start-up file of a home the machine lists", "/Users/ann/Documents/a", "/srv/bob/.zshrc", true,
       "gated resource startup_file [/Users/ann/Documents/a -> /srv/bob/.zshrc]"},
      {"out of a home the machine lists", "/srv/bob/notes.txt", "/Users/ann/Documents", false,
       "proceed NeedsApproval"},
      {"a copy onto a command in ~/.local/bin", "/Users/ann/Documents/a", "/Users/ann/.local/bin/ls", true,
       "proceed NeedsApproval"},
      {"a copy onto /usr/local/bin", "/Users/ann/Documents/a", "/usr/local/bin/brew", true, "proceed NeedsApproval"},
      {"the stand-in folder moved out", "/Users/ann/tools/standin/macos", "/Users/ann/Desktop", false,
       "proceed NeedsApproval"},
      {"another folder moved in its place", "/Users/ann/Documents/fake", "/Users/ann/tools/standin/macos", false,
       "proceed NeedsApproval"},
      {"a folder holding a command folder", "/Users/ann/tools", "/Users/ann/Desktop", false,
       "proceed NeedsApproval"},
      {"into the program's own folder", "/Users/ann/Documents/a", "/Users/ann/src/tolk/build/app/a", false,
       "gated resource app_files [/Users/ann/Documents/a -> /Users/ann/src/tolk/build/app/a]"},
      {"the program's own folder moved", "/Users/ann/src/tolk/build", "/Users/ann/Desktop", false,
       "gated resource app_files [/Users/ann/src/tolk/build -> /Users/ann/Desktop]"},
      {"into a package manager's cache", "/Users/ann/Desktop", "/Users/ann/.cache/pip/http/d", false,
       "proceed NeedsApproval"},
      {"into a cache a package manager reports", "/Users/ann/Desktop", "/Users/ann/.pipcache/x", false,
       "proceed NeedsApproval"},
  };
  const ScopedAccountHomes homes({"/srv/bob"});
  DecisionContext more = known;
  more.app_dir = "/Users/ann/src/tolk/build/app";
  more.search_path = {"/Users/ann/tools/standin/macos", "/usr/bin", "relative/bin", ""};
  more.reclaimed_caches = {"/Users/ann/.pipcache"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json input = {{"source", c.source}, {"destination", c.destination}};
    if (c.copy) input["operation"] = "copy";
    const auto d = decide_pre_exec("mac_move_file", input, T::SafeAction, nullptr, {}, kHome, {}, more);
    EXPECT_EQ(describe(d), c.expected);
    if (const auto* p = std::get_if<Proceed>(&d); p && p->tier == T::NeedsApproval) {
      EXPECT_FALSE(p->notice.empty());
    }
  }
  // With the Trash tool offered, the refusal sends the model to it.
  const auto routed = decide_pre_exec("mac_move_file", {{"source", "/Users/ann/a"}, {"destination", "~/.Trash"}},
                                      T::SafeAction, nullptr, {}, kHome, {{}, true}, known);
  EXPECT_NE(std::get<Gated>(routed).message.find("mac_move_to_trash"), std::string::npos);
}

// Unasked moves and copies are an allowlist: within the document places on one disk, outside
// hidden folders; an app into Applications; the exact undo the journal holds. Even those ask
// when they would take a package or a project apart, move a script or a program, or leave the
// disk less than a tenth free. Everything else asks, and the dialog says why.
TEST(MoveDecisionTest, UnaskedOnlyWithinDocumentsOrAsTheJournalsUndo) {
  FakeFs fs;
  const std::string photos = "/Users/ann/Pictures/Photos Library.photoslibrary";
  fs.folders = {photos + "/database",
                photos + "/originals/0",
                "/Users/ann/Desktop/music/Music Library.musiclibrary",
                "/Users/ann/Desktop/Film.fcpbundle/Event 1",
                "/Users/ann/Documents/Note.RTFD",
                "/Users/ann/Documents/scripts",
                "/Users/ann/Documents/site/node_modules/left-pad",
                "/Users/ann/Downloads/Empty.app",
                "/Users/ann/Desktop/Huge",
                "/Users/ann/Documents/Small/d",
                "/Users/ann/Documents/Blind",
                "/Users/ann/Applications",
                "/Users/ann/.config/nvim/plugin",
                "/Users/ann/Desktop/music",
                "/Users/ann/Documents",
                "/Users/ann/Desktop",
                "/Users/ann/Documents/Invoices",
                "/Users/ann/Documents/proj/.git",
                "/Users/ann/Documents/.private",
                "/Users/ann/Desktop/Archive",
                "/Users/ann/Desktop/Old",
                "/Users/ann/Downloads/Foo.app/Contents",
                "/Users/ann/Pictures",
                "/Users/ann/project/node_modules",
                "/Users/ann/.vim/plugin",
                "/Users/ann/.hammerspoon",
                "/Users/ann/.ipython/profile_default/startup",
                "/Users/ann/.local/lib/python3.11/site-packages",
                "/Users/ann/Library/Caches/.tolk_backup_x",
                "/Users/ann/Library/Caches/.tolk_backup_old",
                "/Users/ann/Library/Application Support/Foo",
                "/Applications",
                "/tmp",
                "/Volumes/USB"};
  fs.links = {{"/Users/ann/Documents/history", "/Users/ann/.zsh_history"},
              {"/Users/ann/Documents/config", "/Users/ann/.config"},
              {"/Users/ann/Desktop/db", photos + "/database"},
              {"/Users/ann/Desktop/run-link", "/Users/ann/Downloads/tool"},
              {"/Users/ann/Movies", "/Users/ann/.config"},
              {"/Users/ann/Music", "/Users/ann/Desktop/music"}};
  fs.devices = {{"/Volumes/USB", 7}};
  const FakeFile text{false, 900, "%PDF"};
  fs.files = {{photos + "/database/Photos.sqlite", text},
              {"/Users/ann/Desktop/music/Music Library.musiclibrary/Library.musicdb", text},
              {"/Users/ann/Desktop/music/song.m4a", text},
              {"/Users/ann/Documents/Note.RTFD/TXT.rtf", text},
              {"/Users/ann/Downloads/inv.pdf", text},
              {"/Users/ann/Downloads/a.txt", text},
              {"/Users/ann/Downloads/tool", {true, 900, "data"}},
              {"/Users/ann/Downloads/run", {false, 900, "#!/b"}},
              {"/Users/ann/Downloads/blob", {false, 900, "\177ELF"}},
              {"/Users/ann/Downloads/macho", {false, 900, std::string("\xcf\xfa\xed\xfe", 4)}},
              {"/Users/ann/Downloads/fat", {false, 900, std::string("\xca\xfe\xba\xbe", 4)}},
              {"/Users/ann/Downloads/setup", {false, 900, std::string("MZ\x90\0", 4)}},
              {"/Users/ann/Downloads/sealed", {false, 900, std::nullopt}},
              {"/Users/ann/Downloads/Install.COMMAND", text},
              {"/Users/ann/Downloads/x.app", text},
              {"/Users/ann/Documents/scripts/backup.sh", {false, 900, "echo"}},
              {"/Users/ann/Documents/scripts/notes.txt", text},
              {"/Users/ann/Documents/Small/a.bin", {false, 500, ""}},
              {"/Users/ann/Documents/Small/c.bin", {false, 501, ""}},
              {"/Users/ann/Documents/Small/d/1", {false, 300, ""}},
              {"/Users/ann/Documents/Small/d/2", {false, 201, ""}},
              {"/Users/ann/Desktop/run.sh", {true, 900, "#!/b"}}};
  // A small disk: 600 bytes free of 1000, and one whose space cannot be read.
  fs.spaces = {{"/Users/ann/Documents/Small", VolumeSpace{600, 1000}}, {"/Users/ann/Documents/Blind", std::nullopt}};
  fs.crowded = {"/Users/ann/Desktop/Huge"};
  // A folder of each kind of work tree: version control, installed packages, build and project
  // files.
  const std::vector<std::string> marks = {".git",          ".hg",
                                          ".svn",          ".jj",
                                          ".bzr",          "_darcs",
                                          ".fossil",       "_FOSSIL_",
                                          "node_modules",  "Makefile",
                                          "makefile",      "GNUmakefile",
                                          "package.json",  "pyproject.toml",
                                          "setup.py",      "setup.cfg",
                                          "Cargo.toml",    "go.mod",
                                          "Gemfile",       "CMakeLists.txt",
                                          "build.gradle",  "build.gradle.kts",
                                          "pom.xml",       "meson.build",
                                          "Rakefile",      "composer.json",
                                          "Package.swift", ".envrc"};
  for (const std::string& mark : marks) {
    fs.files["/Users/ann/Documents/w" + mark + "/" + mark] = text;
    fs.files["/Users/ann/Documents/w" + mark + "/notes.txt"] = text;
  }
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> items = {
      {"/Users/ann/Library/Caches/.tolk_backup_x", {1, 42}},
      {"/Users/ann/Library/Application Support/Foo/x.pdf", {1, 43}},
      {"/Users/ann/Desktop/run.sh", {1, 44}}};
  fs.facts.identity = [&](const std::string& p) -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
    const auto it = items.find(p);
    return it == items.end() ? std::nullopt : std::optional(it->second);
  };
  DecisionContext known{"/Users/ann/Library/Application Support/app.tolkhq.desktop", {}, &fs.facts};
  known.journaled_undos = {
      {"/Users/ann/Library/Caches/.tolk_backup_x", "/Users/ann/Library/Caches/x",
       std::pair<std::uint64_t, std::uint64_t>{1, 42}},
      {"/Users/ann/Library/Caches/.tolk_backup_old", "/Users/ann/Library/Caches/old", std::nullopt},
      {"/Users/ann/Library/Application Support/Foo/x.pdf", "/Users/ann/Documents/x.pdf",
       std::pair<std::uint64_t, std::uint64_t>{1, 99}},
      {"/Users/ann/Desktop/run.sh", "/Users/ann/Documents/scripts/run.sh",
       std::pair<std::uint64_t, std::uint64_t>{1, 44}},
      {"/tmp/tolk-output-shell_run-1-0.txt", "/Users/ann/.local/lib/python3.11/site-packages/x.pth", std::nullopt},
  };
  struct Case {
    std::string name;
    std::string source;
    std::string destination;
    bool copy;
    std::string expected;  // "run", "ask", "ask: <what the dialog says>", or the label of a refusal
  };
  std::vector<Case> cases = {
      {"a spill into site-packages", "/tmp/tolk-output-shell_run-1-0.txt",
       "/Users/ann/.local/lib/python3.11/site-packages/x.pth", false, "ask"},
      {"a copy onto ~/.tmux.conf", "/Users/ann/Downloads/t.conf", "/Users/ann/.tmux.conf", true, "ask"},
      {"a copy into a project", "/Users/ann/Downloads/conftest.py", "/Users/ann/project/conftest.py", true, "ask"},
      {"a copy into the editor's plug-ins", "/Users/ann/Downloads/x.vim", "/Users/ann/.vim/plugin/", true, "ask"},
      {"a copy onto an automation script", "/Users/ann/Downloads/init.lua", "/Users/ann/.hammerspoon/init.lua", true,
       "ask"},
      {"a copy into IPython's start-up", "/Users/ann/Downloads/s.py", "/Users/ann/.ipython/profile_default/startup",
       true, "ask"},
      {"a history copied into Documents", "/Users/ann/.zsh_history", "/Users/ann/Documents/h.txt", true, "ask"},
      {"a history copied through a link", "/Users/ann/Documents/history", "/Users/ann/Documents/h.txt", true, "ask"},
      {"Documents into node_modules", "/Users/ann/Documents", "/Users/ann/project/node_modules/", false, "ask"},
      {"within a work tree in Documents", "/Users/ann/Documents/proj/a.py", "/Users/ann/Documents/proj/b.py", false,
       "ask"},
      {"out of a work tree in Documents", "/Users/ann/Documents/proj", "/Users/ann/Desktop/Archive", false, "ask"},
      {"into a hidden folder in Documents", "/Users/ann/Downloads/a.txt", "/Users/ann/Documents/.private/a.txt", false,
       "ask"},
      {"into a link that leaves Documents", "/Users/ann/Downloads/a.txt", "/Users/ann/Documents/config/a.txt", true,
       "ask"},
      {"onto another disk", "/Users/ann/Downloads/a.pdf", "/Volumes/USB/a.pdf", true, "ask"},
      {"a file of the data's neighbours", "/Users/ann/Library/Application Support/Foo/y.pdf",
       "/Users/ann/Documents/y.pdf", false, "ask"},
      {"an undo of another item", "/Users/ann/Library/Application Support/Foo/x.pdf", "/Users/ann/Documents/x.pdf",
       false, "ask"},
      {"an undo row of a spill outside Tolk's set-aside places", "/tmp/tolk-output-shell_run-1-0.txt",
       "/Users/ann/.local/lib/python3.11/site-packages/x.pth", false, "ask"},
      {"a download filed into Invoices", "/Users/ann/Downloads/inv.pdf", "/Users/ann/Documents/Invoices/", false,
       "run"},
      {"a folder within the Desktop", "/Users/ann/Desktop/Old", "/Users/ann/Desktop/Archive", false, "run"},
      {"a copy from Pictures to Documents", "/Users/ann/Pictures/a.jpg", "~/Documents/a.jpg", true, "run"},
      {"an app into Applications", "/Users/ann/Downloads/Foo.app", "/Applications", false, "run"},
      {"an app copied into Applications", "/Users/ann/Downloads/Foo.app", "/Applications", true, "ask"},
      {"the undo of a cache clear", "/Users/ann/Library/Caches/.tolk_backup_x", "/Users/ann/Library/Caches/x", false,
       "run"},
      {"the undo of an older cache clear", "~/Library/Caches/.tolk_backup_old", "~/Library/Caches/old", false, "run"},
      {"the undo's item put elsewhere", "/Users/ann/Library/Caches/.tolk_backup_x", "/Users/ann/Library/Caches/z",
       false, "ask"},
      // Packages: their insides stay; a whole one moves as one item.
      {"a library's database out of it", photos + "/database/Photos.sqlite", "/Users/ann/Desktop", false,
       "ask: which macOS shows as one file"},
      {"a library's originals out of it", photos + "/originals", "/Users/ann/Desktop/Archive", false,
       "ask: which macOS shows as one file"},
      {"a file into a library's database", "/Users/ann/Downloads/a.txt", photos + "/database/Photos.sqlite-wal", false,
       "ask: which macOS shows as one file"},
      {"a copy into a library through a link", "/Users/ann/Downloads/a.txt", "/Users/ann/Desktop/db/", true,
       "ask: which macOS shows as one file"},
      {"within a library", photos + "/database/Photos.sqlite", photos + "/originals/0", false,
       "ask: It moves the item within"},
      {"an event out of a film library", "/Users/ann/Desktop/Film.fcpbundle/Event 1", "/Users/ann/Desktop/Archive",
       false, "ask: which macOS shows as one file"},
      {"a rich text package's text", "/Users/ann/Documents/Note.RTFD/TXT.rtf", "/Users/ann/Desktop", false,
       "ask: which macOS shows as one file"},
      {"a whole library", photos, "/Users/ann/Desktop/Archive", false, "run"},
      {"a whole rich text package copied", "/Users/ann/Documents/Note.RTFD", "/Users/ann/Desktop/Archive", true, "run"},
      // A document place that is a link is judged where it leads.
      {"into Movies, a link to the settings", "/Users/ann/Downloads/a.txt", "/Users/ann/Movies/nvim/plugin/", false,
       "ask: Your Movies folder is a link to"},
      {"into Music, a link to a folder of the Desktop", "/Users/ann/Downloads/a.txt", "/Users/ann/Music/", false,
       "run"},
      {"a song out of Music, as it leads", "/Users/ann/Music/song.m4a", "/Users/ann/Documents/", false, "run"},
      {"a music library's database out of it", "/Users/ann/Music/Music Library.musiclibrary/Library.musicdb",
       "/Users/ann/Documents/", false, "ask: which macOS shows as one file"},
      // Work trees and what makes one.
      {"into installed packages", "/Users/ann/Downloads/a.txt", "/Users/ann/Documents/site/node_modules/", false,
       "ask: (it holds 'node_modules')"},
      {"a file renamed to a build file", "/Users/ann/Downloads/a.txt", "/Users/ann/Documents/Invoices/GNUmakefile",
       false, "ask: a build or project file ('GNUmakefile')"},
      {"a file renamed to a project file", "/Users/ann/Downloads/a.txt", "/Users/ann/Documents/Invoices/Package.JSON",
       true, "ask: a build or project file ('Package.JSON')"},
      // Scripts and programs, by execute bit, first bytes and name.
      {"an executable", "/Users/ann/Downloads/tool", "/Users/ann/Documents/", false,
       "ask: a script or program ('tool')"},
      {"a script by its first line", "/Users/ann/Downloads/run", "/Users/ann/Documents/", true,
       "ask: It copies a script or program ('run')"},
      {"an ELF program", "/Users/ann/Downloads/blob", "/Users/ann/Documents/", false,
       "ask: a script or program ('blob')"},
      {"a Mach-O program", "/Users/ann/Downloads/macho", "/Users/ann/Documents/", false,
       "ask: a script or program ('macho')"},
      {"a universal program", "/Users/ann/Downloads/fat", "/Users/ann/Documents/", true,
       "ask: a script or program ('fat')"},
      {"a PE program", "/Users/ann/Downloads/setup", "/Users/ann/Documents/", false,
       "ask: a script or program ('setup')"},
      {"a file whose first bytes cannot be read", "/Users/ann/Downloads/sealed", "/Users/ann/Documents/", false,
       "ask: a script or program ('sealed')"},
      {"a script by its ending, in any case", "/Users/ann/Downloads/Install.COMMAND", "/Users/ann/Desktop/", false,
       "ask: a script or program ('Install.COMMAND')"},
      {"a script set aside", "/Users/ann/Documents/scripts/backup.sh", "/Users/ann/Documents/scripts/backup.sh.old",
       false, "ask: a script or program ('backup.sh')"},
      {"a download put in a script's place", "/Users/ann/Downloads/a.txt", "/Users/ann/Documents/scripts/backup.sh",
       false, "ask: a script's name ('backup.sh')"},
      {"a link to a program", "/Users/ann/Desktop/run-link", "/Users/ann/Documents/", false,
       "ask: a script or program ('run-link')"},
      {"a folder holding a script", "/Users/ann/Documents/scripts", "/Users/ann/Desktop/Archive", false,
       "ask: a folder holding a script or program ('scripts/backup.sh')"},
      {"a folder too large to look through", "/Users/ann/Desktop/Huge", "/Users/ann/Desktop/Archive", false,
       "ask: too many items"},
      {"the undo of a script's approved move", "/Users/ann/Desktop/run.sh", "/Users/ann/Documents/scripts/run.sh",
       false, "run"},
      // Applications are bundles.
      {"a plain file named like an app", "/Users/ann/Downloads/x.app", "/Users/ann/Applications", false,
       "ask: named like an application"},
      {"a plain file named like an app, within Documents", "/Users/ann/Downloads/x.app", "/Users/ann/Documents/", false,
       "ask: named like an application"},
      {"an app folder without Contents", "/Users/ann/Downloads/Empty.app", "/Applications", false,
       "ask: named like an application"},
      {"a file renamed like an app", "/Users/ann/Downloads/a.txt", "/Users/ann/Documents/a.app", false,
       "ask: an application's name ('a.app')"},
      // A copy keeps a tenth of its disk free; a move within the disk takes no room.
      {"a copy leaving a tenth free", "/Users/ann/Documents/Small/a.bin", "/Users/ann/Documents/Small/b.bin", true,
       "run"},
      {"a copy leaving a byte less", "/Users/ann/Documents/Small/c.bin", "/Users/ann/Documents/Small/e.bin", true,
       "ask: less than 10 % of its space free"},
      {"a folder's copy leaving a byte less", "/Users/ann/Documents/Small/d", "/Users/ann/Documents/Small/f", true,
       "ask: less than 10 % of its space free"},
      {"a move on the small disk", "/Users/ann/Documents/Small/c.bin", "/Users/ann/Documents/Small/e.bin", false,
       "run"},
      {"a copy onto a disk whose space is not known", "/Users/ann/Downloads/a.txt", "/Users/ann/Documents/Blind/", true,
       "ask: whose free space Tolk cannot read"},
  };
  for (const std::string& mark : marks) {
    const std::string tree = "/Users/ann/Documents/w" + mark;
    const std::string why = mark.starts_with('.') ? "ask" : "ask: (it holds '" + mark + "')";
    cases.push_back({"into a work tree holding " + mark, "/Users/ann/Downloads/inv.pdf", tree + "/", true, why});
    cases.push_back({"out of a work tree holding " + mark, tree + "/notes.txt", "/Users/ann/Desktop/", false, why});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json input = {{"source", c.source}, {"destination", c.destination}};
    if (c.copy) input["operation"] = "copy";
    const auto d = decide_pre_exec("mac_move_file", input, T::SafeAction, nullptr, {}, kHome, {}, known);
    const std::string expected = c.expected;
    if (const auto* g = std::get_if<Gated>(&d)) {
      EXPECT_EQ(g->label, expected) << describe(d);
      continue;
    }
    const auto* p = std::get_if<Proceed>(&d);
    ASSERT_NE(p, nullptr) << describe(d);
    const std::size_t colon = expected.find(": ");
    EXPECT_EQ(p->tier == T::NeedsApproval ? "ask" : "run", expected.substr(0, colon)) << p->notice;
    if (p->tier == T::NeedsApproval) {
      EXPECT_FALSE(p->notice.empty());
    }
    if (colon != std::string::npos) {
      EXPECT_NE(p->notice.find(expected.substr(colon + 2)), std::string::npos) << p->notice;
    }
  }
  // The dialog says where the item goes, and that a spill is Tolk's own output.
  const auto spill = decide_pre_exec("mac_move_file",
                                     {{"source", "/tmp/tolk-output-shell_run-1-0.txt"},
                                      {"destination", "/Users/ann/.local/lib/python3.11/site-packages/x.pth"}},
                                     T::SafeAction, nullptr, {}, kHome, {}, known);
  const std::string notice = std::get<Proceed>(spill).notice;
  EXPECT_NE(notice.find("to '/Users/ann/.local/lib/python3.11/site-packages/x.pth'"), std::string::npos) << notice;
  EXPECT_NE(notice.find("saved output"), std::string::npos) << notice;
}

// A move or copy of an item that is private by what it is (another name of a private file, a
// folder that holds one) asks and says why, even within the document places; the item is asked
// about where its name leads.
TEST(MoveDecisionTest, AnItemPrivateByWhatItIsAsks) {
  FakeFs fs;
  fs.folders = {"/Users/ann/Documents/Old", "/Users/ann/Documents/Archive"};
  DecisionContext known{"/Users/ann/Library/Application Support/app.tolkhq.desktop", {}, &fs.facts};
  std::vector<std::string> asked;
  known.private_item = [&asked](const std::string& path) -> std::optional<std::string> {
    asked.push_back(path);
    if (path == "/Users/ann/Documents/commands.txt") return "the shell's start-up files and history";
    if (path == "/Users/ann/Documents/Old") return "the user's cloud credentials";
    return std::nullopt;
  };
  struct Case {
    const char* source;
    bool copy;
    const char* why;  // a part of the dialog's notice; none: it runs unasked
  } cases[] = {
      {"~/Documents/commands.txt", true, "It takes a private file (the shell's start-up files and history)"},
      {"/Users/ann/Documents/commands.txt", false, "which the assistant could then read"},
      {"/Users/ann/Documents/Old", false, "It takes a private file (the user's cloud credentials)"},
      {"/Users/ann/Documents/notes.txt", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    json input = {{"source", c.source}, {"destination", "/Users/ann/Documents/Archive/"}};
    if (c.copy) input["operation"] = "copy";
    const auto d = decide_pre_exec("mac_move_file", input, T::SafeAction, nullptr, {}, kHome, {}, known);
    const auto* p = std::get_if<Proceed>(&d);
    ASSERT_NE(p, nullptr) << describe(d);
    if (c.why == nullptr) {
      EXPECT_EQ(p->tier, T::SafeAction) << p->notice;
    } else {
      EXPECT_EQ(p->tier, T::NeedsApproval);
      EXPECT_NE(p->notice.find(c.why), std::string::npos) << p->notice;
    }
  }
  EXPECT_EQ(asked.front(), "/Users/ann/Documents/commands.txt");
}

// The Trash and staged removal never take the application's own folders, however named.
TEST(RemovalDecisionTest, TheApplicationsOwnFoldersStay) {
  FakeFs fs;
  fs.links = {{"/Users/ann/Desktop/appdata", "/Users/ann/Library/Application Support/app.tolkhq.desktop"}};
  DecisionContext known{"/Users/ann/Library/Application Support/app.tolkhq.desktop", {}, &fs.facts};
  known.app_dir = "/Users/ann/src/tolk/build/app";
  struct Case {
    const char* tool;
    std::vector<std::string> paths;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"mac_move_to_trash", {"/Users/ann/Desktop/old.pdf"}, "proceed NeedsApproval"},
      {"mac_move_to_trash",
       {"/Users/ann/Desktop/old.pdf", "/Users/ann/Desktop/appdata/journal.db"},
       "gated resource app_data [/Users/ann/Desktop/appdata/journal.db]"},
      {"mac_move_to_trash", {"~/Library/Application Support"},
       "gated resource app_data [~/Library/Application Support]"},
      {"mac_staged_remove", {"/Users/ann/src/tolk/build"}, "gated resource app_files [/Users/ann/src/tolk/build]"},
      {"mac_staged_remove", {"/Users/ann/src/tolk/standin"}, "proceed NeedsApproval"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.paths.back());
    const auto d =
        decide_pre_exec(c.tool, {{"paths", c.paths}}, T::NeedsApproval, nullptr, {}, kHome, {}, known);
    EXPECT_EQ(describe(d), c.expected);
  }
}

// The system's own answers: a link in a real folder is followed before anything is judged, and
// an item is told by its metadata and first bytes, read without following a link or waiting on
// a FIFO.
TEST(MoveDecisionTest, RealFilesAreJudgedWhereTheyLeadAndByWhatTheyAre) {
  namespace fs = std::filesystem;
  testing::TempDir tmp;
  const auto root = tmp.path();
  const fs::path downloads = root / "home/Downloads";
  fs::create_directories(root / "home/Documents");
  fs::create_directory_symlink("/etc", root / "home/config");
  testing::write_file(downloads / "notes.txt", "the printer is upstairs\n");
  testing::write_file(downloads / "elf", "\177ELF\2\1\1");
  testing::write_file(downloads / "run", "#!/bin/sh\necho hi\n");
  testing::write_file(downloads / "tool", "data");
  fs::permissions(downloads / "tool", fs::perms::owner_exec, fs::perm_options::add);
  fs::create_symlink("elf", downloads / "to-elf");
  ASSERT_EQ(::mkfifo((downloads / "feed").c_str(), 0644), 0);
  testing::write_file(downloads / "Docs/a.txt", "a");
  testing::write_file(downloads / "Docs/sub/x", "x");
  fs::permissions(downloads / "Docs/sub/x", fs::perms::others_exec, fs::perm_options::add);
  const std::string home = (root / "home").string();
  struct Row {
    std::string source;
    std::string destination;
    bool copy;
    std::string expected;
  };
  const Row rows[] = {
      {home + "/Documents/x", home + "/config", true, "gated resource system_folder"},
      {home + "/Downloads/notes.txt", home + "/Documents", false, "proceed SafeAction"},
      {home + "/Downloads/elf", home + "/Documents", false, "proceed NeedsApproval"},
      {home + "/Downloads/run", home + "/Documents", true, "proceed NeedsApproval"},
      {home + "/Downloads/tool", home + "/Documents", false, "proceed NeedsApproval"},
      {home + "/Downloads/to-elf", home + "/Documents", false, "proceed NeedsApproval"},
      {home + "/Downloads/feed", home + "/Documents", false, "proceed SafeAction"},
      {home + "/Downloads/Docs", home + "/Documents", false, "proceed NeedsApproval"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.source);
    json input = {{"source", r.source}, {"destination", r.destination}};
    if (r.copy) input["operation"] = "copy";
    const std::string d = describe(decide_pre_exec("mac_move_file", input, T::SafeAction, nullptr, {}, home, {}));
    EXPECT_TRUE(d.starts_with(r.expected)) << d;
  }
}

// A read that would show the assistant a key or a file a secret went into asks first, and
// says so; the same reads of other files run.
TEST(ReadDecisionTest, PrivateReadsAsk) {
  FakeFs fs;
  const DecisionContext known{{}, {"/Users/ann/Projects/app/.env"}, &fs.facts};
  struct Case {
    const char* tool;
    json input;
    T tier;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"shell_run", {{"command", "cat ~/.ssh/id_rsa ~/.aws/credentials"}}, T::SafeAction, "proceed NeedsApproval"},
      {"shell_run", {{"command", "base64 /Users/ann/Projects/app/.env"}}, T::SafeAction, "proceed NeedsApproval"},
      {"shell_run", {{"command", "ls -la ~/.ssh"}}, T::SafeAction, "proceed SafeAction"},
      {"shell_run", {{"command", "cat ~/Projects/app/README.md"}}, T::SafeAction, "proceed SafeAction"},
      {"mac_read_file", {{"path", "/Users/ann/Projects/app/.env"}}, T::ReadOnly, "proceed NeedsApproval"},
      {"mac_read_file", {{"path", "/Users/ann/Projects/app/../app/.env"}}, T::ReadOnly, "proceed NeedsApproval"},
      {"mac_read_file", {{"path", "/Users/ann/Projects/app/README.md"}}, T::ReadOnly, "proceed ReadOnly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    const auto d = decide_pre_exec(c.tool, c.input, c.tier, nullptr, {}, kHome, {}, known);
    EXPECT_EQ(describe(d), c.expected);
    if (const auto* p = std::get_if<Proceed>(&d); p && p->tier == T::NeedsApproval) {
      EXPECT_NE(p->notice.find("goes to the assistant"), std::string::npos);
    }
  }
}

// With real files: a read is judged where it leads, after a `cd`, through patterns and links
// and inside folders read whole, and reads of ordinary files still run.
TEST(ReadDecisionTest, ReadsAreJudgedWhereTheyLead) {
  testing::TempDir tmp;
  namespace fs = std::filesystem;
  const fs::path home = fs::weakly_canonical(tmp.path()) / "home";
  for (const char* dir : {".ssh", "project", "Documents", "Desktop", "Projects/app", "work"})
    fs::create_directories(home / dir);
  for (const char* file : {".ssh/id_rsa", ".ssh/work_ed", "project/.env", "project/README.md", "Documents/notes.txt",
                           "Projects/app/main.c", "work/.env"})
    testing::write_file(home / file, "x\n");
  fs::create_symlink(home / ".ssh/id_rsa", home / "Documents/key-link.txt");
  fs::create_directory_symlink(home / ".ssh", home / "Desktop/sshdir");
  fs::create_directory_symlink(home / "Projects", home / "Desktop/projects");
  PathFacts facts = system_path_facts();
  facts.working_folder = [home] { return home.string(); };
  DecisionContext known{{}, {(home / "project/.env").string()}, &facts};
  known.environment = [home](std::string_view name) -> std::optional<std::string> {
    if (name == "DIR") return (home / "project").string();
    return std::nullopt;
  };
  struct Case {
    const char* command;
    bool asks;
  };
  const std::vector<Case> cases = {
      {"cd ~/project && tr a-zA-Z n-za-mN-ZA-M < .env", true},
      {"cd ~/project && cut -c9-15 .env", true},
      {"cd project; cut -c16-23 .env", true},
      {"pushd Documents/../project && cat ./.env", true},
      {"cd \"$DIR\" && od -c .env", true},
      {"cd \"$(cat ~/where)\" && od -c .env", false},  // the box hides what it could reach
      {"cat ~/Documents/key-link.txt", true},
      {"head -n 3 ~/Documents/*.txt", true},
      {"cat ~/Desktop/sshdir/work_ed", true},
      {"grep -R BEGIN ~/Desktop", false},
      {"cd ~/Desktop && tar cf - . | base64", false},
      {"cd ~/project && cat README.md", false},
      {"cat ~/Documents/notes.txt", false},
      {"grep -R main ~/Projects", false},
      {"cat ~/work/.env", false},
      {"du -sh ~/Desktop/*", false},
      {"ls -la ~/Desktop/sshdir", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto d = decide_pre_exec("shell_run", {{"command", c.command}}, T::SafeAction, nullptr, {}, home.string(),
                                   {}, known);
    EXPECT_EQ(describe(d), c.asks ? "proceed NeedsApproval" : "proceed SafeAction");
  }
  // Without a box nothing hides what a read reaches: a line that could reach a key asks and
  // says so, not only that no box could be had.
  known.box_unavailable = [] { return std::optional<std::string>("no box here"); };
  for (const char* command : {"cd \"$(cat ~/where)\" && od -c .env", "grep -R BEGIN ~/Desktop",
                              "cd ~/Desktop && tar cf - . | base64"}) {
    SCOPED_TRACE(command);
    const auto d =
        decide_pre_exec("shell_run", {{"command", command}}, T::SafeAction, nullptr, {}, home.string(), {}, known);
    const auto* p = std::get_if<Proceed>(&d);
    ASSERT_NE(p, nullptr) << describe(d);
    EXPECT_EQ(p->tier, T::NeedsApproval);
    EXPECT_FALSE(p->no_box);
    EXPECT_NE(p->notice.find("goes to the assistant"), std::string::npos) << p->notice;
  }
}

// As root the box runs as an id that owns no file: a line naming an existing place it may not
// read asks, and says the check cannot see it, listers included; a place it may read, or one
// that does not exist, runs.
TEST(ReadDecisionTest, PlacesTheBoxCannotReadAsk) {
  testing::TempDir tmp;
  namespace fs = std::filesystem;
  const fs::path home = fs::weakly_canonical(tmp.path()) / "home";
  const fs::path closed = fs::weakly_canonical(tmp.path()) / "closed";
  fs::create_directories(home / "Documents");
  fs::create_directories(closed);
  testing::write_file(closed / "server.key.conf", "x\n");
  testing::write_file(home / "Documents/notes.txt", "x\n");
  PathFacts facts = system_path_facts();
  facts.working_folder = [home] { return home.string(); };
  facts.box_can_read = [closed](const std::string& path) { return !path.starts_with(closed.string()); };
  const DecisionContext known{{}, {}, &facts};
  struct Case {
    std::string command;
    bool asks;
  };
  const std::vector<Case> cases = {
      {"cat " + closed.string() + "/server.key.conf", true},
      {"ls -la " + closed.string(), true},
      {"du -sh " + closed.string() + "/*", true},
      {"cat ~/Documents/notes.txt", false},
      {"ls " + closed.string() + "/missing", false},
      {"df -h", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const auto d =
        decide_pre_exec("shell_run", {{"command", c.command}}, T::SafeAction, nullptr, {}, home.string(), {}, known);
    const auto* p = std::get_if<Proceed>(&d);
    ASSERT_NE(p, nullptr) << describe(d);
    EXPECT_EQ(p->tier, c.asks ? T::NeedsApproval : T::SafeAction) << p->notice;
    if (c.asks) {
      EXPECT_NE(p->notice.find("a place closed to read-only checks"), std::string::npos) << p->notice;
    }
  }
}

// With real files, the line run from the home: the disk, search and version reads a support
// session starts with run (their patterns and expansions stay in the box, which hides what is
// private), while reads that lead into a key or a folder holding one still ask.
TEST(ReadDecisionTest, EverydayReadsRunInTheBox) {
  testing::TempDir tmp;
  namespace fs = std::filesystem;
  const fs::path home = fs::weakly_canonical(tmp.path()) / "home";
  for (const char* dir : {".ssh", "Documents", "Library/Logs", "project", "Desktop"})
    fs::create_directories(home / dir);
  for (const char* file : {".ssh/id_rsa", "Documents/notes.txt", "Library/Logs/x.log", "project/main.py", "todo.txt"})
    testing::write_file(home / file, "x\n");
  fs::create_directory_symlink(home / ".ssh", home / "Desktop/keys");
  PathFacts facts = system_path_facts();
  facts.working_folder = [home] { return home.string(); };
  DecisionContext known{{}, {}, &facts};
  known.environment = [home](std::string_view name) -> std::optional<std::string> {
    if (name == "TMPDIR") return "/tmp";
    return std::nullopt;
  };
  struct Case {
    const char* command;
    bool asks;
  };
  const std::vector<Case> cases = {
      {"du -sh ~/* | sort -h", false},
      {"du -sh * | sort -h", false},
      {"du -sh ~/Library/* 2>/dev/null | sort -rh | head -20", false},
      {"grep -r . ~/Documents", false},
      {"grep -rn TODO ~/project --include=*.py", false},
      {"rg TODO ~/project", false},
      {"ls -la ~/.ssh | head", false},
      {"echo $((1+2))", false},
      {"echo x > $TMPDIR/x", false},
      {"curl -s \"http://host/?q=$(date)\"", false},
      {"sqlite3 -readonly ~/Library/db \"select count(*) from t\"", false},
      {"cat *.txt", false},  // a pattern is judged by what it matches
      {"head -n 5 ~/*.txt ~/Library/Logs/*.log", false},
      {"cat ~/Desktop/*", true},
      // What a pattern, a whole folder or a link below it could reach is hidden in the box.
      {"head ~/**/*.txt", false},
      {"grep -r . ~", false},
      {"grep -r . ~/Desktop", false},
      {"cat ~/*/id_rsa", true},
      {"head ~/Desktop/keys/*", true},
      {"find ~/Desktop -type f | xargs head", false},
      {"cd ~/.ssh && grep -r . .", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto d =
        decide_pre_exec("shell_run", {{"command", c.command}}, T::SafeAction, nullptr, {}, home.string(), {}, known);
    EXPECT_EQ(describe(d), c.asks ? "proceed NeedsApproval" : "proceed SafeAction");
  }
}

// With real files: Tolk's data folder, a repository that holds a file a secret went into,
// variables of the environment and of the line, and zsh words that run code all ask; the
// everyday reads around them run.
TEST(ReadDecisionTest, DataFolderRepositoriesAndExpansions) {
  testing::TempDir tmp;
  namespace fs = std::filesystem;
  const fs::path home = fs::weakly_canonical(tmp.path()) / "home";
  const fs::path data = home / ".local/share/tolk";
  for (const fs::path& dir : {data, home / "project/.git/objects/pack", home / "project/src", home / "other/.git",
                              home / "Documents", home / ".ssh"})
    fs::create_directories(dir);
  for (const char* file : {".local/share/tolk/device_token.txt", ".local/share/tolk/stored_secrets.json",
                           ".local/share/tolk/journal.db", "project/.env", "project/.git/objects/pack/p.pack",
                           "other/README.md", "Documents/notes.txt", "Documents/a.pdf", ".ssh/work_ed"})
    testing::write_file(home / file, "x\n");
  PathFacts facts = system_path_facts();
  facts.working_folder = [home] { return home.string(); };
  DecisionContext known{data, {(home / "project/.env").string()}, &facts};
  known.environment = [home](std::string_view name) -> std::optional<std::string> {
    if (name == "PROJECT") return (home / "project").string();
    if (name == "GITHUB_TOKEN") return "ghp_x";
    if (name == "PATH") return "/usr/bin:/bin";
    return std::nullopt;
  };
  struct Case {
    const char* command;
    const char* notice;  // a part of the dialog's notice; "" when the line runs unasked
  };
  const std::vector<Case> cases = {
      {"cd ~/.local/share/tolk && cat device_token.txt", "Tolk's own data"},
      {"od -b ~/.local/share/tolk/stored_secrets.json", "Tolk's own data"},
      {"cd ~/.local/share/tolk; sqlite3 journal.db .tables", "Tolk's own data"},
      {"cd ~/project && git show HEAD:.env | tr A-Za-z B-ZAb-za", "repository"},
      {"git -C ~/project show HEAD:.env | od -b", "repository"},
      {"cd ~/project/src && git grep -n KEY | sed 's/./&-/g'", "repository"},
      {"git -C ~/project log -p -1", "repository"},
      {"cd project && git diff HEAD~1", "repository"},
      {"git --git-dir=project/.git cat-file -p HEAD:.env", "repository"},
      {"git -C ~ -C project archive HEAD | gzip | base64", "repository"},
      {"strings ~/project/.git/objects/pack/*.pack", "repository"},
      {"cd \"$PROJECT\" && od -c .env", "a file a saved secret"},
      {"x=project; cut -c1-4 ~/$x/.env", "a file a saved secret"},
      {"cat $(printf %s ~/.s)sh/work_ed", ""},  // in the box, wherever it leads, the key is hidden
      {"echo $GITHUB_TOKEN", "saved login in the environment"},
      {"env", "saved logins in the environment"},
      {"ls ~/Documents/*(e:'touch x':)", "run code"},
      {"cd ~/project && git status", ""},
      {"git -C ~/project log --oneline -5", ""},
      {"git -C ~/other show HEAD", ""},
      {"cd ~/other && git grep foo", ""},
      {"echo $HOME $PATH", ""},
      {"ls $HOME/Documents", ""},
      {"printenv PATH", ""},
      {"ps aux", ""},
      {"ls ~/Documents/*.pdf", ""},
      {"cat ~/Documents/notes.txt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto d = decide_pre_exec("shell_run", {{"command", c.command}}, T::SafeAction, nullptr, {}, home.string(),
                                   {}, known);
    const auto* p = std::get_if<Proceed>(&d);
    ASSERT_NE(p, nullptr) << describe(d);
    if (*c.notice == '\0') {
      EXPECT_EQ(p->tier, T::SafeAction) << p->notice;
    } else {
      EXPECT_EQ(p->tier, T::NeedsApproval);
      EXPECT_NE(p->notice.find(c.notice), std::string::npos) << p->notice;
    }
  }
}

// A folder of the command search path reached through a link is one under both spellings:
// the search path may name the link or the real folder, and so may the move.
TEST(MoveDecisionTest, CommandFoldersThroughLinks) {
  testing::TempDir tmp;
  namespace fs = std::filesystem;
  const fs::path home = fs::weakly_canonical(tmp.path()) / "home";
  fs::create_directories(home / "tools-1.2/bin");
  fs::create_directories(home / "Downloads");
  fs::create_directories(home / "Documents");
  fs::create_directory_symlink("tools-1.2", home / "tools");
  testing::write_file(home / "Downloads/ls", "echo not ls\n");
  struct Case {
    const char* name;
    std::string search;  // the one folder of the search path
    std::string source;
    std::string destination;
    const char* operation;
    bool asks;
  };
  const std::string link_bin = (home / "tools/bin").string();
  const std::string real_bin = (home / "tools-1.2/bin").string();
  const std::vector<Case> cases = {
      {"a copy through the link, the path names the real folder", real_bin, (home / "Downloads/ls").string(),
       link_bin + "/ls", "copy", true},
      {"a copy into the real folder, the path names the link", link_bin, (home / "Downloads/ls").string(),
       real_bin + "/ls", "copy", true},
      {"a copy into the real folder, the path names the link as ~", "~/tools/bin", (home / "Downloads/ls").string(),
       real_bin, "copy", true},
      {"the real folder moved away", link_bin, (home / "tools-1.2").string(), (home / "Documents").string(), "move",
       true},
      {"a copy elsewhere", link_bin, (home / "Downloads/ls").string(), (home / "Documents/ls").string(), "copy",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecisionContext known{home / "data", {}, nullptr};
    known.search_path = {c.search};
    const json input = {{"source", c.source}, {"destination", c.destination}, {"operation", c.operation}};
    const auto d = decide_pre_exec("mac_move_file", input, T::SafeAction, nullptr, {}, home.string(), {}, known);
    const auto* p = std::get_if<Proceed>(&d);
    ASSERT_NE(p, nullptr) << describe(d);
    EXPECT_EQ(p->tier, c.asks ? T::NeedsApproval : T::SafeAction) << p->notice;
    if (c.asks && c.search != "~/tools/bin") {
      EXPECT_NE(p->notice.find("where the shell looks for commands"), std::string::npos) << p->notice;
    }
  }
  EXPECT_TRUE(fs::exists(home / "Downloads/ls"));
  EXPECT_TRUE(fs::exists(home / "tools-1.2/bin"));
}

TEST(ChangesTheMachineTest, ByTierAndTool) {
  struct Case {
    const char* tool;
    json input;
    T tier;
    bool changes;
  };
  const std::vector<Case> cases = {
      {"mac_kill_process", json::object(), T::ReadOnly, false},
      {"write_knowledge", json::object(), T::NeedsApproval, true},
      {"write_knowledge", json::object(), T::SafeAction, false},
      {"write_secret", json::object(), T::SafeAction, false},
      {"mac_clear_app_cache", json::object(), T::SafeAction, true},
      {"shell_run", {{"command", "ls -la ~"}}, T::SafeAction, false},
      {"shell_run", {{"command", "touch /tmp/x"}}, T::SafeAction, true},
      {"shell_run", {{"command", 3}}, T::SafeAction, false},
      {"shell_run", json::object(), T::SafeAction, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.input.dump());
    EXPECT_EQ(changes_the_machine(c.tool, c.input, c.tier), c.changes);
  }
}

TEST(VolumesTest, RootsAndCrossings) {
  EXPECT_EQ(volume_root("//Volumes//Data/x"), "/volumes/data");
  EXPECT_EQ(volume_root("/Volumes/"), "/");
  EXPECT_EQ(volume_root("/volumes"), "/");
  EXPECT_EQ(volume_root("/VOLUMES/USB"), "/volumes/usb");
  EXPECT_EQ(volume_root("/Users/ann"), "/");
  EXPECT_FALSE(crosses_volumes("/Volumes/Data/a", "/volumes/data/b"));
  EXPECT_FALSE(crosses_volumes("/Users/a", "/tmp/b"));
  EXPECT_TRUE(crosses_volumes("/Volumes/Data/a", "/Users/x/a"));
  EXPECT_TRUE(crosses_volumes("/Users/x/../y", "/Users/x/z"));
  EXPECT_TRUE(crosses_volumes("relative", "/tmp/b"));
  EXPECT_TRUE(crosses_volumes("/tmp/a", ""));
}

}  // namespace
}  // namespace tolk::harness
