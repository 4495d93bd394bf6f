#pragma once
// Where the window may go. The main frame stays on the app's own origin; a link the user
// follows to the web or to mail goes to the system's handler instead; frames may show
// staged server documents and nothing else.
#include <string_view>

namespace tolk::host {

enum class NavigationVerdict { Allow, Refuse, OpenExternally };

struct NavigationRequest {
  std::string_view uri;
  bool main_frame = true;
  bool new_window = false;    // target=_blank, window.open
  bool user_gesture = false;  // the user clicked
};

NavigationVerdict classify_navigation(const NavigationRequest& request);

// http, https and mailto: what a link may hand to the system's handler.
bool is_external_link(std::string_view uri);

}  // namespace tolk::host
