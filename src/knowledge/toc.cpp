#include "knowledge/toc.hpp"

namespace tolk::knowledge {

// The notes listing and its categories join with the knowledge base; until then no note is
// known and the contents are empty, which the prompt treats as "no knowledge index".
std::string knowledge_toc_cached(const std::filesystem::path& /*knowledge_dir*/) { return {}; }

}  // namespace tolk::knowledge
