#include "core/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/support/temp_env.hpp"

namespace tolk {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(AtomicTempPathTest, LastExtensionBecomesTmpDotPid) {
  const std::string pid = std::to_string(::getpid());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/d/machine_context.json", "/d/machine_context.tmp." + pid},
      {"/d/state", "/d/state.tmp." + pid},
      {"/d/a.b.json", "/d/a.b.tmp." + pid},
      {"rel/x.json", "rel/x.tmp." + pid},
  };
  for (const auto& [target, tmp] : cases) EXPECT_EQ(atomic_temp_path(target).string(), tmp);
}

TEST(WriteAtomicTest, LeavesExactlyTheTargetWithTheNewBytes) {
  TempDir dir;
  const fs::path target = dir.path() / "x.json";
  EXPECT_FALSE(write_atomic(target, "first"));
  EXPECT_EQ(read_file(target), "first");
  EXPECT_FALSE(write_atomic(target, std::string("sec\0nd", 6)));
  EXPECT_EQ(read_file(target), std::string("sec\0nd", 6));
  EXPECT_FALSE(write_atomic(target, ""));
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"x.json"});
}

TEST(WriteAtomicTest, AFolderInTheWayFailsTheRenameAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path target = dir.path() / "x.json";
  fs::create_directory(target);
  write_file(target / "inside", "kept");
  AtomicWriteStep step{};
  std::error_code ec = write_atomic(target, "new", &step);
  EXPECT_TRUE(ec);
  EXPECT_EQ(step, AtomicWriteStep::Rename);
  EXPECT_TRUE(ec == std::errc::is_a_directory || ec == std::errc::directory_not_empty) << ec.message();
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"x.json"});
  EXPECT_EQ(read_file(target / "inside"), "kept");
}

TEST(WriteAtomicTest, ConcurrentWritersNeverPutAGarbledFileInPlace) {
  // Threads of one process share a process id: with one temporary per process id they wrote
  // into the same file and could rename each other's half-written bytes into place.
  TempDir dir;
  const fs::path target = dir.path() / "perf_hysteresis.json";
  constexpr int kWriters = 6;
  constexpr int kRounds = 40;
  constexpr std::size_t kSize = 48 * 1024;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int> garbled{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto text = read_file(target);
      if (!text || text->empty()) continue;
      if (text->size() != kSize || text->find_first_not_of(text->front()) != std::string::npos) ++garbled;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const std::string bytes(kSize, static_cast<char>('a' + w));
      for (int i = 0; i < kRounds; ++i)
        if (write_atomic(target, bytes)) ++failures;
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(garbled.load(), 0);
  const auto last = read_file(target);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->size(), kSize);
  EXPECT_EQ(last->find_first_not_of(last->front()), std::string::npos);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"perf_hysteresis.json"});
}

TEST(WriteAtomicTest, ALinkPlantedAtTheTemporaryStemIsNeverWrittenThrough) {
  TempDir dir;
  const fs::path target = dir.path() / "x.json";
  const fs::path elsewhere = dir.path() / "elsewhere";
  write_file(elsewhere, "untouched");
  fs::create_symlink(elsewhere, atomic_temp_path(target));
  EXPECT_FALSE(write_atomic(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(read_file(elsewhere), "untouched");
}

TEST(WriteAtomicTest, AMissingFolderFailsTheWrite) {
  TempDir dir;
  AtomicWriteStep step = AtomicWriteStep::Rename;
  std::error_code ec = write_atomic(dir.path() / "missing" / "x.json", "new", &step);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_EQ(step, AtomicWriteStep::Write);
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(WriteAtomicTest, ModeVariantGivesOwnerOnlyFilesEvenOverAnOpenOne) {
  TempDir dir;
  const fs::path target = dir.path() / "device_token.txt";
  write_file(target, "old");
  ::chmod(target.c_str(), 0644);
  EXPECT_FALSE(write_atomic_mode(target, "secret", 0600));
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(read_file(target), "secret");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"device_token.txt"});
}

TEST(WriteAtomicTest, NamedTemporaryReplacesAStaleOneAndLeavesOnlyTheTarget) {
  TempDir dir;
  const fs::path target = dir.path() / "event_outbox.jsonl";
  const fs::path temp = dir.path() / "event_outbox.jsonl.tmp";
  write_file(temp, "half a line from a killed writer");
  EXPECT_FALSE(write_atomic_via(target, temp, "a\n"));
  EXPECT_EQ(read_file(target), "a\n");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"event_outbox.jsonl"});
  EXPECT_EQ(write_atomic_via(dir.path() / "missing" / "x", dir.path() / "missing" / "x.tmp", "b"),
            std::errc::no_such_file_or_directory);
}

TEST(ReadFileTest, AbsentWhenMissingOrNotAFile) {
  TempDir dir;
  write_file(dir.path() / "bin", std::string("\0\xff\n", 3));
  EXPECT_EQ(read_file(dir.path() / "bin"), std::string("\0\xff\n", 3));
  EXPECT_FALSE(read_file(dir.path() / "missing"));
  EXPECT_FALSE(read_file(dir.path()));
}

// An open file is known by where it really is, whatever name opened it; a removed one by none.
TEST(OpenFilePathTest, TheNameTheSystemKnowsTheFileBy) {
  TempDir dir;
  const fs::path real = fs::canonical(dir.path());
  write_file(real / "a/file.txt", "x");
  fs::create_directory_symlink(real / "a", real / "link");
  struct Case {
    std::string opened;
    std::string known;
  } cases[] = {
      {(real / "a/file.txt").string(), (real / "a/file.txt").string()},
      {(real / "link/file.txt").string(), (real / "a/file.txt").string()},
      {(real / "link/../a/file.txt").string(), (real / "a/file.txt").string()},
      {"/proc/self/root/" + (real / "a/file.txt").string(), (real / "a/file.txt").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opened);
    const int fd = ::open(c.opened.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(open_file_path(fd), c.known);
    ::close(fd);
  }
  const int fd = ::open((real / "a/file.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  fs::remove(real / "a/file.txt");
  EXPECT_FALSE(open_file_path(fd));
  ::close(fd);
  EXPECT_FALSE(open_file_path(-1));
}

}  // namespace
}  // namespace tolk
