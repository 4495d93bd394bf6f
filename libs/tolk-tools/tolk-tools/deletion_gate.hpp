#pragma once
// The deletion gate: the first safety gate a shell command line meets before it runs.
//
// A delete may run only when its targets are written out plainly (absolute or `~`-rooted,
// no pipes, variables, substitutions or wrappers), it does not sweep a protected folder
// whole, a target inside a protected folder has been looked at first in the same
// conversation, and it does not reach an application's auto-recovery data. The hard limits
// are applied on the way, to every command.
//
// Everything here is pure. The set of inspected paths belongs to the execution harness and
// is handed in; inspected_paths tells the harness what to add after a command has run.
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolk-tools/shell_read.hpp"

namespace tolk::tools::safety {

enum class GateKind { Allow, NonCanonical, InspectThenDelete, RejectSweep, RecoveryData, HardDeny };

// The name the harness records for the gate that refused: "" for Allow, else e.g.
// "non_canonical".
std::string_view gate_tag(GateKind kind);

// The gate's answer; a refusal must reach the model, so it cannot be dropped.
class [[nodiscard]] GateDecision {
 public:
  GateDecision() = default;
  static GateDecision allow() { return {}; }
  static GateDecision refuse(GateKind kind, std::string message) {
    return GateDecision(kind, std::move(message));
  }

  GateKind kind() const { return kind_; }
  bool allowed() const { return kind_ == GateKind::Allow; }
  // The text the model receives; empty for Allow.
  const std::string& message() const { return message_; }
  std::string_view tag() const { return gate_tag(kind_); }

  bool operator==(const GateDecision&) const = default;

 private:
  GateDecision(GateKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  GateKind kind_ = GateKind::Allow;
  std::string message_;
};

// An application's auto-recovery folder that lives inside Caches but is not a cache.
struct RecoveryTree {
  std::string_view root;    // the application's cache folder, `~` form
  std::string_view folder;  // the recovery folder's name, somewhere below root
  std::string_view app;
  std::string_view action;  // what the user must do before the folder may be cleared
};

// Keys (norm form) the conversation has looked at with a read-only command.
using InspectedSet = std::set<std::string>;

// The decision for one shell command line. `home` is the value of HOME ("" when unset).
GateDecision gate_decision(std::string_view command, std::string_view home,
                           const InspectedSet& inspected);

// Some simple command of the line deletes files (also through a nested shell script, a
// command substitution, `xargs` or `find`).
bool is_deletion(std::string_view command);

// Operands of a delete word (rm, srm, unlink, shred, rmdir) and roots of a destructive find,
// as written, and what the commands that find runs delete besides find's own files: their
// delete operands, the roots of a find they run, the targets of a shell script they run
// (words holding the `{}` placeholder are left out). Each once, in the order the commands
// stand in the line. The hard limits judge these too.
Tokens delete_targets_raw(std::string_view text);

// Readable targets (anchored at `/`, `~` or `$HOME`, with no substitution, brace, other
// variable or dot segment) with the home folder expanded, glob tails cut off, duplicates, empty
// texts and `/` dropped.
std::vector<std::string> canonical_delete_targets(std::string_view command,
                                                  std::string_view home);

// Keys that the read-only commands of the line looked at (ls, du, wc, cat, stat, file, tree,
// head, tail, grep and a non-destructive find), read only where a shell cuts the line and
// not inside substitutions. May hold duplicates.
std::vector<std::string> inspected_paths(std::string_view command, std::string_view home);

// The recovery tree the path is in, holds, or is an ancestor of; nullptr when none.
const RecoveryTree* recovery_tree_hit(std::string_view path, std::string_view home);

}  // namespace tolk::tools::safety
