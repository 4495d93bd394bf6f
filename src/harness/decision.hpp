#pragma once
// The pre-execution decision: before any tool runs, the organisation's fleet rules and the
// command safety gates settle whether the call is refused, held back by a gate, or may
// proceed, and at which approval tier. Fleet rules come first (a block refuses outright;
// require-approval and auto-approve set the tier, and the gates still run after them), then
// the gates of "shell_run" and "mac_move_file". Every other tool proceeds at its tier.
//
// Pure: reads its arguments only, changes nothing, never fails. What it needs of the file
// system (where links lead, device numbers, memory file systems) comes through PathFacts.
//
// Every path a tool changes is judged the same way whatever tool names it and however it is
// spelled: "~", ".." and the links of existing folders are resolved first. A file move (and
// a copy) is refused when a path lies in a start-up place, a credential place, a system
// folder, the application's own data folder or (as destination) a Trash; a move waits for
// approval when it takes an item out of another user's home, an application bundle or a
// launch folder, into a cache a reclaim empties, a place cleared at restart or a folder the
// shell looks commands up in, or onto another volume; moving such a command folder asks too;
// so does taking an item that is private by what it is (another name of a private file).
// Whatever none of that refuses or asks about still runs without a dialog only from an
// allowlist: the exact undo of a change the journal recorded (back where it came from, the very
// item); a move or copy within the user's document places (Desktop, Documents, Downloads,
// Movies, Music, Pictures) on one disk, outside hidden folders, where a place that is itself a
// link counts only where it leads; or an application bundle moved from them into an
// Applications folder. The last two still ask when they would take a package (a folder macOS
// shows as one file) or a work tree (version control, installed packages, a build or project
// file) apart, move or copy a script or a program or name an item as one, move an "*.app" that
// is no bundle, or, as a copy, leave the disk less than a tenth free; the dialog says which.
// Deciding that reads metadata and a file's first bytes only, never through a link or from a
// FIFO, and runs nothing. Every other move or copy asks, and the dialog says where the item
// goes; a tool's spilled output is named as Tolk's own file.
// The application's own folder is treated as its data folder. The Trash and staged removal
// never take the data folder or the application's own. A shell command or file read that
// would show the assistant a key, a saved login (the environment's among them), Tolk's own data
// or a file a saved secret went into waits for approval, and the dialog says so: its paths are
// judged where they lead (after a `cd`, through patterns and links, as zsh expands them). So
// does a line whose words make zsh run code of its own while it expands them (a glob
// qualifier, an evaluating parameter flag). A move's folders of the command search path are
// compared with their links resolved too.
// A shell command that would run unasked asks instead when the box it would run in cannot be
// had, and the dialog says why.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "policy/fleet_policy.hpp"
#include "tolk-tools/deletion_gate.hpp"
#include "tolk-tools/sensitive_paths.hpp"
#include "tolk-tools/types.hpp"

namespace tolk::harness {

inline constexpr std::string_view kFleetBlockText =
    "Action blocked by fleet policy. Contact your IT administrator.";

// The dialog's notice where a call asks only because no box can be had for it, in a person's
// words; the technical reason goes to the log. The frontend shows it once per conversation
// (in the person's language) and the short form on the dialogs after it.
inline constexpr std::string_view kNoBoxNotice =
    "Tolk usually runs checks like this in a closed-off area, where they cannot change anything or see your "
    "private files. This computer cannot set up that area right now, so Tolk asks you first.";

// Which gate held a call back: the shell safety gate (deletion and hard limits), the
// protected-resource or trash-route gate, or the persistence gate.
enum class GateFamily : std::uint8_t { Safety, Resource, Effect };

struct Refuse {
  std::string text;
  bool operator==(const Refuse&) const = default;
};

struct Gated {
  std::string label;    // the refusal kind or the gate's tag
  std::string subject;  // the command line, or "{source} -> {destination}"
  std::string message;  // the gate's own text for the model
  GateFamily gate = GateFamily::Safety;
  bool operator==(const Gated&) const = default;
};

struct Proceed {
  tools::SafetyTier tier = tools::SafetyTier::ReadOnly;
  bool is_deletion = false;  // only a shell command the gate library reads as a deletion
  // Why the decision itself asks for approval, for the dialog (what a read shows the
  // assistant, where a move leaves the item); empty when it adds no reason of its own.
  std::string notice = {};
  // It asks only because no box can be had for it (the notice is kNoBoxNotice).
  bool no_box = false;
  bool operator==(const Proceed&) const = default;
};

using PreExecDecision = std::variant<Refuse, Gated, Proceed>;

// The Trash folders handed to the trash-route gates, and whether those gates run at all
// (only while the server policy activates "mac_move_to_trash").
struct TrashRouting {
  std::vector<std::string> roots;
  bool active = false;
};

// One entry of the file system by its own metadata (a link is itself, never followed).
struct EntryFacts {
  enum class Kind : std::uint8_t { File, Folder, Link, Other };
  Kind kind = Kind::Other;
  bool executable = false;  // a regular file with an execute bit
  std::uint64_t size = 0;   // of a regular file
};

// The free and the whole space of one volume, in bytes.
struct VolumeSpace {
  std::uint64_t available = 0;
  std::uint64_t total = 0;
};

// How many first bytes of a file the decision reads to tell a script or a program: "#!" and
// the magic numbers of the executable formats fit in them.
inline constexpr std::size_t kFileHeadBytes = 4;

// What the file system says about the paths of a move. The system's own answers come from
// `system_path_facts`; tests hand in their own, so the decision stays a function of its
// arguments. Every path handed in is absolute.
struct PathFacts {
  // The path with the links of its existing folders resolved and "." and ".." folded; with
  // `follow_last`, a link at its last component too. A part that does not exist is kept as
  // written.
  std::function<std::string(const std::string& path, bool follow_last)> resolve;
  // The path is an existing folder (links followed).
  std::function<bool(const std::string& path)> is_folder;
  // The path exists (a link counts as itself).
  std::function<bool(const std::string& path)> exists;
  // The device number of the path itself, or else of its nearest existing folder.
  std::function<std::optional<std::uint64_t>(const std::string& path)> device;
  // The nearest existing folder of the path lies on a file system kept in memory (tmpfs).
  std::function<bool(const std::string& path)> in_memory;
  // The paths an absolute pattern matches, as a shell expands it (bounded). None: no match.
  std::function<std::vector<std::string>(const std::string& pattern)> glob;
  // Where the links below an existing folder lead, as tools::safety::ReadFacts says. None:
  // no links.
  std::function<tools::safety::ReadFacts::Links(const std::string& folder)> links_below;
  // The folder a shell command starts in. None: not known.
  std::function<std::string()> working_folder;
  // The device and inode of the path itself (a link is itself). None, or no answer: not known.
  std::function<std::optional<std::pair<std::uint64_t, std::uint64_t>>(const std::string& path)> identity = {};
  // Whether what runs in the box may read the path by permissions (box_can_read). None: it may
  // read what the user may.
  std::function<bool(const std::string& path)> box_can_read = {};
  // What the entry at the path is (a link is itself). None for the answer: nothing is there.
  // None for the fact: not known, so an item cannot be told apart from a program.
  std::function<std::optional<EntryFacts>(const std::string& path)> entry = {};
  // The names in a folder, at most `limit` + 1 of them. None: it cannot be listed.
  std::function<std::optional<std::vector<std::string>>(const std::string& folder, std::size_t limit)> names = {};
  // The first bytes (at most kFileHeadBytes) of a regular file, read without following a link
  // or waiting on a FIFO or a device. None: it is no regular file, or cannot be read.
  std::function<std::optional<std::string>(const std::string& path)> first_bytes = {};
  // The space of the volume of the path's nearest existing folder. None: not known.
  std::function<std::optional<VolumeSpace>(const std::string& path)> space = {};
};

// A move the change journal recorded as the undo of a change Tolk made: the item it left at
// `source` goes back to `destination`, where it came from. `identity` is the device and inode
// of that item as the change left it; none for rows written before it was recorded.
struct JournaledUndo {
  std::string source;
  std::string destination;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> identity;
};
[[nodiscard]] const PathFacts& system_path_facts();

// What the decision knows beyond the call: the application's own data folder, the files a
// saved secret was written to (from the change journal, every session), and the file
// system's answers (none: the system's own).
struct DecisionContext {
  std::filesystem::path data_dir;
  std::set<std::string> secret_files;
  const PathFacts* facts = nullptr;
  // The folder the running program lives in; empty: none.
  std::filesystem::path app_dir = {};
  // The folders the shell tool looks commands up in (`command_search_path`).
  std::vector<std::string> search_path = {};
  // More folders a cache reclaim can empty: where this machine's package managers keep theirs.
  std::vector<std::string> reclaimed_caches = {};
  // Why a shell command could not run unasked: the box every unasked run goes into cannot be
  // had (see HarnessHooks::box_unavailable). Asked only of a call that would otherwise run
  // without a dialog. Unset: the box is there.
  std::function<std::optional<std::string>()> box_unavailable = {};
  // The environment a shell command starts with, as its words are expanded. None: the
  // application's own, read when the decision is made.
  tools::safety::Environment environment = {};
  // The undo moves the change journal holds, of every session (see JournaledUndo).
  std::vector<JournaledUndo> journaled_undos = {};
  // What the item at an absolute path (links followed) is private as by what the shell box
  // hides, known by identity rather than by name: another name (a hard link) of a private file,
  // a file in a hidden folder, a folder that holds one. Asked of a move's or copy's source.
  // Unset: nothing is known beyond the lists.
  std::function<std::optional<std::string>(const std::string& path)> private_item = {};
};

// The tools that run a program with arguments the model chose (a command line, a host, an
// address, a log predicate): run without a dialog, they run in the box.
[[nodiscard]] bool runs_in_box(std::string_view tool_name);
// The tools that read a file the model names: they refuse what is private for reading, and are
// told the data folder and the files secrets went into, as the box is.
[[nodiscard]] bool reads_named_files(std::string_view tool_name);

[[nodiscard]] PreExecDecision decide_pre_exec(std::string_view tool_name, const json& input, tools::SafetyTier tier,
                                              const policy::FleetPolicy* fleet,
                                              const tools::safety::InspectedSet& inspected, std::string_view home,
                                              const TrashRouting& trash, const DecisionContext& context = {});

// Whether the call changes the machine, judged from its tier: ReadOnly never, NeedsApproval
// always; at SafeAction a shell command only when it is state-changing, "write_secret" and
// "write_knowledge" never, every other tool always.
[[nodiscard]] bool changes_the_machine(std::string_view tool_name, const json& input, tools::SafetyTier tier);

// A move counts as one between volumes unless both paths are absolute, free of ".." segments
// and on the same volume root.
[[nodiscard]] bool crosses_volumes(std::string_view source, std::string_view destination);
// "/volumes/<name>" (slashes collapsed, lower-cased) for a path on a mounted volume, else "/".
[[nodiscard]] std::string volume_root(std::string_view path);

}  // namespace tolk::harness
