#pragma once
// Device binding: the device enrols with its id and a proof of the machine and gets a
// device token; until the backend confirms the binding ("hash_verified": true) it attests
// again, at most three times per run.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "consumer/logged_event.hpp"

namespace tolk::consumer {

// The proof of the machine, from the cached machine context; the JSON body of both
// requests: {"hardware_id": ..., "machine_id_source": ...}, null for absent values.
struct MachineProof {
  std::optional<std::string> hardware_id;
  std::optional<std::string> machine_id_source;
};
// Read from the cached machine context only (never gathers); empty without a cache.
MachineProof cached_machine_proof(const std::filesystem::path& data_dir);

struct Enrollment {
  std::string token;
  bool hash_verified = false;
};

inline constexpr int kAttestBudget = 3;

// POST "{base}/device/enroll" with the device credential. Throws the HTTP client's error,
// "device enroll failed: {status}", a read or parse error, or
// "device enroll: no token in response".
Enrollment enroll_device(const std::string& device_id, const MachineProof& proof);
// POST "{base}/device/attest" with "X-Device-Token" and the device credential. True when
// the backend confirmed the binding. Throws on a transport failure, a status outside
// 2xx ("device attest failed: {status}"), a body over the ceiling or not JSON.
bool attest_device(const std::string& device_id, const std::string& device_token, const MachineProof& proof);

// Makes sure a device token exists and gives it back: attests a stored unverified token
// while this run's budget lasts, or enrols (delivering a pending machine report first).
// None when there is no token and enrolment failed. One binding runs at a time.
std::optional<std::string> ensure_binding(const std::filesystem::path& data_dir, const std::string& device_id,
                                          const MachineProof& proof);

// The machine report and the event outbox belong to the telemetry code, which installs
// these at start-up. Without them no report is pending before enrolment.
struct MachineReportHooks {
  // The pending "machine_context" event, or none. May block (files, gathering).
  std::function<std::optional<LoggedEvent>(const std::filesystem::path& data_dir)> pending_report;
  // Queues an event for a later flush; failures are the queue's to handle.
  std::function<void(const std::filesystem::path& data_dir, const LoggedEvent& event)> enqueue;
};
void set_machine_report_hooks(MachineReportHooks hooks);

// A new attestation budget, as at the start of a run (tests).
void reset_attest_budget();

namespace machine_headers {
// For a signed-in user whose computer has no device token yet: binds it with the proof
// from the cached machine context. Never attests; reports nothing.
void ensure_signed_in_binding(const std::filesystem::path& data_dir);
}  // namespace machine_headers

}  // namespace tolk::consumer
