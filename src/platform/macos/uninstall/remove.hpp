#pragma once
// The uninstaller's removal run: acts on the rows the customer picked from a stored scan. It
// deletes nothing outright: items outside /Library go to their volume's Trash as the user,
// items under /Library into a root-owned staging folder through one administrator batch, and
// install receipts are forgotten only when every file they installed is gone.
//
// Fixed order of effects: the app's quit; user-domain bootouts; the user's Trash moves; the
// one administrator batch; the Trash moves of ownership-repaired items; disabling the jobs of
// items that stayed; verification and the undo record.
//
// The promises:
// - Nothing changes before the checks pass: the picked ids, the app's bundle identity, a fresh
//   re-check scan, and (when a picked row needs it) the app having quit after a polite request.
//   An app that does not quit stops the run with "{app} is still open"; no signal is sent.
// - Every change has an undo record: it is written before the first change (state
//   "in_progress", with the planned items and, before the prompt, their staging places),
//   brought up to date as the run goes, and marked "complete" at the end. A process that dies
//   in between leaves the record to say what moved.
// - Each item is checked again (device and inode) just before it moves, by the run for the
//   Trash and by root inside the batch for staging.
// - A turn cancelled while the administrator prompt is open stops the prompt, and the items
//   the run already trashed are put back: every item is where it was.
// - An item that is still in its place is never reported as removed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "platform/macos/uninstall/effects.hpp"
#include "platform/macos/uninstall/model.hpp"
#include "platform/macos/uninstall/probe.hpp"
#include "platform/macos/uninstall/scan_store.hpp"

namespace tolk::uninstall::remove {

inline constexpr std::uint32_t kStagingReapDays = 14;
inline constexpr std::chrono::seconds kQuitGrace{10};
inline constexpr std::chrono::seconds kRecheckBudget{8};
// The owner of the staging folders: root's own group differs between the systems.
#ifdef __APPLE__
inline constexpr const char* kStagingOwner = "root:wheel";
#else
inline constexpr const char* kStagingOwner = "root:root";
#endif

enum class Outcome { Trashed, Staged, Launched, SkippedChanged, SkippedProtected, PendingRemoval, Failed };
std::string_view to_text(Outcome o);

struct RowResult {
  std::string id;
  std::string path;
  std::string klass;  // serialised class
  Outcome outcome = Outcome::Failed;
  std::string detail;
  std::optional<std::string> destination;
  std::optional<json> integrity;
};

struct AdminStep {
  enum class State { NotNeeded, Ran, DeclinedOrFailed };
  State state = State::NotNeeded;
  std::string detail;  // DeclinedOrFailed only
};

struct Verify {
  std::vector<std::string> remaining_ids;
  std::vector<int> still_running_pids;
  std::vector<std::string> loaded_labels;
  std::vector<std::string> receipts_forgotten;
  std::vector<std::string> receipts_left;
};

struct Report {
  std::string run_id;
  std::string app;
  std::string bundle_id;
  std::vector<RowResult> results;
  Verify verify;
  AdminStep admin_step;
  std::optional<std::string> staging;
  std::uint32_t staging_reap_days = kStagingReapDays;
  std::optional<std::string> undo_record;
  std::optional<std::string> undo_record_error;
  bool space_freed = false;
};

[[nodiscard]] json to_json(const RowResult& r);
[[nodiscard]] json to_json(const Verify& v);
[[nodiscard]] json to_json(const Report& r);

// The re-check scan (the uninstall scan of the app path with these roots, probes and budget).
using Rescan = std::function<std::variant<Scan, std::string>(const std::string& app_path, const Roots& roots,
                                                             const PkgUtil& pkgutil, const BundleProbe& probe,
                                                             std::chrono::milliseconds budget)>;

struct Environment {
  const PkgUtil* pkgutil = nullptr;
  const BundleProbe* probe = nullptr;
  Effects* effects = nullptr;
  std::string staging_owner = kStagingOwner;
  Roots roots;
  std::chrono::milliseconds quit_grace = kQuitGrace;
  std::chrono::milliseconds recheck_budget = kRecheckBudget;
  Rescan rescan;
  // Set when the turn is cancelled; the run reads it around the administrator prompt.
  const std::atomic<bool>* cancel = nullptr;
};

// The report, or a refusal text when nothing may be changed ("Refused, nothing was changed: ...").
using RunResult = std::variant<Report, std::string>;
[[nodiscard]] RunResult run(const store::Stored& stored, const std::vector<std::string>& ids, Environment& env);

// True only when lstat of the path fails with "not found".
bool gone(const std::string& path);
// Every file the receipt installed is gone, or is about to be taken by the batch.
bool payload_gone(const std::vector<std::string>& payload, const std::vector<std::string>& planned);

// The last step of every run that got past its checks: results in scan order, the
// verification, and the undo record (completed, or removed when nothing changed after all).
void finish(Report& report, const Scan& stored, Environment& env, const std::string& app_path,
            const std::vector<std::string>& targets, const std::vector<std::string>& receipts_to_forget,
            const std::vector<std::string>& expanded_ids, const std::optional<std::string>& pending_record);

}  // namespace tolk::uninstall::remove
