#pragma once
// The configuration the application starts with: identity, its one window, the page's
// content-security policy, where the frontend comes from, and the settings of the plugins.
// Everything here is fixed at build time; nothing is read from a file or the environment.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_info.hpp"
#include "core/json.hpp"

namespace tolk::host {

// --- Identity. ---
inline constexpr std::string_view kProductName = "Tolk";
inline constexpr std::string_view kVersion = ::tolk::kAppVersion;
inline constexpr std::string_view kIdentifier = ::tolk::kBundleId;
inline constexpr std::string_view kPackageName = "tolk-desktop";
inline constexpr std::string_view kPackageDescription = "Tolk - AI-Powered IT Support";
inline constexpr std::string_view kPackageAuthors = "Tolk";

// --- The shell's custom schemes and their origins. ---
// The frontend's own origin: the embedded files are served here.
inline constexpr std::string_view kAppScheme = "tolkapp";
inline constexpr std::string_view kAppOrigin = "tolkapp://localhost";
// Commands: POST ipc://localhost/<command>.
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kIpcOrigin = "ipc://localhost";
// Staged server documents (served by the application shell).
inline constexpr std::string_view kSurfaceScheme = "tolksurface";
// The scheme for local files stays off; the policy admits it all the same.
inline constexpr std::string_view kAssetScheme = "asset";
// Deep links.
inline constexpr std::string_view kDeepLinkScheme = "tolk";

// --- Services the page may reach and the update feed. Changing a host is done here. ---
inline constexpr std::string_view kAnalyticsIngestOrigin = "https://analytics.tolkhq.app";
inline constexpr std::string_view kAnalyticsAssetsOrigin = "https://analytics-assets.tolkhq.app";
inline constexpr std::string_view kReleaseHost = "releases.tolkhq.app";
// The feed named in the configuration; the update check supplies its own per channel.
inline constexpr std::string_view kUpdaterEndpoint = "https://releases.tolkhq.app/canary/latest.json";
// Base64 of the minisign public-key file (comment line and key line) that every update's
// signature is verified against. Only the public half of the signing key lives here.
inline constexpr std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNzU3MERBQTQ1RkIyODc1OQpSV1JaaDdKZnBOcH"
    "dkWXRJMjMyaEpPTzdZSk5tbzNaVnlXN1ViK1dyc3dtR1lpN1F6SGNIV2puTQo=";

// --- Development. ---
inline constexpr std::string_view kDevServerUrl = "http://localhost:1420/";
inline constexpr std::string_view kFrontendDist = "../dist";

struct Rgba {
  std::uint8_t r, g, b, a;
};

enum class TitleBarStyle { Visible, Transparent, Overlay };

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // inside the embedded frontend
  std::string title = "Tolk";
  double width = 960;
  double height = 780;
  double min_width = 600;
  double min_height = 560;
  bool visible = false;
  TitleBarStyle title_bar = TitleBarStyle::Overlay;
  bool hidden_title = true;
  Rgba background{15, 23, 41, 255};
  bool resizable = true;
  bool focus = true;
};

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;  // exactly one: "main"
  std::vector<CspDirective> csp;      // in order
  bool freeze_prototype = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;  // empty
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  ojson plugins;  // per plugin: its settings as JSON
};

// The one configuration, built on first use and read-only afterwards.
const AppConfig& app_config();

// The policy as one text: directives joined by "; ", sources by single spaces.
std::string csp_text(const std::vector<CspDirective>& directives);
// The configured policy text.
const std::string& configured_csp();

// The web origin under which a custom scheme is reached where a web view serves custom
// schemes through ordinary addresses: "https://asset.localhost", "http://ipc.localhost".
std::string loopback_web_origin(std::string_view scheme, bool https);

// The window named `label`, or null.
const WindowConfig* find_window(std::string_view label);

// Checks the two values parsed at start-up (the development address and the version);
// throws tolk::Error when one does not parse.
void validate_config(const AppConfig& config);

}  // namespace tolk::host
