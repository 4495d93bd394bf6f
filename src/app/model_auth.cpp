/*
 * Picks the model client's credentials by falling from the account session to the device identity
 * to none, with each read guarded so that an exception only moves the choice along.
 */
#include "app/model_auth.hpp"

#include "backend/client.hpp"
#include "backend/credentials.hpp"

namespace fs = std::filesystem;

namespace tolk::app {

consumer::AuthMode load_auth(const fs::path& data_dir) {
  // The error_code overloads keep a failed lookup or delete from throwing.
  std::error_code ec;
  for (const char* legacy : {"proxy.json", "api_key.txt"}) {
    if (fs::exists(data_dir / legacy, ec)) fs::remove(data_dir / legacy, ec);
  }

  std::optional<std::string> session;
  try {
    session = backend::get_session_token(data_dir);
  } catch (const std::exception&) {
  }
  if (session) return consumer::AuthMode::session(backend::base_url(), *session);

  std::string device_id;
  try {
    device_id = backend::ensure_device_id(data_dir);
  } catch (const std::exception&) {
    return consumer::AuthMode::none();
  }
  // Stays empty when the read throws; the device id alone is still enough.
  std::optional<std::string> device_token;
  try {
    device_token = backend::get_device_token(data_dir);
  } catch (const std::exception&) {
  }
  return consumer::AuthMode::device(backend::base_url(), std::move(device_id), std::move(device_token));
}

}  // namespace tolk::app
