#include "backend/credentials.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "backend/received_token.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"

namespace tolk::backend {

namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return std::generic_category().message(err); }

Error file_error(std::string_view op, int err) { return Error(std::string(op) + ": " + os_error(err)); }

// Whole file, trimmed; none when missing or blank. `op` names the read in errors.
std::optional<std::string> read_credential(const fs::path& path, std::string_view op) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw file_error(op, errno);
  }
  std::string bytes;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw file_error(op, err);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!is_valid_utf8(bytes)) throw Error(std::string(op) + ": stream did not contain valid UTF-8");
  std::string_view t = trim(bytes);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Writes all of `bytes` to `fd`; an errno value on failure, 0 on success.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// The whole content of a credential file, owner-only. The mode is fixed on the open file
// before a byte of the secret is written, so a file that existed with wider bits is never
// readable by others while it holds the new token.
void write_credential(const fs::path& path, std::string_view content, std::string_view op) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw file_error(op, errno);
  int err = ::fchmod(fd, 0600) != 0 ? errno : 0;
  if (!err) err = write_all(fd, content);
  if (::close(fd) != 0 && !err) err = errno;
  if (err) throw file_error(op, err);
}

void remove_credential(const fs::path& path, std::string_view op) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw file_error(op, errno);
}

enum class MintResult { Minted, Exists };

// Writes `id` to a private temporary file, flushes it, and links it to `target`. The link
// fails when `target` exists, so a stored id is never replaced and readers see either no
// file or the whole id.
MintResult mint_into_place(const fs::path& target, const std::string& id) {
  fs::path tmp = target;
  tmp += "." + hex_encode(random_bytes(8)) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw file_error("write device_id", errno);
  int err = write_all(fd, id);
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::link(tmp.c_str(), target.c_str()) != 0) err = errno;
  ::unlink(tmp.c_str());
  if (err == EEXIST) return MintResult::Exists;
  if (err) throw file_error("write device_id", err);
  return MintResult::Minted;
}

}  // namespace

// --- device id ---

std::optional<std::string> get_device_id(const fs::path& data_dir) {
  return read_credential(data_dir / kDeviceIdFile, "read device_id");
}

std::string ensure_device_id(const fs::path& data_dir) {
  const ConsumerLimits lim = limits();
  const fs::path target = data_dir / kDeviceIdFile;
  for (int budget = lim.mint_attempts; budget > 0; --budget) {
    if (auto id = get_device_id(data_dir)) return *id;
    std::string id = uuid_v4();
    if (mint_into_place(target, id) == MintResult::Minted) return id;
    // Another minter won, or a blank file sits there: read again shortly.
    std::this_thread::sleep_for(lim.mint_pause);
  }
  if (auto id = get_device_id(data_dir)) return *id;
  throw Error("write device_id: mint race did not settle");
}

// --- device token ---

std::optional<std::string> get_device_token(const fs::path& data_dir) {
  return read_credential(data_dir / kDeviceTokenFile, "read device_token");
}

void set_device_token(const fs::path& data_dir, std::string_view token) {
  write_credential(data_dir / kDeviceTokenFile, checked_token(token, "device token"), "write device_token");
}

void delete_device_token(const fs::path& data_dir) {
  ::unlink((data_dir / kBindingVerifiedFile).c_str());
  remove_credential(data_dir / kDeviceTokenFile, "delete device_token");
}

bool is_binding_verified(const fs::path& data_dir) {
  struct stat st;
  return ::stat((data_dir / kBindingVerifiedFile).c_str(), &st) == 0;
}

void mark_binding_verified(const fs::path& data_dir) {
  int fd = ::open((data_dir / kBindingVerifiedFile).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_all(fd, "1");
  ::close(fd);
}

// --- session ---

std::optional<std::string> get_session_token(const fs::path& data_dir) {
  return read_credential(data_dir / kSessionFile, "read session");
}

void set_session_token(const fs::path& data_dir, std::string_view token) {
  write_credential(data_dir / kSessionFile, checked_token(token, "session token"), "write session");
}

void delete_session_token(const fs::path& data_dir) {
  remove_credential(data_dir / kSessionFile, "delete session");
}

// --- fleet dashboard device token ---

std::optional<std::string> get_fleet_token(const fs::path& data_dir) {
  return read_credential(data_dir / kFleetTokenFile, "read fleet_token");
}

void set_fleet_token(const fs::path& data_dir, std::string_view token) {
  write_credential(data_dir / kFleetTokenFile, checked_token(token, "fleet device token"), "write fleet_token");
}

void delete_fleet_token(const fs::path& data_dir) {
  remove_credential(data_dir / kFleetTokenFile, "delete fleet_token");
}

// --- machine headers ---

namespace machine_headers {

namespace {
std::shared_mutex g_dir_mu;
std::optional<fs::path>& dir_slot() {
  static std::optional<fs::path> dir;
  return dir;
}
}  // namespace

void init(const fs::path& data_dir) {
  std::unique_lock l(g_dir_mu);
  dir_slot() = data_dir;
}

std::optional<fs::path> app_dir() {
  std::shared_lock l(g_dir_mu);
  return dir_slot();
}

void reset() {
  std::unique_lock l(g_dir_mu);
  dir_slot().reset();
}

std::optional<DeviceHeaders> current() {
  auto dir = app_dir();
  if (!dir) return std::nullopt;
  std::optional<std::string> id;
  try {
    id = get_device_id(*dir);
  } catch (const std::exception&) {
  }
  if (!id) return std::nullopt;
  DeviceHeaders h{*id, std::nullopt};
  try {
    h.device_token = get_device_token(*dir);
  } catch (const std::exception&) {
  }
  return h;
}

HttpRequest& apply(HttpRequest& request) {
  auto h = current();
  if (!h) return request;
  request.header("X-Device-Id", h->device_id);
  if (h->device_token) request.header("X-Device-Token", *h->device_token);
  return request;
}

}  // namespace machine_headers

// --- both credentials ---

std::optional<ConsumerAuth> CurrentAuth::credential() const {
  if (session_token) return ConsumerAuth::session(*session_token);
  if (device_id) return ConsumerAuth::device(*device_id);
  return std::nullopt;
}

CurrentAuth current_auth(const fs::path& data_dir) {
  CurrentAuth a;
  try {
    a.session_token = get_session_token(data_dir);
  } catch (const std::exception&) {
  }
  // Asked even when a session exists, so the first command that asks creates the id.
  try {
    a.device_id = ensure_device_id(data_dir);
  } catch (const std::exception&) {
  }
  return a;
}

}  // namespace tolk::backend
