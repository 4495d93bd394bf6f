/*
 * Checks a surface name and fetches the JSON document stored under it from the backend, with the
 * caller's credential and a size limit. The name becomes part of the path, so it is checked before
 * the request is built.
 */
#include "consumer/server_documents.hpp"

#include "core/error.hpp"

namespace tolk::consumer {

bool is_valid_surface_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

std::optional<json> fetch_surface_document(std::string_view name, const backend::ConsumerAuth& credential) {
  if (!is_valid_surface_name(name)) throw Error("invalid surface name");
  auto req = HttpRequest::get(backend::base_url() + "/surface/" + std::string(name));
  backend::apply_auth(req, credential);
  auto resp = backend::client().send(req);
  // Must come before the general status check, which would turn a missing document into an error.
  if (resp.status() == 404) return std::nullopt;
  if (!resp.is_success()) throw Error("surface fetch failed: " + resp.status_text());
  // Any JSON value; of two members with one name the later wins.
  return parse_strict_record(backend::read_body_capped(resp, kSurfaceCeiling), {});
}

}  // namespace tolk::consumer
