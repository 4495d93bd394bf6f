/*
 * Makes sure one process at a time holds a data directory, and passes deep links from later starts
 * to the holder. claim_data_dir tries the lock first; the winner starts a relay thread on a Unix
 * socket, while a loser connects to that socket, writes its links as JSON and ends. On the
 * holder's side a message runs from serve through read_message and decode_relay_message to
 * InstanceClaim::deliver, which calls the receiver or queues the links under the claim's mutex.
 * Shutdown runs the other way: the thread is joined and the socket file removed before the lock is
 * given up.
 */
#include "host/instance_relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/env.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/tasks.hpp"
#include "core/text.hpp"
#include "host/app_config.hpp"

namespace tolk::host {

namespace {

bool is_deep_link(std::string_view s) {
  // The size limit covers the whole text, scheme included.
  return starts_with_ci_ascii(s, std::string(kDeepLinkScheme) + ":") && s.size() <= kMaxLinkBytes;
}

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  // The path must leave room for its terminating zero: Linux gives sun_path 108 bytes, so 107 is
  // the longest that fits. An empty path is refused too.
  if (p.empty() || p.size() >= sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return; otherwise SIGPIPE could end the process.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the peer closes its side, the limit is passed or the deadline comes.
std::optional<std::string> read_message(int fd) {
  std::string out;
  // One deadline covers the whole message, so a sender that trickles bytes cannot extend it: after
  // 1500 ms of reading, the next poll waits at most 500 ms.
  auto deadline = std::chrono::steady_clock::now() + kRelayReadTimeout;
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // End of stream is the only mark that the message is complete, so the sender has to shut down
    // its writing side.
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxRelayMessageBytes) return std::nullopt;
  }
}

// A folder only this user may enter: a real folder (not a link), ours, no access for others.
bool private_folder(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  // The mask covers every group and other bit: mode 0700 passes, while 0750 leaves 050 and is
  // refused.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool fits_socket_address(const std::filesystem::path& p) { return socket_address(p).has_value(); }

// The outcome of one try at the lock.
struct LockTry {
  int fd = -1;        // held
  bool busy = false;  // another process holds it
  std::string error;  // neither
};

LockTry try_lock(const std::filesystem::path& data_dir) {
  std::filesystem::path path = data_dir / kInstanceLockName;
  // O_NOFOLLOW refuses a link in place of the lock file, and O_CLOEXEC keeps programs started by
  // exec from inheriting the descriptor and holding the lock on.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {-1, false, "cannot open " + path.string() + ": " + std::strerror(errno)};
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return {-1, true, {}};
    return {-1, false, "cannot lock " + path.string() + ": " + std::strerror(err)};
  }
  return {fd, false, {}};
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies these credentials for the connected peer; they are not part of the
  // message.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

}  // namespace

std::vector<std::string> deep_links_in(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args)
    if (is_deep_link(a) && out.size() < kMaxRelayedLinks) out.push_back(a);
  return out;
}

std::string encode_relay_message(const std::vector<std::string>& links) {
  return to_compact(json(links));
}

std::optional<std::vector<std::string>> decode_relay_message(const std::string& text) {
  auto v = try_parse_strict(text);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *v) {
    // One item that is not a string rejects the whole message, while a string that is no deep link
    // is merely left out: ["tolk:a", "x"] yields one link, ["tolk:a", 5] yields nothing. An empty
    // array gives an empty list, which still counts as a valid message.
    if (!item.is_string()) return std::nullopt;
    const auto& s = item.get_ref<const std::string&>();
    if (is_deep_link(s) && out.size() < kMaxRelayedLinks) out.push_back(s);
  }
  return out;
}

bool hand_off_to_running_instance(const std::filesystem::path& socket_path,
                                  const std::vector<std::string>& links) {
  auto addr = socket_address(socket_path);
  if (!addr) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Connecting and writing the whole message decide the result; the wait below does not change it.
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0 &&
            write_all(fd, encode_relay_message(links));
  if (ok) {
    ::shutdown(fd, SHUT_WR);
    // Wait for the instance to close its side: it has then read the whole message.
    char c;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kRelayReadTimeout.count())) > 0) (void)::recv(fd, &c, 1, 0);
  }
  ::close(fd);
  return ok;
}

std::optional<std::filesystem::path> relay_socket_path(const std::filesystem::path& data_dir,
                                                       const std::filesystem::path& fallback_root) {
  std::error_code ec;
  // Both starts must compute the same name, so different spellings of one folder are resolved to
  // its real path before hashing.
  std::filesystem::path real = std::filesystem::weakly_canonical(std::filesystem::absolute(data_dir, ec), ec);
  if (ec) real = data_dir;
  const std::string name = "tolk-" + sha256_hex(real.string()).substr(0, 16) + ".sock";

  if (auto runtime = env_get("XDG_RUNTIME_DIR"); runtime && std::filesystem::path(*runtime).is_absolute()) {
    std::filesystem::path p = std::filesystem::path(*runtime) / name;
    // An unsuitable runtime folder or a path too long for a socket address falls through to the
    // fallback folder.
    if (private_folder(*runtime) && fits_socket_address(p)) return p;
  }
  std::filesystem::path dir = fallback_root / ("tolk-" + std::to_string(::geteuid()));
  // An existing folder is accepted here because private_folder checks its owner, type and mode
  // next.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!private_folder(dir)) return std::nullopt;
  std::filesystem::path p = dir / name;
  if (!fits_socket_address(p)) return std::nullopt;
  return p;
}

// The one place that builds claims.
struct ClaimAccess {
  static std::unique_ptr<InstanceClaim> make(int lock_fd) {
    return std::unique_ptr<InstanceClaim>(new InstanceClaim(lock_fd));
  }
  static void listen(InstanceClaim& claim, const std::filesystem::path& socket) {
    // The callback keeps a reference to the claim. That holds because the claim lives on the heap
    // at a fixed address and its release joins the relay thread.
    if (claim.relay_.start(socket, [&claim](std::vector<std::string> links) { claim.deliver(std::move(links)); }))
      claim.socket_ = socket;
  }
};

// The thread must end before the members are destroyed: mu_, receive_ and waiting_ are declared
// after relay_, so they would go first while deliver might still use them.
InstanceClaim::~InstanceClaim() { release(); }

void InstanceClaim::set_receiver(InstanceRelay::Receiver receive) {
  // Holding the lock while draining keeps the order: a message arriving meanwhile waits in deliver
  // until the older ones are passed on. It also means a replaced receiver is no longer running
  // once this returns. A receiver that calls back into set_receiver would deadlock.
  std::lock_guard l(mu_);
  receive_ = std::move(receive);
  if (!receive_) return;
  while (!waiting_.empty()) {
    auto links = std::move(waiting_.front());
    waiting_.pop_front();
    receive_(std::move(links));
  }
}

void InstanceClaim::deliver(std::vector<std::string> links) {
  std::lock_guard l(mu_);
  if (receive_) {
    receive_(std::move(links));
  } else if (waiting_.size() < kMaxWaitingRelayMessages) {
    waiting_.push_back(std::move(links));
  }
}

void InstanceClaim::release() {
  // The relay stops while the lock is still held, so removing the socket file cannot hit one that
  // the next holder has just created. stop joins the relay thread, so this must not be called from
  // a receiver.
  relay_.stop();
  socket_.reset();
  if (lock_fd_ >= 0) ::close(lock_fd_);  // closing the only descriptor lets go of the lock
  lock_fd_ = -1;
}

ClaimOutcome claim_data_dir(const std::filesystem::path& data_dir, const std::vector<std::string>& links,
                            const ClaimLimits& limits) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return {ClaimResult::Unlocked, nullptr, "cannot create " + data_dir.string() + ": " + ec.message()};
  const auto socket = relay_socket_path(data_dir, limits.socket_fallback_root);
  const auto deadline = std::chrono::steady_clock::now() + limits.hand_over_wait;
  while (true) {
    // The lock is tried anew in each round, so a start whose holder has ended takes over instead
    // of waiting for an answer.
    LockTry lock = try_lock(data_dir);
    if (lock.fd >= 0) {
      auto claim = ClaimAccess::make(lock.fd);
      if (socket) ClaimAccess::listen(*claim, *socket);
      // A claim without a socket still counts as Claimed, since the lock alone keeps other starts
      // out.
      if (!claim->socket_path())
        log_line("host", "no instance socket could be set up; a second start will not reach this one");
      return {ClaimResult::Claimed, std::move(claim), {}};
    }
    if (!lock.busy) return {ClaimResult::Unlocked, nullptr, lock.error};
    if (socket && hand_off_to_running_instance(*socket, links))
      return {ClaimResult::HandedOver, nullptr, "handed over to the running instance"};
    // Checked after the attempts, so even a zero wait gives one try at the lock and the socket.
    // With the default 10,000 ms and 25 ms pauses there are at most about 400 rounds.
    if (std::chrono::steady_clock::now() >= deadline)
      return {ClaimResult::NoAnswer, nullptr,
              "another instance holds " + data_dir.string() + " but does not answer; quitting"};
    std::this_thread::sleep_for(limits.retry_pause);
  }
}

InstanceRelay::~InstanceRelay() { stop(); }

bool InstanceRelay::start(const std::filesystem::path& socket_path, Receiver receive) {
  auto addr = socket_address(socket_path);
  if (!addr) {
    log_line("host", "instance socket path too long; a second start will not find this one");
    return false;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    if (errno != EADDRINUSE) {
      ::close(fd);
      return false;
    }
    // A socket file is there. Nobody answering on it means it was left by a run that ended.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool alive = probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0;
    if (probe >= 0) ::close(probe);
    if (alive) {
      ::close(fd);
      return false;
    }
    std::error_code ec;
    // bind refuses a path that exists even when nobody listens there, so the stale file has to go
    // before the second try.
    std::filesystem::remove(socket_path, ec);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
      ::close(fd);
      return false;
    }
  }
  ::chmod(socket_path.c_str(), 0600);
  if (::listen(fd, 8) != 0 || ::pipe2(wake_fds_, O_CLOEXEC) != 0) {
    ::close(fd);
    std::error_code ec;
    std::filesystem::remove(socket_path, ec);
    return false;
  }
  // The fields are filled in before the thread starts, because serve reads them without a lock.
  path_ = socket_path;
  listen_fd_ = fd;
  receive_ = std::move(receive);
  thread_ = spawn_named("tolk-instance-relay", [this] { serve(); });
  return true;
}

void InstanceRelay::serve() {
  while (true) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // The wake pipe is looked at before the listening socket, so a stop wins over connections
    // still queued.
    if (r < 0 || (p[1].revents & (POLLIN | POLLHUP))) return;
    if (!(p[0].revents & POLLIN)) continue;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (!same_user(client)) {
      log_line("host", "ignored an instance message from another user");
      ::close(client);
      continue;
    }
    // Clients are served one at a time; a slow one can hold up the next, and also stop, for up to
    // kRelayReadTimeout.
    auto message = read_message(client);
    ::close(client);
    auto links = message ? decode_relay_message(*message) : std::nullopt;
    if (!links) {
      log_line("host", "ignored a malformed instance message");
      continue;
    }
    // An exception from the receiver costs only this message; the loop goes on to the next client.
    try {
      receive_(std::move(*links));
    } catch (const std::exception& e) {
      log_line("host", std::string("instance message failed: ") + e.what());
    }
  }
}

void InstanceRelay::stop() {
  // Makes a repeated stop, or one without a successful start, do nothing.
  if (listen_fd_ < 0) return;
  // The byte wakes serve from its endless poll. The descriptors are closed only after the join, so
  // the thread never polls a closed or reused number.
  if (wake_fds_[1] >= 0) (void)!::write(wake_fds_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  for (int& fd : wake_fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

}  // namespace tolk::host
