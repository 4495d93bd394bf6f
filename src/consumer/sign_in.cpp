#include "consumer/sign_in.hpp"

#include <system_error>

#include "backend/client.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

namespace tolk::consumer {

namespace fs = std::filesystem;

void remember_sign_in_request(const fs::path& data_dir) {
  json record = {{"requested_at_ms", now_ms()}};
  if (auto ec = write_atomic_mode(data_dir / kSignInRequestFile, to_compact(record), 0600))
    throw Error("write sign-in request: " + ec.message());
}

bool sign_in_request_pending(const fs::path& data_dir) {
  auto text = read_file(data_dir / kSignInRequestFile);
  if (!text) return false;
  auto record = try_parse_strict(*text);
  if (!record) return false;
  auto at = get_int(*record, "requested_at_ms");
  if (!at) return false;
  const std::int64_t age = now_ms() - *at;
  const std::int64_t lifetime = std::chrono::duration_cast<std::chrono::milliseconds>(backend::limits().sign_in_link_lifetime).count();
  return age >= 0 && age < lifetime;
}

void forget_sign_in_request(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove(data_dir / kSignInRequestFile, ec);
}

}  // namespace tolk::consumer
