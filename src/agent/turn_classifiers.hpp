#pragma once
// Small judgements the turn makes about what the model produced or what went wrong: the
// origin of an activated playbook and the telemetry subreason of a failed model call.
#include <string_view>

#include "knowledge/playbooks.hpp"

namespace tolk::agent {

// The playbook's origin from its front matter: "server", "fleet" or "local"; anything else
// is bundled.
knowledge::PlaybookSource detect_source_from_content(std::string_view playbook_text);

// "response_unreadable" when the tag appears anywhere; "invalid_request" and
// "identity_required" only when the text begins with their tag; "llm_error" otherwise
// (unreachable backends included).
std::string_view llm_error_subreason(std::string_view error_text);

}  // namespace tolk::agent
