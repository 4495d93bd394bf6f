#pragma once
// What a program the model chose runs in when nobody approved it: the box of the process
// runner (core/box.hpp), built for each call from the one set of lists. Inside it nothing is
// written but a small scratch, and these places are hidden, by their real paths and with no
// link or mount followed to them:
// exactly what `private_for_reading` (sensitive_paths.hpp) calls private:
// - the credential places of the lists, by path and by name anywhere in the home (an SSH key
//   in `deploy/`, a browser profile's `Cookies` or `logins.json`, a `.pem` or `.p12`);
// - private keys by what they hold, under any name, in any folder of the home, package stores
//   and caches included (`~/Downloads/ec2-prod.pem`, `~/.cache/x/deploy`), and in the system's
//   configuration places (`/etc`, `/usr/local/etc`, …; home_index.hpp);
// - shell history, every program's history and the home's start-up files;
// - Tolk's own data folder, every file a saved secret was written to, and the `.git` of a
//   work tree that holds one (a committed secret is read back through the repository);
// - every other account's home, and the system's own secrets (password hashes, sudo rules,
//   host keys).
// - key files where the servers and tools of the whole machine keep theirs (`/etc`,
//   `/usr/local/etc`, `/opt/homebrew/etc`, ...: `system_key_places`), by name, and any file
//   there that holds a key, found by the same kept search as the home's;
// - what the shell's start-up files load (`~/.extra`, a ZDOTDIR's `.zshrc`, oh-my-zsh's custom
//   folder), found by reading them.
// A hidden file's other names (hard links) that the search of the home found are hidden with
// it. A box is not built, and the call must ask instead, when the box itself is missing on
// this machine, when a hidden file has a name outside what was searched, when the home holds
// more entries than the search takes, or while the start-up search of the home still runs.
// The same places, as identities (`private_identities`), decide what the file readers refuse
// and what the mover asks about.
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/box.hpp"
#include "core/json.hpp"
#include "platform/macos/home_index.hpp"
#include "tolk-tools/sensitive_paths.hpp"

namespace tolk::platform::macos {

// What only the harness knows about the call: it hands these to the tool under
// kHarnessBoxKey (an object with "data_dir" and "private_files").
struct BoxKnown {
  std::string data_dir;
  std::vector<std::string> private_files;  // files a saved secret was written to
};

// Reserved input keys only the harness sets: the user approved this very call (it runs
// unboxed), and what the box must also hide.
inline constexpr std::string_view kHarnessApprovedKey = "__harness_approved__";
inline constexpr std::string_view kHarnessBoxKey = "__harness_box__";

// How long a search of the places may be taken over by the run that follows its decision.
inline constexpr std::chrono::milliseconds kBoxPlacesReuse{2000};

struct BoxPlaces {
  std::vector<std::string> hidden;         // real paths, existing when searched
  std::optional<std::string> unavailable;  // why no box can be built for this call
};

// The places to hide for a run with this home, searched now. Never throws.
[[nodiscard]] BoxPlaces box_places(const std::string& home, const BoxKnown& known);
// The same, taken over once from the last search when it was made for the same home and
// knowledge less than kBoxPlacesReuse ago (the decision of the call about to run).
[[nodiscard]] BoxPlaces recent_box_places(const std::string& home, const BoxKnown& known);

// Entries of a private folder looked at for a file with a second name, at most.
inline constexpr std::size_t kMaxPrivateFolderEntries = 10'000;

// What the box hides, known by what each thing is rather than by a name: every hidden regular
// file by its identity (device and inode), every hidden folder by its real path, and every file
// in a hidden folder that has more than one name (a hard link) by its identity. A tool that
// reads a file itself (the readers) asks about the file it opened, and the mover about the item
// it is to take, so no spelling, link, "..", /proc/self/root or other hard link reaches what the
// box hides. Files with more than one name are looked for only when a question needs them, in
// the hidden folders of the home and the data folder (where the box itself looks for them), at
// most kMaxPrivateFolderEntries entries of each folder.
class PrivateIdentities {
 public:
  // What a file (an open file's fstat, and the real path it was opened at) is private as ("the
  // user's cloud credentials"); none when it is none of the box's. When the box's places could
  // not be searched (`unavailable`), or a hidden folder on the file's disk is too large to look
  // through, a file with more than one name cannot be vouched for and is private as
  // kUnvouchedHardLink.
  [[nodiscard]] std::optional<std::string> of_file(const struct stat& st, const std::string& real_path) const;
  // The same for a path (links followed): a file as above, a folder by what it holds (a hidden
  // place, or a file with another name that is private).
  [[nodiscard]] std::optional<std::string> of_path(const std::string& path) const;
  // Why the box's places could not be searched for this home; none when they were.
  [[nodiscard]] const std::optional<std::string>& unavailable() const { return unavailable_; }

 private:
  friend PrivateIdentities private_identities(const std::string& home, const BoxKnown& known);
  using Identity = std::pair<dev_t, ino_t>;
  struct OtherNames {
    std::map<Identity, std::string> files;  // a file with more than one name -> a hidden name of it
    std::set<dev_t> unsearched;             // disks with a hidden folder too large to look through
  };
  const OtherNames& other_names() const;
  std::string what(const std::string& hidden_name) const;
  std::optional<std::string> of_folder(const std::string& real) const;

  std::string home_;
  std::string home_real_;
  tools::safety::PrivateKnown known_;
  std::map<Identity, std::string> files_;   // every hidden regular file -> a hidden name of it
  std::vector<std::string> folders_;        // every hidden folder, by its real path
  bool some_file_has_other_names_ = false;  // a hidden regular file has more than one name
  std::optional<std::string> unavailable_;
  mutable std::optional<OtherNames> other_names_;
};

// A file with more than one name that cannot be checked against the box's private files.
inline constexpr std::string_view kUnvouchedHardLink =
    "a file with more than one name on disk (a hard link), which Tolk could not check against the private files";

// The box's private places of this home as identities, from the last search when it was made
// moments ago (recent_box_places: a reader costs no second search), else searched now.
[[nodiscard]] PrivateIdentities private_identities(const std::string& home, const BoxKnown& known);

// Why a call could not run unasked now (the box is missing here, or cannot be built for
// this home); none when it can. Used by the decision to make such a call ask.
[[nodiscard]] std::optional<std::string> box_unavailable(const std::string& home, const BoxKnown& known);

// The box for a run with this home, or the reason there is none.
struct BoxFor {
  std::optional<BoxSpec> spec;
  std::string why;  // when there is no spec
};
[[nodiscard]] BoxFor box_for(const std::string& home, const BoxKnown& known);

// How a call whose program and arguments the model chose runs: as it stands when the user
// approved it, else in the box (reaching these TCP ports besides the diagnostics' own); with
// neither it does not run, and `why` says so. Read from the harness's keys of its input.
struct CallBox {
  bool approved = false;
  std::optional<BoxSpec> spec;
  std::string why;
};
[[nodiscard]] CallBox call_box(const nlohmann::json& input, const std::vector<int>& more_ports = {});

// The places to show in a hidden-place note, at most; the rest are counted.
inline constexpr std::size_t kMaxHiddenPlacesNamed = 3;

// What a boxed command's result says when the command names a place the box hid (a path at or
// inside one, or a folder that holds one), so the model does not take "empty" for the truth:
// "~/.ssh is hidden from read-only checks; its contents are not shown. …". Paths of the
// command are read as written, "~" and relative ones (from `cwd`) included, links resolved.
// `hidden` are the box's hidden places (real paths); none when the command names none.
[[nodiscard]] std::optional<std::string> hidden_places_note(std::string_view command,
                                                            const std::vector<std::string>& hidden,
                                                            const std::string& home, const std::string& data_dir,
                                                            const std::string& cwd);

// What a boxed result says when the box kept a check from this machine's own ports, so that
// the model does not call the service at `reached` ("127.0.0.1:18431") down.
[[nodiscard]] std::string closed_ports_note(std::string_view reached);

// What the harness knows, read back from a run input (absent key: nothing more is known).
[[nodiscard]] BoxKnown box_known_of(const nlohmann::json& input);
// The same, as the one reading of what is private takes it (a reader's refusals). A call the
// user approved was asked about the files secrets went into, so they are not among them.
[[nodiscard]] tools::safety::PrivateKnown private_known_of(const nlohmann::json& input);
// What a reader's check against the box's places is told: as box_known_of, and likewise without
// the files secrets went into once the user approved the call.
[[nodiscard]] BoxKnown reader_box_known(const nlohmann::json& input);
[[nodiscard]] nlohmann::json box_known_json(const BoxKnown& known);

}  // namespace tolk::platform::macos
