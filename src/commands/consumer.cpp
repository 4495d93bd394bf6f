/*
 * Account calls for sign-in by link, sign-out, device identity and connection checks, in two
 * layers. The functions in account do the work against an Env, which carries the data directory
 * and optional hooks for events and for the model client's credentials. The command bodies at the
 * end build that Env from the application state and turn thrown errors into failed answers.
 * Credentials live both in the data directory and in the running model client, so sign-in,
 * sign-out and clearing change the stored copy first and the client after it.
 */
#include "commands/consumer.hpp"

#include <mutex>

#include "app/app_state.hpp"
#include "app/data_dir.hpp"
#include "commands/settings.hpp"
#include "backend/client.hpp"
#include "backend/credentials.hpp"
#include "backend/received_token.hpp"
#include "consumer/sign_in.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace tolk::commands {

using ::tolk::consumer::AuthMode;

namespace account {

namespace {

// A session_token that is missing and one that is null both end up as an empty optional, so
// callers have one case to test.
struct MagicLinkResponse {
  bool ok = false;
  std::optional<std::string> session_token;
};

// The reply of the link request: one JSON object, no key twice, "ok" a boolean (required),
// "session_token" a string or null (optional); other keys are ignored.
MagicLinkResponse parse_magic_link_response(std::string_view body) {
  json v = parse_strict(body);
  if (!v.is_object()) throw Error("invalid type: expected an object");
  MagicLinkResponse r;
  auto ok = v.find("ok");
  if (ok == v.end()) throw Error("missing field `ok`");
  if (!ok->is_boolean()) throw Error("invalid type for `ok`: expected a boolean");
  r.ok = ok->get<bool>();
  if (auto t = v.find("session_token"); t != v.end() && !t->is_null()) {
    if (!t->is_string()) throw Error("invalid type for `session_token`: expected a string");
    r.session_token = t->get<std::string>();
  }
  return r;
}

// A sign-in token is trimmed and checked here, once; the same text is stored and given to
// the model client. A token with a control character in it is refused before anything is
// stored.
std::string sign_in_token(std::string_view raw) { return backend::checked_token(raw, "session token"); }

// A failed event must not interrupt the caller: in switch_to_session the token is already stored
// by then, and the model client still has to be switched.
void emit_quietly(const Env& env, std::string_view event, const json& payload) {
  if (!env.emit) return;
  try {
    env.emit(event, payload);
  } catch (...) {
  }
}

// Stores the token, tells the frontend (the knowledge restore's sign-in offer is no longer
// pending) and switches the model client to the account.
void switch_to_session(const Env& env, const std::string& token) {
  // Storing comes first, so if it throws, no event goes out and the model client keeps the
  // credentials it had.
  backend::set_session_token(env.data_dir, token);
  emit_quietly(env, "knowledge-restore-sign-in", nullptr);
  if (env.set_model_auth) env.set_model_auth(AuthMode::session(backend::base_url(), token));
}

// The device identity for the model client, or no credentials when no id can be had.
AuthMode device_auth(const std::filesystem::path& data_dir) {
  // The two failures weigh differently. Without a device token the id is still used alone; without
  // an id there is nothing to identify the device by, and the result is no credentials.
  try {
    std::string id = backend::ensure_device_id(data_dir);
    std::optional<std::string> token;
    try {
      token = backend::get_device_token(data_dir);
    } catch (const std::exception&) {
    }
    return AuthMode::device(backend::base_url(), std::move(id), std::move(token));
  } catch (const std::exception&) {
    return AuthMode::none();
  }
}

}  // namespace

// Ends in one of two ways: a reply with a token signs in at once, while a reply with only "ok"
// true records that a link was asked for, which consumer_complete_sign_in later requires.
void consumer_request_magic_link(const Env& env, std::string_view email) {
  ojson body = ojson::object();
  body["email"] = std::string(trim(email));
  auto req = HttpRequest::post(backend::base_url() + "/auth/request");
  req.json(to_compact(body));
  auto resp = backend::client().send(req);
  // The status is checked before parsing, so an error page that is not JSON is quoted in the
  // message instead of surfacing as a parse error.
  if (!resp.is_success()) {
    std::string text = backend::read_body_capped_text(resp, backend::kBodyCeiling);
    throw Error("auth/request failed: " + resp.status_text() + " \u2014 " + text);
  }
  auto reply = parse_magic_link_response(backend::read_body_capped(resp, backend::kBodyCeiling));
  // A token that is empty after the check counts as no token. For example,
  // {"ok":true,"session_token":null} gives an empty string here and goes on to remember the
  // request.
  std::string token = reply.session_token ? sign_in_token(*reply.session_token) : std::string();
  if (!token.empty()) {
    switch_to_session(env, token);
  } else if (reply.ok) {
    ::tolk::consumer::remember_sign_in_request(env.data_dir);
  }
}

void consumer_complete_sign_in(const Env& env, std::string_view raw_token) {
  // The token is checked before the pending request is looked up, and the request is forgotten
  // only after the switch. A malformed link, or a store that throws, therefore leaves the request
  // usable for another try.
  std::string token = sign_in_token(raw_token);
  if (token.empty()) throw Error("sign-in refused: the sign-in link carries no token");
  // Only a link this application asked for may sign it in: a page that opens a link of
  // its own making must not sign this computer into someone else's account.
  if (!::tolk::consumer::sign_in_request_pending(env.data_dir))
    throw Error(
        "sign-in refused: this app has not asked for a sign-in link in the last 24 hours; "
        "ask for a new link from the app and open it on this computer");
  switch_to_session(env, token);
  ::tolk::consumer::forget_sign_in_request(env.data_dir);
}

// Signing out locally does not depend on the server: the stored token goes first, and a failed
// revoke is only logged.
void consumer_sign_out(const Env& env) {
  // Read before the deletion, because the revoke call needs the token to authenticate itself. If
  // it cannot be read, the revoke is skipped and the deletion still runs.
  std::optional<std::string> token;
  try {
    token = backend::get_session_token(env.data_dir);
  } catch (const std::exception&) {
  }
  backend::delete_session_token(env.data_dir);
  if (token) {
    try {
      auto req = HttpRequest::post(backend::base_url() + "/auth/sign-out");
      req.timeout = backend::limits().sign_out;
      backend::apply_auth(req, backend::ConsumerAuth::session(*token));
      auto resp = backend::client().send(req);
      // Thrown inside the try so that a refused revoke is logged the same way as an unreachable
      // server.
      if (!resp.is_success()) throw Error("auth/sign-out failed: " + resp.status_text());
    } catch (const std::exception& e) {
      log_line("consumer", std::string("sign-out: server revoke failed (") + e.what() +
                               "); the local token is already deleted");
    }
  }
  // Reached whether or not the revoke worked; the client falls back to the device identity.
  if (env.set_model_auth) env.set_model_auth(device_auth(env.data_dir));
}

// A token store that cannot be read is answered as signed out, not as an error.
bool consumer_has_session(const std::filesystem::path& data_dir) {
  try {
    return backend::get_session_token(data_dir).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

std::string consumer_ensure_device_id(const std::filesystem::path& data_dir) {
  return backend::ensure_device_id(data_dir);
}

void consumer_notify_app_open(const std::filesystem::path& data_dir) {
  auto credential = backend::current_auth(data_dir).credential();
  if (!credential) return;
  try {
    auto req = HttpRequest::post(backend::base_url() + "/events/app-open");
    backend::apply_auth(req, *credential);
    // The response is dropped, so a refusal by status goes as unnoticed as a failed connection.
    backend::client().send(req);
  } catch (const std::exception&) {
    // The notice never reports a failure.
  }
}

void check_backend_reachable() {
  auto resp = backend::client().send(HttpRequest::get(backend::base_url() + "/health"));
  if (!resp.is_success()) throw Error("health check failed: " + resp.status_text());
}

// Sends a minimal message with the session token and judges only whether the token is refused.
// Answers JSON text with the status "not_proxy", "active" or "expired"; throws only when the
// request itself fails.
std::string check_proxy_status(const Env& env) {
  AuthMode mode = env.model_auth ? env.model_auth() : AuthMode::none();
  if (mode.kind != AuthMode::Kind::Session) return R"({"status":"not_proxy"})";

  // Trailing slashes are removed so that the appended path starts with exactly one.
  std::string base = mode.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Not the model client's profile: no user agent, no machine headers. It does get a total
  // limit and a ceiling on the body it reads, so a stalled endpoint cannot hold it.
  HttpClientConfig cfg;
  cfg.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(backend::connect_timeout());
  cfg.timeout = backend::limits().proxy_check;
  auto req = HttpRequest::post(base + "/v1/messages");
  req.header("Authorization", "Bearer " + mode.session_token);
  req.header("Content-Type", "application/json");
  req.header("anthropic-version", "2023-06-01");
  req.body = R"({"model":"tolk-ping","max_tokens":1,"messages":[{"role":"user","content":"ping"}]})";

  std::optional<HttpResponse> resp;
  try {
    resp.emplace(HttpClient(cfg).send(req));
  } catch (const std::exception& e) {
    throw Error(std::string("Failed to reach proxy: ") + e.what());
  }
  // Only 401 speaks about the token. Other statuses, such as 404 or 500, still mean the endpoint
  // answered, and count as active.
  if (resp->status() != 401) return R"({"status":"active"})";

  json reply = nullptr;
  try {
    // An unreadable or malformed body leaves the reply null, and the reason becomes "unknown". A
    // body of {"reason":"revoked"} gives {"reason":"revoked","status":"expired"}.
    reply = try_parse_strict(backend::read_body_capped(*resp, backend::kBodyCeiling)).value_or(nullptr);
  } catch (const std::exception&) {
  }
  ojson expired = ojson::object();
  expired["reason"] = get_string(reply, "reason").value_or("unknown");
  expired["status"] = "expired";
  return to_compact(expired);
}

// Leaves the client with no credentials at all, unlike sign-out, which falls back to the device
// identity.
void clear_auth(const Env& env) {
  app::clear_auth_files(env.data_dir);
  if (env.set_model_auth) env.set_model_auth(AuthMode::none());
}

}  // namespace account

// ---- Bodies registered in the command table ----

namespace {

// Without an orchestrator both model hooks stay empty; the account functions test for that, skip
// the switch, and report "not_proxy".
account::Env account_env(const Context& ctx) {
  account::Env env;
  env.data_dir = ctx.state<app::AppState>().app_data_dir;
  env.emit = [app = ctx.app()](std::string_view event, const json& payload) { app->emit(event, payload); };
  if (auto orchestrator = ctx.state<app::AppState>().orchestrator) {
    // Each hook holds its own share of the orchestrator and locks it just for the one call, so the
    // lock is not held across the network requests made between hooks.
    env.set_model_auth = [orchestrator](AuthMode mode) { orchestrator->lock()->llm().set_auth(std::move(mode)); };
    env.model_auth = [orchestrator] { return orchestrator->lock()->llm().auth(); };
  }
  return env;
}

// Runs a body and makes its result the answer. Bodies with nothing to return give a JSON null, and
// the arguments are read inside the body so that an exception there also becomes a failure.
template <class F>
CommandAnswer answer(F&& f) {
  try {
    return CommandAnswer::success(f());
  } catch (const std::exception& e) {
    return CommandAnswer::failure(top_message(e));
  }
}

}  // namespace

namespace consumer {

CommandAnswer consumer_request_magic_link(const Context& ctx, const Args& args) {
  return answer([&] {
    account::consumer_request_magic_link(account_env(ctx), args.text("email"));
    return ojson(nullptr);
  });
}

CommandAnswer consumer_complete_sign_in(const Context& ctx, const Args& args) {
  return answer([&] {
    account::consumer_complete_sign_in(account_env(ctx), args.text("token"));
    return ojson(nullptr);
  });
}

CommandAnswer consumer_sign_out(const Context& ctx, const Args&) {
  return answer([&] {
    account::consumer_sign_out(account_env(ctx));
    return ojson(nullptr);
  });
}

CommandAnswer consumer_has_session(const Context& ctx, const Args&) {
  return answer([&] { return ojson(account::consumer_has_session(account_env(ctx).data_dir)); });
}

CommandAnswer consumer_ensure_device_id(const Context& ctx, const Args&) {
  return answer([&] { return ojson(account::consumer_ensure_device_id(account_env(ctx).data_dir)); });
}

CommandAnswer consumer_notify_app_open(const Context& ctx, const Args&) {
  return answer([&] {
    account::consumer_notify_app_open(account_env(ctx).data_dir);
    return ojson(nullptr);
  });
}

CommandAnswer check_backend_reachable(const Context&, const Args&) {
  return answer([&] {
    account::check_backend_reachable();
    return ojson(nullptr);
  });
}

}  // namespace consumer

namespace settings {

CommandAnswer check_proxy_status(const Context& ctx, const Args&) {
  // The result is wrapped as a JSON string, so the caller receives text that it has to parse
  // itself, not an object.
  return answer([&] { return ojson(account::check_proxy_status(account_env(ctx))); });
}

CommandAnswer clear_auth(const Context& ctx, const Args&) {
  return answer([&] {
    account::clear_auth(account_env(ctx));
    return ojson(nullptr);
  });
}

}  // namespace settings

}  // namespace tolk::commands
