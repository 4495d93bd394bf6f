#include "host/instance_relay.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "tests/support/temp_env.hpp"

namespace tolk::host {
namespace {

using tolk::testing::TempDir;

// Collects what the running instance receives.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> messages;

  InstanceRelay::Receiver receiver() {
    return [this](std::vector<std::string> links) {
      std::lock_guard l(mu);
      messages.push_back(std::move(links));
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(5), [&] { return messages.size() >= n; });
  }
};

TEST(InstanceRelay, ASecondStartHandsItsLinksToTheRunningOne) {
  TempDir dir;
  auto socket = dir.path() / kInstanceSocketName;
  EXPECT_FALSE(hand_off_to_running_instance(socket, {"tolk://fix?intent=wifi"}));  // nobody runs

  Inbox inbox;
  InstanceRelay running;
  ASSERT_TRUE(running.start(socket, inbox.receiver()));
  // A third start on the same folder cannot take over.
  InstanceRelay rival;
  EXPECT_FALSE(rival.start(socket, inbox.receiver()));

  EXPECT_TRUE(hand_off_to_running_instance(socket, {"tolk://auth?token=abc"}));
  EXPECT_TRUE(hand_off_to_running_instance(socket, {}));  // "come to the front"
  ASSERT_TRUE(inbox.wait_for(2));
  EXPECT_EQ(inbox.messages[0], std::vector<std::string>{"tolk://auth?token=abc"});
  EXPECT_TRUE(inbox.messages[1].empty());

  running.stop();
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_FALSE(hand_off_to_running_instance(socket, {"tolk://fix"}));
}

TEST(InstanceRelay, AStaleSocketFromAnEndedRunIsReplaced) {
  TempDir dir;
  auto socket = dir.path() / kInstanceSocketName;
  {
    // A socket file nobody listens on, as a crashed run leaves it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ASSERT_TRUE(std::filesystem::exists(socket));
  Inbox inbox;
  InstanceRelay relay;
  ASSERT_TRUE(relay.start(socket, inbox.receiver()));
  EXPECT_TRUE(hand_off_to_running_instance(socket, {"tolk://fix?intent=printer"}));
  ASSERT_TRUE(inbox.wait_for(1));
}

TEST(InstanceRelay, MalformedOrOversizedMessagesAreDropped) {
  TempDir dir;
  auto socket = dir.path() / kInstanceSocketName;
  Inbox inbox;
  InstanceRelay relay;
  ASSERT_TRUE(relay.start(socket, inbox.receiver()));
  auto send_raw = [&](const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char c;
    (void)::recv(fd, &c, 1, 0);
    ::close(fd);
  };
  send_raw("not json");
  send_raw(std::string(kMaxRelayMessageBytes + 10, ' '));
  send_raw(R"({"links":["tolk://fix"]})");
  EXPECT_TRUE(hand_off_to_running_instance(socket, {"tolk://fix?intent=ok"}));
  ASSERT_TRUE(inbox.wait_for(1));
  std::lock_guard l(inbox.mu);
  ASSERT_EQ(inbox.messages.size(), 1u);
  EXPECT_EQ(inbox.messages[0], std::vector<std::string>{"tolk://fix?intent=ok"});
}

TEST(InstanceRelay, OnlyTolkLinksAreTakenFromArgumentsAndMessages) {
  EXPECT_EQ(deep_links_in({"--headless", "tolk://fix?intent=wifi", "https://x", "TOLK://auth?token=1", "tolkx:y"}),
            (std::vector<std::string>{"tolk://fix?intent=wifi", "TOLK://auth?token=1"}));
  std::vector<std::string> many(kMaxRelayedLinks + 3, "tolk://fix");
  EXPECT_EQ(deep_links_in(many).size(), kMaxRelayedLinks);
  EXPECT_TRUE(deep_links_in({"tolk://" + std::string(kMaxLinkBytes, 'a')}).empty());

  EXPECT_EQ(decode_relay_message(encode_relay_message({"tolk://auth?token=x"})),
            std::vector<std::string>{"tolk://auth?token=x"});
  EXPECT_EQ(decode_relay_message(R"(["file:///etc/passwd","tolk://fix"])"), std::vector<std::string>{"tolk://fix"});
  EXPECT_EQ(decode_relay_message(R"(["tolk://fix", 3])"), std::nullopt);
  EXPECT_EQ(decode_relay_message(R"("tolk://fix")"), std::nullopt);
}

}  // namespace
}  // namespace tolk::host
