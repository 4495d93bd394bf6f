#include "platform/macos/shell_box.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/host_facts.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::platform::macos {
namespace {

namespace fs = std::filesystem;
using testing::TempEnvTest;
using testing::write_file;

class ShellBoxPlaces : public TempEnvTest {
 protected:
  bool hidden(const BoxPlaces& places, const fs::path& p) const {
    const std::string real = fs::weakly_canonical(p).string();
    return std::find(places.hidden.begin(), places.hidden.end(), real) != places.hidden.end();
  }
};

// What a boxed command must not see, found in the home by path and by name, and what the
// harness knows beyond the lists; the home itself and ordinary files stay visible.
TEST_F(ShellBoxPlaces, HidesPrivatePlacesByPathAndNameAndWhatTheHarnessKnows) {
  const fs::path h = home();
  write_file(h / ".ssh/id_ed25519", "key");
  write_file(h / "work/deploy/id_rsa", "key");
  write_file(h / ".mozilla/firefox/x.default/logins.json", "{}");
  write_file(h / ".config/chromium/Default/Cookies", "c");
  write_file(h / ".zsh_history", "export TOKEN=1");
  write_file(h / ".zshrc", "export TOKEN=1");
  write_file(h / "project/.env", "SECRET=1");
  fs::create_directories(h / "project/.git");
  write_file(h / "Documents/notes.txt", "plain");
  fs::create_directories(data_dir());
  const fs::path other = root() / "other-home";
  fs::create_directories(other);
  ScopedAccountHomes homes({other.string(), h.string()});

  const BoxPlaces places = box_places(h.string(), {data_dir().string(), {(h / "project/.env").string()}});
  ASSERT_FALSE(places.unavailable) << *places.unavailable;
  for (const fs::path& p : {h / ".ssh", h / "work/deploy/id_rsa", h / ".mozilla/firefox/x.default/logins.json",
                            h / ".config/chromium/Default/Cookies", h / ".zsh_history", h / ".zshrc", data_dir(),
                            h / "project/.env", h / "project/.git", other}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(hidden(places, p));
  }
  for (const fs::path& p : {h, h / "Documents", h / "Documents/notes.txt", h / "project"}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(hidden(places, p));
  }
}

// A link is hidden where it leads, so no other name reaches the key; a key file with a
// second hard link cannot be hidden at all, so no box is built for the call.
TEST_F(ShellBoxPlaces, LinksAreHiddenWhereTheyLeadAndHardLinkedKeysLeaveNoBox) {
  const fs::path h = home();
  const fs::path keys = root() / "elsewhere/keys";
  write_file(keys / "id_rsa", "key");
  fs::create_directories(h);
  fs::create_directory_symlink(keys, h / ".ssh");
  BoxPlaces places = box_places(h.string(), {});
  ASSERT_FALSE(places.unavailable);
  EXPECT_TRUE(hidden(places, keys));

  // A key by its name, and a file of a key folder, each with a second name.
  write_file(h / "keys/id_ed25519", "key");
  ASSERT_EQ(::link((h / "keys/id_ed25519").c_str(), (h / "backup-key").c_str()), 0);
  places = box_places(h.string(), {});
  ASSERT_TRUE(places.unavailable);
  EXPECT_NE(places.unavailable->find("another name"), std::string::npos);
  fs::remove(h / "backup-key");
  ASSERT_FALSE(box_places(h.string(), {}).unavailable);
  write_file(h / ".gnupg/private-keys-v1.d/a.key", "key");
  ASSERT_EQ(::link((h / ".gnupg/private-keys-v1.d/a.key").c_str(), (h / "Documents-a.key").c_str()), 0);
  places = box_places(h.string(), {});
  ASSERT_TRUE(places.unavailable);
  EXPECT_NE(places.unavailable->find("a.key"), std::string::npos);
}

TEST(ShellBoxKnown, TheHarnessKeyReadsBackAndAnythingElseIsNothing) {
  const BoxKnown known{"/d", {"/h/a", "/h/b"}};
  nlohmann::json input = {{"command", "ls"}};
  input[std::string(kHarnessBoxKey)] = box_known_json(known);
  const BoxKnown back = box_known_of(input);
  EXPECT_EQ(back.data_dir, "/d");
  EXPECT_EQ(back.private_files, known.private_files);
  for (const nlohmann::json& odd : {nlohmann::json("x"), nlohmann::json{{"command", "ls"}},
                                    nlohmann::json{{std::string(kHarnessBoxKey), 3}}}) {
    EXPECT_TRUE(box_known_of(odd).private_files.empty());
  }
}

}  // namespace
}  // namespace tolk::platform::macos
