// A process killed in the middle of its writes: every row it saw committed is there after a
// reopen, and the file stays whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "journal/db.hpp"
#include "journal/journal_test_util.hpp"
#include "journal/sessions.hpp"

namespace tolk::journal {
namespace {

using test::JournalTest;
using test::scalar;

// Writes turns (two messages and the count, in one transaction) until it is killed, and
// after each commit tells the parent how many turns it has committed.
[[noreturn]] void write_until_killed(const std::string& path, int round, int report_fd) {
  try {
    Db db = init_db(path);
    const std::string session = "round-" + std::to_string(round);
    for (std::uint32_t turn = 1;; ++turn) {
      db.transaction([&] {
        (void)save_message_with_flags(db, session, "user", std::string(300, 'u'), false, false);
        (void)save_message_with_flags(db, session, "assistant", std::string(900, 'a'), false, false);
        db.prepare("INSERT OR REPLACE INTO sessions (id, created_at, message_count) VALUES (?1, 't', ?2)")
            .bind(1, session)
            .bind(2, static_cast<std::int64_t>(turn) * 2)
            .run();
      });
      if (::write(report_fd, &turn, sizeof turn) != sizeof turn) ::_exit(3);
    }
  } catch (...) {
    ::_exit(2);
  }
}

TEST_F(JournalTest, KillsDuringWritesLoseNoCommittedRowAndLeaveTheFileWhole) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      ::close(fds[0]);
      write_until_killed(db_path(), round, fds[1]);
    }
    ::close(fds[1]);
    // Killed at a different point of its work each round.
    const std::uint32_t kill_after = 5 + 13 * static_cast<std::uint32_t>(round);
    std::uint32_t committed = 0;
    while (committed < kill_after) {
      std::uint32_t n = 0;
      if (::read(fds[0], &n, sizeof n) != sizeof n) break;
      committed = n;
    }
    ::kill(writer, SIGKILL);
    // What it reported before the kill landed also counts as committed.
    std::uint32_t n = 0;
    while (::read(fds[0], &n, sizeof n) == sizeof n) committed = n;
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own: " << status;
    ASSERT_GE(committed, kill_after);

    Db db = init_db(db_path());
    EXPECT_EQ(scalar(db, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(scalar(db, "PRAGMA journal_mode"), "wal");
    const std::string session = "round-" + std::to_string(round);
    const auto stored = static_cast<std::uint32_t>(
        std::stoll(scalar(db, "SELECT COUNT(*) FROM messages WHERE session_id = '" + session + "'")));
    // Every reported turn is there whole; at most the one being written when the kill came
    // is there too, whole as well.
    EXPECT_GE(stored, committed * 2);
    EXPECT_LE(stored, committed * 2 + 2);
    EXPECT_EQ(stored % 2, 0u);
    EXPECT_EQ(scalar(db, "SELECT message_count FROM sessions WHERE id = '" + session + "'"), std::to_string(stored));
  }
}

}  // namespace
}  // namespace tolk::journal
