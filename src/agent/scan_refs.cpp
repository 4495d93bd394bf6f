/*
 * Rebuilds checklist options by handing the card tools a resolver that looks each reference up in
 * the uninstall scan store, under one session and one home folder. Both rewriting functions build
 * a fresh resolver per call and read the home folder again each time.
 */
#include "agent/scan_refs.hpp"

#include "core/env.hpp"
#include "core/text.hpp"
#include "platform/macos/uninstall/scan_store.hpp"

namespace tolk::agent {

namespace {

// $HOME, or the empty folder when it is unset or not valid text.
std::string home_folder() {
  std::string home = home_dir();
  return is_valid_utf8(home) ? home : std::string();
}

}  // namespace

cards::ScanRefResolver scan_ref_resolver(std::string session_id, std::string home) {
  // The closure owns both strings, so the resolver may outlive the arguments it was made from.
  return [session_id = std::move(session_id), home = std::move(home)](std::string_view reference) {
    return uninstall::store::checklist_item(session_id, reference, home);
  };
}

cards::RewrittenCard rewrite_scan_refs(std::string_view session_id, std::string_view tool_name,
                                       std::string_view payload) {
  // Tested first, so other cards are copied through without reading the home folder or the scan
  // store.
  if (tool_name != "ui_user_question") return cards::RewrittenCard{std::string(payload), std::nullopt};
  return cards::rewrite_ref_options(payload, scan_ref_resolver(std::string(session_id), home_folder()));
}

std::string rewrite_scan_refs_in_text(std::string_view session_id, std::string_view text) {
  return cards::rewrite_text_card(text, scan_ref_resolver(std::string(session_id), home_folder()));
}

}  // namespace tolk::agent
