// Device binding: enrolment hands out a device token; attestation proves it again. The
// stand-in counts a binding as verified when the proof names a hardware id from the
// hardware itself. An enrolled device id is enrolled again only with that device's current
// proof (its token, or the hardware id it was recorded with), never by anyone who merely
// knows the id.
#include "devserver/http_util.hpp"
#include "devserver/server.hpp"

namespace tolk::devserver {

namespace {

// The proof body: {"hardware_id": text|null, "machine_id_source": text|null}.
std::optional<DeviceRecord> proof_of(const std::string& device_id, const json& body) {
  DeviceRecord d;
  d.device_id = device_id;
  if (!optional_string(body, "hardware_id", d.hardware_id) ||
      !optional_string(body, "machine_id_source", d.machine_id_source))
    return std::nullopt;
  d.hash_verified = d.hardware_id && !d.hardware_id->empty() && d.machine_id_source == "hardware";
  return d;
}

// The request's proof, or none after answering 400/422 for a body that does not hold one.
std::optional<DeviceRecord> read_proof(const std::string& device_id, const httplib::Request& req,
                                       httplib::Response& res) {
  auto body = json_object_body(req, res);
  if (!body) return std::nullopt;
  auto proof = proof_of(device_id, *body);
  if (!proof) reply_error(res, 422, "hardware_id and machine_id_source must be text or null");
  return proof;
}

}  // namespace

void register_device_routes(Routes& routes) {
  Store& store = routes.store;

  routes.http.Post("/device/enroll", [&store](const httplib::Request& req, httplib::Response& res) {
    Caller caller = identify(req, store);
    if (!caller.device_id || caller.device_id->empty()) {
      reply_error(res, 400, "X-Device-Id is required");
      return;
    }
    auto proof = read_proof(*caller.device_id, req, res);
    if (!proof) return;
    // Without the device's current proof a known id stays with whoever holds it.
    auto token = store.enroll_device(*proof, caller.device_token);
    if (!token) {
      reply_error(res, 409, "device_already_enrolled");
      return;
    }
    reply_json(res, 200, {{"token", *token}, {"hash_verified", proof->hash_verified}});
  });

  routes.http.Post("/device/attest", [&store](const httplib::Request& req, httplib::Response& res) {
    Caller caller = identify(req, store);
    if (!caller.device_id || !caller.device_token ||
        !store.device_token_matches(*caller.device_id, *caller.device_token)) {
      reply_error(res, 401, "device_not_bound");
      return;
    }
    auto proof = read_proof(*caller.device_id, req, res);
    if (!proof) return;
    store.set_device_proof(*proof);
    reply_json(res, 200, {{"hash_verified", proof->hash_verified}});
  });
}

}  // namespace tolk::devserver
