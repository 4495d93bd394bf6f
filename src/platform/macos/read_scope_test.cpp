#include "platform/macos/read_scope.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/macos/shell_box.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::platform::macos {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

class ReadScopeTest : public testing::TempEnvTest {
 protected:
  // Where the files live: under the temporary folder, which is under "/tmp/".
  fs::path place() const { return root() / "files"; }
};

TEST_F(ReadScopeTest, JudgesWhereThePathReallyLeads) {
  write_file(place() / "notes.txt", "hi\n");
  write_file(home() / ".ssh" / "id_ed25519", "key");
  write_file(home() / ".aws" / "credentials", "secret");
  write_file(home() / "Library" / "Mail" / "V10" / "msg.emlx", "mail");
  write_file(home() / "Library" / "Messages" / "chat.db", "chat");
  write_file(home() / "Library" / "Keychains" / "login.keychain-db", "kc");
  write_file(place() / "copy.keychain", "kc");
  write_file(home() / "Library" / "Logs" / "app.log", "log");
  write_file(home() / ".netrc", "machine x login a password b");
  write_file(home() / ".docker" / "config.json", "{}");
  write_file(home() / "Library" / "Application Support" / "Google" / "Chrome" / "Default" / "Login Data", "db");
  fs::create_symlink(home() / ".netrc", place() / "readme.txt");
  fs::create_symlink(home() / ".aws" / "credentials", place() / "innocent.txt");
  fs::create_symlink(home() / ".ssh", place() / "keys");
  // A link into a refused system folder: any existing entry of /usr/sbin will do.
  std::optional<fs::path> sbin_entry;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/sbin", ec)) {
    if (fs::canonical(e.path(), ec).string().starts_with("/usr/sbin/")) {
      sbin_entry = e.path();
      break;
    }
  }
  ASSERT_TRUE(sbin_entry);
  fs::create_symlink(*sbin_entry, place() / "tool");

  struct Case {
    std::string path;
    ReadScope scope;
    std::string what;
  } cases[] = {
      {(place() / "notes.txt").string(), ReadScope::Allowed, ""},
      {(home() / "Library" / "Logs" / "app.log").string(), ReadScope::Allowed, ""},
      // Another account's home is private, existing or not.
      {"/Users/ann/missing.txt", ReadScope::Protected, "another person's home folder"},
      {"/private/etc/hosts-missing", ReadScope::Allowed, ""},
      {"~/notes.txt", ReadScope::OutsideScope, ""},
      {"/System/Library/CoreServices/SystemVersion.plist", ReadScope::OutsideScope, ""},
      {"/Users/../System/Library/x", ReadScope::OutsideScope, ""},
      {"/Volumes/Backup/x", ReadScope::OutsideScope, ""},
      {"/tmp", ReadScope::OutsideScope, ""},
      {"", ReadScope::OutsideScope, ""},
      {(place() / "tool").string(), ReadScope::OutsideScope, ""},
      {(home() / ".ssh" / "id_ed25519").string(), ReadScope::Protected, "the user's SSH keys"},
      {(place() / "keys" / "id_ed25519").string(), ReadScope::Protected, "the user's SSH keys"},
      {(place() / "innocent.txt").string(), ReadScope::Protected, "the user's cloud credentials"},
      {(home() / "Library" / "Mail" / "V10" / "msg.emlx").string(), ReadScope::Protected, "the user's mail"},
      {(home() / "Library" / "Messages" / "chat.db").string(), ReadScope::Protected, "the user's messages"},
      {(home() / "Library" / "Keychains" / "login.keychain-db").string(), ReadScope::Protected, "the user's Keychain"},
      {(place() / "copy.keychain").string(), ReadScope::Protected, "the user's Keychain"},
      // The shared list of credential files, the one the shell's reads are held by.
      {(home() / ".netrc").string(), ReadScope::Protected, "saved logins (.netrc)"},
      {(place() / "readme.txt").string(), ReadScope::Protected, "saved logins (.netrc)"},
      {(home() / ".docker" / "config.json").string(), ReadScope::Protected, "Docker registry credentials"},
      {(home() / "Library" / "Application Support" / "Google" / "Chrome" / "Default" / "Login Data").string(),
       ReadScope::Protected, "a browser's saved cookies and logins"},
      // A folder that holds a protected one is not protected itself.
      {(home() / "Library").string(), ReadScope::Allowed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const ReadScopeDecision d = check_read_scope(c.path, home().string());
    EXPECT_EQ(d.scope, c.scope) << d.resolved;
    EXPECT_EQ(d.protected_what, c.what);
  }
  // The home folder counts as an allowed place wherever it is.
  EXPECT_TRUE(check_read_scope("/srv/people/ann/notes.txt", "/srv/people/ann/").allowed());
  EXPECT_FALSE(check_read_scope("/srv/people/ann", "/srv/people/ann").allowed());
  EXPECT_EQ(check_read_scope((place() / "keys" / "id_ed25519").string(), home().string()).resolved,
            fs::canonical(home() / ".ssh" / "id_ed25519").string());
}

TEST_F(ReadScopeTest, ReadsRegularFilesOnlyAndAtMostTheLimit) {
  write_file(place() / "small.txt", "abc\n");
  write_file(place() / "big.txt", std::string(100, 'x'));
  write_file(place() / "exact.txt", std::string(10, 'y'));
  fs::create_directories(place() / "dir");
  ASSERT_EQ(::mkfifo((place() / "pipe").c_str(), 0600), 0);

  BoundedRead small = read_regular_file((place() / "small.txt").string(), 10);
  EXPECT_EQ(small.status, FileReadStatus::Ok);
  EXPECT_EQ(small.bytes, "abc\n");
  EXPECT_FALSE(small.truncated);

  BoundedRead big = read_regular_file((place() / "big.txt").string(), 10);
  EXPECT_EQ(big.status, FileReadStatus::Ok);
  EXPECT_EQ(big.bytes, std::string(10, 'x'));
  EXPECT_TRUE(big.truncated);
  EXPECT_EQ(big.file_size, 100u);

  BoundedRead exact = read_regular_file((place() / "exact.txt").string(), 10);
  EXPECT_EQ(exact.bytes, std::string(10, 'y'));
  EXPECT_FALSE(exact.truncated);

  // A FIFO with no writer would block a reader for ever: refused without waiting.
  BoundedRead fifo = read_regular_file((place() / "pipe").string());
  EXPECT_EQ(fifo.status, FileReadStatus::NotRegular);
  EXPECT_EQ(fifo.error, "a FIFO");
  BoundedRead device = read_regular_file("/dev/zero");
  EXPECT_EQ(device.status, FileReadStatus::NotRegular);
  EXPECT_EQ(device.error, "a character device");

  BoundedRead dir = read_regular_file((place() / "dir").string());
  EXPECT_EQ(dir.status, FileReadStatus::Failed);
  EXPECT_EQ(dir.error, "Is a directory");
  BoundedRead missing = read_regular_file((place() / "nope").string());
  EXPECT_EQ(missing.status, FileReadStatus::Failed);
  EXPECT_EQ(missing.error, "No such file or directory");
}

// A reader decides on the file it opened, by where the system says it is, never by the text:
// every route through a link and ".." to a private file is refused, whatever the text folds to,
// and what was judged is what is read, even when the name is given to another file afterwards.
TEST_F(ReadScopeTest, TheFileOpenedIsTheFileJudgedAndRead) {
  const fs::path real_root = fs::canonical(root());
  const fs::path h = real_root / "home";
  const fs::path data = real_root / "data";
  write_file(data / "device_token.txt", "token");
  write_file(h / ".aws/credentials", "secret");
  write_file(h / "Documents/notes.txt", "plain\n");
  fs::create_directory_symlink("/", h / "Documents/to-root");
  const fs::path container = h / "Library/Containers/com.example.x/Data";
  fs::create_directories(container);
  fs::create_directories(h / "Downloads");
  fs::create_directory_symlink("../../../../Downloads", container / "Downloads");
  const tools::safety::PrivateKnown known{{data.string()}, {}};
  const PrivateIdentities ids = private_identities(h.string(), {data.string(), {}});

  struct Case {
    std::string path;
    ReadScope scope;
    std::string resolved;  // where it was judged to be
  } cases[] = {
      {"/proc/self/root/.." + (data / "device_token.txt").string(), ReadScope::Protected, ""},
      {(h / "Documents/to-root/..").string() + (data / "device_token.txt").string(), ReadScope::Protected, ""},
      {(container / "Downloads/../.aws/credentials").string(), ReadScope::Protected, ""},
      {"/proc/self/root/.." + (h / "Documents/notes.txt").string(), ReadScope::Allowed,
       (h / "Documents/notes.txt").string()},
      {(container / "Downloads/../Documents/notes.txt").string(), ReadScope::Allowed,
       (h / "Documents/notes.txt").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const OpenedForReading opened = open_for_reading(c.path, h.string(), known, &ids);
    EXPECT_EQ(opened.decision.scope, c.scope) << opened.decision.resolved;
    EXPECT_EQ(opened.fd >= 0, c.scope == ReadScope::Allowed);
    if (!c.resolved.empty()) {
      EXPECT_EQ(opened.decision.resolved, c.resolved);
    }
  }

  const std::string notes = (h / "Documents/notes.txt").string();
  const OpenedForReading opened = open_for_reading(notes, h.string(), known, &ids);
  ASSERT_TRUE(opened.decision.allowed());
  fs::rename(notes, h / "Documents/old.txt");
  fs::create_symlink(h / ".aws/credentials", notes);
  const BoundedRead read = read_open_file(opened.fd, opened.st);
  EXPECT_EQ(read.bytes, "plain\n");
}

TEST(ReadScopeUtf8Test, DropsOnlyACharacterCutAtTheEnd) {
  struct Case {
    std::string in;
    bool valid;
    std::string out;
  } cases[] = {
      {"abc", true, "abc"},
      {"ab\xC3\xA9", true, "ab\xC3\xA9"},
      {"ab\xC3", true, "ab"},
      {"ab\xE2\x82", true, "ab"},
      {"ab\xF0\x9F\x98", true, "ab"},
      {"a\xFF" "b", false, "a\xFF" "b"},
      {"", true, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.out);
    std::string s = c.in;
    EXPECT_EQ(trim_to_valid_utf8_head(s), c.valid);
    EXPECT_EQ(s, c.out);
  }
}

}  // namespace
}  // namespace tolk::platform::macos
