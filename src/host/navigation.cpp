#include "host/navigation.hpp"

#include <string>

#include "core/text.hpp"
#include "host/app_config.hpp"
#include "host/ipc.hpp"

namespace tolk::host {

namespace {

bool has_scheme(std::string_view uri, std::string_view scheme_with_colon) {
  return starts_with_ci_ascii(uri, scheme_with_colon);
}

bool is_surface_document(std::string_view uri) {
  return has_scheme(uri, std::string(kSurfaceScheme) + "://");
}

}  // namespace

bool is_external_link(std::string_view uri) {
  if (has_scheme(uri, "mailto:")) return uri.size() > 7;
  for (std::string_view s : {"http://", "https://"})
    if (has_scheme(uri, s)) return uri.size() > s.size();
  return false;
}

NavigationVerdict classify_navigation(const NavigationRequest& r) {
  if (r.new_window) {
    // No second window: a link meant for one goes to the system's handler.
    return (r.user_gesture && is_external_link(r.uri)) ? NavigationVerdict::OpenExternally
                                                       : NavigationVerdict::Refuse;
  }
  if (r.main_frame) {
    if (is_app_document(r.uri)) return NavigationVerdict::Allow;
    if (r.user_gesture && is_external_link(r.uri)) return NavigationVerdict::OpenExternally;
    return NavigationVerdict::Refuse;
  }
  // Frames: staged server documents, and the empty documents a frame starts with.
  if (is_surface_document(r.uri) || r.uri == "about:blank" || r.uri == "about:srcdoc")
    return NavigationVerdict::Allow;
  return NavigationVerdict::Refuse;
}

}  // namespace tolk::host
