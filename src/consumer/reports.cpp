/*
 * Fetches reports and acquisition intents from the backend, asks it to e-mail a report, and reads
 * fix messages from the public site. The backend calls share one path: build the request, apply
 * the credential, send it through the common client, check the status, then read a size-limited
 * body as a JSON object. They throw on failure, while the fix message lookup turns failures into
 * an empty result and sends no credential. Text placed in a path is validated first; the build id
 * goes into a query and is encoded instead.
 */
#include "consumer/reports.hpp"

#include <limits>

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

namespace tolk::consumer {

namespace {

// Plain range checks do not depend on the locale and refuse every byte of a multi-byte UTF-8
// character.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// application/x-www-form-urlencoded: unreserved bytes kept, space as "+", the rest %XX.
std::string form_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned so that one above 0x7F gives table indexes from 0 to 15: 0xC3
  // becomes "%C3". A signed char could shift to a negative index.
  for (unsigned char c : s) {
    if (ascii_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '*') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// A missing key gives no value, which lets the caller choose between a default and an error. A
// null is present but not a boolean, so it throws.
std::optional<bool> optional_bool(const json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end()) return std::nullopt;
  if (!it->is_boolean()) throw Error(std::string("invalid type for `") + key + "`: expected a boolean");
  return it->get<bool>();
}

json object_of(std::string_view body) {
  json v = parse_strict_record(body, {""});
  if (!v.is_object()) throw Error("invalid type: expected an object");
  return v;
}

}  // namespace

std::string public_site_origin() {
  // A variable that is set but empty counts as unset.
  if (auto v = env_get_text("TOLK_SITE_URL"); v && !v->empty()) return *v;
  return kPublicSiteOrigin;
}

ojson to_json(const ReportEmailResponse& r) {
  ojson o = ojson::object();
  o["ok"] = r.ok;
  o["link_sent"] = r.link_sent;
  // A missing id is written as null, so the member is there in either case.
  o["report_id"] = r.report_id ? ojson(*r.report_id) : ojson(nullptr);
  o["queued"] = r.queued;
  o["created_user"] = r.created_user;
  return o;
}

// Nothing is trimmed here: a surrounding space makes the id invalid. Dots and slashes are refused
// too, so an id cannot climb out of "/reports/". There is no upper length.
bool is_valid_report_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!ascii_alnum(c) && c != '-' && c != '_') return false;
  return true;
}

bool is_valid_fix_slug(std::string_view slug) {
  if (slug.empty() || slug.size() > 96) return false;
  for (std::string_view group : split(slug, '-')) {
    // Splitting "a--b", "-a" or "a-" gives an empty group, which is how doubled and outer hyphens
    // are refused.
    if (group.empty()) return false;
    for (char c : group)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

json fetch_report(std::string_view id, const backend::ConsumerAuth& credential) {
  if (!is_valid_report_id(id)) throw Error("invalid report id");
  auto req = HttpRequest::get(backend::base_url() + "/reports/" + std::string(id));
  backend::apply_auth(req, credential);
  auto resp = backend::client().send(req);
  if (!resp.is_success())
    throw Error("get-report failed: " + resp.status_text() + " " + backend::read_body_capped_text(resp, backend::kBodyCeiling));
  // A report may take up to 16 MiB; the error text above is read under the general body ceiling.
  json v = object_of(backend::read_body_capped(resp, kReportCeiling));
  auto it = v.find("report");
  // Only a missing member is an error; a null report is returned as JSON null.
  if (it == v.end()) throw Error("missing field `report`");
  return *it;
}

ReportEmailResponse report_email(std::string_view email, const json& scan, const backend::ConsumerAuth& credential) {
  ojson body = ojson::object();
  body["email"] = std::string(email);
  // The round trip through text converts the scan to the order-keeping type, so "email" stays
  // ahead of "scan" while the scan's own members go out sorted by name.
  body["scan"] = ojson::parse(scan.dump());
  auto req = HttpRequest::post(backend::base_url() + "/events/report-email");
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kReportEmailTimeout);
  req.json(to_compact(body));
  backend::apply_auth(req, credential);
  auto resp = backend::client().send(req);
  if (!resp.is_success())
    throw Error("report-email failed: " + resp.status_text() + " " + backend::read_body_capped_text(resp, backend::kBodyCeiling));
  json v = object_of(backend::read_body_capped(resp, backend::kBodyCeiling));
  ReportEmailResponse r;
  auto ok = optional_bool(v, "ok");
  // Of the answer's members only `ok` is required; the other flags default to false and the id to
  // none.
  if (!ok) throw Error("missing field `ok`");
  r.ok = *ok;
  r.link_sent = optional_bool(v, "link_sent").value_or(false);
  if (auto it = v.find("report_id"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) throw Error("invalid type for `report_id`: expected a string");
    r.report_id = it->get<std::string>();
  }
  r.queued = optional_bool(v, "queued").value_or(false);
  r.created_user = optional_bool(v, "created_user").value_or(false);
  return r;
}

std::optional<std::string> fetch_acquisition_intent(std::string_view build_id, const backend::ConsumerAuth& credential) {
  auto req = HttpRequest::get(backend::base_url() + "/events/acquisition-intent?build_id=" + form_encode(build_id));
  backend::apply_auth(req, credential);
  auto resp = backend::client().send(req);
  // Unlike the two calls above, this message carries the status without the body.
  if (!resp.is_success()) throw Error("acquisition intent fetch failed: " + resp.status_text());
  json v = object_of(backend::read_body_capped(resp, backend::kBodyCeiling));
  auto it = v.find("intent");
  if (it == v.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw Error("invalid type for `intent`: expected a string");
  return it->get<std::string>();
}

std::optional<std::string> fix_intent_message(std::string_view slug, const std::string& origin) {
  if (!is_valid_fix_slug(slug)) return std::nullopt;
  try {
    // A separate client is built and apply_auth is not called, so the public site does not receive
    // the caller's credential.
    HttpClientConfig cfg;
    cfg.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kFixIntentTimeout);
    cfg.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(backend::connect_timeout());
    cfg.user_agent = backend::user_agent();
    auto resp = HttpClient(cfg).send(HttpRequest::get(origin + "/fix/" + std::string(slug) + "/intent.json"));
    if (!resp.is_success()) return std::nullopt;
    // No ceiling of its own: the time limit bounds the read.
    json v = object_of(backend::read_body_capped(resp, std::numeric_limits<std::uint64_t>::max()));
    auto intent = get_string(v, "intent");
    if (!intent) return std::nullopt;
    // A view into *intent, so the result is copied into a string before intent goes out of scope.
    std::string_view text = trim(*intent);
    // The limit counts characters, not bytes, so accented text gets the same room as ASCII.
    if (text.empty() || char_count(text) > kIntentMaxChars) return std::nullopt;
    return std::string(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tolk::consumer
