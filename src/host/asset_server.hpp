#pragma once
// Serving the embedded frontend on the app's own scheme: path cleaning, the fallback to the
// start page, the content type, and the page policy with fresh nonces on every HTML answer.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/builder.hpp"
#include "host/asset_table.hpp"

namespace tolk::host {

struct AssetServeOptions {
  std::string origin_prefix;      // "tolkapp://localhost"
  std::string window_origin;      // for Access-Control-Allow-Origin
  std::optional<std::string> csp;  // the configured policy; none: pages go out unchanged
  // Makes one nonce; the default reads 8 bytes from the secure random source.
  std::function<std::string()> make_nonce;
};

// The options for this build's app origin and policy.
AssetServeOptions default_serve_options();

// The path a request names: query and fragment cut, origin prefix removed, one trailing
// "/" removed, percent-decoded (invalid UTF-8 becomes U+FFFD), "index.html" for the empty
// path, otherwise without its leading "/".
std::string asset_path_from_uri(std::string_view uri, std::string_view origin_prefix);

// The candidate keys tried in order: path, path.html, path/index.html, index.html.
std::vector<std::string> asset_candidates(std::string_view path);

// The content type for the requested path and the served bytes.
std::string asset_content_type(std::string_view path, std::string_view bytes);

// Recognises a few file signatures (PNG, JPEG, GIF, WebP, ICO, PDF, WOFF/WOFF2, TTF/OTF,
// HTML); absent when nothing matched.
std::optional<std::string> sniff_content_type(std::string_view bytes);

struct PagePolicy {
  std::string page;    // the page with its nonce placeholders filled in
  std::string header;  // the Content-Security-Policy value
};

// Completes `csp` for one page: fills every nonce placeholder with a fresh nonce and adds
// 'self', the nonces and the hashes to "script-src" and "style-src".
PagePolicy apply_page_policy(std::string page, std::string_view csp,
                             const std::vector<CspHash>& hashes,
                             const std::function<std::string()>& make_nonce);

// A nonce: 8 bytes from the secure random source as an unsigned 64-bit number in decimal.
std::string random_nonce();

// Answers one request of the app scheme.
app::SchemeResponse serve_asset(const AssetTable& table, std::string_view uri,
                                const AssetServeOptions& options);

}  // namespace tolk::host
