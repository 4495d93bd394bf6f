/*
 * Serves the knowledge notes below the directory held in AppState, turning the library's
 * exceptions and error codes into failure answers. A read checks the path before it opens the
 * file. A delete removes the file first, and only then are the search index and the sync queue
 * brought into line with the directory.
 */
#include "commands/knowledge.hpp"

#include "app/app_state.hpp"
#include "commands/settings.hpp"
#include "core/text.hpp"
#include "knowledge/knowledge.hpp"
#include "knowledge/knowledge_tools.hpp"
#include "knowledge/note_sync.hpp"

namespace tolk::commands::knowledge {

namespace kb = tolk::knowledge;

CommandAnswer list_knowledge(const Context& ctx, const Args& args) {
  const auto& state = ctx.state<app::AppState>();
  ojson out = ojson::array();
  for (const auto& entry : kb::list_knowledge_tree(state.knowledge_dir, args.optional_text("category")))
    out.push_back(kb::to_json(entry));
  return CommandAnswer::success(std::move(out));
}

CommandAnswer read_knowledge_file(const Context& ctx, const Args& args) {
  const auto& state = ctx.state<app::AppState>();
  // The resolved path is dropped: this call is only the check, and the read below takes the
  // relative path again. A path such as ../secret.md so fails as "Invalid path" and not as "Failed
  // to read file".
  try {
    (void)kb::safe_resolve(state.knowledge_dir, args.text("path"), false);
  } catch (const std::exception& e) {
    return CommandAnswer::failure("Invalid path: " + top_message(e));
  }
  std::error_code ec;
  auto bytes = kb::read_note_beneath(state.knowledge_dir, args.text("path"), ec);
  if (!bytes) return CommandAnswer::failure("Failed to read file: " + ec.message());
  // The answer is a JSON string, which has to be UTF-8, so a file in another encoding is refused.
  if (!is_valid_utf8(*bytes)) return CommandAnswer::failure("Failed to read file: stream did not contain valid UTF-8");
  return CommandAnswer::success(std::move(*bytes));
}

CommandAnswer delete_knowledge_file(const Context& ctx, const Args& args) {
  const auto& state = ctx.state<app::AppState>();
  const std::string& path = args.text("path");
  try {
    kb::delete_knowledge_file(state.knowledge_dir, path);
  } catch (const std::exception& e) {
    return CommandAnswer::failure("Failed to delete: " + top_message(e));
  }
  // A delete that throws has already returned, so index and queue stay untouched for it.
  kb::reindex_logged(*state.db, state.knowledge_dir, "after delete");
  (void)kb::queue_deletion(state.knowledge_dir, path);
  return CommandAnswer::success(nullptr);
}

}  // namespace tolk::commands::knowledge
