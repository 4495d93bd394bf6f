#pragma once
// The application's identity, in one place: every folder that names its version or bundle
// identifier takes it from here.
namespace tolk {

inline constexpr const char* kAppVersion = "1.55.0";
inline constexpr const char* kBundleId = "app.tolkhq.desktop";

}  // namespace tolk
