#pragma once
// The full-text table of the knowledge notes. Its layout belongs to the knowledge index;
// the journal only has to create it during the migration to schema 15.
#include "journal/db.hpp"

namespace tolk::journal::knowledge_index {

// Creates `knowledge_fts` when missing; context "create knowledge_fts (FTS5)".
void ensure_schema(Db& db);

}  // namespace tolk::journal::knowledge_index
