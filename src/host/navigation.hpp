#pragma once
// Where the window may go. Its pages stay on the app's own origin; frames may show staged
// server documents; a link the user follows to the web or to mail goes to the system's
// handler instead; everything else is refused.
#include <string_view>

namespace tolk::host {

// Download: a file the page itself made (a blob of the app origin) is saved, not shown.
enum class NavigationVerdict { Allow, Refuse, OpenExternally, Download };

struct NavigationRequest {
  std::string_view uri;
  bool new_window = false;    // target=_blank, window.open
  bool user_gesture = false;  // the user clicked
};

// The web view does not say whether a navigation is for the top document or a frame, so
// this admits what either may show; a top document that is not of the app origin is caught
// when it commits (`may_be_top_document`).
NavigationVerdict classify_navigation(const NavigationRequest& request);

// Only documents of the app's own origin may be the window's top document.
bool may_be_top_document(std::string_view uri);

// http, https and mailto: what a link may hand to the system's handler.
bool is_external_link(std::string_view uri);

}  // namespace tolk::host
