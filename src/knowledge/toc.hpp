#pragma once
// The knowledge base's table of contents for the system prompt: every note listed by
// category, kept per folder while the folder's files are unchanged.
#include <filesystem>
#include <string>

namespace tolk::knowledge {

// The table-of-contents text, empty when the folder holds no notes. Throws tolk::Error only
// when the folder cannot be listed; the turn then uses the empty text.
std::string knowledge_toc_cached(const std::filesystem::path& knowledge_dir);

}  // namespace tolk::knowledge
