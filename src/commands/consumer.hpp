#pragma once
// The account and device commands (sign-in by e-mailed link, sign-out, session and device
// questions, backend reachability) and the model connection check and credential reset.
//
// `account` holds the commands as plain functions over what they need, so they run and are
// tested without a window; `consumer` and `settings` hold the bodies the command table
// registers, which gather those needs from the managed state and the application handle.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "consumer/auth_mode.hpp"
#include "core/json.hpp"

namespace tolk::commands {

namespace account {

struct Env {
  std::filesystem::path data_dir;
  // Frontend events; a failed emission is ignored.
  std::function<void(std::string_view event, const json& payload)> emit;
  // The model client's credentials, reached under the orchestrator lock (so both wait for
  // a running turn). Empty while there is no model client: nothing to switch.
  std::function<void(tolk::consumer::AuthMode)> set_model_auth;
  std::function<tolk::consumer::AuthMode()> model_auth;
};

// POST "{base}/auth/request" {"email": trimmed address}. A reply carrying a session token
// signs in at once; otherwise, when the backend took the request, the sign-in link is
// remembered as pending. Errors: the HTTP client's, "auth/request failed: {status} — {body}",
// the capped reader's or the JSON reader's, "write session: {}", "write sign-in request: {}".
void consumer_request_magic_link(const Env& env, std::string_view email);
// Signs in with the token of a sign-in link, only while a link this application asked for
// is pending; otherwise refused with an error naming why.
void consumer_complete_sign_in(const Env& env, std::string_view token);
// Deletes the local token first, then asks the backend to revoke it (3 s; a failure is only
// printed), then switches the model client back to the device identity.
void consumer_sign_out(const Env& env);
bool consumer_has_session(const std::filesystem::path& data_dir);
std::string consumer_ensure_device_id(const std::filesystem::path& data_dir);
// POST "{base}/events/app-open" with the current credential; every failure is dropped.
void consumer_notify_app_open(const std::filesystem::path& data_dir);
// GET "{base}/health"; throws "health check failed: {status}" or the HTTP client's error.
void check_backend_reachable();

// Asks the model endpoint whether the session credentials still work: one JSON text of
// {"status":"not_proxy"}, {"status":"active"} or {"reason":...,"status":"expired"}. Throws
// "Failed to reach proxy: {}" when no answer arrives.
std::string check_proxy_status(const Env& env);
// Deletes the stored credential files and empties the model client's credentials.
void clear_auth(const Env& env);

}  // namespace account

namespace consumer {
CommandAnswer consumer_request_magic_link(const Context& ctx, const Args& args);
CommandAnswer consumer_complete_sign_in(const Context& ctx, const Args& args);
CommandAnswer consumer_sign_out(const Context& ctx, const Args& args);
CommandAnswer consumer_has_session(const Context& ctx, const Args& args);
CommandAnswer consumer_ensure_device_id(const Context& ctx, const Args& args);
CommandAnswer consumer_notify_app_open(const Context& ctx, const Args& args);
CommandAnswer check_backend_reachable(const Context& ctx, const Args& args);
}  // namespace consumer

namespace settings {
CommandAnswer check_proxy_status(const Context& ctx, const Args& args);
CommandAnswer clear_auth(const Context& ctx, const Args& args);
}  // namespace settings

}  // namespace tolk::commands
