#include "agent/turn_classifiers.hpp"

#include "knowledge/frontmatter.hpp"

namespace tolk::agent {

knowledge::PlaybookSource detect_source_from_content(std::string_view playbook_text) {
  return knowledge::source_from_origin(knowledge::resolve_source(knowledge::parse_fields(playbook_text)));
}

std::string_view llm_error_subreason(std::string_view error_text) {
  if (error_text.find("[response_unreadable] ") != std::string_view::npos) return "response_unreadable";
  if (error_text.starts_with("[invalid_request] ")) return "invalid_request";
  if (error_text.starts_with("[identity_required] ")) return "identity_required";
  return "llm_error";
}

}  // namespace tolk::agent
