#pragma once
// The one way the program reaches a language model: every request goes to the backend's
// "/v1/messages", carrying the program's own identity (an account session or the device),
// never a vendor key.
//
// Promises:
//  - a turn body is written and hashed once per send; every attempt sends the same bytes
//    with the same "x-tolk-turn-id", and the headers go out in one fixed order;
//  - a send makes at most 8 attempts: back-offs of 1, 2 and 4 s (at most three, shared by
//    quick connection failures and 429/500/502/503/529), and two escalations to a fresh
//    connection (rung 1) and then HTTP/1.1 (rung 2) when the backend found the body damaged;
//  - every failure is an error whose top message is one of the texts of "errors.hpp";
//  - reply bodies are read with a 16 MiB ceiling, error bodies with the backend's ordinary
//    ceiling, so a server cannot make the program hold an unbounded body.
//
// Copies share the HTTP client (and its idle connections) and carry their own credentials:
// the owner replaces the credentials in place on sign-in and sign-out, under the
// orchestrator lock; a copy handed out earlier keeps the credentials it was made with.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model/types.hpp"
#include "consumer/auth_mode.hpp"
#include "backend/client.hpp"
#include "core/http_client.hpp"

namespace tolk::agent::model {

using consumer::AuthMode;

inline constexpr const char* kTurnModel = "tolk-turn";
inline constexpr const char* kMetaModel = "tolk-title";
inline constexpr std::uint32_t kTurnMaxTokens = 16384;
inline constexpr const char* kAnthropicVersion = "2023-06-01";

// The ceilings of the bodies read back: a reply, and an error answer's body.
inline constexpr std::uint64_t kReplyCeiling = 16ull * 1024 * 1024;
inline constexpr std::uint64_t kErrorBodyCeiling = backend::kBodyCeiling;

// The attempt ladder of a turn send.
inline constexpr int kMaxAttempts = 8;
inline constexpr int kMaxBackoffs = 3;
inline constexpr int kMaxRung = 2;
// A connection failure this soon after its attempt started is worth another try.
inline constexpr std::chrono::seconds kQuickConnectFailure{5};

// A turn whose static prompt the backend supplies: the capability names the caller sends,
// and whether the session is in learn mode.
struct ServerPromptContext {
  std::string caps;
  bool learn = false;
};

// Waits between attempts. The default sleeps for real; tests record instead.
using Sleeper = std::function<void(std::chrono::seconds)>;

// "tolk-desktop/1.55.0 (macos)".
std::string user_agent();
// `TOLK_MODEL` when set and not empty, else "tolk-turn" (or the given alias).
std::string effective_model();
std::string effective_model_or(std::string_view alias);
// `TOLK_TIMEOUT` (unsigned decimal, optional "+") when readable; else 300 s when
// `TOLK_API_URL` is set and not empty; else 90 s (request) and 180 s (turn attempt).
std::chrono::seconds request_timeout_secs();
std::chrono::seconds turn_timeout_secs();
// SHA-256 as 64 lower-case hex digits.
std::string body_sha256_hex(std::string_view bytes);
// A client like the shared one (user agent, total and connect limits) that keeps no idle
// connection; from rung 2 on it speaks HTTP/1.1 only.
HttpClient escalated_client(int rung);

class LlmClient {
 public:
  // Builds the shared HTTP client with the profile's user agent and limits. Never fails.
  static LlmClient with_auth(AuthMode auth);

  const AuthMode& auth() const { return auth_; }
  // Replaces the credentials in place (sign-in, sign-out, credential reset).
  void set_auth(AuthMode auth) { auth_ = std::move(auth); }
  void set_sleeper(Sleeper sleeper) { sleep_ = std::move(sleeper); }
  // Replaces `turn_timeout_secs` for each attempt (tests shorten it below a second).
  void set_attempt_timeout(std::optional<std::chrono::milliseconds> limit) { attempt_timeout_ = limit; }

  // `TOLK_API_URL` when set and not empty; else the backend base URL (without credentials)
  // or the credentials' base URL; trailing "/" removed, then "/v1/messages".
  std::string api_url() const;
  // Session: "Authorization", then the machine headers; device: "X-Device-Id" and, when
  // held, "X-Device-Token"; then "X-Tolk-Test: 1" in a test build. No credentials: nothing.
  HttpRequest& apply_auth(HttpRequest& request) const;
  // The meta body, written directly, with "x-tolk-body-len" and "x-tolk-body-sha256".
  // Throws tolk::Error when the request cannot be written.
  static HttpRequest& attach_body_with_integrity(HttpRequest& request, const ApiRequest& api);

  // One conversation turn: the attempt ladder above. Throws tolk::Error with the texts of
  // "errors.hpp" (the cause, where there is one, below the text).
  [[nodiscard]] Response send_message(const std::vector<SystemBlock>& system, const std::vector<Message>& messages,
                                      const std::vector<ToolDef>& tools,
                                      const std::optional<std::string>& conversation_id,
                                      const std::optional<UiEvent>& ui_event,
                                      const std::optional<ServerPromptContext>& server_prompt,
                                      const std::optional<MachineContextPayload>& machine_context,
                                      MessageTexts* message_texts = nullptr) const;

  // The meta calls: one attempt on the shared client, its total limit, no turn headers.
  // Each gives the trimmed first text block of the reply, or its fallback without one.
  [[nodiscard]] std::string generate_title(std::string_view user_message) const;
  [[nodiscard]] std::string generate_session_summary(std::string_view transcript) const;
  [[nodiscard]] std::string generate_context_summary(std::string_view transcript,
                                                     const std::optional<std::string>& existing_summary) const;

 private:
  LlmClient(AuthMode auth, HttpClient http);

  struct MetaCall {
    std::string model;
    std::uint32_t max_tokens;
    std::string system;
    std::string fallback;
    const char* send_failed;
    const char* unreadable;
  };
  std::string meta_call(const MetaCall& call, std::string_view user_input) const;

  AuthMode auth_;
  HttpClient http_;
  Sleeper sleep_;
  std::optional<std::chrono::milliseconds> attempt_timeout_;
};

// The system texts of the meta calls.
extern const char* const kTitlePrompt;
extern const char* const kSessionSummaryPrompt;
// The compression prompt, with the existing summary and the merge sentence when that
// summary is not blank.
std::string context_summary_prompt(const std::optional<std::string>& existing_summary);

}  // namespace tolk::agent::model
