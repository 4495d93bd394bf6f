/*
 * Builds the start-up configuration once from the header's constants and hands out read-only
 * access to it. build_config() fills the structure, taking the page policy from build_csp(), and
 * app_config() keeps the result in a function-local static. The policy text and the window lookup
 * both read that same object, so they cannot disagree with it. Checking is a separate step:
 * building never calls validate_config(), so a caller has to run it.
 */
#include "host/app_config.hpp"

#include <cctype>

#include "core/error.hpp"

namespace tolk::host {

std::string loopback_web_origin(std::string_view scheme, bool https) {
  return std::string(https ? "https://" : "http://") + std::string(scheme) + ".localhost";
}

std::string csp_text(const std::vector<CspDirective>& directives) {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

namespace {

std::vector<CspDirective> build_csp() {
  const std::string asset(kAssetScheme), ipc(kIpcScheme), surface(kSurfaceScheme);
  return {
      {"default-src", {"'self'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"font-src", {"'self'"}},
      {"img-src", {"'self'", asset + ":", loopback_web_origin(asset, true), "data:"}},
      {"connect-src",
       {"'self'", ipc + ":", loopback_web_origin(ipc, false), std::string(kAnalyticsIngestOrigin),
        std::string(kAnalyticsAssetsOrigin)}},
      {"object-src", {"'none'"}},
      {"base-uri", {"'self'"}},
      {"frame-ancestors", {"'none'"}},
      {"frame-src", {surface + ":", loopback_web_origin(surface, false)}},
  };
}

AppConfig build_config() {
  AppConfig c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);
  c.windows.push_back(WindowConfig{});
  c.csp = build_csp();
  c.dev_url = std::string(kDevServerUrl);
  c.frontend_dist = std::string(kFrontendDist);
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  c.plugins = ojson::object();
  c.plugins["deep-link"] = ojson{{"desktop", ojson{{"schemes", ojson::array({std::string(kDeepLinkScheme)})}}},
                                 {"mobile", ojson::array()}};
  c.plugins["updater"] = ojson{{"endpoints", ojson::array({std::string(kUpdaterEndpoint)})},
                               {"pubkey", std::string(kUpdaterPubkey)}};
  return c;
}

// Accepts exactly three dot-separated runs of digits, counting one per pass: "1.55.0" ends with
// parts at 3, while "1.55" ends at 2 and fails. A suffix such as "-beta" fails too, since only a
// dot may follow a number.
bool is_semver(std::string_view v) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i;
    if (i == start) return false;
    if (i - start > 1 && v[start] == '0') return false;  // no leading zeros
    ++parts;
    if (i == v.size()) return parts == 3;
    if (v[i] != '.' || parts == 3) return false;
    ++i;
  }
}

bool is_http_url(std::string_view u) {
  for (std::string_view prefix : {"http://", "https://"}) {
    if (u.substr(0, prefix.size()) == prefix) {
      std::string_view rest = u.substr(prefix.size());
      return !rest.empty() && rest.front() != '/';
    }
  }
  return false;
}

}  // namespace

const AppConfig& app_config() {
  static const AppConfig config = build_config();
  return config;
}

const std::string& configured_csp() {
  static const std::string text = csp_text(app_config().csp);
  return text;
}

// The pointer leads into the static configuration, so callers must not free it.
const WindowConfig* find_window(std::string_view label) {
  for (const auto& w : app_config().windows)
    if (w.label == label) return &w;
  return nullptr;
}

void validate_config(const AppConfig& config) {
  if (!is_http_url(config.dev_url)) throw Error("invalid development server url: " + config.dev_url);
  if (!is_semver(config.version)) throw Error("invalid version: " + config.version);
}

}  // namespace tolk::host
