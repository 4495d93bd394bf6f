// A process for the outbox's crash test: it flushes the outbox of a data directory while a
// second thread queues a few events of its own, and the test kills it with SIGKILL at a
// random point. Each event it queued successfully is then named on a line of a progress
// file, so the test knows what the outbox held.
//
//   outbox_flush_child <data dir> <label> <events to queue> <progress file>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "consumer/event_outbox.hpp"

namespace {

void append_line(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line = text + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  namespace outbox = tolk::consumer::event_outbox;
  const std::filesystem::path dir = argv[1];
  const std::string label = argv[2];
  const int count = std::atoi(argv[3]);
  const char* progress = argv[4];

  std::thread producer([&] {
    std::mt19937 rng(std::random_device{}());
    for (int j = 0; j < count; ++j) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
      std::string type = label + "-" + std::to_string(j);
      tolk::consumer::LoggedEvent e{type, std::nullopt, tolk::json{{"child", label}}, tolk::consumer::Endpoint::Log,
                                    1'000};
      if (outbox::enqueue(dir, e)) append_line(progress, type);
    }
  });
  outbox::flush(dir);
  producer.join();
  outbox::flush(dir);  // what arrived after the first pass took its snapshot
  return 0;
}
