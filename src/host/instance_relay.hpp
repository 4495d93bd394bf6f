#pragma once
// One running instance per data directory, always. A start first takes an exclusive lock on
// the data directory ("instance.lock", held until the process ends however it ends); only the
// holder runs and opens anything in the folder. A start that finds the lock taken (for
// example the system opening a "tolk:" link) hands its links to the holder through the
// holder's Unix socket and ends; the holder turns them into a deep-link event and brings its
// window forward. The socket lives in a private runtime folder under a short name, so a long
// home path cannot put it out of reach.
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolk::host {

inline constexpr const char* kInstanceLockName = "instance.lock";
// A message larger than this is dropped: a few links are a few hundred bytes.
inline constexpr std::size_t kMaxRelayMessageBytes = 64 * 1024;
inline constexpr std::size_t kMaxRelayedLinks = 16;
inline constexpr std::size_t kMaxLinkBytes = 8 * 1024;
// Messages kept for a receiver that is not there yet.
inline constexpr std::size_t kMaxWaitingRelayMessages = 16;
// How long one connection may take to deliver its message.
inline constexpr std::chrono::milliseconds kRelayReadTimeout{2000};

// The deep links among the process arguments: "tolk:" links only, each at most
// kMaxLinkBytes, at most kMaxRelayedLinks of them.
std::vector<std::string> deep_links_in(const std::vector<std::string>& args);

// Encodes and decodes the message a second instance sends: a JSON array of link texts.
std::string encode_relay_message(const std::vector<std::string>& links);
// Absent when the text is not such an array; links that are not "tolk:" links are dropped.
std::optional<std::vector<std::string>> decode_relay_message(const std::string& text);

// Tries to hand `links` (possibly none: "come to the front") to an instance listening on
// `socket_path`. True when it took them.
bool hand_off_to_running_instance(const std::filesystem::path& socket_path,
                                  const std::vector<std::string>& links);

class InstanceRelay {
 public:
  using Receiver = std::function<void(std::vector<std::string> links)>;

  InstanceRelay() = default;
  ~InstanceRelay();
  InstanceRelay(const InstanceRelay&) = delete;
  InstanceRelay& operator=(const InstanceRelay&) = delete;

  // Listens on `socket_path` (a stale socket is replaced). `receive` runs on the relay's own
  // thread for each message from a process of the same user. False when it cannot listen.
  bool start(const std::filesystem::path& socket_path, Receiver receive);
  // Stops listening and removes the socket.
  void stop();

 private:
  void serve();

  std::filesystem::path path_;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  Receiver receive_;
  std::thread thread_;
};

// --- The claim on the data directory. ---

// Where the relay socket of `data_dir` is: "tolk-" + 16 hex digits of the SHA-256 of the
// folder's real path + ".sock", in $XDG_RUNTIME_DIR when that is an absolute folder of this
// user's that nobody else may enter, else in "<fallback_root>/tolk-<uid>" (made 0700 when
// missing; refused when it is a link, belongs to someone else or others may enter it).
// Absent when neither folder can be used.
std::optional<std::filesystem::path> relay_socket_path(const std::filesystem::path& data_dir,
                                                       const std::filesystem::path& fallback_root = "/tmp");

// The lock and the relay of the running instance. Ends both when it goes.
class InstanceClaim {
 public:
  ~InstanceClaim();
  InstanceClaim(const InstanceClaim&) = delete;
  InstanceClaim& operator=(const InstanceClaim&) = delete;

  // Where later starts reach this one; none when no socket could be set up.
  const std::optional<std::filesystem::path>& socket_path() const { return socket_; }

  // Links handed over by later starts go to `receive` from now on, those that came while
  // there was no receiver first (at most kMaxWaitingRelayMessages are kept). It runs on the
  // relay's thread under the claim's lock, so it must only pass the links on. None: keep them.
  void set_receiver(InstanceRelay::Receiver receive);

  // Stops listening and lets go of the directory (before the process replaces itself).
  void release();

 private:
  friend struct ClaimAccess;
  explicit InstanceClaim(int lock_fd) : lock_fd_(lock_fd) {}
  void deliver(std::vector<std::string> links);

  int lock_fd_ = -1;
  std::optional<std::filesystem::path> socket_;
  InstanceRelay relay_;
  std::mutex mu_;
  InstanceRelay::Receiver receive_;                 // under mu_
  std::deque<std::vector<std::string>> waiting_;    // under mu_
};

enum class ClaimResult {
  Claimed,     // this process holds the directory and runs
  HandedOver,  // the process holding it took the links: end
  NoAnswer,    // the holder never answered: end with an error
  Unlocked,    // no lock could be taken at all (folder or locking unavailable): run without
};

struct [[nodiscard]] ClaimOutcome {
  ClaimResult result = ClaimResult::Unlocked;
  std::unique_ptr<InstanceClaim> claim;  // with Claimed
  std::string message;                   // what to log, with the others
};

struct ClaimLimits {
  // How long a start that finds the directory taken keeps trying the holder's socket: the
  // holder may have taken the lock a moment ago and not listen yet.
  std::chrono::milliseconds hand_over_wait{10'000};
  std::chrono::milliseconds retry_pause{25};
  std::filesystem::path socket_fallback_root = "/tmp";
};

// The start-up decision, made before anything in `data_dir` is opened: takes the lock (the
// folder is created when missing) and listens, or hands `links` to the holder. A holder that
// ends meanwhile leaves the lock to this start.
ClaimOutcome claim_data_dir(const std::filesystem::path& data_dir, const std::vector<std::string>& links,
                            const ClaimLimits& limits = {});

}  // namespace tolk::host
