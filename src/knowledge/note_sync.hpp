#pragma once
// The way out of the knowledge base toward cloud sync: the knowledge outbox queues a note's
// deletion and flushes in the background. The outbox lives with the backend client, which
// installs its two calls here at start-up; until it does (and in tests that install none)
// nothing is queued and no flush starts.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace tolk::knowledge {

struct NoteSync {
  // (data directory, relative note path, time in ms since the epoch) -> true when a
  // deletion record was queued.
  std::function<bool(const std::filesystem::path&, std::string_view, std::int64_t)> enqueue_delete;
  // Starts a flush of the outbox as a detached task; its outcome is not reported.
  std::function<void(const std::filesystem::path&)> start_flush;
};

// Replaces the process-wide calls; gives the previous ones (tests put them back).
NoteSync install_note_sync(NoteSync sync);

// The data directory of a knowledge folder: its parent (the folder itself without one).
std::filesystem::path data_dir_of(const std::filesystem::path& knowledge_dir);

// Queues the deletion of `relative` for cloud sync and, when a record was queued, starts a
// flush. False (nothing queued) while no outbox is installed.
bool queue_deletion(const std::filesystem::path& knowledge_dir, std::string_view relative);

}  // namespace tolk::knowledge
