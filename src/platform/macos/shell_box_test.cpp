#include "platform/macos/shell_box.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "core/host_facts.hpp"
#include "core/sys_paths.hpp"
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

// A link is hidden where it leads, so no other name reaches the key.
TEST_F(ShellBoxPlaces, LinksAreHiddenWhereTheyLead) {
  const fs::path h = home();
  const fs::path keys = root() / "elsewhere/keys";
  write_file(keys / "id_rsa", "key");
  fs::create_directories(h);
  fs::create_directory_symlink(keys, h / ".ssh");
  const BoxPlaces places = box_places(h.string(), {});
  ASSERT_FALSE(places.unavailable);
  EXPECT_TRUE(hidden(places, keys));
}

// A private file's other names (hard links) that the search of the home found are hidden with
// it; a name it could not have found, outside the home or in a folder it does not enter, leaves
// no box, since the box would show the file under that name.
TEST_F(ShellBoxPlaces, EveryOtherNameOfAPrivateFileIsHiddenOrNoBoxIsBuilt) {
  const std::string key =
      "-----BEGIN OPENSSH PRIVATE KEY-----\n" + std::string(200, 'k') + "\n-----END OPENSSH PRIVATE KEY-----\n";
  struct Case {
    const char* name;
    const char* file;     // private, below the home
    const char* content;  // none: a key
    const char* other;    // its other name, below the test's root
    bool box;
  };
  const std::vector<Case> cases = {
      {"credentials in Documents", "home/.aws/credentials", "[default]\naws_secret_access_key = x\n",
       "home/Documents/aws.txt", true},
      {"a history in Documents", "home/.zsh_history", "export TOKEN=1\n", "home/Documents/history.txt", true},
      {"a key by its name", "home/keys/id_ed25519", "key", "home/backup-key", true},
      {"a file of a key folder", "home/.gnupg/private-keys-v1.d/a.key", "key", "home/Documents-a.key", true},
      {"a key by what it holds", "home/Downloads/mk-proj-0123abcd.json", nullptr, "home/Music/old.json", true},
      {"a name outside the home", "home/.aws/credentials", "[default]\n", "elsewhere/credentials", false},
      {"a name where the search does not go", "home/.aws/credentials", "[default]\n", "home/p/.git/objects/ab/cd",
       false},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = root() / ("row" + std::to_string(row++));
    const fs::path h = base / "home";
    write_file(h / "Documents/notes.txt", "plain");
    write_file(base / c.file, c.content ? c.content : key);
    fs::create_directories((base / c.other).parent_path());
    ASSERT_EQ(::link((base / c.file).c_str(), (base / c.other).c_str()), 0);
    const BoxPlaces places = box_places(h.string(), {});
    ASSERT_EQ(!places.unavailable, c.box) << places.unavailable.value_or("");
    if (!c.box) {
      EXPECT_NE(places.unavailable->find("another name"), std::string::npos);
      continue;
    }
    EXPECT_TRUE(hidden(places, base / c.other));
    EXPECT_FALSE(hidden(places, h / "Documents/notes.txt"));
  }
}

// Keys are found by what they hold under any name, in caches and package folders too, and the
// search kept between calls still finds a key that arrives later. A key's second name that the
// search found too (a package store's link) leaves the box in place; a package named like a
// credential store is not one.
TEST_F(ShellBoxPlaces, KeysAreFoundByWhatTheyHoldAnywhereAndLater) {
  const fs::path h = home();
  const std::string key =
      "-----BEGIN RSA PRIVATE KEY-----\n" + std::string(200, 'A') + "\n-----END RSA PRIVATE KEY-----\n";
  const std::string cert = "-----BEGIN CERTIFICATE-----\n" + std::string(200, 'C') + "\n-----END CERTIFICATE-----\n";
  for (const char* rel : {"Downloads/ec2-prod.pem", "Documents/deploy", ".cache/tool/deploy",
                          "project/node_modules/pkg/test/fixture", ".local/share/pnpm/store/files/ab/cd"})
    write_file(h / rel, key);
  fs::create_directories(h / "project/node_modules/b");
  ASSERT_EQ(::link((h / ".local/share/pnpm/store/files/ab/cd").c_str(), (h / "project/node_modules/b/k").c_str()), 0);
  write_file(h / ".local/share/pnpm/store/files/ef/01", cert);
  ASSERT_EQ(::link((h / ".local/share/pnpm/store/files/ef/01").c_str(), (h / "project/node_modules/b/ca.pem").c_str()),
            0);
  write_file(h / "project/node_modules/cookies/index.js", "module.exports = {}");
  write_file(h / "Documents/notes.txt", std::string(300, 'n'));

  // Folders that have not changed for an hour: the second search takes them as they were.
  const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& e : fs::recursive_directory_iterator(h))
    if (e.is_directory() && !e.is_symlink()) fs::last_write_time(e.path(), an_hour_ago);
  BoxPlaces places = box_places(h.string(), {});
  ASSERT_FALSE(places.unavailable) << *places.unavailable;
  for (int search = 0; search < 2; ++search) {
    if (search == 1) places = box_places(h.string(), {});
    for (const char* rel : {"Downloads/ec2-prod.pem", "Documents/deploy", ".cache/tool/deploy",
                            "project/node_modules/pkg/test/fixture", "project/node_modules/b/k"}) {
      SCOPED_TRACE(rel);
      EXPECT_TRUE(hidden(places, h / rel));
    }
  }
  for (const char* rel : {"Documents/notes.txt", "project/node_modules/cookies", "project/node_modules/b"}) {
    SCOPED_TRACE(rel);
    EXPECT_FALSE(hidden(places, h / rel));
  }

  write_file(h / "Documents/later", key);
  write_file(h / ".cache/tool/new/deep", key);
  places = box_places(h.string(), {});
  EXPECT_TRUE(hidden(places, h / "Documents/later"));
  EXPECT_TRUE(hidden(places, h / ".cache/tool/new/deep"));
  fs::remove(h / "Documents/later");
  places = box_places(h.string(), {});
  ASSERT_FALSE(places.unavailable);
  EXPECT_FALSE(hidden(places, h / "Documents/later"));
  EXPECT_TRUE(hidden(places, h / "Documents/deploy"));
}

// Keys where the servers of the whole machine keep theirs are hidden by name (and a certificate
// file that holds a key, by what it holds), certificates stay in view; so is what the shell's
// start-up files load: found by reading them, wherever in the home it lies.
TEST_F(ShellBoxPlaces, HidesSystemKeysAndWhatStartUpFilesLoad) {
  const fs::path h = home();
  sys_paths::Scoped restore;
  const fs::path etc = root() / "system/usr/local/etc";
  sys_paths::set("dir:usr_local_etc", etc.string());
  const std::string key =
      "-----BEGIN EC PRIVATE KEY-----\n" + std::string(200, 'A') + "\n-----END EC PRIVATE KEY-----\n";
  const std::string cert = "-----BEGIN CERTIFICATE-----\n" + std::string(200, 'C') + "\n-----END CERTIFICATE-----\n";
  write_file(etc / "nginx/server.key", key);
  write_file(etc / "nginx/bundle.pem", cert + key);
  write_file(etc / "ssh/admin.ppk", "PuTTY-User-Key-File-3: ssh-ed25519\n");
  write_file(etc / "nginx/server.crt", cert);
  write_file(etc / "nginx/chain.pem", cert);
  write_file(h / ".zshrc", "export ZSH=~/.oh-my-zsh\nsource $ZSH/oh-my-zsh.sh\nsource ~/dotfiles/env.sh\n");
  write_file(h / ".oh-my-zsh/oh-my-zsh.sh", "");
  write_file(h / ".oh-my-zsh/custom/env.zsh", "export TOKEN=1\n");
  write_file(h / "dotfiles/env.sh", "export TOKEN=1\n");
  write_file(h / "dotfiles/README.md", "my dotfiles\n");

  const BoxPlaces places = box_places(h.string(), {});
  ASSERT_FALSE(places.unavailable) << *places.unavailable;
  for (const fs::path& p : {etc / "nginx/server.key", etc / "nginx/bundle.pem", etc / "ssh/admin.ppk",
                            h / ".oh-my-zsh/custom", h / "dotfiles/env.sh"}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(hidden(places, p));
  }
  for (const fs::path& p : {etc / "nginx/server.crt", etc / "nginx/chain.pem", etc / "nginx", h / "dotfiles/README.md",
                            h / ".oh-my-zsh/oh-my-zsh.sh"}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(hidden(places, p));
  }
}

// The box's places as identities: a file is private wherever its name leads, a folder by what it
// holds; a file with two names is ordinary while every name of each private file was found, and
// cannot be vouched for while one has a name outside what was searched.
TEST_F(ShellBoxPlaces, PrivateIdentitiesFollowTheFileNotTheName) {
  const fs::path h = fs::canonical(root()) / "home";
  write_file(h / "cloud/aws/credentials", "secret");
  fs::create_directory_symlink(h / "cloud/aws", h / ".aws");
  write_file(h / ".zsh_history", "history");
  write_file(h / "Documents/a.txt", "plain");
  fs::create_hard_link(h / "Documents/a.txt", h / "Documents/b.txt");
  struct Case {
    fs::path path;
    bool is_private;
  };
  const std::vector<Case> available = {
      {h / "cloud/aws/credentials", true}, {h / "cloud", true},
      {h / ".aws/credentials", true},      {h / ".zsh_history", true},
      {h / "Documents/b.txt", false},      {h / "Documents", false},
  };
  PrivateIdentities ids = private_identities(h.string(), {});
  ASSERT_FALSE(ids.unavailable()) << *ids.unavailable();
  for (const Case& c : available) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ids.of_path(c.path.string()).has_value(), c.is_private);
  }

  // Another name in the home is found by the search and is private as the file is.
  fs::create_hard_link(h / ".zsh_history", h / "Documents/commands.txt");
  (void)box_places(h.string(), {});  // a search made now, which the next question takes over
  ids = private_identities(h.string(), {});
  ASSERT_FALSE(ids.unavailable()) << *ids.unavailable();
  for (const Case& c : std::vector<Case>{{h / "Documents/commands.txt", true}, {h / "Documents/b.txt", false}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ids.of_path(c.path.string()).has_value(), c.is_private);
  }

  // A name outside what was searched leaves no box, and then no file of two names is vouched for.
  fs::create_hard_link(h / ".zsh_history", root() / "elsewhere.txt");
  (void)box_places(h.string(), {});
  ids = private_identities(h.string(), {});
  ASSERT_TRUE(ids.unavailable());
  for (const fs::path& p : {h / "Documents/commands.txt", h / "Documents/b.txt", h / "Documents"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(ids.of_path(p.string()), std::string(kUnvouchedHardLink));
  }
}

// A boxed command that reaches a hidden place says so in plain words, naming a few places and
// counting the rest: by a path at or in one, or by a folder holding one that it reads whole.
// One that reaches none (a search pattern, arithmetic, text it prints, a here-document's
// body, a folder it only lists), or only the root, says nothing. The command starts in the
// home, as a command of the application run from there does.
TEST_F(ShellBoxPlaces, ACommandReachingAHiddenPlaceIsToldItWasHidden) {
  const fs::path h = fs::canonical(root()) / "home";
  const fs::path data = fs::canonical(root()) / "data";
  std::vector<std::string> hidden_places;
  for (const char* rel : {".ssh", ".zsh_history", ".zshrc", ".netrc", "project/.git"}) {
    write_file(h / rel / "x", "x");
    hidden_places.push_back((h / rel).string());
  }
  write_file(data / "device_token.txt", "x");
  hidden_places.push_back(data.string());
  hidden_places.push_back("/root");
  struct Case {
    std::string command;
    std::string note;  // a part of it; empty: no note
  };
  const std::vector<Case> cases = {
      {"ls -la ~/.ssh", "\n\n[tolk] ~/.ssh is hidden from read-only checks; its contents are not shown."},
      {"cat ~/.ssh/id_rsa ~/.netrc", "[tolk] ~/.ssh and ~/.netrc are hidden from read-only checks; their contents"},
      {"ls /root", "[tolk] /root is hidden"},
      {"git -C ~/project log", "~/project/.git is hidden"},
      {"cd " + h.string() + " && cat .zshrc", "~/.zshrc is hidden"},
      {"du -sh ~", "and 2 more private places are hidden"},
      // A pattern matches no dot name: only the hidden place below a visible folder is read.
      {"du -sh ~/*", "[tolk] ~/project/.git is hidden"},
      {"cat '" + data.string() + "/../data/device_token.txt'", "Tolk's own data folder is hidden"},
      {"grep -r TOKEN --include=*.txt " + data.string(), "Tolk's own data folder is hidden"},
      {"cat ~/Documents/notes.txt", ""},
      {"ls /", ""},
      {"echo hello", ""},
      {"echo \"$((100 * 3 / 4))%\"", ""},
      {"find ~/Documents -name '*.pdf'", ""},
      {"grep -r . ~/Documents", ""},
      {"echo $((6*7)); python3 --version", ""},
      {"echo ~/.ssh", ""},
      {"ls ~", ""},
      {"ls -la", ""},
      {"cat <<EOF\n$HOME ~/.ssh\nEOF", ""},
      {"grep -rn TODO .", "[tolk] ~/.ssh, ~/.zsh_history, ~/.zshrc and 2 more private places are hidden"},
      {"ls -R ~/project", "~/project/.git is hidden"},
      {"find . -name '*.txt'", "~/.ssh, ~/.zsh_history"},
      {"cd ~/.ssh && ls", "~/.ssh is hidden"},
      {"cd /tmp && cat .zshrc", ""},
      {"wc -l < ~/.netrc", "~/.netrc is hidden"},
      {"cat ~/.ssh/$(echo id_rsa)", "~/.ssh is hidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const auto note = hidden_places_note(c.command, hidden_places, h.string(), data.string(), h.string());
    if (c.note.empty()) {
      EXPECT_FALSE(note) << *note;
    } else {
      ASSERT_TRUE(note);
      EXPECT_NE(note->find(c.note), std::string::npos) << *note;
    }
  }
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
