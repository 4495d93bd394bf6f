#pragma once
// One running instance per data directory. A second start (for example the system opening a
// "tolk:" link) hands its arguments to the running instance through a Unix socket in the data
// directory and ends; the running instance turns them into a deep-link event and brings its
// window forward.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolk::host {

inline constexpr const char* kInstanceSocketName = "instance.sock";
// A message larger than this is dropped: a few links are a few hundred bytes.
inline constexpr std::size_t kMaxRelayMessageBytes = 64 * 1024;
inline constexpr std::size_t kMaxRelayedLinks = 16;
inline constexpr std::size_t kMaxLinkBytes = 8 * 1024;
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

}  // namespace tolk::host
