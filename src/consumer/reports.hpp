#pragma once
// Reports and intents: one piece of content each from the backend or the maker's public web
// site. A report id and a fix slug are held to strict character rules before any request,
// so what the frontend or the backend sends cannot change a request path.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/client.hpp"
#include "core/json.hpp"

namespace tolk::consumer {

inline constexpr std::uint64_t kReportCeiling = 16'777'216;
inline constexpr std::chrono::seconds kReportEmailTimeout{45};
inline constexpr std::chrono::seconds kFixIntentTimeout{4};
inline constexpr std::size_t kIntentMaxChars = 240;
// The maker's public web site, separate from the backend; `TOLK_SITE_URL` replaces it.
inline constexpr const char* kPublicSiteOrigin = "https://tolkhq.app";
std::string public_site_origin();

struct ReportEmailResponse {
  bool ok = false;
  bool link_sent = false;
  std::optional<std::string> report_id;
  bool queued = false;
  bool created_user = false;
};
// {"ok","link_sent","report_id","queued","created_user"} in this order.
ojson to_json(const ReportEmailResponse& r);

// The id trimmed, at least one byte, every byte an ASCII letter, digit, "-" or "_".
bool is_valid_report_id(std::string_view id);
// 1 to 96 bytes: groups of a-z and 0-9 joined by single hyphens.
bool is_valid_fix_slug(std::string_view slug);

// GET "{base}/reports/{id}": the `report` member of the answer. The id must already be
// trimmed and valid. Throws the transport's message, "get-report failed: {status} {body}",
// the capped reader's or the JSON reader's message.
json fetch_report(std::string_view id, const backend::ConsumerAuth& credential);
// POST "{base}/events/report-email" {"email","scan"} (45 s). Throws the transport's message,
// "report-email failed: {status} {body}", the capped reader's or the JSON reader's message.
ReportEmailResponse report_email(std::string_view email, const json& scan, const backend::ConsumerAuth& credential);
// GET "{base}/events/acquisition-intent?build_id=...": the fix slug recorded, or none.
// Throws on any failure ("acquisition intent fetch failed: {status}" for a status).
std::optional<std::string> fetch_acquisition_intent(std::string_view build_id, const backend::ConsumerAuth& credential);
// The public site's "/fix/{slug}/intent.json" under `origin`, without identity headers:
// the trimmed intent of 1 to 240 characters, or none on any failure or invalid slug.
std::optional<std::string> fix_intent_message(std::string_view slug, const std::string& origin);

}  // namespace tolk::consumer
