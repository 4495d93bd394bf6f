#include "app/model_auth.hpp"

#include "consumer/client.hpp"
#include "consumer/credentials.hpp"

namespace fs = std::filesystem;

namespace tolk::app {

consumer::AuthMode load_auth(const fs::path& data_dir) {
  std::error_code ec;
  for (const char* legacy : {"proxy.json", "api_key.txt"}) {
    if (fs::exists(data_dir / legacy, ec)) fs::remove(data_dir / legacy, ec);
  }

  std::optional<std::string> session;
  try {
    session = consumer::get_session_token(data_dir);
  } catch (const std::exception&) {
  }
  if (session) return consumer::AuthMode::session(consumer::base_url(), *session);

  std::string device_id;
  try {
    device_id = consumer::ensure_device_id(data_dir);
  } catch (const std::exception&) {
    return consumer::AuthMode::none();
  }
  std::optional<std::string> device_token;
  try {
    device_token = consumer::get_device_token(data_dir);
  } catch (const std::exception&) {
  }
  return consumer::AuthMode::device(consumer::base_url(), std::move(device_id), std::move(device_token));
}

}  // namespace tolk::app
