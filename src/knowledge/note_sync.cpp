/*
 * Keeps one process-wide pair of callbacks behind a mutex and routes note deletions through it.
 * The deletion path works on a copy taken under the lock, so the callbacks run with the lock
 * released and may themselves install a replacement.
 */
#include "knowledge/note_sync.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/time.hpp"

namespace tolk::knowledge {

namespace {

std::mutex g_mu;
NoteSync g_sync;

NoteSync current() {
  std::lock_guard lock(g_mu);
  return g_sync;
}

}  // namespace

NoteSync install_note_sync(NoteSync sync) {
  std::lock_guard lock(g_mu);
  return std::exchange(g_sync, std::move(sync));
}

std::filesystem::path data_dir_of(const std::filesystem::path& knowledge_dir) {
  std::filesystem::path parent = knowledge_dir.parent_path();
  return parent.empty() ? knowledge_dir : parent;
}

bool queue_deletion(const std::filesystem::path& knowledge_dir, std::string_view relative) {
  NoteSync sync = current();
  if (!sync.enqueue_delete) return false;
  std::filesystem::path data_dir = data_dir_of(knowledge_dir);
  // A negative clock reading is queued as 0.
  std::int64_t ms = std::max<std::int64_t>(0, now_ms());
  if (!sync.enqueue_delete(data_dir, relative, ms)) return false;
  if (sync.start_flush) sync.start_flush(data_dir);
  return true;
}

}  // namespace tolk::knowledge
