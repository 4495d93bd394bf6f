#pragma once
// The stand-in backend's state, in a SQLite file of its own: account sessions, enrolled
// devices and received events, the cloud journal of knowledge notes, reports, surfaces and
// intents, and the stand-in fleet dashboard's fleets, enrollment links, enrolled computers,
// check-ins, actions and reports. Secrets (session and device tokens) are kept only as their
// SHA-256, so the file never holds a usable credential. One lock guards the connection.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// One note of the cloud journal, as the application syncs it.
struct KnowledgeDoc {
  std::string doc_id;
  std::string compartment;
  std::string body_md;
  std::optional<std::int64_t> mtime;
  bool deleted = false;
};

// A fleet: what its check-ins answer besides the name.
struct FleetRecord {
  std::string name;
  std::optional<std::vector<std::string>> enabled_categories;
  std::optional<json> policy;     // the fleet rules object
  std::optional<json> playbooks;  // the list of {"slug","name","content"}
};

struct FleetDevice {
  std::string device_id;
  std::string device_name;
  std::string device_os;
  std::string fleet_name;
  bool removed = false;
  std::int64_t enrolled_at_ms = 0;
};

struct FleetCheckin {
  std::string device_id;
  std::int64_t health_score = 0;
  std::string health_grade;
  std::string categories;  // the JSON text as sent
  std::int64_t received_at_ms = 0;
};

struct FleetActionRecord {
  std::string id;
  std::string device_id;
  std::string check_id;
  std::string check_label;
  std::string action_hint;
  std::string action_type = "hint";
  std::optional<std::string> playbook_slug;
  std::optional<std::string> playbook_content;
  std::optional<std::string> issue_id;
  std::string created_at;
  std::string status = "pending";
  std::optional<std::int64_t> score_after;
};

struct FleetReport {
  std::string device_id;
  std::string kind;  // "session" or "playbook_run"
  std::string body;  // as received
  std::int64_t received_at_ms = 0;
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

  // The cloud journal, per owner ("account:{email}" or "device:{id}"); a change older than
  // the stored one leaves it.
  void put_knowledge(const std::string& owner, const KnowledgeDoc& doc);
  // Live notes in doc id order, at most `limit`; `truncated` when there were more.
  std::vector<KnowledgeDoc> knowledge(const std::string& owner, std::size_t limit, bool& truncated);
  // A device whose notes went to a person's account.
  void claim_device(const std::string& device_id, const std::string& account);
  bool device_claimed(const std::string& device_id);
  bool has_account(const std::string& email);

  void put_report(const std::string& id, const std::string& email, const json& report);
  std::optional<json> report(const std::string& id);
  void put_surface(const std::string& name, const json& document);
  std::optional<json> surface(const std::string& name);
  void put_acquisition_intent(const std::string& build_id, const std::string& slug);
  std::optional<std::string> acquisition_intent(const std::string& build_id);
  void put_fix_intent(const std::string& slug, const std::string& intent);
  std::optional<std::string> fix_intent(const std::string& slug);
  // --- The fleet dashboard (store_fleet.cpp). Device and enrollment tokens are kept as
  // their SHA-256 only. ---
  void put_fleet(const FleetRecord& fleet);  // creates or replaces
  std::optional<FleetRecord> fleet(const std::string& name);
  // A new enrollment token for the fleet (created when missing); shown once.
  std::string create_enrollment(const std::string& fleet_name);
  std::optional<std::string> enrollment_fleet(const std::string& token);
  // A new computer of the fleet, with its device token.
  std::pair<FleetDevice, std::string> enroll_fleet_device(const std::string& fleet_name, const std::string& device_name,
                                                          const std::string& device_os);
  // The computer that holds `token`, unless it was removed.
  std::optional<FleetDevice> fleet_device_by_token(const std::string& token);
  bool remove_fleet_device(const std::string& device_id);
  std::vector<FleetDevice> fleet_devices();
  void record_checkin(const FleetCheckin& checkin);
  std::vector<FleetCheckin> fleet_checkins();  // newest first
  // Gives the new action's id.
  std::string queue_fleet_action(FleetActionRecord action);
  // Newest first; `pending_only` keeps those still "pending".
  std::vector<FleetActionRecord> fleet_actions(const std::optional<std::string>& device_id, bool pending_only);
  // False when the device has no such action.
  bool set_fleet_action_status(const std::string& device_id, const std::string& action_id, const std::string& status);
  bool set_fleet_action_score(const std::string& device_id, const std::string& action_id, std::int64_t score);
  void record_fleet_report(const FleetReport& report);
  std::vector<FleetReport> fleet_reports();  // newest first

 private:
  void create_fleet_tables();

  std::mutex mu_;
  journal::Db db_;
};

// A fresh random token: 32 random bytes as hex.
std::string new_token();

}  // namespace tolk::devserver
