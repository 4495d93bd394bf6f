#pragma once
// The way out of the knowledge base toward cloud sync: the knowledge outbox queues a note's
// write or deletion and flushes in the background. The outbox lives with the backend client, which
// installs its two calls here at start-up; until it does (and in tests that install none)
// nothing is queued and no flush starts.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tolk::knowledge {

struct NoteSync {
  // (data directory, relative note path, time in ms since the epoch) -> true when a
  // deletion record was queued.
  std::function<bool(const std::filesystem::path&, std::string_view, std::int64_t)> enqueue_delete;
  // Starts a flush of the outbox as a detached task; its outcome is not reported.
  std::function<void(const std::filesystem::path&)> start_flush;
  // (data directory, the write tool's input, the written relative path, time in ms) -> true
  // when a record of the written note was queued.
  std::function<bool(const std::filesystem::path&, const json&, std::string_view, std::int64_t)> enqueue_write;
};

// Replaces the process-wide calls; gives the previous ones (tests put them back).
NoteSync install_note_sync(NoteSync sync);

// The data directory of a knowledge folder: its parent (the folder itself without one).
std::filesystem::path data_dir_of(const std::filesystem::path& knowledge_dir);

// Queues the deletion of `relative` for cloud sync and, when a record was queued, starts a
// flush. False (nothing queued) while no outbox is installed.
bool queue_deletion(const std::filesystem::path& knowledge_dir, std::string_view relative);

// Queues a saved note for cloud sync, then the deletion of the note the write merged away
// (`folded_from`), and starts one flush. False (nothing queued, no flush) when the write
// makes no record or no outbox is installed.
bool queue_write(const std::filesystem::path& knowledge_dir, const json& input, std::string_view written,
                 const std::optional<std::string>& folded_from);

}  // namespace tolk::knowledge
