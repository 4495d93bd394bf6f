/*
 * Turns a conversation into an HTTP request, sends it until it succeeds or its tries are spent,
 * and gives back the parsed reply or throws one error. The body, its hash, the turn id and the
 * address are settled before the loop in send_message; each pass builds a new request around them,
 * adds the credentials last and picks the shared client or an escalated one. Passes hand on only
 * the counters, the delay and the last failure. The environment helpers treat an empty value as
 * not set.
 */
#include "agent/model/llm_client.hpp"

#include <algorithm>
#include <thread>

#include "agent/model/errors.hpp"
#include "backend/credentials.hpp"
#include "core/app_info.hpp"
#include "core/env.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace tolk::agent::model {

namespace {

constexpr std::chrono::seconds kDefaultRequestTimeout{90};
constexpr std::chrono::seconds kDefaultTurnTimeout{180};
constexpr std::chrono::seconds kDevelopmentTimeout{300};

// The same test api_url() makes, so the longer limit applies exactly when the override is the
// address in use.
bool api_url_override_set() {
  auto v = env_get_text("TOLK_API_URL");
  return v && !v->empty();
}

// Unset and unreadable both give nullopt, so a typing error falls back to the defaults; a readable
// 0 is passed on as 0 s.
std::optional<std::chrono::seconds> timeout_from_env() {
  auto v = env_get_text("TOLK_TIMEOUT");
  if (!v) return std::nullopt;
  auto n = parse_decimal_u64(*v);
  if (!n) return std::nullopt;
  // Beyond any useful limit, but kept from wrapping when turned into milliseconds.
  constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(INT64_MAX) / 1000;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(*n, kMaxSecs)));
}

std::chrono::milliseconds ms(std::chrono::seconds s) { return std::chrono::duration_cast<std::chrono::milliseconds>(s); }

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Callers set the connection options themselves. The limits are read from the environment here,
// when a client is built, so a client keeps those of its making.
HttpClientConfig profile() {
  HttpClientConfig cfg;
  cfg.user_agent = user_agent();
  cfg.timeout = ms(request_timeout_secs());
  cfg.connect_timeout = ms(backend::connect_timeout());
  return cfg;
}

void real_sleep(std::chrono::seconds d) { std::this_thread::sleep_for(d); }

Error tagged_with_cause(const char* tag, const char* text, const std::exception& cause) {
  return Error(cause.what()).context(std::string(tag) + text);
}

// An error answer's body as text: "unknown error" when it cannot be read whole.
std::string error_body(HttpResponse& resp) {
  // The status has still to be judged, so a failed read must not replace it with an error of its
  // own.
  try {
    return decode_lossy(backend::read_body_capped(resp, kErrorBodyCeiling));
  } catch (const std::exception&) {
    return "unknown error";
  }
}

// 504 is absent, so a gateway time-out ends the send at its first answer.
bool backs_off(int status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 529;
}

}  // namespace

std::string user_agent() { return std::string("tolk-desktop/") + kAppVersion + " (macos)"; }

std::string effective_model() { return effective_model_or(kTurnModel); }

std::string effective_model_or(std::string_view alias) {
  auto v = env_get_text("TOLK_MODEL");
  if (v && !v->empty()) return *v;
  return std::string(alias);
}

std::chrono::seconds request_timeout_secs() {
  if (auto t = timeout_from_env()) return *t;
  return api_url_override_set() ? kDevelopmentTimeout : kDefaultRequestTimeout;
}

std::chrono::seconds turn_timeout_secs() {
  if (auto t = timeout_from_env()) return *t;
  return api_url_override_set() ? kDevelopmentTimeout : kDefaultTurnTimeout;
}

std::string body_sha256_hex(std::string_view bytes) { return sha256_hex(bytes); }

HttpClient escalated_client(int rung) {
  HttpClientConfig cfg = profile();
  cfg.keep_idle_connections = false;
  cfg.http1_only = rung >= 2;
  return HttpClient(std::move(cfg));
}

LlmClient::LlmClient(AuthMode auth, HttpClient http)
    : auth_(std::move(auth)), http_(std::move(http)), sleep_(real_sleep) {}

LlmClient LlmClient::with_auth(AuthMode auth) {
  HttpClientConfig cfg = profile();
  cfg.keep_idle_connections = true;
  return LlmClient(std::move(auth), HttpClient(std::move(cfg)));
}

std::string LlmClient::api_url() const {
  std::string base;
  if (auto v = env_get_text("TOLK_API_URL"); v && !v->empty()) {
    base = *v;
  } else if (auth_.kind == AuthMode::Kind::None) {
    base = backend::base_url();
  } else {
    base = auth_.base_url;
  }
  return without_trailing_slashes(std::move(base)) + "/v1/messages";
}

HttpRequest& LlmClient::apply_auth(HttpRequest& request) const {
  switch (auth_.kind) {
    case AuthMode::Kind::None:
      // Returning here, rather than leaving the switch, also skips the test marker below.
      return request;
    case AuthMode::Kind::Session:
      request.header("Authorization", "Bearer " + auth_.session_token);
      backend::machine_headers::apply(request);
      break;
    case AuthMode::Kind::Device:
      request.header("X-Device-Id", auth_.device_id);
      if (auth_.device_token) request.header("X-Device-Token", *auth_.device_token);
      break;
  }
  if (backend::is_test_build()) request.header("X-Tolk-Test", "1");
  return request;
}

HttpRequest& LlmClient::attach_body_with_integrity(HttpRequest& request, const ApiRequest& api) {
  std::string body;
  body.reserve(128);
  body += write_meta_body(api);
  // Length and hash must be taken before the move below empties the text.
  request.header("x-tolk-body-len", std::to_string(body.size()));
  request.header("x-tolk-body-sha256", body_sha256_hex(body));
  request.body = std::move(body);
  return request;
}

Response LlmClient::send_message(const std::vector<SystemBlock>& system, const std::vector<Message>& messages,
                                 const std::vector<ToolDef>& tools, const std::optional<std::string>& conversation_id,
                                 const std::optional<UiEvent>& ui_event,
                                 const std::optional<ServerPromptContext>& server_prompt,
                                 const std::optional<MachineContextPayload>& machine_context,
                                 MessageTexts* message_texts) const {
  const std::string model = effective_model();
  // Written and hashed in one pass: the digest is taken piece by piece as the writer goes.
  HashedBody written;
  try {
    written = write_hashed_turn_body(
        TurnRequestRef{model, kTurnMaxTokens, system, messages, tools, machine_context, message_texts}, ui_event);
  } catch (const std::exception& e) {
    throw Error(e.what()).context(kPrepareFailedText);
  }
  const std::string& body = written.bytes;
  const std::string body_len = std::to_string(body.size());
  const std::string& body_hash = written.sha256_hex;
  const std::string turn_id = uuid_v4();
  // Read once, so a change of environment during a back-off cannot send later attempts elsewhere.
  const std::string url = api_url();

  int attempt = 0;
  int rung = 0;
  int backoffs = 0;
  std::chrono::seconds delay{0};
  std::optional<Error> last_error;

  for (;;) {
    // Each further pass costs one of three back-offs or one of two escalations, so the present
    // limits end a send by attempt 1 + 3 + 2 = 6; this ceiling counts once they are raised.
    if (attempt >= kMaxAttempts) {
      if (last_error) throw *last_error;
      throw Error(kRetriesExhaustedText);
    }
    ++attempt;
    if (delay.count() != 0) sleep_(delay);

    // Declared before the response, so the client is destroyed after it, and anew on each pass, so
    // no connection carries over between escalated attempts.
    std::optional<HttpClient> escalated;
    if (rung > 0) escalated.emplace(escalated_client(rung));
    const HttpClient& client = escalated ? *escalated : http_;

    HttpRequest req = HttpRequest::post(url);
    req.timeout = attempt_timeout_ ? *attempt_timeout_ : ms(turn_timeout_secs());
    req.header("anthropic-version", kAnthropicVersion);
    req.header("content-type", "application/json");
    req.header("x-tolk-call-kind", "chat");
    if (server_prompt) {
      req.header("x-tolk-prompt", "server");
      req.header("x-tolk-caps", server_prompt->caps);
      if (server_prompt->learn) req.header("x-tolk-mode", "learn");
    }
    if (conversation_id) req.header("x-conversation-id", *conversation_id);
    req.header("x-tolk-body-len", body_len);
    req.header("x-tolk-body-sha256", body_hash);
    req.header("x-tolk-send-rung", std::to_string(rung));
    req.header("x-tolk-turn-id", turn_id);
    req.header("x-tolk-attempt", std::to_string(attempt));
    // Copied, not moved, because the next attempt needs the same bytes.
    req.body = body;
    // Taken after the sleep, so waiting does not count towards the quick-failure limit.
    const MonoTime started = clock().mono();
    apply_auth(req);

    std::optional<HttpResponse> resp;
    try {
      resp.emplace(client.send(std::move(req)));
    } catch (const HttpError& e) {
      // Past the connection stage the backend may already be working on the turn, so a time-out
      // ends the send; a connect time-out goes on to the check below.
      if (e.is_timeout() && !e.is_connect()) throw tagged_with_cause(kTagBackendUnreachable, kTooSlowText, e);
      Error failure = tagged_with_cause(kTagBackendUnreachable, kCantReachText, e);
      const bool quick = clock().mono() - started <= kQuickConnectFailure;
      if (e.is_connect() && quick && backoffs < kMaxBackoffs) {
        // Shifted before the count goes up: counts 0, 1 and 2 give 1, 2 and 4 s.
        delay = std::chrono::seconds(1 << backoffs);
        ++backoffs;
        last_error = failure;
        continue;
      }
      throw failure;
    } catch (const std::exception& e) {
      throw tagged_with_cause(kTagBackendUnreachable, kCantReachText, e);
    }

    const int status = resp->status();
    if (resp->is_success()) {
      try {
        // Reading and parsing share one failure text, and neither is retried: the turn has been
        // answered.
        return read_response(backend::read_body_capped(*resp, kReplyCeiling));
      } catch (const std::exception& e) {
        throw tagged_with_cause(kTagResponseUnreadable, kUnreadableReplyText, e);
      }
    }

    const std::string text = error_body(*resp);
    // Checked before the retry rules, because the same conversation would be too long again.
    if (is_context_limit_error(status, text)) throw Error(context_limit_text(text));
    // A 400 never backs off, so at most one of these two flags is set. At rung 2 a further
    // damaged-body answer falls through to the throw.
    const bool escalate = status == 400 && is_body_not_intact(text) && rung < kMaxRung;
    const bool back_off = backs_off(status) && backoffs < kMaxBackoffs;
    Error failure(friendly_api_error(status, text));
    if (escalate) {
      ++rung;
      // Clears what an earlier back-off left, which would otherwise be slept again before this
      // attempt.
      delay = std::chrono::seconds(0);
      last_error = failure;
      continue;
    }
    if (back_off) {
      delay = std::chrono::seconds(1 << backoffs);
      ++backoffs;
      last_error = failure;
      continue;
    }
    throw failure;
  }
}

}  // namespace tolk::agent::model
