// Home-path redaction and the panic hook.
#include <gtest/gtest.h>

#include "consumer/app_session.hpp"
#include "consumer/redact.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"
#include "core/text.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::consumer::app_session {
namespace {

namespace fs = std::filesystem;

// These tests go from the text rules of redact, through the one-line panic description built on
// them, to the installed hook that writes that line into the session record. The hook tests share
// the process-wide panic handler, so their fixture saves and restores it. Order matters in them:
// begin() must have made a record before a panic can be stored, and the handler that is to be
// called afterwards must be set before the hook is installed.
TEST(Redact, HomePathsAndAddresses) {
  struct Case {
    const char* name;
    // No value means HOME is unset, which is a different case from HOME set to an empty string.
    std::optional<std::string> home;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a user's folder", std::nullopt, "/Users/alice/Library/Logs/x.log", "~/Library/Logs/x.log"},
      {"single-quoted", std::nullopt, "open '/Users/alice'", "open '~'"},
      {"double-quoted", std::nullopt, "\"/Users/alice\"/x", "\"~\"/x"},
      {"at the end", std::nullopt, "in /Users/alice", "in ~"},
      {"the name stops at a space", std::nullopt, "/Users/alice bob/x", "~ bob/x"},
      {"the name stops at any white space", std::nullopt, "/Users/al\xE2\x80\x83x", "~\xE2\x80\x83x"},
      {"an empty name", std::nullopt, "/Users//x", "~/x"},
      {"two of them", std::nullopt, "/Users/a/x /Users/b/y", "~/x ~/y"},
      {"HOME elsewhere", "/var/root", "cd /var/root/tmp", "cd ~/tmp"},
      {"HOME under /Users", "/Users/alice", "ls /Users/alice/Desktop", "ls ~/Desktop"},
      {"a HOME of / is not used", "/", "ls /etc", "ls /etc"},
      {"an empty HOME is not used", "", "ls /etc", "ls /etc"},
      {"Linux home folders", std::nullopt, "/home/bob/.config", "~/.config"},
      {"the fourth of five words", std::nullopt, "please write to bob@example.com today", "please write to [redacted] today"},
      {"three bytes with an at sign stay", std::nullopt, "a@b and x", "a@b and x"},
      {"a tab does not split", std::nullopt, "note\tme@x.io", "[redacted]"},
      {"runs of spaces stay", std::nullopt, "a  b@c.de  c", "a  [redacted]  c"},
      {"plain text stays", "/Users/alice", "completed in 3 s", "completed in 3 s"},
      {"a HOME without a slash is still found", "alice", "hi alice!", "hi ~!"},
      {"broken UTF-8 is mended", std::nullopt, "a\xFF b", "a\xEF\xBF\xBD b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // HOME is set or unset for each row, so the result does not depend on the machine running the
    // test.
    ScopedEnv env({{"HOME", c.home}});
    EXPECT_EQ(redact(c.in), c.want);
  }
}

TEST(PanicDescription, LocationSeparatorMessageRedactedAndCut) {
  ScopedEnv env({{"HOME", std::nullopt}});
  EXPECT_EQ(panic_description({"src/foo", 42, "index out of range"}), "src/foo:42 \u2014 index out of range");
  // Without a message the separator and its trailing space remain.
  EXPECT_EQ(panic_description({"src/foo", 7, std::nullopt}), "src/foo:7 \u2014 ");
  // Redaction runs on the joined text, so the source path is shortened as well as the message.
  EXPECT_EQ(panic_description({"/Users/al/src/x.cpp", 1, "at /Users/al/y"}), "~/src/x.cpp:1 \u2014 at ~/y");
  // Cut to 300 characters, never inside one.
  std::string message;
  for (int i = 0; i < 400; ++i) message += "\xC3\xA9";
  auto d = panic_description({"f", 1, message});
  EXPECT_EQ(char_count(d), kPanicDetailChars);
  EXPECT_TRUE(is_valid_utf8(d));
}

class PanicHook : public tolk::testing::TempEnvTest {
 protected:
  PanicHook() { fs::create_directories(data_dir()); }
  // The handlers set by the tests capture their local variables, so none may stay installed once a
  // test is over.
  ~PanicHook() override { set_panic_handler(saved_); }
  // Read while the fixture is being built, before a test can install its own handler.
  PanicHandler saved_ = panic_handler();
};

TEST_F(PanicHook, RecordsTheLatestPanicThenCallsTheEarlierHandler) {
  std::vector<std::string> earlier;
  // Set before the hook is installed, because installing takes the current handler as the earlier
  // one.
  set_panic_handler([&](const PanicInfo& info) { earlier.push_back(*info.message); });
  (void)begin(data_dir(), "1.55.0");
  install_panic_hook(data_dir());

  EXPECT_THROW(panic("first"), Panic);
  // The expected line number is that of the very next line, so nothing may be put between these
  // two.
  const int line = __LINE__ + 1;
  EXPECT_THROW(panic("second at /Users/alice/x"), Panic);

  auto record = read_session(data_dir());
  ASSERT_TRUE(record && record->last_panic);
  EXPECT_EQ(record->last_panic->reason, "panic");
  const std::string& detail = *record->last_panic->detail;
  // The text is searched for, not compared whole, since the path in front of the file name depends
  // on the build.
  EXPECT_NE(detail.find("panic_hook_test.cpp:" + std::to_string(line) + " \u2014 second at ~/x"), std::string::npos)
      << detail;
  // A panic that is caught does not end the run, so it is stored apart and the exit stays empty.
  EXPECT_FALSE(record->exit);
  // The earlier handler gets the message as it was raised; only the stored copy is redacted.
  EXPECT_EQ(earlier, (std::vector<std::string>{"first", "second at /Users/alice/x"}));
}

TEST_F(PanicHook, WithoutARecordThePanicIsOnlyReported) {
  std::vector<std::string> lines;
  ScopedLogSink sink([&](const std::string& l) { lines.push_back(l); });
  set_panic_handler(nullptr);  // the default report
  install_panic_hook(data_dir());
  EXPECT_THROW(panic("boom"), Panic);
  // The hook adds to an existing record and does not create one.
  EXPECT_FALSE(fs::exists(data_dir() / kSessionFile));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("panicked at"), std::string::npos);
}

TEST_F(PanicHook, AnExceptionThatEndsTheProcessIsRecordedAsItsPanic) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's data directory
  (void)begin(data_dir(), "1.55.0");
  // The hook is installed inside the statement, so only the child process gets it. The exception
  // is thrown on a separate thread because nothing there catches it, which leads to
  // std::terminate; on the test's own thread the framework would catch it first.
  EXPECT_DEATH(
      {
        install_panic_hook(data_dir());
        std::thread([] { throw std::runtime_error("disk on fire"); }).join();
      },
      "");
  // The child wrote to the same directory, so the parent can read the record after the child has
  // died.
  auto record = read_session(data_dir());
  ASSERT_TRUE(record && record->last_panic);
  EXPECT_NE(record->last_panic->detail->find("\u2014 uncaught exception: disk on fire"), std::string::npos)
      << *record->last_panic->detail;
}

}  // namespace
}  // namespace tolk::consumer::app_session
