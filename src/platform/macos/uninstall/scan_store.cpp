#include "platform/macos/uninstall/scan_store.hpp"

namespace tolk::uninstall {

namespace {

constexpr std::size_t kScanIdBytes = 14;  // "s-" and twelve hexadecimal digits

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string unknown_scan_text(std::string_view scan_id) {
  return "scan_id " + std::string(scan_id) +
         " is unknown or has expired. Run mac_uninstall_app with action \"scan\" again and use the new scan_id.";
}

bool is_scan_reference(std::string_view reference) {
  if (reference.size() <= kScanIdBytes || !reference.starts_with("s-") || reference[kScanIdBytes] != ':') return false;
  for (std::size_t i = 2; i < kScanIdBytes; ++i)
    if (!is_hex(reference[i])) return false;
  return true;
}

cards::ScanRefLookup checklist_item(std::string_view /*conversation_id*/, std::string_view reference,
                                    std::string_view /*home*/) {
  if (!is_scan_reference(reference)) return cards::ScanRefLookup::not_scan_ref();
  // The scans themselves join with the uninstall tool; until a scan is stored, every scan id
  // is unknown to the store.
  return cards::ScanRefLookup::refused(unknown_scan_text(reference.substr(0, kScanIdBytes)));
}

}  // namespace tolk::uninstall
