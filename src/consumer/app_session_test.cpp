// The app-session record.
#include "consumer/app_session.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/time.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::consumer::app_session {
namespace {

namespace fs = std::filesystem;
using tolk::testing::write_file;

// The times expected below rest on the manual clock: it reads 1'700'000'000'000 ms until a test
// advances or sets it, so heartbeats and ends can be compared to the millisecond.
class AppSessionTest : public tolk::testing::TempEnvTest {
 protected:
  // With the folder already there, a test without a record exercises a missing file, not a missing
  // folder.
  AppSessionTest() { fs::create_directories(data_dir()); }
  fs::path file() const { return data_dir() / kSessionFile; }
  // The placeholder lets a comparison fail with readable text when the file is gone, instead of
  // reading an empty optional.
  std::string text() const { return read_file(file()).value_or("<missing>"); }
  // Tells whether the file was written again: a write renames a new file over the old one, which
  // changes the inode even when the text is the same. 0 when there is no file.
  ino_t inode() const {
    struct stat st {};
    ::stat(file().c_str(), &st);
    return st.st_ino;
  }
  ManualClock clock_;
  // Must stay below clock_: members are destroyed in reverse order, so the scope ends before the
  // clock it refers to.
  ScopedClock scoped_{clock_};
};

TEST(SessionFile, ReadingRules) {
  // Four of the five required keys. The heartbeat is left to each case, which can then drop it,
  // give it the wrong type or append further keys.
  const std::string base = R"("session_id":"s","started_at_ms":1,"pid":7,"app_version":"1.55.0")";
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  };
  // The pid 4294967296 is 2^32, one more than 32 bits hold; it must be refused, not wrapped to 0.
  // The repeated pid (7, then 8) makes the whole record unreadable instead of letting one value
  // win.
  const std::vector<Case> cases = {
      {"the five required keys", "{" + base + R"(,"last_heartbeat_ms":2})", true},
      {"records and unknown keys", "{" + base + R"(,"last_heartbeat_ms":2,"x":1,"exit":{"reason":"quit","at_ms":3,"y":0},"last_panic":null})", true},
      {"no heartbeat", "{" + base + "}", false},
      {"negative pid", R"({"session_id":"s","started_at_ms":1,"pid":-1,"app_version":"v","last_heartbeat_ms":2})", false},
      {"pid beyond 32 bits", R"({"session_id":"s","started_at_ms":1,"pid":4294967296,"app_version":"v","last_heartbeat_ms":2})", false},
      {"fractional time", "{" + base + R"(,"last_heartbeat_ms":1.5})", false},
      {"time as text", "{" + base + R"(,"last_heartbeat_ms":"2"})", false},
      {"boot id not text", "{" + base + R"(,"last_heartbeat_ms":2,"boot_id":5})", false},
      {"exit without a time", "{" + base + R"(,"last_heartbeat_ms":2,"exit":{"reason":"quit"}})", false},
      {"exit not an object", "{" + base + R"(,"last_heartbeat_ms":2,"exit":"quit"})", false},
      {"a key twice", "{" + base + R"(,"last_heartbeat_ms":2,"pid":8})", false},
      {"text after the object", "{" + base + R"(,"last_heartbeat_ms":2} x)", false},
      {"white space after the object", "{" + base + R"(,"last_heartbeat_ms":2}  )" "\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_session(c.text).has_value(), c.readable);
  }
  // A null record or detail reads like an absent one, and a missing boot id becomes empty text.
  // Unlike the pid, a time may be negative, here -4.
  auto s = parse_session("{" + base + R"(,"last_heartbeat_ms":2,"exit":null,"update_pending":{"reason":"update_relaunch","at_ms":-4,"detail":null}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->boot_id, "");
  EXPECT_FALSE(s->exit);
  EXPECT_EQ(s->update_pending, (ExitRecord{"update_relaunch", -4, std::nullopt}));
}

TEST(SessionFile, WritesCompactlyInFieldOrderLeavingAbsentRecordsOut) {
  // Leaves something out at both levels: the exit has no detail and the session has no pending
  // update. The panic detail carries a dash beyond ASCII, which stays as it is, and quotes, which
  // must be escaped.
  AppSession s{"id", 1, 2, "1.55.0", "17.5", 3, ExitRecord{"quit", 4, std::nullopt},
               ExitRecord{"panic", 5, "f:1 \u2014 \"x\""}, std::nullopt};
  EXPECT_EQ(session_text(s),
            R"({"session_id":"id","started_at_ms":1,"pid":2,"app_version":"1.55.0","boot_id":"17.5",)"
            R"("last_heartbeat_ms":3,"exit":{"reason":"quit","at_ms":4},)"
            "\"last_panic\":{\"reason\":\"panic\",\"at_ms\":5,\"detail\":\"f:1 \u2014 \\\"x\\\"\"}}");
  EXPECT_EQ(parse_session(session_text(s)), s);
}

TEST(BootId, SecondsFullStopMicrosecondsUnpadded) {
  // The part after the full stop is a count, not a decimal fraction: ".50" means 50 µs, not half a
  // second. Ids can be compared for equality but not as numbers.
  EXPECT_EQ(boot_id_text(1'700'000'000, 5'000), "1700000000.5000");
  EXPECT_EQ(boot_id_text(1'700'000'000, 50), "1700000000.50");
  EXPECT_EQ(boot_id_text(1'700'000'000, 7), "1700000000.7");
  EXPECT_EQ(current_boot_id(), current_boot_id());  // the same boot, read twice
}

TEST_F(AppSessionTest, BeginStartsAFreshRecordAndGivesBackThePreviousOne) {
  // Begins three times: with no file, over a good record and over a damaged one. Only the good one
  // is given back.
  EXPECT_FALSE(begin(data_dir(), "1.55.0"));
  auto first = read_session(data_dir());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->started_at_ms, 1'700'000'000'000);
  EXPECT_EQ(first->last_heartbeat_ms, first->started_at_ms);
  EXPECT_EQ(first->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(first->app_version, "1.55.0");
  EXPECT_TRUE(is_uuid(first->session_id));
  // Searching backwards from position 0 makes this a prefix test. The next check shows that no
  // line break follows the object.
  EXPECT_EQ(text().rfind("{\"session_id\":", 0), 0u);
  EXPECT_EQ(text().back(), '}');
  EXPECT_EQ(text().find("exit"), std::string::npos);

  auto previous = begin(data_dir(), "1.56.0");
  EXPECT_EQ(previous, first);
  EXPECT_NE(read_session(data_dir())->session_id, first->session_id);

  // A record cut off in the middle counts as no previous run, and must not keep the new record
  // from being written.
  write_file(file(), "{\"session_id\":");
  EXPECT_FALSE(begin(data_dir(), "1.55.0"));
  EXPECT_TRUE(read_session(data_dir()));
  EXPECT_FALSE(fs::exists(data_dir() / "app_session.json.tmp"));
}

TEST_F(AppSessionTest, AClockBefore1970StoresZero) {
  // One hour before the epoch would be -3'600'000 ms; the record holds 0 instead.
  clock_.set(SystemTime{} - std::chrono::hours(1));
  (void)begin(data_dir(), "1.55.0");
  EXPECT_EQ(read_session(data_dir())->started_at_ms, 0);
  EXPECT_EQ(read_session(data_dir())->last_heartbeat_ms, 0);
}

TEST_F(AppSessionTest, ExitsPanicsAndHeartbeats) {
  (void)begin(data_dir(), "1.55.0");
  // The steps fall at 30 s (heartbeat), 31 s (panic), 32 s (quit) and 33 s (second quit), so each
  // stored time shows which call wrote it.
  clock_.advance(std::chrono::seconds(30));
  heartbeat(data_dir());
  EXPECT_EQ(read_session(data_dir())->last_heartbeat_ms, 1'700'000'030'000);

  clock_.advance(std::chrono::seconds(1));
  record_exit(data_dir(), "panic", "p1");
  auto s = read_session(data_dir());
  EXPECT_EQ(s->last_panic, (ExitRecord{"panic", 1'700'000'031'000, "p1"}));
  EXPECT_EQ(s->last_heartbeat_ms, 1'700'000'030'000);  // a panic is no sign of life
  EXPECT_FALSE(s->exit);

  clock_.advance(std::chrono::seconds(1));
  record_exit(data_dir(), "quit", std::nullopt);
  clock_.advance(std::chrono::seconds(1));
  record_exit(data_dir(), "quit", "second");  // the first recorded end stays
  s = read_session(data_dir());
  EXPECT_EQ(s->exit, (ExitRecord{"quit", 1'700'000'032'000, std::nullopt}));
  // The first quit also counts as a sign of life and moves the heartbeat to 32 s. The second, at
  // 33 s, changes neither the end nor the heartbeat.
  EXPECT_EQ(s->last_heartbeat_ms, 1'700'000'032'000);

  record_exit(data_dir(), "panic", "p2");  // a later panic replaces the earlier one, the exit stays
  s = read_session(data_dir());
  EXPECT_EQ(s->last_panic->detail, "p2");
  EXPECT_TRUE(s->exit);

  // Comparing the whole text also catches a heartbeat time that moved while the exit stayed the
  // same.
  const std::string before = text();
  clock_.advance(std::chrono::seconds(30));
  heartbeat(data_dir());  // after the end, nothing changes
  EXPECT_EQ(text(), before);

  record_exit(data_dir(), "update_relaunch", "d");  // any other reason replaces the end
  EXPECT_EQ(read_session(data_dir())->exit->reason, "update_relaunch");
}

TEST_F(AppSessionTest, UpdateIntentIsRecordedAndWithdrawn) {
  (void)begin(data_dir(), "1.55.0");
  record_update_intent(data_dir());
  // The intent has its own field and uses the reason of a real update end.
  EXPECT_EQ(read_session(data_dir())->update_pending, (ExitRecord{"update_relaunch", 1'700'000'000'000, std::nullopt}));
  clear_update_intent(data_dir());
  EXPECT_FALSE(read_session(data_dir())->update_pending);
  // Nothing to withdraw: the file is not written again.
  const ino_t before = inode();
  clear_update_intent(data_dir());
  EXPECT_EQ(inode(), before);
}

TEST_F(AppSessionTest, WithoutARecordNothingIsCreated) {
  // These operations change an existing record; creating one is left to begin.
  heartbeat(data_dir());
  record_exit(data_dir(), "quit", std::nullopt);
  record_exit(data_dir(), "panic", "p");
  record_update_intent(data_dir());
  clear_update_intent(data_dir());
  EXPECT_FALSE(fs::exists(file()));
}

}  // namespace
}  // namespace tolk::consumer::app_session
