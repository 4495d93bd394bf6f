#pragma once
// The texts of failed model calls, word for word, and the small readers of the backend's
// error bodies that choose between them. Every failure of a model call ends in exactly one
// of these texts; a bracketed tag in front ("[backend_unreachable] ") is part of the text,
// since telemetry downstream reads it.
//
// A body quoted in a text is cut to its first `kQuotedBodyBytes` bytes (at a character
// boundary, "…" marking the cut): a misbehaving server cannot flood the chat or the logs.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolk::agent::model {

inline constexpr const char* kTagBackendUnreachable = "[backend_unreachable] ";
inline constexpr const char* kTagResponseUnreadable = "[response_unreadable] ";
inline constexpr const char* kTagInvalidRequest = "[invalid_request] ";
inline constexpr const char* kTagIdentityRequired = "[identity_required] ";

inline constexpr const char* kPrepareFailedText = "Tolk couldn't prepare that request. Please try again.";
inline constexpr const char* kTooSlowText = "Tolk is taking too long to respond. Please try again.";
inline constexpr const char* kCantReachText = "Can't reach Tolk \u2014 check your internet connection.";
inline constexpr const char* kUnreadableReplyText = "Tolk's reply didn't come through properly. Please try again.";
inline constexpr const char* kRetriesExhaustedText = "Request failed after retries";
inline constexpr const char* kContextLimitPrefix = "Context limit exceeded: ";

inline constexpr std::size_t kQuotedBodyBytes = 512;

// The backend's error code: the top-level "error" member of a JSON object body, when it is
// a string; none for anything else.
std::optional<std::string> proxy_error_code(std::string_view body);

// The error code says the body reached the backend damaged ("malformed_request_body" or
// "body_integrity_mismatch").
bool is_body_not_intact(std::string_view body);

// A 400 or 413 whose body (ASCII letters lower-cased) names the context limit.
bool is_context_limit_error(int status, std::string_view body);

// The text for a non-success status and its body.
std::string friendly_api_error(int status, std::string_view body);

// "Context limit exceeded: " followed by the (cut) body.
std::string context_limit_text(std::string_view body);

// `body` as quoted in a message: whole when short, else its first bytes and "…".
std::string quoted_body(std::string_view body);

}  // namespace tolk::agent::model
