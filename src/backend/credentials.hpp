#pragma once
// The small files by which this computer identifies itself to the backend, all in the
// application data directory:
//   "device_id.txt"            the device id, minted once and never changed
//   "device_token.txt"         handed out by the backend at enrolment
//   "device_binding_verified"  marker: the backend confirmed the binding
//   "session.txt"              the account session token of a signed-in user
//   "fleet_token.txt"          the fleet dashboard's device token while the computer is linked
// Credential files are created 0600 from the first byte. Reading trims white space; a
// missing or blank file is "none", any other read failure is an error. Error texts name the
// operation and the file, then the system's error text ("read session: Permission denied").
#include <filesystem>
#include <optional>
#include <string>

#include "backend/client.hpp"
#include "core/http_client.hpp"

namespace tolk::backend {

inline constexpr const char* kDeviceIdFile = "device_id.txt";
inline constexpr const char* kDeviceTokenFile = "device_token.txt";
inline constexpr const char* kBindingVerifiedFile = "device_binding_verified";
inline constexpr const char* kSessionFile = "session.txt";
inline constexpr const char* kFleetTokenFile = "fleet_token.txt";

// --- device id ---
std::optional<std::string> get_device_id(const std::filesystem::path& data_dir);
// The stored id, or a new UUID v4 written once. The new id is written whole to a private
// temporary file and then hard-linked into place, so the file never exists half-written
// and an id already there is never replaced; concurrent minters (threads or processes)
// all end up with the one id that won.
std::string ensure_device_id(const std::filesystem::path& data_dir);

// --- device token and binding marker ---
std::optional<std::string> get_device_token(const std::filesystem::path& data_dir);
void set_device_token(const std::filesystem::path& data_dir, std::string_view token);
// Removes the verified marker (ignoring failures), then the token; missing files are fine.
void delete_device_token(const std::filesystem::path& data_dir);
bool is_binding_verified(const std::filesystem::path& data_dir);
void mark_binding_verified(const std::filesystem::path& data_dir);  // failures ignored

// --- account session ---
std::optional<std::string> get_session_token(const std::filesystem::path& data_dir);
void set_session_token(const std::filesystem::path& data_dir, std::string_view token);
void delete_session_token(const std::filesystem::path& data_dir);

// --- fleet dashboard device token ---
std::optional<std::string> get_fleet_token(const std::filesystem::path& data_dir);
void set_fleet_token(const std::filesystem::path& data_dir, std::string_view token);
void delete_fleet_token(const std::filesystem::path& data_dir);

// The process-wide data directory behind the identity headers of session calls. Empty
// until the start-up registers it; until then no device headers are added anywhere.
namespace machine_headers {
void init(const std::filesystem::path& data_dir);
std::optional<std::filesystem::path> app_dir();

struct DeviceHeaders {
  std::string device_id;
  std::optional<std::string> device_token;
};
// The stored device id (never created here) and token; none without a registered
// directory or a stored id.
std::optional<DeviceHeaders> current();
// "X-Device-Id" and, when stored, "X-Device-Token".
HttpRequest& apply(HttpRequest& request);
// Forgets the registered directory (tests).
void reset();
}  // namespace machine_headers

// Both credentials of a command: the session token (read errors count as none) and the
// device id (created when missing; errors count as none).
struct CurrentAuth {
  std::optional<std::string> session_token;
  std::optional<std::string> device_id;
  // The session when there is one, else the device; none with neither (make no call).
  std::optional<ConsumerAuth> credential() const;
};
CurrentAuth current_auth(const std::filesystem::path& data_dir);

}  // namespace tolk::backend
