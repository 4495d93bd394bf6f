#include "host/navigation.hpp"

#include <string>

#include "core/text.hpp"
#include "host/app_config.hpp"
#include "host/downloads.hpp"
#include "host/ipc.hpp"

namespace tolk::host {

namespace {

bool is_frame_document(std::string_view uri) {
  return starts_with_ci_ascii(uri, std::string(kSurfaceScheme) + "://") || uri == "about:blank" ||
         uri == "about:srcdoc";
}

}  // namespace

bool is_external_link(std::string_view uri) {
  if (starts_with_ci_ascii(uri, "mailto:")) return uri.size() > 7;
  for (std::string_view s : {"http://", "https://"})
    if (starts_with_ci_ascii(uri, s)) return uri.size() > s.size();
  return false;
}

bool may_be_top_document(std::string_view uri) { return is_app_document(uri); }

NavigationVerdict classify_navigation(const NavigationRequest& r) {
  if (!r.new_window && is_app_blob(r.uri)) return NavigationVerdict::Download;
  // A click that leaves the app (or asks for a second window) goes to the system's handler;
  // a script that tries the same without the user's click is refused.
  if (r.new_window || !(is_app_document(r.uri) || is_frame_document(r.uri))) {
    return (r.user_gesture && is_external_link(r.uri)) ? NavigationVerdict::OpenExternally
                                                       : NavigationVerdict::Refuse;
  }
  return NavigationVerdict::Allow;
}

}  // namespace tolk::host
