#pragma once
// The uninstaller's in-memory scan store, as the checklist cards see it: one lookup of the
// checklist option a reference names ("<scan_id>:r3", "<scan_id>:g:settings"). Scans are
// kept per conversation and for a limited time; entries of one conversation are invisible
// to every other.
#include <string>
#include <string_view>

#include "cards/checklist_rewrite.hpp"

namespace tolk::uninstall {

// The refusal for a scan id that is unknown, of another conversation, or expired.
std::string unknown_scan_text(std::string_view scan_id);

// True when the reference's first 14 bytes are "s-" and twelve hexadecimal digits (either
// case) and its 15th byte is ":".
bool is_scan_reference(std::string_view reference);

// Not a scan reference: the option is an ordinary one. Otherwise the scan's own record of
// the row or group, or the store's refusal text for the model.
cards::ScanRefLookup checklist_item(std::string_view conversation_id, std::string_view reference,
                                    std::string_view home);

}  // namespace tolk::uninstall
