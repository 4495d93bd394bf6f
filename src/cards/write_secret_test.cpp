/*
 * Runs the tool on real files in a temporary directory and compares the file's bytes, its mode and
 * the error text with what is expected. The input helper puts the secret under SECRET_VALUE_KEY
 * itself, in place of the harness, and the tests then erase or overwrite keys to make bad inputs.
 * Failures are caught as text, which must name the path and must not hold the secret. Two tests
 * change process-wide state, the umask and the file size limit, and put it back before they check
 * anything.
 */
#include "cards/write_secret.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::cards {
namespace {

namespace fs = std::filesystem;
using tolk::testing::error_of;
using tolk::testing::write_file;

// Occurs in no path or message used here, so finding it in an output can only mean a leak.
constexpr const char* kSecret = "sk-VERY-SECRET-42";

class WriteSecretTest : public tolk::testing::TempEnvTest {
 protected:
  json input(const std::string& path, const std::string& format = "API_KEY={{value}}") const {
    return json{{"secret_name", "api_key"},
                {"file_path", path},
                {"format", format},
                {SECRET_VALUE_KEY, kSecret}};
  }
  std::string file(const std::string& name) const { return (root() / name).string(); }
  // An unreadable file gives "<missing>", so a comparison fails with a clear text instead of
  // throwing.
  static std::string contents(const std::string& path) {
    return read_file(path).value_or("<missing>");
  }
  // lstat reports a symbolic link itself rather than its target; the mask drops the file type and
  // keeps the permission bits.
  static unsigned mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  WriteSecretTool tool;
};

TEST_F(WriteSecretTest, AppendsOneLineAndReportsOnlyThePath) {
  const std::string path = file(".env");
  // A umask can only take bits away, so a strict one would hide a tool that asks for too many.
  // With 0 the new file shows exactly the mode passed to open.
  const mode_t old_mask = ::umask(0);
  tools::ToolResult r = tool.execute(input(path));
  ::umask(old_mask);
  EXPECT_EQ(contents(path), std::string("API_KEY=") + kSecret + "\n");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(r.output, "Secret written to " + path + " (value redacted)");
  EXPECT_EQ(r.data, json({{"written_to", path}}));
  ASSERT_EQ(r.changes.size(), 1u);
  EXPECT_EQ(r.changes[0].description, "Appended one line to " + path + " (value redacted)");
  EXPECT_EQ(r.changes[0].undo_tool, "");
  for (const std::string& shown :
       {r.output, r.data.dump(), r.changes[0].description, r.changes[0].undo_input.dump()})
    EXPECT_EQ(shown.find(kSecret), std::string::npos);

  // An existing file keeps its content and its mode, and gains exactly one line.
  write_file(path + "2", "A=1");  // no final line feed: none is added before the new line
  ::chmod((path + "2").c_str(), 0640);
  (void)tool.execute(input(path + "2", "{{value}}|{{value}}\nB={{value}}"));
  // All three placeholders are filled and the format's own line feed is kept; the tool adds just
  // the last one.
  EXPECT_EQ(contents(path + "2"),
            std::string("A=1") + kSecret + "|" + kSecret + "\nB=" + kSecret + "\n");
  EXPECT_EQ(mode_of(path + "2"), 0640u);
}

TEST_F(WriteSecretTest, TheValueIsNeverExpandedAgain) {
  const std::string path = file("v");
  json in = input(path, "K={{value}}");
  // The search for placeholders runs over the format alone and resumes after each one, so a
  // placeholder inside the value is written as plain text, as is its line feed.
  in[SECRET_VALUE_KEY] = "a{{value}}b\nc";
  (void)tool.execute(in);
  EXPECT_EQ(contents(path), "K=a{{value}}b\nc\n");
}

TEST_F(WriteSecretTest, RefusalsInOrderTouchNoFile) {
  const std::string path = file("never");
  struct Row {
    std::string name;
    json input;
    std::string message;
  };
  json no_secret = input(path);
  no_secret.erase(SECRET_VALUE_KEY);
  json secret_not_text = input(path);
  secret_not_text[SECRET_VALUE_KEY] = 42;
  json no_path = input(path);
  no_path.erase("file_path");
  json path_not_text = input(path);
  path_not_text["file_path"] = 3;
  json no_format = input(path);
  no_format.erase("format");
  // Rows follow the order of the checks in input_error. The empty object lacks every key, yet the
  // missing secret is what gets reported.
  const std::vector<Row> rows = {
      {"nothing at all", json::object(), "Secret not found. Was it collected via secure_input?"},
      {"not an object", json::array(), "Secret not found. Was it collected via secure_input?"},
      {"never stored", no_secret, "Secret not found. Was it collected via secure_input?"},
      {"value not text", secret_not_text, "Secret not found. Was it collected via secure_input?"},
      {"no path", no_path, "missing file_path"},
      {"path not text", path_not_text, "missing file_path"},
      {"relative path", input(".env"), "file_path must be an absolute path; got \".env\""},
      {"home not expanded", input("~/.env"), "file_path must be an absolute path; got \"~/.env\""},
      {"empty path", input(""), "file_path must be an absolute path; got \"\""},
      {"NUL inside the path", input(path + std::string(1, '\0') + "x"),
       "file_path must not contain a NUL character"},
      {"no format", no_format, "missing format"},
      {"format without placeholder", input(path, "API_KEY=value"),
       "format must contain {{value}}, where the secret goes; nothing was written"},
      {"placeholder case matters", input(path, "{{VALUE}}"),
       "format must contain {{value}}, where the secret goes; nothing was written"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string err = error_of([&] { (void)tool.execute(r.input); });
    EXPECT_EQ(err, r.message);
    EXPECT_EQ(err.find(kSecret), std::string::npos);
  }
  // The NUL row would end up here too if it were let through, since c_str() cuts the path at the
  // NUL.
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(WriteSecretTest, OpenFailuresNameThePathNotTheValue) {
  fs::create_directories(root() / "folder");
  const std::string target = file("target");
  write_file(target, "keep\n");
  fs::create_symlink(target, root() / "link");
  fs::create_symlink(root() / "nowhere", root() / "dangling");
  ::mkfifo(file("fifo").c_str(), 0600);
  // For the folder and both links the exclusive create fails with EEXIST, and the second open
  // gives the real reason: EISDIR, or ELOOP from O_NOFOLLOW. A FIFO without a reader gives ENXIO
  // at once because of O_NONBLOCK.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {file("folder"), "Failed to open " + file("folder") + ": Is a directory"},
      {file("missing/x.env"),
       "Failed to open " + file("missing/x.env") + ": No such file or directory"},
      {file("link"), "Failed to open " + file("link") + ": the path is a symbolic link"},
      {file("dangling"), "Failed to open " + file("dangling") + ": the path is a symbolic link"},
      {file("fifo"), "Failed to open " + file("fifo") + ": No such device or address"},
  };
  for (const auto& [path, message] : rows) {
    SCOPED_TRACE(path);
    EXPECT_EQ(error_of([&] { (void)tool.execute(input(path)); }), message);
  }
  EXPECT_EQ(contents(target), "keep\n");
  EXPECT_FALSE(fs::exists(root() / "nowhere"));
}

TEST_F(WriteSecretTest, APartialWriteIsRolledBack) {
  const std::string path = file("limited");
  write_file(path, "EARLIER=1\n");
  // A file size limit a few bytes past the current end cuts the write short.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // The default action of SIGXFSZ ends the process; when it is ignored, write fails with EFBIG
  // instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = old_limit;
  // The file holds 10 bytes, so 4 of the 26 in the new line fit ("API_"). The next write fails and
  // the file is cut back to 10. Only the soft limit is lowered, so it can be raised again.
  tight.rlim_cur = 14;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  std::string err = error_of([&] { (void)tool.execute(input(path)); });
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(err, "Failed to write to " + path + ": File too large");
  EXPECT_EQ(contents(path), "EARLIER=1\n");
}

TEST_F(WriteSecretTest, ToolIdentity) {
  EXPECT_EQ(tool.name(), "write_secret");
  EXPECT_EQ(tool.description(),
            "Write a previously collected secure_input value to a file. The secret value is "
            "substituted by the "
            "runtime \u2014 you never see it.");
  EXPECT_EQ(tool.safety_tier(), tools::SafetyTier::SafeAction);
}

}  // namespace
}  // namespace tolk::cards
