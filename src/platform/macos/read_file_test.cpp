#include "platform/macos/read_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/sys_paths.hpp"
#include "platform/macos/crash_logs.hpp"
#include "platform/macos/read_scope.hpp"
#include "platform/macos/shell_box.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::platform::macos {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::write_file;

std::string numbered_lines(int n, std::string_view end) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + std::string(end);
  return s;
}

// Real files in a temporary folder (under "/tmp/", an allowed place) and a temporary HOME.
class ReadFileTest : public testing::TempEnvTest {
 protected:
  fs::path place() const { return root() / "files"; }
  std::string at(const std::string& name) const { return (place() / name).string(); }
  tools::ToolResult read(const std::string& path) const { return tool_.execute({{"path", path}}); }
  MacReadFile tool_;
};

TEST_F(ReadFileTest, ShowsFilesWholeUpTo500LinesAndTheFirst500Beyond) {
  write_file(place() / "500.txt", numbered_lines(500, "\n"));
  write_file(place() / "501.txt", numbered_lines(501, "\n"));
  write_file(place() / "crlf-3.txt", numbered_lines(3, "\r\n"));
  write_file(place() / "crlf-501.txt", numbered_lines(501, "\r\n"));
  write_file(place() / "no-final-newline.txt", "a\nb");
  write_file(place() / "empty.txt", "");
  const std::string first500 = numbered_lines(500, "\n").substr(0, numbered_lines(500, "\n").size() - 1);

  struct Case {
    std::string name;
    std::string text;
    int lines;
  } cases[] = {
      {"500.txt", numbered_lines(500, "\n"), 500},
      {"501.txt", "... (showing first 500 of 501 lines)\n" + first500, 501},
      {"crlf-3.txt", numbered_lines(3, "\r\n"), 3},
      {"crlf-501.txt", "... (showing first 500 of 501 lines)\n" + first500, 501},
      {"no-final-newline.txt", "a\nb", 2},
      {"empty.txt", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const tools::ToolResult r = read(at(c.name));
    EXPECT_EQ(r.output, c.text);
    EXPECT_EQ(r.data["lines"], c.lines);
    EXPECT_EQ(r.data["path"], fs::canonical(place() / c.name).string());
    EXPECT_EQ(r.data["size_bytes"], fs::file_size(place() / c.name));
    EXPECT_EQ(r.data["truncated"], false);
    EXPECT_TRUE(r.changes.empty());
  }
}

TEST_F(ReadFileTest, ALinkIsJudgedByWhereItLeads) {
  write_file(place() / "real.txt", "hello\n");
  write_file(home() / ".ssh" / "id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  fs::create_symlink(place() / "real.txt", place() / "link.txt");
  fs::create_symlink(home() / ".ssh" / "id_ed25519", place() / "notes.txt");

  const tools::ToolResult ok = read(at("link.txt"));
  EXPECT_EQ(ok.output, "hello\n");
  EXPECT_EQ(ok.data["path"], fs::canonical(place() / "real.txt").string());

  const tools::ToolResult secret = read(at("notes.txt"));
  EXPECT_EQ(secret.output, "Access denied: '" + at("notes.txt") +
                               "' is in a protected location (the user's SSH keys). Tolk does not read these files. "
                               "Tell the user it is private and was not read; do not try to reach it another way.");
  EXPECT_EQ(secret.data, (json{{"error", "protected_location"}, {"path", at("notes.txt")}}));
}

TEST_F(ReadFileTest, RefusalsAndFailuresAreOrdinaryResults) {
  write_file(place() / "binary.bin", std::string("ok\xFF\xFE\n", 5));
  fs::create_directories(place() / "folder");
  ASSERT_EQ(::mkfifo((place() / "fifo").c_str(), 0600), 0);

  struct Case {
    std::string path;
    std::string text;
    json data;
  } cases[] = {
      {"~/notes.txt",
       "Access denied: '~/notes.txt' is outside the allowed scope. Allowed locations include ~/*, /var/log/*, /etc/*, "
       "/tmp/*, /Applications/*.",
       {{"error", "access_denied"}, {"path", "~/notes.txt"}}},
      {"/System/Library/CoreServices/SystemVersion.plist",
       "Access denied: '/System/Library/CoreServices/SystemVersion.plist' is outside the allowed scope. Allowed "
       "locations include ~/*, /var/log/*, /etc/*, /tmp/*, /Applications/*.",
       {{"error", "access_denied"}, {"path", "/System/Library/CoreServices/SystemVersion.plist"}}},
      {at("missing.txt"),
       "Failed to read '" + at("missing.txt") + "': No such file or directory",
       {{"error", "No such file or directory"}, {"path", at("missing.txt")}}},
      {at("binary.bin"),
       "Failed to read '" + at("binary.bin") + "': stream did not contain valid UTF-8",
       {{"error", "stream did not contain valid UTF-8"}, {"path", at("binary.bin")}}},
      {at("folder"),
       "Failed to read '" + at("folder") + "': Is a directory",
       {{"error", "Is a directory"}, {"path", at("folder")}}},
      // A FIFO without a writer would hold the call for ever: refused at once.
      {at("fifo"),
       "Refused: '" + at("fifo") +
           "' is a FIFO, not a regular file, so it was not read (reading it could wait for ever or never end). Only "
           "regular files can be read.",
       {{"error", "not_regular_file"}, {"path", at("fifo")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const tools::ToolResult r = read(c.path);
    EXPECT_EQ(r.output, c.text);
    EXPECT_EQ(r.data, c.data);
  }
  EXPECT_EQ(testing::error_of([&] { (void)tool_.execute({{"path", 42}}); }), "Missing required parameter: path");
  EXPECT_EQ(testing::error_of([&] { (void)tool_.execute(json::object()); }), "Missing required parameter: path");
}

TEST_F(ReadFileTest, AHugeFileIsReadOnlyUpToTheLimit) {
  // One line far past the limit, and many short lines past it, with a character cut in two
  // by the limit.
  {
    fs::create_directories(place());
    std::ofstream huge(place() / "one-line.txt", std::ios::binary);
    huge << std::string(kReadFileMaxBytes * 8, 'x') << "\n";
  }
  std::string multi(kReadFileMaxBytes - 1, 'a');
  multi += "\xC3\xA9 and more\n";
  write_file(place() / "cut-char.txt", multi);

  const tools::ToolResult one = read(at("one-line.txt"));
  const std::string notice = "... (the file is 2.0MB and only its first 256KB were read: showing 1 line(s), the last of them possibly cut short)\n";
  EXPECT_EQ(one.output, notice + std::string(kReadFileMaxBytes, 'x'));
  EXPECT_EQ(one.data["truncated"], true);
  EXPECT_EQ(one.data["lines"], 1);
  EXPECT_EQ(one.data["size_bytes"], kReadFileMaxBytes * 8 + 1);

  const tools::ToolResult cut = read(at("cut-char.txt"));
  EXPECT_EQ(cut.data["truncated"], true);
  EXPECT_TRUE(cut.output.ends_with("\n" + std::string(kReadFileMaxBytes - 1, 'a'))) << cut.output.substr(0, 200);
}

// Both file readers refuse every class of what is private, as the box hides it, however the
// path is spelt, and show nothing of what the file holds; the data folder and the files a
// secret went into are known from the harness, and an approved call reads such a file.
TEST_F(ReadFileTest, BothReadersRefuseWhatIsPrivate) {
  const fs::path h = fs::canonical(root()) / "home";
  const fs::path data = fs::canonical(root()) / "data";
  const std::string marker = "MARKER-7c1e";
  const std::string key =
      "-----BEGIN EC PRIVATE KEY-----\n" + marker + std::string(120, 'k') + "\n-----END EC PRIVATE KEY-----\n";
  for (const char* rel : {"Downloads/ec2-prod.pem", "Documents/deploy", ".cache/x/deploy", "app/node_modules/p/k"})
    write_file(h / rel, key);
  for (const char* rel :
       {".ssh/config-key", ".zshrc", ".zsh_history", ".psql_history", ".pgpass", ".vault-token", ".m2/settings.xml",
        ".config/rclone/rclone.conf", ".terraform.d/credentials.tfrc.json", "app/.env", "app/.git/config"})
    write_file(h / rel, marker + "\n");
  write_file(data / "session.txt", marker + "\n");
  fs::create_symlink(h / ".zsh_history", h / "Documents/h.txt");
  // Routes where a ".." after a link leads elsewhere than the text says.
  fs::create_directory_symlink("/", h / "Documents/to-root");
  const fs::path container = h / "Library/Containers/com.example.x/Data";
  fs::create_directories(container);
  fs::create_directory_symlink("../../../../Documents", container / "Documents");
  // A dotfile manager's layout: the private names are links to where the files are.
  write_file(h / ".dotfiles/zsh/.zshrc", "source ~/dotfiles-env/env.sh\n" + marker + "\n");
  fs::remove(h / ".zshrc");
  fs::create_symlink(h / ".dotfiles/zsh/.zshrc", h / ".zshrc");
  write_file(h / "cloud/aws/credentials", marker + "\n");
  fs::create_directory_symlink(h / "cloud/aws", h / ".aws");
  // What the start-up files load, and histories by their names.
  for (const char* rel : {"dotfiles-env/env.sh", ".histfile", ".local/share/zsh/history", ".config/pgcli/history"})
    write_file(h / rel, marker + "\n");
  // Keys where the servers of the whole machine keep theirs.
  sys_paths::Scoped restore;
  const fs::path etc = fs::canonical(root()) / "system/usr/local/etc";
  sys_paths::set("dir:usr_local_etc", etc.string());
  write_file(etc / "nginx/server.key", key);
  write_file(etc / "nginx/privkey.pem", key);
  write_file(etc / "ssh/admin.ppk", "PuTTY-User-Key-File-3: ssh-ed25519\nPrivate-Lines: 1\n" + marker + "\n");
  write_file(etc / "nginx/server.crt", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  nlohmann::json harness = box_known_json({data.string(), {(h / "app/.env").string()}});

  const std::string H = h.string();
  for (const std::string& path : {H + "/Downloads/ec2-prod.pem",
                                  H + "/Documents/deploy",
                                  H + "/.cache/x/deploy",
                                  H + "/app/node_modules/p/k",
                                  H + "/.ssh/config-key",
                                  "/" + H + "/.zshrc",
                                  H + "/Documents/../.zsh_history",
                                  H + "/Documents/h.txt",
                                  H + "/.psql_history",
                                  H + "/.pgpass",
                                  H + "/.vault-token",
                                  H + "/.m2/settings.xml",
                                  H + "/.config/rclone/rclone.conf",
                                  H + "/.terraform.d/credentials.tfrc.json",
                                  H + "/app/.env",
                                  H + "/app/.git/config",
                                  data.string() + "/session.txt",
                                  data.string() + "/../data/session.txt",
                                  "/" + data.string() + "/session.txt",
                                  std::string("/etc/shadow"),
                                  "/proc/self/root/.." + data.string() + "/session.txt",
                                  H + "/Documents/to-root/.." + data.string() + "/session.txt",
                                  container.string() + "/Documents/../.zsh_history",
                                  H + "/.dotfiles/zsh/.zshrc",
                                  H + "/cloud/aws/credentials",
                                  H + "/dotfiles-env/env.sh",
                                  H + "/.histfile",
                                  H + "/.local/share/zsh/history",
                                  H + "/.config/pgcli/history",
                                  etc.string() + "/nginx/server.key",
                                  etc.string() + "/nginx/privkey.pem",
                                  etc.string() + "/ssh/admin.ppk"}) {
    SCOPED_TRACE(path);
    nlohmann::json input = {{"path", path}, {std::string(kHarnessBoxKey), harness}};
    const tools::ToolResult r = tool_.execute(input);
    EXPECT_EQ(r.output.find(marker), std::string::npos);
    EXPECT_EQ(r.data["error"], "protected_location") << r.output;
    nlohmann::json log = {{"log_path", path}, {std::string(kHarnessBoxKey), harness}};
    const tools::ToolResult c = CrashLogReader().execute(log);
    EXPECT_EQ(c.output.find(marker), std::string::npos);
    EXPECT_EQ(c.data["error"], "protected_location") << c.output;
  }
  for (const char* tilde : {"~/.zshrc", "~/Documents/deploy", "~/Documents/h.txt"}) {
    SCOPED_TRACE(tilde);
    EXPECT_EQ(CrashLogReader().execute({{"log_path", tilde}}).data["error"], "protected_location");
  }
  // The user approved reading the file a secret went into: it is read.
  nlohmann::json approved = {
      {"path", H + "/app/.env"}, {std::string(kHarnessBoxKey), harness}, {std::string(kHarnessApprovedKey), true}};
  EXPECT_NE(tool_.execute(approved).output.find(marker), std::string::npos);
  // A public certificate beside the keys stays readable.
  EXPECT_NE(tool_.execute({{"path", etc.string() + "/nginx/server.crt"}}).output.find("BEGIN CERTIFICATE"),
            std::string::npos);
}

// Another name (a hard link) of a private file is refused by both readers, as the box would hide
// it; where no other name is private, a file with two names is an ordinary file. While a private
// file has a name the box cannot hide, nothing can vouch for any file with two names.
TEST_F(ReadFileTest, AnotherNameOfAPrivateFileIsRefused) {
  const fs::path h = fs::canonical(root()) / "home";
  const fs::path data = fs::canonical(root()) / "data";
  const std::string marker = "MARKER-2b9d";
  write_file(h / ".aws/credentials", marker + "\n");
  write_file(h / ".zsh_history", marker + "\n");
  write_file(data / "session.txt", marker + "\n");
  write_file(h / "Documents/a.txt", "plain\n");
  fs::create_hard_link(h / "Documents/a.txt", h / "Documents/b.txt");
  const nlohmann::json harness = box_known_json({data.string(), {}});
  auto reads = [&](const fs::path& p) {
    std::vector<tools::ToolResult> out;
    out.push_back(tool_.execute({{"path", p.string()}, {std::string(kHarnessBoxKey), harness}}));
    out.push_back(CrashLogReader().execute({{"log_path", p.string()}, {std::string(kHarnessBoxKey), harness}}));
    return out;
  };
  for (const auto& [private_file, name] :
       {std::pair{h / ".aws/credentials", "aws.txt"}, std::pair{h / ".zsh_history", "commands.txt"},
        std::pair{data / "session.txt", "session.txt"}}) {
    SCOPED_TRACE(name);
    fs::create_hard_link(private_file, h / "Documents" / name);
    for (const tools::ToolResult& r : reads(h / "Documents" / name)) {
      EXPECT_EQ(r.output.find(marker), std::string::npos);
      EXPECT_EQ(r.data["error"], "protected_location") << r.output;
    }
    // The search found every name of the private file, so an ordinary file of two names is
    // vouched for.
    for (const tools::ToolResult& r : reads(h / "Documents/b.txt"))
      EXPECT_NE(r.output.find("plain"), std::string::npos) << r.output;
    fs::remove(h / "Documents" / name);
  }
  // A private file with a name outside what the search sees: no file of two names is vouched for.
  fs::create_hard_link(h / ".zsh_history", root() / "elsewhere.txt");
  ASSERT_TRUE(box_places(h.string(), {data.string(), {}}).unavailable);
  for (const tools::ToolResult& r : reads(h / "Documents/b.txt")) {
    EXPECT_EQ(r.data.value("error", ""), "protected_location") << r.output;
    EXPECT_NE(r.output.find("more than one name"), std::string::npos) << r.output;
  }
  fs::remove(root() / "elsewhere.txt");
  ASSERT_FALSE(box_places(h.string(), {data.string(), {}}).unavailable);
  for (const tools::ToolResult& r : reads(h / "Documents/b.txt"))
    EXPECT_NE(r.output.find("plain"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace tolk::platform::macos
