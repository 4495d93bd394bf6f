/*
 * Gets this device a token from the backend and has a stored one confirmed. ensure_binding is the
 * centre: under one lock it either returns the stored token, attesting it first if it is still
 * unverified, or sends a pending machine report, enrols and stores the new token. enroll_device
 * and attest_device make the requests and throw on failure, while ensure_binding turns those
 * failures into a kept token or none. The report hooks and the attestation count are shared by the
 * whole process, not kept per data directory.
 */
#include "consumer/device_binding.hpp"

#include <atomic>
#include <mutex>

#include "backend/client.hpp"
#include "backend/credentials.hpp"
#include "consumer/event_outbox.hpp"
#include "consumer/events.hpp"
#include "backend/received_token.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "machine/machine_context.hpp"

namespace tolk::consumer {

namespace fs = std::filesystem;

namespace {

// Held for a whole binding, network calls included, so two flushes that start together
// enrol once: the second finds the token the first stored.
std::mutex g_bind_lock;
// Attestations sent in this run; never reset while the program runs.
std::atomic<int> g_attest_tries{0};

// Guards only the hooks slot and is held just for a copy or an assignment, unlike g_bind_lock.
std::mutex g_hooks_mu;
MachineReportHooks& hooks_slot() {
  static MachineReportHooks h;
  return h;
}
// Returns a copy, so the hooks run without this lock: a slow one does not hold up
// set_machine_report_hooks.
MachineReportHooks hooks() {
  std::lock_guard l(g_hooks_mu);
  return hooks_slot();
}

std::string proof_body(const MachineProof& proof) {
  ojson body = ojson::object();
  body["hardware_id"] = proof.hardware_id ? ojson(*proof.hardware_id) : ojson(nullptr);
  body["machine_id_source"] = proof.machine_id_source ? ojson(*proof.machine_id_source) : ojson(nullptr);
  return to_compact(body);
}

// Only JSON true counts; the text "true", null or a missing key do not.
bool hash_verified_in(const json& reply) {
  if (!reply.is_object()) return false;
  auto it = reply.find("hash_verified");
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

// Runs while ensure_binding holds g_bind_lock, so a hook must not call ensure_binding itself.
// Everything but Delivered goes to the queue, a permanent rejection included, and nothing here
// stops the enrolment that follows.
void deliver_pending_report(const fs::path& data_dir, const std::string& device_id) {
  auto h = hooks();
  if (!h.pending_report) return;
  std::optional<LoggedEvent> event;
  try {
    event = h.pending_report(data_dir);
  } catch (...) {
    return;  // an unexpected failure counts as no pending report
  }
  if (!event) return;
  auto outcome = log_event_outcome(backend::ConsumerAuth::device(device_id), event->event_type, event->conversation_id,
                                   event_outbox::wire_data(event->data), std::nullopt);
  if (outcome != EventSendOutcome::Delivered && h.enqueue) {
    try {
      h.enqueue(data_dir, *event);
    } catch (...) {
    }
  }
}

}  // namespace

MachineProof cached_machine_proof(const fs::path& data_dir) {
  auto ctx = machine::MachineContext::load(data_dir);
  if (!ctx) return {};
  return {ctx->hardware_id, ctx->machine_id_source};
}

Enrollment enroll_device(const std::string& device_id, const MachineProof& proof) {
  auto http = backend::client();
  auto req = HttpRequest::post(backend::base_url() + "/device/enroll");
  req.json(proof_body(proof));
  backend::apply_auth(req, backend::ConsumerAuth::device(device_id));
  auto resp = http.send(req);
  if (!resp.is_success()) throw Error("device enroll failed: " + resp.status_text());
  json reply = parse_strict(backend::read_body_capped(resp, backend::kBodyCeiling));
  // find runs only on an object; for an array such as ["token"] the iterator is just end() and the
  // next line throws.
  auto it = reply.is_object() ? reply.find("token") : reply.end();
  if (!reply.is_object() || it == reply.end() || !it->is_string()) throw Error("device enroll: no token in response");
  std::string token = it->get<std::string>();
  // Called only for its refusal: the token goes back as the reply held it, spaces included, so "
  // tok-1 " stays " tok-1 ".
  try {
    (void)backend::checked_token(token, "device token");
  } catch (const Error& e) {
    throw e.context("device enroll");
  }
  return {std::move(token), hash_verified_in(reply)};
}

bool attest_device(const std::string& device_id, const std::string& device_token, const MachineProof& proof) {
  auto http = backend::client();
  auto req = HttpRequest::post(backend::base_url() + "/device/attest");
  req.json(proof_body(proof));
  req.header("X-Device-Token", device_token);
  backend::apply_auth(req, backend::ConsumerAuth::device(device_id));
  auto resp = http.send(req);
  if (!resp.is_success()) throw Error("device attest failed: " + resp.status_text());
  return hash_verified_in(parse_strict(backend::read_body_capped(resp, backend::kBodyCeiling)));
}

std::optional<std::string> ensure_binding(const fs::path& data_dir, const std::string& device_id,
                                          const MachineProof& proof) {
  std::lock_guard lock(g_bind_lock);
  std::optional<std::string> token;
  // A token that cannot be read counts as absent, which leads to a new enrolment.
  try {
    token = backend::get_device_token(data_dir);
  } catch (const std::exception&) {
  }

  if (token) {
    // The count comes last, so only a call that really attests spends budget. Tries see 0, 1 and
    // 2, and the fourth sees 3 and sends nothing.
    if (proof.hardware_id && !backend::is_binding_verified(data_dir) && g_attest_tries.fetch_add(1) < kAttestBudget) {
      // Whatever the attestation says, the stored token stays and is given back; a failure
      // only spends the budget.
      try {
        if (attest_device(device_id, *token, proof)) backend::mark_binding_verified(data_dir);
      } catch (...) {
      }
    }
    return token;
  }

  if (proof.hardware_id) deliver_pending_report(data_dir, device_id);
  Enrollment enrolled;
  try {
    enrolled = enroll_device(device_id, proof);
  } catch (...) {
    return std::nullopt;
  }
  try {
    backend::set_device_token(data_dir, enrolled.token);
  } catch (...) {
    // The token still serves this call; the next one enrols again.
  }
  if (enrolled.hash_verified) backend::mark_binding_verified(data_dir);
  return enrolled.token;
}

void set_machine_report_hooks(MachineReportHooks h) {
  std::lock_guard l(g_hooks_mu);
  hooks_slot() = std::move(h);
}

void reset_attest_budget() { g_attest_tries = 0; }

namespace machine_headers {

// The order matters: ensure_device_id comes after both early returns, so a user who is not signed
// in gets no device id file.
void ensure_signed_in_binding(const fs::path& data_dir) {
  try {
    if (!backend::get_session_token(data_dir)) return;
  } catch (const std::exception&) {
    return;
  }
  try {
    if (backend::get_device_token(data_dir)) return;
  } catch (const std::exception&) {
  }
  std::string device_id;
  try {
    device_id = backend::ensure_device_id(data_dir);
  } catch (const std::exception&) {
    return;
  }
  ensure_binding(data_dir, device_id, cached_machine_proof(data_dir));
}

}  // namespace machine_headers

}  // namespace tolk::consumer
