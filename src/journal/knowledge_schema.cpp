/*
 * Creates the notes' full-text table inside an error context; IF NOT EXISTS lets repeated calls
 * keep existing rows.
 */
#include "journal/knowledge_schema.hpp"

namespace tolk::journal::knowledge_index {

void ensure_schema(Db& db) {
  with_context("create knowledge_fts (FTS5)", [&] {
    db.exec(
        "CREATE VIRTUAL TABLE IF NOT EXISTS knowledge_fts USING fts5("
        "path UNINDEXED, title, body, tokenize = 'porter unicode61');");
  });
}

}  // namespace tolk::journal::knowledge_index
