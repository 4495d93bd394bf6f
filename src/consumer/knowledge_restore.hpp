#pragma once
// The knowledge restore: when the knowledge folder holds no notes of the user's own, it is
// filled from the backend's cloud journal. Notes appear whole or not at all and never
// replace a note that exists locally: each is staged in a file created exclusively beside
// its target and hard-linked into place, and nothing on the way follows a symbolic link.
//
// A restore by device identity can learn that this computer's notes belong to a person's
// account; it then leaves a sign-in offer (a marker file) for the frontend. Marker files in
// the data directory hold "1"; only their existence matters.
//
// One restore runs at a time; a second waits and then decides afresh. Progress and
// per-note refusals are lines on standard error beginning "[knowledge-restore] ".
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/client.hpp"
#include "journal/shared_db.hpp"

namespace tolk::consumer {

struct RestoredNote {
  std::string doc_id;  // "{category slug}/{name slug}"
  std::string body_md;
};

struct RestorePayload {
  std::vector<RestoredNote> notes;
  bool truncated = false;
  std::optional<std::string> machine;  // "claimed_by_a_person" is the value acted on
};

// GET "{base}/knowledge/restore" with "X-Device-Token" when given and the credential's
// identity headers. Throws the transport's message, "knowledge restore failed: {status}",
// the capped reader's or the JSON reader's message.
RestorePayload restore_knowledge(const std::optional<std::string>& device_token, const backend::ConsumerAuth& credential);

// The strict reading of the restore answer (exposed for tests of the shape).
RestorePayload parse_restore_payload(std::string_view body);

namespace knowledge_restore {

inline constexpr const char* kIncompleteMarker = "knowledge_restore_incomplete";
inline constexpr const char* kSignInOfferMarker = "knowledge_restore_sign_in_offer";
inline constexpr const char* kSignInDismissedMarker = "knowledge_restore_sign_in_dismissed";
inline constexpr const char* kClaimedByAPerson = "claimed_by_a_person";

// The sizes of one restore, in one place so tests can shrink them.
struct RestoreLimits {
  std::uint64_t note_bytes = 32'768;       // one note's body
  std::uint64_t budget_bytes = 8'388'608;  // the bodies written by one restore together
  std::uint64_t answer_bytes = 16'777'216;  // the answer as read
};
RestoreLimits limits();
class ScopedRestoreLimits {
 public:
  explicit ScopedRestoreLimits(RestoreLimits l);
  ~ScopedRestoreLimits();
  ScopedRestoreLimits(const ScopedRestoreLimits&) = delete;
  ScopedRestoreLimits& operator=(const ScopedRestoreLimits&) = delete;

 private:
  RestoreLimits prev_;
};

struct RestoreResult {
  std::size_t written = 0;
  bool offer_made = false;
  // The request failed (already printed as "skipped"): nothing was restored, and the
  // caller that asked for the restore hears why.
  std::optional<std::string> error;
};

// The whole restore: decides whether to pull, binds and asks the backend, writes, settles
// the markers. Never throws.
RestoreResult restore_if_empty(const std::filesystem::path& data_dir, const std::filesystem::path& knowledge_dir);

// `restore_if_empty`, then, when notes were written, the index rebuilt under the database
// lock (after the restore lock is released); a failed rebuild is printed as
// "[knowledge-restore] {reindex_failure}: {error}".
RestoreResult restore_and_reindex(const std::filesystem::path& data_dir, const std::filesystem::path& knowledge_dir,
                                  journal::SharedDb& db, std::string_view reindex_failure);

bool needs_pull(const std::filesystem::path& data_dir, const std::filesystem::path& knowledge_dir, bool signed_in);
// A note (".md", exact case) in a subfolder other than "playbooks", at any depth. Linked
// folders are not entered, so a link cycle cannot hold the search.
bool has_user_notes(const std::filesystem::path& knowledge_dir);
bool any_md_below(const std::filesystem::path& folder);

// Writes the notes that pass the doc id, size and path checks, within the budget; gives
// how many were written.
std::size_t write_restored(const std::filesystem::path& knowledge_dir, const std::vector<RestoredNote>& notes);
RestoreResult settle(const std::filesystem::path& data_dir, const std::filesystem::path& knowledge_dir,
                     bool restored_by_device, const RestorePayload& payload);

bool sign_in_offer_pending(const std::filesystem::path& data_dir);
// Throws "dismiss restore sign-in: {}" with the system's error text.
void dismiss_sign_in_offer(const std::filesystem::path& data_dir);

}  // namespace knowledge_restore

}  // namespace tolk::consumer
