#pragma once
// Checklist references in cards, bound to the session and the user's home folder: before a
// question card reaches the user, the options that name rows of an uninstall scan are
// rebuilt from the scan's own record, and references the scan no longer has are dropped or
// refused. The rewriting rules are the card tools'; this file supplies the resolver.
#include <string>
#include <string_view>

#include "cards/checklist_rewrite.hpp"

namespace tolk::agent {

// Looks references up in the uninstall scan store for this session and home folder.
cards::ScanRefResolver scan_ref_resolver(std::string session_id, std::string home);

// Only "ui_user_question" payloads are rewritten; any other card comes back unchanged.
// Throws cards::StaleScanChecklist when none of the checklist's references resolves.
cards::RewrittenCard rewrite_scan_refs(std::string_view session_id, std::string_view tool_name,
                                       std::string_view payload);

// The same for a card written as a fenced JSON block in the assistant's final text; a stale
// checklist there becomes an apology. Never fails.
std::string rewrite_scan_refs_in_text(std::string_view session_id, std::string_view text);

}  // namespace tolk::agent
