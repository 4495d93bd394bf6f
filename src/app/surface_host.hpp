#pragma once
// Server documents shown inside the frontend's window: staged in memory under a token and
// served on the app's own "tolksurface" scheme as whole pages under a strict policy (no
// network, no forms, no frames, no plugins; inline script/style and data-URL images/fonts).
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/builder.hpp"

namespace tolk::app {

inline constexpr std::string_view kSurfaceScheme = "tolksurface";
inline constexpr std::size_t kMaxStagedDocuments = 8;
inline constexpr std::string_view kSurfaceCsp =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; "
    "font-src data:; connect-src 'none'; form-action 'none'; frame-src 'none'; "
    "object-src 'none'; base-uri 'none'";

struct StagedDocument {
  std::string token;
  std::string page;
};

// The whole page served for `body`: the wrapper with the policy and the body inserted as
// they are.
std::string wrap_surface_page(std::string_view body);

class SurfaceHostState {
 public:
  // Keeps the wrapped body under `token` (the newest 8 stay) and returns "/" + token.
  std::string stage(std::string_view body, std::string_view token);
  // The page of the oldest document whose token the path names (leading "/"s stripped).
  std::optional<std::string> body_for(std::string_view path) const;
  void clear();
  void clear_token(std::string_view token);

 private:
  mutable std::mutex mu_;
  std::vector<StagedDocument> docs_;  // staging order, oldest first
};

// The path of a request URI: after the authority, before any query or fragment; "/" when
// that is empty.
std::string request_path(std::string_view uri);

// Answers one "tolksurface" request: 200 with the page, 404 without, 500 when the answer
// cannot be built. `state` may be null (before setup registered it): 404.
SchemeResponse serve_surface(const SurfaceHostState* state, const SchemeRequest& request);

// The scheme handler the builder registers: finds the state through the application.
SchemeResponse surface_scheme_handler(const AppHandlePtr& app, const SchemeRequest& request);

}  // namespace tolk::app
