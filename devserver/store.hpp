#pragma once
// The stand-in backend's state, in a SQLite file of its own: account sessions, enrolled
// devices and received events. Secrets (session and device tokens) are kept only as their
// SHA-256, so the file never holds a usable credential. One lock guards the connection.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "journal/db.hpp"

namespace tolk::devserver {

struct DeviceRecord {
  std::string device_id;
  std::optional<std::string> hardware_id;
  std::optional<std::string> machine_id_source;
  bool hash_verified = false;
};

struct EventRecord {
  std::string endpoint;  // "log", "track", "app-open"
  std::string type;
  std::optional<std::string> conversation_id;
  json payload;  // "data" of a log event, "detail" of a track event
  std::optional<std::int64_t> age_ms;
  std::optional<std::string> account;
  std::optional<std::string> device_id;
  bool test = false;
};

class Store {
 public:
  explicit Store(const std::filesystem::path& db_path);

  // A new session for the address; gives the session token (shown once, in the link).
  std::string create_session(const std::string& email);
  // The address of a live session, or none.
  std::optional<std::string> session_email(const std::string& token);
  // False when the token names no live session.
  bool revoke_session(const std::string& token);

  // Enrols a device and gives its new token. A device id that is already enrolled is
  // enrolled again only with that device's current proof: its current token
  // (`presented_token`), or the same hardware id and id source as recorded, where a hardware
  // id is recorded. Otherwise none, and nothing changes. The check and the write are one step.
  std::optional<std::string> enroll_device(const DeviceRecord& device,
                                           const std::optional<std::string>& presented_token = std::nullopt);
  // True when `token` is the device's current token.
  bool device_token_matches(const std::string& device_id, const std::string& token);
  void set_device_proof(const DeviceRecord& device);
  std::optional<DeviceRecord> device(const std::string& device_id);

  void record_event(const EventRecord& event);
  std::int64_t event_count(const std::string& endpoint);
  std::optional<EventRecord> last_event(const std::string& endpoint);

 private:
  std::mutex mu_;
  journal::Db db_;
};

// A fresh random token: 32 random bytes as hex.
std::string new_token();

}  // namespace tolk::devserver
