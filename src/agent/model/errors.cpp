/*
 * Turns the status and body of a failed model call into the text for it. friendly_api_error picks
 * by status first and reads the body only where it changes the wording; a body that is not a JSON
 * object yields no code or detail, which leads to the status's general wording. It does not look
 * for a context limit itself, so a caller that wants context_limit_text has to ask
 * is_context_limit_error first.
 */
#include "agent/model/errors.hpp"

#include <array>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace tolk::agent::model {

namespace {

// What the update text calls the computer.
constexpr const char* kDeviceWord = "Mac";

std::optional<json> json_body(std::string_view body) {
  auto v = try_parse_strict(body);
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}

std::string backend_unreachable(std::string_view text) { return kTagBackendUnreachable + std::string(text); }

std::string general_text(int status, std::string_view body) {
  return "Unexpected API error (" + http_status_text(status) + "): " + quoted_body(body);
}

}  // namespace

std::optional<std::string> proxy_error_code(std::string_view body) {
  auto v = json_body(body);
  if (!v) return std::nullopt;
  return get_string(*v, "error");
}

bool is_body_not_intact(std::string_view body) {
  auto code = proxy_error_code(body);
  return code && (*code == "malformed_request_body" || *code == "body_integrity_mismatch");
}

bool is_context_limit_error(int status, std::string_view body) {
  // The status is tested first because the markers are loose: a 429 saying "too many tokens per
  // minute" is a rate limit and must not pass for an oversized prompt.
  if (status != 400 && status != 413) return false;
  static constexpr std::array<std::string_view, 7> kMarkers = {
      "context window",  "context_length",    "prompt is too long",     "prompt too long",
      "too many tokens", "input is too long", "maximum context length",
  };
  // The markers are compared with a lower-cased body, so a marker added to the list must be lower
  // case or it can't match.
  const std::string lower = ascii_lower(body);
  for (auto m : kMarkers)
    if (lower.find(m) != std::string::npos) return true;
  return false;
}

std::string friendly_api_error(int status, std::string_view body) {
  switch (status) {
    case 400:
      if (is_body_not_intact(body))
        return kTagInvalidRequest + std::string("400 \u00b7 That message didn't reach Tolk intact. Please try again.");
      return kTagInvalidRequest + std::string("400 \u00b7 Tolk couldn't send that request. Please try again.");
    case 401:
      return "401 \u00b7 Your session has expired. Please sign in again.";
    case 403:
      // A body without a readable code gives no value, which compares unequal and falls to the
      // general 403 text.
      if (proxy_error_code(body) == "identity_required")
        return kTagIdentityRequired + std::string("We need an email address before Tolk can keep working.");
      return "403 \u00b7 Tolk doesn't have permission for this request. Please try again, or contact support if it "
             "keeps happening.";
    case 426:
      return std::string("Tolk needs an update to keep fixing your ") + kDeviceWord +
             ". Open Settings to update to the latest version.";
    case 429:
      return "429 \u00b7 Too many requests \u2014 Tolk is rate-limited. Wait a moment and try again.";
    case 500:
    case 503:
      return backend_unreachable("Tolk is having temporary issues. Please try again in a minute.");
    case 502: {
      auto v = json_body(body);
      if (v && get_string(*v, "detail") == "anthropic_rejected_server_key")
        return backend_unreachable(
            "502 \u00b7 Tolk is having trouble on our end right now (configuration issue on our side). Try again in "
            "a moment.");
      return backend_unreachable("502 \u00b7 Tolk had a hiccup on our end. Please try again.");
    }
    case 529:
      return backend_unreachable("Tolk is currently overloaded. Please try again in a few minutes.");
    // These quote the body like the default case but also carry the unreachable tag.
    case 504:
    case 520:
    case 522:
    case 524:
      return backend_unreachable(general_text(status, body));
    default:
      return general_text(status, body);
  }
}

std::string context_limit_text(std::string_view body) { return kContextLimitPrefix + quoted_body(body); }

std::string quoted_body(std::string_view body) {
  if (body.size() <= kQuotedBodyBytes) return std::string(body);
  // The cut can fall short of 512 bytes to keep a character whole, and the mark adds 3 bytes in
  // UTF-8, so the result is at most 515.
  return std::string(cut_bytes(body, kQuotedBodyBytes)) + "\u2026";
}

}  // namespace tolk::agent::model
