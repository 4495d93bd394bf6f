#pragma once
// The credentials with which the model client reaches the backend. The start-up chooses
// them from the credential files; sign-in, sign-out and the credential reset replace them
// in place under the orchestrator lock.
#include <optional>
#include <string>

namespace tolk::consumer {

struct AuthMode {
  enum class Kind { None, Session, Device };
  Kind kind = Kind::None;
  std::string base_url;                     // Session and Device
  std::string session_token;                // Session
  std::string device_id;                    // Device
  std::optional<std::string> device_token;  // Device, when enrolled

  static AuthMode none() { return {}; }
  static AuthMode session(std::string base_url, std::string token) {
    return {Kind::Session, std::move(base_url), std::move(token), {}, std::nullopt};
  }
  static AuthMode device(std::string base_url, std::string device_id, std::optional<std::string> device_token) {
    return {Kind::Device, std::move(base_url), {}, std::move(device_id), std::move(device_token)};
  }
  bool operator==(const AuthMode&) const = default;
};

}  // namespace tolk::consumer
