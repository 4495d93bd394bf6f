#include "host/instance_relay.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "core/env.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::host {
namespace {

using tolk::testing::TempDir;

// Collects what the running instance receives.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> messages;

  // The returned callable keeps a bare pointer to this Inbox, so the Inbox has to outlive whatever
  // holds it. The relay tests declare the Inbox before the relay, and so the relay is destroyed
  // first.
  InstanceRelay::Receiver receiver() {
    return [this](std::vector<std::string> links) {
      std::lock_guard l(mu);
      messages.push_back(std::move(links));
      cv.notify_all();
    };
  }
  // Returns as soon as at least n messages are there, or false after five seconds. The predicate
  // also covers messages that came before the wait began and spurious wake-ups. Since n is a
  // minimum, a test that needs an exact count must check the size itself.
  bool wait_for(std::size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(5), [&] { return messages.size() >= n; });
  }
};

TEST(InstanceRelay, ASecondStartHandsItsLinksToTheRunningOne) {
  TempDir dir;
  auto socket = dir.path() / "instance.sock";
  EXPECT_FALSE(hand_off_to_running_instance(socket, {"tolk://fix?intent=wifi"}));  // nobody runs

  Inbox inbox;
  InstanceRelay running;
  ASSERT_TRUE(running.start(socket, inbox.receiver()));
  // A third start on the same folder cannot take over.
  InstanceRelay rival;
  EXPECT_FALSE(rival.start(socket, inbox.receiver()));

  EXPECT_TRUE(hand_off_to_running_instance(socket, {"tolk://auth?token=abc"}));
  EXPECT_TRUE(hand_off_to_running_instance(socket, {}));  // "come to the front"
  // The empty hand-off counts as a message of its own, so two are awaited, and the indexes below
  // rely on delivery in the order of the hand-offs.
  ASSERT_TRUE(inbox.wait_for(2));
  EXPECT_EQ(inbox.messages[0], std::vector<std::string>{"tolk://auth?token=abc"});
  EXPECT_TRUE(inbox.messages[1].empty());

  running.stop();
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_FALSE(hand_off_to_running_instance(socket, {"tolk://fix"}));
}

TEST(InstanceRelay, AStaleSocketFromAnEndedRunIsReplaced) {
  TempDir dir;
  auto socket = dir.path() / "instance.sock";
  {
    // A socket file nobody listens on, as a crashed run leaves it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  // Closing a Unix socket does not unlink its path, so the file bound above is still here. Binding
  // another socket to an existing path fails, which is why start has to clear it away.
  ASSERT_TRUE(std::filesystem::exists(socket));
  Inbox inbox;
  InstanceRelay relay;
  ASSERT_TRUE(relay.start(socket, inbox.receiver()));
  EXPECT_TRUE(hand_off_to_running_instance(socket, {"tolk://fix?intent=printer"}));
  ASSERT_TRUE(inbox.wait_for(1));
}

TEST(InstanceRelay, MalformedOrOversizedMessagesAreDropped) {
  TempDir dir;
  auto socket = dir.path() / "instance.sock";
  Inbox inbox;
  InstanceRelay relay;
  ASSERT_TRUE(relay.start(socket, inbox.receiver()));
  // Writes bytes straight to the socket, past encode_relay_message, so that the relay sees input
  // its own sender would not produce.
  auto send_raw = [&](const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::size_t done = 0;
    // A stream socket may take only part of the buffer per call. With MSG_NOSIGNAL a peer that
    // closes early gives an error and ends the loop, where SIGPIPE would end the test process.
    while (done < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    // The half-close above marks the end of the message. This read then blocks until the relay
    // answers or closes, so the next message is not sent before it has reacted to this one.
    char c;
    (void)::recv(fd, &c, 1, 0);
    ::close(fd);
  };
  send_raw("not json");
  send_raw(std::string(kMaxRelayMessageBytes + 10, ' '));
  // The link itself is valid, but a message is a bare JSON array, so an object around it is
  // dropped as well.
  send_raw(R"({"links":["tolk://fix"]})");
  EXPECT_TRUE(hand_off_to_running_instance(socket, {"tolk://fix?intent=ok"}));
  ASSERT_TRUE(inbox.wait_for(1));
  std::lock_guard l(inbox.mu);
  // The valid hand-off goes last: a bad message that got through would stand before it and push
  // the count past one.
  ASSERT_EQ(inbox.messages.size(), 1u);
  EXPECT_EQ(inbox.messages[0], std::vector<std::string>{"tolk://fix?intent=ok"});
}

TEST(InstanceRelay, OnlyTolkLinksAreTakenFromArgumentsAndMessages) {
  // The scheme is matched without regard to case and the link keeps its spelling; "tolkx:y" shows
  // that a shared prefix is not enough.
  EXPECT_EQ(deep_links_in({"--headless", "tolk://fix?intent=wifi", "https://x", "TOLK://auth?token=1", "tolkx:y"}),
            (std::vector<std::string>{"tolk://fix?intent=wifi", "TOLK://auth?token=1"}));
  std::vector<std::string> many(kMaxRelayedLinks + 3, "tolk://fix");
  EXPECT_EQ(deep_links_in(many).size(), kMaxRelayedLinks);
  EXPECT_TRUE(deep_links_in({"tolk://" + std::string(kMaxLinkBytes, 'a')}).empty());

  EXPECT_EQ(decode_relay_message(encode_relay_message({"tolk://auth?token=x"})),
            std::vector<std::string>{"tolk://auth?token=x"});
  // A string with another scheme is filtered out and its neighbours stay, while an element that is
  // not a string, such as the 3 below, rejects the whole message.
  EXPECT_EQ(decode_relay_message(R"(["file:///etc/passwd","tolk://fix"])"), std::vector<std::string>{"tolk://fix"});
  EXPECT_EQ(decode_relay_message(R"(["tolk://fix", 3])"), std::nullopt);
  EXPECT_EQ(decode_relay_message(R"("tolk://fix")"), std::nullopt);
}

// A data directory and a private runtime folder for its socket.
class InstanceClaimTest : public ::testing::Test {
 protected:
  InstanceClaimTest() {
    std::filesystem::create_directories(runtime());
    ::chmod(runtime().c_str(), 0700);
  }
  std::filesystem::path data_dir() const { return dir_.path() / "data"; }
  std::filesystem::path runtime() const { return dir_.path() / "run"; }
  ClaimLimits limits() const {
    ClaimLimits l;
    l.socket_fallback_root = dir_.path() / "tmp";
    return l;
  }

  tolk::testing::TempDir dir_;
  // Must stay below dir_: members are initialised in declaration order, and this initialiser reads
  // dir_.path().
  ScopedEnv env_{{{"XDG_RUNTIME_DIR", (dir_.path() / "run").string()}}};
};

TEST_F(InstanceClaimTest, SimultaneousStartsLeaveOneRunningAndTheOthersHandTheirLinksToIt) {
  constexpr int kStarts = 6;
  std::vector<ClaimOutcome> outcomes(kStarts);
  std::vector<std::thread> starts;
  // The threads block on this shared future until go is set, so their claims overlap as closely as
  // possible.
  std::promise<void> go;
  auto ready = go.get_future().share();
  for (int i = 0; i < kStarts; ++i) {
    starts.emplace_back([&, i] {
      ready.wait();
      // Each thread writes only its own element of a vector sized beforehand, so no lock is
      // needed; the joins make the results visible to the test thread.
      outcomes[i] = claim_data_dir(data_dir(), {"tolk://fix?intent=" + std::to_string(i)}, limits());
    });
  }
  go.set_value();
  for (auto& t : starts) t.join();

  std::unique_ptr<InstanceClaim> running;
  std::set<std::string> handed;
  for (int i = 0; i < kStarts; ++i) {
    SCOPED_TRACE(i);
    if (outcomes[i].result == ClaimResult::Claimed) {
      EXPECT_FALSE(running) << "two starts run";
      running = std::move(outcomes[i].claim);
    } else {
      EXPECT_EQ(outcomes[i].result, ClaimResult::HandedOver) << outcomes[i].message;
      handed.insert("tolk://fix?intent=" + std::to_string(i));
    }
  }
  ASSERT_TRUE(running);
  // Of 6 starts one claims and 5 hand over, and the number in each link keeps the 5 entries
  // distinct.
  EXPECT_EQ(handed.size(), static_cast<std::size_t>(kStarts - 1));
  ASSERT_TRUE(running->socket_path());
  EXPECT_EQ(running->socket_path()->parent_path(), runtime());

  // Links that came before anyone listened wait for the receiver, then arrive in full.
  Inbox inbox;
  running->set_receiver(inbox.receiver());
  ASSERT_TRUE(inbox.wait_for(handed.size()));
  std::set<std::string> received;
  {
    std::lock_guard l(inbox.mu);
    // Sets are compared because the order in which the racing links arrive is not fixed.
    for (const auto& m : inbox.messages) received.insert(m.begin(), m.end());
  }
  EXPECT_EQ(received, handed);

  // Gone, it leaves the directory to the next start and no socket behind.
  auto socket = *running->socket_path();
  running.reset();
  EXPECT_FALSE(std::filesystem::exists(socket));
  auto next = claim_data_dir(data_dir(), {}, limits());
  EXPECT_EQ(next.result, ClaimResult::Claimed);
}

TEST_F(InstanceClaimTest, AHolderThatNeverAnswersIsReportedAndOneThatEndsLeavesTheLock) {
  std::filesystem::create_directories(data_dir());
  // A flock belongs to the open file description, so this descriptor conflicts with the one a
  // claim opens even within one process, and the test can play the other instance.
  int held = ::open((data_dir() / kInstanceLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  auto quick = limits();
  quick.hand_over_wait = std::chrono::milliseconds(100);
  auto outcome = claim_data_dir(data_dir(), {"tolk://fix"}, quick);
  EXPECT_EQ(outcome.result, ClaimResult::NoAnswer);
  EXPECT_EQ(outcome.message, "another instance holds " + data_dir().string() + " but does not answer; quitting");
  EXPECT_FALSE(outcome.claim);

  // The holder ends while a start is still trying: that start runs.
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::close(held);
  });
  outcome = claim_data_dir(data_dir(), {"tolk://fix"}, limits());
  holder.join();
  EXPECT_EQ(outcome.result, ClaimResult::Claimed);
}

TEST_F(InstanceClaimTest, TheSocketHasAShortPrivateHomeWhateverTheDataDirectory) {
  auto in_runtime = relay_socket_path(data_dir(), dir_.path() / "tmp");
  ASSERT_TRUE(in_runtime);
  EXPECT_EQ(in_runtime->parent_path(), runtime());
  // The name has a fixed length, 5 + 16 + 5 = 26 characters, however long the data directory's
  // path is.
  EXPECT_EQ(in_runtime->filename().string().size(), std::string("tolk-0123456789abcdef.sock").size());
  // One folder reached by another spelling shares the socket; another folder has its own.
  std::filesystem::create_directories(data_dir());
  std::filesystem::create_directory_symlink(data_dir(), dir_.path() / "alias");
  EXPECT_EQ(relay_socket_path(dir_.path() / "alias", dir_.path() / "tmp"), in_runtime);
  EXPECT_NE(relay_socket_path(dir_.path() / "other", dir_.path() / "tmp"), in_runtime);
  // A home far longer than a socket address allows changes nothing.
  auto deep = dir_.path() / std::string(120, 'h') / std::string(120, 'o') / "data";
  auto long_home = relay_socket_path(deep, dir_.path() / "tmp");
  ASSERT_TRUE(long_home);
  EXPECT_EQ(long_home->parent_path(), runtime());

  const std::filesystem::path fallback = dir_.path() / "tmp" / ("tolk-" + std::to_string(::geteuid()));
  struct Case {
    const char* what;
    std::optional<std::string> runtime_dir;
    unsigned runtime_mode;
    std::function<void()> prepare_fallback;
    bool in_fallback;
  } cases[] = {
      {"no runtime folder", std::nullopt, 0700, [] {}, true},
      {"a relative runtime folder", std::string("run"), 0700, [] {}, true},
      {"a runtime folder others may enter", runtime().string(), 0755, [] {}, true},
      {"a fallback folder others may enter", std::nullopt, 0700,
       [&] { std::filesystem::create_directories(fallback); ::chmod(fallback.c_str(), 0755); }, false},
      {"a link in place of the fallback folder", std::nullopt, 0700,
       [&] { std::filesystem::create_directory_symlink(runtime(), fallback); }, false},
      {"a fallback folder of someone else", std::nullopt, 0700,
       [&] {
         std::filesystem::create_directories(fallback);
         if (::chown(fallback.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0) {
           ::chmod(fallback.c_str(), 0755);  // not root: stand in with another refusal
         }
       },
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // Clears what the previous case prepared. For the link case this removes the link and not the
    // runtime folder it points to.
    std::filesystem::remove_all(dir_.path() / "tmp", ec);
    std::filesystem::create_directories(dir_.path() / "tmp");
    ::chmod(runtime().c_str(), c.runtime_mode);
    c.prepare_fallback();
    ScopedEnv env({{"XDG_RUNTIME_DIR", c.runtime_dir}});
    auto p = relay_socket_path(data_dir(), dir_.path() / "tmp");
    if (c.in_fallback) {
      ASSERT_TRUE(p);
      EXPECT_EQ(p->parent_path(), fallback);
      struct stat st {};
      // lstat does not follow a link, so the mode checked is that of the entry at this very path.
      ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    } else {
      EXPECT_EQ(p, std::nullopt);
    }
    ::chmod(runtime().c_str(), 0700);
  }
}

}  // namespace
}  // namespace tolk::host
