#pragma once
// The knowledge commands: the user browses, opens and deletes the notes the agent keeps.
#include "commands/dispatcher.hpp"

namespace tolk::commands::knowledge {

// "category" (optional): the notes as KnowledgeEntry objects.
CommandAnswer list_knowledge(const Context& ctx, const Args& args);
// "path": the note's text; "Invalid path: {}" or "Failed to read file: {}".
CommandAnswer read_knowledge_file(const Context& ctx, const Args& args);
// "path": deletes the note, rebuilds the index, queues the deletion for cloud sync; null, or
// "Failed to delete: {}".
CommandAnswer delete_knowledge_file(const Context& ctx, const Args& args);

}  // namespace tolk::commands::knowledge
