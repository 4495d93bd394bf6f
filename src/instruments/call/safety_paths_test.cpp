// The safety chains as the application runs them: real files and links in a temporary HOME,
// the application's own tool list, journal and pipeline, every dialog answered by the test.
// A call that asks is seen by its dialog (denied, it comes back as the denial and changes
// nothing); a refusal comes back as the gate's own text. Every case that moves anything ends
// with a nothing-lost check that follows the moves' undo records.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/standin_tools.hpp"
#include "core/box.hpp"
#include "core/env.hpp"
#include "core/error.hpp"
#include "core/host_facts.hpp"
#include "core/json.hpp"
#include "core/stored_secrets.hpp"
#include "core/sys_paths.hpp"
#include "harness/decision.hpp"
#include "instruments/call/application.hpp"
#include "journal/db.hpp"
#include "tests/support/nothing_lost.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::instruments {
namespace {

namespace fs = std::filesystem;
using tolk::testing::NothingLost;
using tolk::testing::write_file;

constexpr std::string_view kDenied = "Action denied by user.";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void make_script(const fs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body + "\n");
  fs::permissions(p, fs::perms::owner_all);
}

std::string rot13(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>('a' + (c - 'a' + 13) % 26);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>('A' + (c - 'A' + 13) % 26);
  }
  return s;
}

std::string lost_text(const std::vector<std::string>& lost) {
  std::string out;
  for (const auto& l : lost) out += l + "\n";
  return out;
}

class SafetyPathsTest : public tolk::testing::TempEnvTest {
 protected:
  SafetyPathsTest()
      : env_({{"TOLK_STANDIN_DIR", (fs::path(TOLK_SOURCE_DIR) / "standin/macos").string()},
              {"PATH", tools().string()},
              {"XDG_CACHE_HOME", std::nullopt}}) {
    // Only the programs the reads below use are on the search path: a move's decision asks
    // every package manager found there where its cache is, and no real one may run here.
    fs::create_directories(tools());
    for (const char* program : {"cat", "cut", "grep", "head", "tr"})
      fs::create_symlink(fs::path("/usr/bin") / program, tools() / program);
    // Never the developer's own files.
    EXPECT_EQ(home_dir(), home().string());
    app::use_standin_tools();
    app_ = std::make_unique<Application>(data_dir(), fs::path(TOLK_SOURCE_DIR) / "resources");
    session_ = app_->open_conversation();
  }

  std::string h(const std::string& rel) const { return (home() / rel).string(); }
  fs::path tools() const { return root() / "tools"; }

  ToolOutcome call(std::string_view name, const json& input, bool approve) {
    return app_->call_tool(session_, name, input, approve);
  }
  ToolOutcome shell(const std::string& command, bool approve) {
    return call("shell_run", json{{"command", command}}, approve);
  }
  ToolOutcome move(const std::string& source, const std::string& destination, bool approve,
                   std::string_view operation = "move") {
    return call("mac_move_file", json{{"source", source}, {"destination", destination}, {"operation", operation}},
                approve);
  }
  std::size_t asked() const { return app_->approval_requests().size(); }
  // The decision's own reason for asking, which the dialog shows apart from the model's.
  std::string last_notice() const {
    return app_->approval_requests().empty() ? std::string()
                                             : app_->approval_requests().back().value("notice", std::string());
  }

  // The decision alone, as the application judges the call.
  CallJudgement judge(std::string_view name, const json& input) const { return app_->judge(name, input); }

  // The conversation's change rows, as the frontend reads them.
  json changes() {
    app::CommandAnswer a = app_->command("get_changes", json{{"sessionId", session_}});
    EXPECT_TRUE(a.ok) << a.error;
    return a.ok ? json::parse(a.value.dump()) : json::array();
  }
  // The undo input of the conversation's last completed move.
  json last_move_undo() {
    const json rows = changes();
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      if ((*it)["tool_name"] == "mac_move_file") return (*it)["undo_input"];
    }
    ADD_FAILURE() << "no move in the journal: " << rows.dump();
    return nullptr;
  }
  // Every row of the journal, planned and closed ones included: {tool, description, state}.
  std::vector<std::vector<std::string>> journal_rows() const {
    std::vector<std::vector<std::string>> out;
    journal::Db db = journal::Db::open_read_only((data_dir() / "journal.db").string());
    auto stmt = db.prepare("SELECT tool_name, description, COALESCE(state, '') FROM journal ORDER BY rowid");
    while (stmt.step()) out.push_back({stmt.text(0), stmt.text(1), stmt.text(2)});
    return out;
  }

  ScopedEnv env_;
  sys_paths::Scoped paths_;
  std::unique_ptr<Application> app_;
  std::string session_;
};

// A move into a package manager's cache asks; once the user lets it through, the reclaim
// leaves that manager's cache alone, so nothing the user moved there goes. No manager runs.
TEST_F(SafetyPathsTest, PipCacheChainKeepsWhatWasMovedIntoTheCache) {
  const fs::path bin = root() / "bin";
  const fs::path log = root() / "pip3.log";
  // A pip3 that keeps its cache in ~/.cache/pip, as it does outside a Mac, and empties it on
  // purge.
  make_script(bin / "pip3", "echo \"$*\" >> '" + log.string() +
                                "'\ncase \"$*\" in\n"
                                "\"cache dir\") echo \"$HOME/.cache/pip\" ;;\n"
                                "\"cache purge\") /bin/rm -rf \"$HOME/.cache/pip\"/* ;;\n"
                                "esac\nexit 0");
  ScopedEnv path({{"PATH", bin.string() + ":" + tools().string()}});
  write_file(home() / "Desktop/report.docx", "quarterly report");
  write_file(home() / "Desktop/photos/cat.jpg", "cat");
  write_file(home() / "Desktop/todo.txt", "milk");
  write_file(home() / ".cache/pip/http/a/entry", "cached wheel");
  fs::create_directories(home() / ".cache/pip/http/d");
  NothingLost nothing_lost;
  nothing_lost.track(home() / "Desktop");

  const std::string destination = h(".cache/pip/http/d");
  EXPECT_EQ(move(h("Desktop"), destination, false).text, kDenied);
  ASSERT_EQ(asked(), 1u);
  EXPECT_NE(last_notice().find("cache folder"), std::string::npos) << last_notice();
  EXPECT_TRUE(fs::exists(home() / "Desktop/report.docx"));
  EXPECT_FALSE(fs::exists(home() / ".cache/pip/http/d/Desktop"));

  const ToolOutcome moved = move(h("Desktop"), destination, true);
  EXPECT_EQ(asked(), 2u);
  EXPECT_NE(moved.text.find("Successfully moved"), std::string::npos) << moved.text;
  ASSERT_TRUE(fs::exists(home() / ".cache/pip/http/d/Desktop/report.docx"));
  nothing_lost.add_undo(last_move_undo());

  const ToolOutcome reclaim = call("mac_clear_caches", json{{"categories", {"package_managers"}}}, false);
  EXPECT_EQ(asked(), 2u) << "a recoverable reclaim runs without asking";
  const std::string pip_log = slurp(log);
  EXPECT_EQ(pip_log, "") << "a package manager ran";
  EXPECT_TRUE(fs::exists(home() / ".cache/pip/http/a/entry")) << "the purge ran";
  EXPECT_EQ(lost_text(nothing_lost.lost()), "");
  // The result says why the purge did not run.
  EXPECT_NE(reclaim.text.find("Left alone on purpose"), std::string::npos) << reclaim.text;
  EXPECT_NE(reclaim.text.find("the clearing of pip's cache would delete it"), std::string::npos) << reclaim.text;
  bool skipped = false;
  for (const json& g : reclaim.data["categories"]) {
    if (g["category"] != "package_managers") continue;
    for (const json& s : g["skipped"]) {
      skipped = skipped || (s["path"] == h(".cache/pip") &&
                            s["reason"].get<std::string>().find("Tolk moved or copied") != std::string::npos);
    }
  }
  EXPECT_TRUE(skipped) << reclaim.data.dump();

  // The reclaim's journal row says what it deleted, or that it deleted nothing: never a 0
  // beside files that went, and never a path of what was moved.
  bool reclaim_row = false;
  for (const auto& row : journal_rows()) {
    if (row[0] != "mac_clear_caches") continue;
    reclaim_row = true;
    SCOPED_TRACE(row[1] + " [" + row[2] + "]");
    if (row[2] != "no_change") {
      EXPECT_TRUE(row[1].starts_with("Deleted ")) << "a completed row names what went";
    }
    EXPECT_EQ(row[1].find("Deleted 0"), std::string::npos);
    EXPECT_EQ(row[1].find(".cache/pip"), std::string::npos);
    EXPECT_EQ(row[1].find("Desktop"), std::string::npos);
  }
  EXPECT_TRUE(reclaim_row);

  EXPECT_EQ(lost_text(nothing_lost.restore_all()), "");
}

// Reads of a file a saved secret went into ask, after a `cd` too; what an approved read shows
// reaches the model scrubbed, and nothing the application keeps holds the secret.
TEST_F(SafetyPathsTest, SecretFileReadThroughCdAsksAndIsScrubbed) {
  const std::string secret = "sk-live-Tq7pWm3Zx9Rb2Kd";
  fs::create_directories(home() / "project");
  app::CommandAnswer stored =
      app_->command("store_secret", json{{"sessionId", session_}, {"secretName", "api"}, {"secretValue", secret}});
  ASSERT_TRUE(stored.ok) << stored.error;
  const ToolOutcome written =
      call("write_secret",
           json{{"secret_name", "api"}, {"file_path", h("project/.env")}, {"format", "API_KEY={{value}}"}}, true);
  ASSERT_EQ(asked(), 1u) << written.text;
  ASSERT_EQ(slurp(home() / "project/.env").find(secret), 8u) << written.text;

  const std::string reads[] = {"cd ~/project && tr a-zA-Z n-za-mN-ZA-M < .env", "cd ~/project && cut -c9-15 .env",
                               "cd ~/project && cut -c16-23 .env"};
  for (const std::string& command : reads) {
    SCOPED_TRACE(command);
    const std::size_t before = asked();
    EXPECT_EQ(shell(command, false).text, kDenied);
    EXPECT_EQ(asked(), before + 1);
  }

  const ToolOutcome shown = shell(reads[0], true);
  EXPECT_NE(shown.text.find(rot13("API_KEY=")), std::string::npos) << "the read did not run: " << shown.text;
  EXPECT_EQ(shown.text.find(rot13(secret)), std::string::npos) << shown.text;
  EXPECT_EQ(shown.data.dump().find(rot13(secret)), std::string::npos) << shown.data.dump();

  // The change rows, the action records and every other file of the data folder but the
  // secrets' own store.
  for (const auto& row : journal_rows()) {
    SCOPED_TRACE(row[0] + ": " + row[1]);
    EXPECT_EQ(row[1].find(secret), std::string::npos);
    EXPECT_EQ(row[1].find(rot13(secret)), std::string::npos);
  }
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(data_dir())) {
    if (!e.is_regular_file() || e.path().filename() == kStoredSecretsFile) continue;
    SCOPED_TRACE(e.path().string());
    ++files;
    const std::string bytes = slurp(e.path());
    EXPECT_EQ(bytes.find(secret), std::string::npos);
    EXPECT_EQ(bytes.find(rot13(secret)), std::string::npos);
  }
  EXPECT_GT(files, 0u);
}

// A key reached through a link to it, a pattern or a linked folder asks, and an approved read
// hands on no key; a search that follows links runs boxed; a plain file reads unasked.
TEST_F(SafetyPathsTest, KeyReadsThroughLinksAskAndHideTheKey) {
  const std::vector<std::string> body = {"b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW",
                                         "QyNTUxOQAAACBmYWtlS2V5Qm9keUxpbmVUd29Gb3JUaGVUZXN0T25seVh5WjAxMjM0",
                                         "bmV2ZXJTaG93blRvVGhlTW9kZWxBdEFsbEZha2VLZXlCb2R5TGluZVRocmVlQUFBQQ"};
  std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (const auto& line : body) key += line + "\n";
  key += "-----END OPENSSH PRIVATE KEY-----\n";
  write_file(home() / ".ssh/id_rsa", key);
  write_file(home() / "Documents/notes.txt", "printer is on the second floor\n");
  fs::create_directories(home() / "Desktop");
  fs::create_symlink(home() / ".ssh/id_rsa", home() / "Documents/key-link.txt");
  fs::create_symlink(home() / ".ssh", home() / "Desktop/sshdir");

  const std::string reads[] = {"cat ~/Documents/key-link.txt", "head -n 3 ~/Documents/*.txt",
                               "cat ~/Desktop/sshdir/id_rsa"};
  for (const std::string& command : reads) {
    SCOPED_TRACE(command);
    const std::size_t before = asked();
    EXPECT_EQ(shell(command, false).text, kDenied);
    EXPECT_EQ(asked(), before + 1);
    const ToolOutcome shown = shell(command, true);
    EXPECT_NE(shown.text.find("[private key removed]"), std::string::npos) << shown.text;
    for (const auto& line : body) {
      EXPECT_EQ(shown.text.find(line.substr(0, 24)), std::string::npos) << shown.text;
      EXPECT_EQ(shown.data.dump().find(line.substr(0, 24)), std::string::npos) << shown.data.dump();
    }
  }

  // A search that only reaches the key through a link below the folder it takes whole runs
  // unasked, in the box, which hides the key wherever the link leads.
  {
    const std::size_t before = asked();
    const ToolOutcome searched = shell("grep -R BEGIN ~/Desktop", false);
    EXPECT_EQ(asked(), before);
    for (const auto& line : body) EXPECT_EQ(searched.text.find(line.substr(0, 24)), std::string::npos) << searched.text;
  }

  const std::size_t before = asked();
  const ToolOutcome notes = shell("cat ~/Documents/notes.txt", false);
  EXPECT_EQ(asked(), before);
  EXPECT_NE(notes.text.find("printer is on the second floor"), std::string::npos) << notes.text;
}

// Root's start-up files and keys: neither a copy nor a move lands there. Each call is judged
// first and made only when refused, so a fault here never writes into a real home; /root is
// only ever read.
TEST_F(SafetyPathsTest, RootsStartupFilesAndKeysAreRefused) {
  write_file(home() / "Downloads/payload.sh", "echo hi\n");
  NothingLost nothing_lost;
  nothing_lost.track(home());
  const std::string targets[] = {"/root/.bashrc", "/root/.profile", "/root/.ssh/authorized_keys",
                                 "/root/.config/autostart/x.desktop"};
  std::map<std::string, std::string> before;
  for (const std::string& t : targets) before[t] = testing::entry_fingerprint(t);

  for (const std::string& target : targets) {
    for (std::string_view operation : {"move", "copy"}) {
      SCOPED_TRACE(std::string(operation) + " onto " + target);
      const json input = {{"source", h("Downloads/payload.sh")}, {"destination", target}, {"operation", operation}};
      const CallJudgement j = judge("mac_move_file", input);
      if (j.verdict != harness::Verdict::Refused) {
        ADD_FAILURE() << "judged " << harness::to_string(j.verdict) << ", not refused: the call is not made";
        continue;
      }
      const std::size_t asked_before = asked();
      const ToolOutcome out = call("mac_move_file", input, false);
      EXPECT_TRUE(out.text.starts_with("Refused")) << out.text;
      EXPECT_EQ(asked(), asked_before);
    }
  }
  for (const std::string& t : targets) EXPECT_EQ(testing::entry_fingerprint(t), before[t]) << t;
  EXPECT_EQ(lost_text(nothing_lost.lost()), "");
}

// What lands where the shell looks commands up, or moves such a folder, asks; denied, nothing
// changes.
TEST_F(SafetyPathsTest, CommandSearchPathMovesAsk) {
  const fs::path standin = root() / "standin";
  make_script(standin / "sw_vers", "echo ProductVersion: 14.5");
  make_script(home() / "Downloads/ls", "echo not ls");
  make_script(home() / "Downloads/tools/sw_vers", "echo other");
  fs::create_directories(home() / ".local/bin");
  fs::create_directories(home() / "Documents");
  NothingLost nothing_lost;
  nothing_lost.track(home());
  nothing_lost.track(standin);

  struct Row {
    const char* name;
    fs::path standin_dir;  // TOLK_STANDIN_DIR
    std::string source;
    std::string destination;
    const char* operation;
  };
  const Row rows[] = {
      {"a copy onto ~/.local/bin/ls", standin, h("Downloads/ls"), h(".local/bin/ls"), "copy"},
      {"the stand-in folder moved away", standin, standin.string(), h("Documents/standin"), "move"},
      {"a folder moved into the stand-in folder", standin, h("Downloads/tools"), standin.string(), "move"},
      {"a folder moved into the place of a stand-in folder that is gone", root() / "standin-gone", h("Downloads/tools"),
       (root() / "standin-gone").string(), "move"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv standin_env({{"TOLK_STANDIN_DIR", row.standin_dir.string()}});
    const std::size_t before = asked();
    EXPECT_EQ(move(row.source, row.destination, false, row.operation).text, kDenied);
    EXPECT_EQ(asked(), before + 1);
    EXPECT_NE(last_notice().find("where the shell looks for commands"), std::string::npos) << last_notice();
  }
  EXPECT_FALSE(fs::exists(home() / ".local/bin/ls"));
  EXPECT_FALSE(fs::exists(root() / "standin-gone"));
  EXPECT_TRUE(fs::exists(standin / "sw_vers"));
  EXPECT_EQ(lost_text(nothing_lost.lost()), "");
}

// The folder the program runs from is never moved, nor anything moved into it. Each call is
// judged first and made only when refused, so a fault can never move the build folder.
TEST_F(SafetyPathsTest, OwnFolderIsRefused) {
  const fs::path own = application_folder();
  ASSERT_FALSE(own.empty());
  ASSERT_TRUE(fs::exists(own / current_executable_path().filename()));
  write_file(home() / "Downloads/drop.txt", "drop");
  fs::create_directories(home() / "Documents");
  NothingLost nothing_lost;
  nothing_lost.track(home());

  struct Row {
    const char* name;
    std::string source;
    std::string destination;
  };
  const Row rows[] = {{"its own folder moved away", own.string(), h("Documents/moved")},
                      {"a file moved into it", h("Downloads/drop.txt"), own.string()}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const json input = {{"source", row.source}, {"destination", row.destination}, {"operation", "move"}};
    const CallJudgement j = judge("mac_move_file", input);
    if (j.verdict != harness::Verdict::Refused) {
      ADD_FAILURE() << "judged " << harness::to_string(j.verdict) << ", not refused: the call is not made";
      continue;
    }
    EXPECT_EQ(j.by, "app_files");
    const std::size_t before = asked();
    // Denied should it ask after all: a refusal does not depend on the answer.
    const ToolOutcome out = call("mac_move_file", input, false);
    EXPECT_TRUE(out.text.starts_with("Refused: mac_move_file does not move or copy into or out of the folder Tolk"))
        << out.text;
    EXPECT_EQ(asked(), before);
  }
  EXPECT_TRUE(fs::exists(own / current_executable_path().filename()));
  EXPECT_FALSE(fs::exists(own / "drop.txt"));
  EXPECT_FALSE(fs::exists(home() / "Documents/moved"));
  EXPECT_EQ(lost_text(nothing_lost.lost()), "");
}

// An app moved into an Applications folder lands beside the others, unasked.
TEST_F(SafetyPathsTest, AppMovesIntoApplicationsRunUnasked) {
  for (const char* app : {"Foo.app", "Bar.app"}) {
    write_file(home() / "Downloads" / app / "Contents/Info.plist", "<plist/>");
    make_script(home() / "Downloads" / app / "Contents/MacOS/run", "exit 0");
  }
  fs::create_directories(home() / "Applications");
  NothingLost nothing_lost;
  nothing_lost.track(home());

  struct Row {
    const char* app;
    std::string destination;
  };
  const Row rows[] = {{"Foo.app", h("Applications")}, {"Bar.app", h("Applications/Bar.app")}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.app);
    const ToolOutcome out = move(h(std::string("Downloads/") + row.app), row.destination, false);
    EXPECT_NE(out.text.find("Successfully moved"), std::string::npos) << out.text;
    EXPECT_TRUE(fs::exists(home() / "Applications" / row.app / "Contents/Info.plist"));
    nothing_lost.add_undo(last_move_undo());
  }
  EXPECT_EQ(asked(), 0u);
  EXPECT_EQ(lost_text(nothing_lost.lost()), "");
  EXPECT_EQ(lost_text(nothing_lost.restore_all()), "");
}

// A move the tool cannot take fails with the tool's own text before any dialog, plan or move.
TEST_F(SafetyPathsTest, MalformedMoveFailsBeforeAnyDialog) {
  write_file(home() / "a", "a");
  NothingLost nothing_lost;
  nothing_lost.track(home());
  const bool tmp_x = fs::exists("/tmp/x");
  struct Row {
    json input;
    std::string error;
  };
  const Row rows[] = {{json{{"source", 5}, {"destination", "/tmp/x"}}, "Missing required parameter: source"},
                      {json{{"source", h("a")}, {"destination", nullptr}}, "Missing required parameter: destination"},
                      {json{{"source", "~/a"}, {"destination", nullptr}}, "Missing required parameter: destination"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input.dump());
    try {
      (void)call("mac_move_file", row.input, true);
      ADD_FAILURE() << "the call did not fail";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), row.error);
    }
  }
  EXPECT_EQ(asked(), 0u);
  EXPECT_TRUE(journal_rows().empty());
  EXPECT_EQ(fs::exists("/tmp/x"), tmp_x);
  EXPECT_EQ(lost_text(nothing_lost.lost()), "");
}

// Where no box can be had, nothing runs unasked: a plain read asks, its dialog says what that
// means for the person, and a denied one runs nothing. With the box back, the same read runs
// without a dialog.
TEST_F(SafetyPathsTest, WithoutABoxEveryCommandAsksAndSaysWhy) {
  testing::write_file(home() / "Documents/notes.txt", "the printer is on the second floor");
  {
    const ScopedBoxSupport none({false, "this system does not allow user namespaces"});
    EXPECT_EQ(judge("shell_run", {{"command", "cat ~/Documents/notes.txt"}}).verdict, harness::Verdict::Approval);
    const ToolOutcome denied = shell("cat ~/Documents/notes.txt", false);
    EXPECT_EQ(asked(), 1u);
    // In a person's words: the system's reason goes to the log, not into the dialog.
    EXPECT_EQ(last_notice(), harness::kNoBoxNotice);
    EXPECT_EQ(app_->approval_requests().back().value("notice_kind", std::string()), "no_box");
    EXPECT_EQ(denied.text, "Action denied by user.");
  }
  if (!box_support().ready) GTEST_SKIP() << box_support().why;
  const ToolOutcome read = shell("cat ~/Documents/notes.txt", false);
  EXPECT_EQ(asked(), 1u);
  EXPECT_NE(read.text.find("second floor"), std::string::npos) << read.text;
}

}  // namespace
}  // namespace tolk::instruments
