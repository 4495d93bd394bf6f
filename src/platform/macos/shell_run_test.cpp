#include "platform/macos/shell_run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/sys_paths.hpp"
#include "core/text.hpp"
#include "platform/macos/shell_box.hpp"
#include "tests/support/child_scripts.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/fake_process.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::platform::macos {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeAnswer;
using testing::FakeProcessRunner;
using tools::SafetyTier;

constexpr std::string_view kTrashLine =
    "TRASH: not measurable (no Full Disk Access) — size it from what you MOVED, never from a read";

// Every test has its own HOME, and spill files land in its own temporary folder.
class ShellRunTest : public testing::TempEnvTest {
 protected:
  ShellRunTest() {
    std::filesystem::create_directories(root() / "tmp");
    sys_paths::set("dir:tmp", (root() / "tmp").string());
  }
  sys_paths::Scoped paths_;
};

// --- routes and refusals, with a scripted runner ----------------------------------------------

class ShellRunRoutesTest : public ShellRunTest {
 protected:
  ShellRunRoutesTest() : scoped_(fake_) {}
  FakeProcessRunner fake_;
  ScopedProcessRunner scoped_;
  ShellRun tool_;
};

TEST_F(ShellRunRoutesTest, EachCallTakesItsRouteWithItsLimit) {
  struct Row {
    json input;
    std::string program;
    std::vector<std::string> args;
    std::chrono::seconds limit;
  };
  const std::vector<Row> rows = {
      {{{"command", "sudo ls /var/root"}},
       "/usr/bin/osascript",
       {"-e", "do shell script \"ls /var/root\" with administrator privileges"},
       120s},
      {{{"command", "sudo echo \"a\\b\""}},
       "/usr/bin/osascript",
       {"-e", "do shell script \"echo \\\"a\\\\b\\\"\" with administrator privileges"},
       120s},
      {{{"command", "ls -la"}},
       "/bin/zsh",
       {"-c", "unsetopt nomatch\ndisable log 2>/dev/null\nls -la"},
       60s},
      // The harness's go-ahead to elevate counts only as the JSON value true.
      {{{"command", "ls /Library"}, {"__harness_elevate__", true}},
       "/usr/bin/osascript",
       {"-e", "do shell script \"ls /Library\" with administrator privileges"},
       120s},
      {{{"command", "ls"}, {"__harness_elevate__", "true"}},
       "/bin/zsh",
       {"-c", "unsetopt nomatch\ndisable log 2>/dev/null\nls"},
       60s},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.input.dump());
    FakeProcessRunner fake;
    fake.on_any(r.program, {});
    ScopedProcessRunner scoped(fake);
    (void)tool_.execute(r.input);
    ASSERT_EQ(fake.calls().size(), 1u);
    const ProcessSpec spec = fake.calls()[0];
    EXPECT_EQ(spec.program, r.program);
    EXPECT_EQ(spec.args, r.args);
    EXPECT_EQ(spec.timeout, std::chrono::nanoseconds(r.limit));
    EXPECT_TRUE(spec.new_session);
    EXPECT_FALSE(spec.input);
  }
}

TEST_F(ShellRunRoutesTest, RefusedShapesRunNothingAndSayHowToReshape) {
  const std::string sfltool =
      "[Blocked: `sfltool` is not available. It requires root and would trigger an admin password "
      "prompt for what should be a read-only check. Do NOT retry with sudo. To inspect "
      "login/startup items without elevated privileges, use one of: `osascript -e 'tell "
      "application \"System Events\" to get the name of every login item'` (user login items), "
      "`launchctl list` (loaded launch agents), or `ls -la ~/Library/LaunchAgents "
      "/Library/LaunchAgents /Library/LaunchDaemons` (launch agent/daemon plists). Otherwise, "
      "point the user to System Settings → General → Login Items.]";
  const std::string part_way =
      "[Blocked: this command runs `sudo` part-way through, and only a command that STARTS with "
      "`sudo` can be elevated. Run as written it would execute unprivileged and fail with `sudo: "
      "a password is required`. Nothing was run. Do NOT retry this command as-is, and do not tell "
      "the user the admin prompt is unavailable — it works, this call is just shaped wrong. Fix it "
      "one of two ways: (1) SPLIT it — do the unprivileged setup in its own shell_run call, have "
      "that call print any path you need, then issue a second shell_run that begins with `sudo` "
      "and uses the literal absolute path; or (2) if several privileged steps genuinely must "
      "share one shell and one password prompt, wrap just those in `sudo sh -c '…'`. Prefer (1): "
      "setup that writes into the user's home must NOT run as root, or it leaves root-owned files "
      "behind. If this command does not actually RUN sudo — the word only appears inside quoted "
      "text, a heredoc, or a search pattern — then rephrase to avoid the literal token (e.g. grep "
      "for \"su\"\"do\") and re-run.]";
  const std::string second =
      "[Blocked: this command starts with `sudo` and then runs `sudo` AGAIN later in the chain. "
      "Only the FIRST `sudo` can authenticate; the later one fails with `sudo: a password is "
      "required` — but by then the earlier commands have already run as root, so the chain "
      "reports failure with its work half done. Nothing was run this time. Do NOT retry this "
      "command as-is. Split it: one shell_run per privileged step, each STARTING with `sudo` and "
      "using literal absolute paths, and read the result of each before issuing the next. If the "
      "steps genuinely must share one password prompt, put them inside a single `sudo sh -c '…'` "
      "instead, where only the outer `sudo` is an invocation.]";
  struct Row {
    std::string command;
    const std::string* text;
  };
  const std::vector<Row> rows = {
      {"cd /tmp && sudo rm x", &part_way},
      {"FOO=1 sudo ls", &part_way},
      {"sudo -n true && sudo ls", &second},
      {"sudo sh -c 'a; sudo b'", &second},
      {"SFLTool dumpbtm", &sfltool},
      {"sudo sfltool resetbtm", &sfltool},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.command);
    const json input = {{"command", r.command}, {"changes_system", false}};
    EXPECT_EQ(blocked_command_hint(r.command), *r.text);
    EXPECT_EQ(tool_.safety_tier_for_input(input), SafetyTier::SafeAction);
    const tools::ToolResult result = tool_.execute(input);
    EXPECT_EQ(result.output, *r.text);
    EXPECT_EQ(result.data, json({{"blocked", true}, {"command", r.command}}));
    EXPECT_TRUE(result.changes.empty());
  }
  EXPECT_TRUE(fake_.calls().empty());
  EXPECT_EQ(blocked_command_hint("sudo ls"), std::nullopt);
  EXPECT_EQ(blocked_command_hint("grep 'sudo' /var/log/system.log"), std::nullopt);
}

TEST_F(ShellRunRoutesTest, ACommandIsRequired) {
  for (const json& input : {json::object(), json{{"command", 5}}, json::array(), json(nullptr)}) {
    SCOPED_TRACE(input.dump());
    EXPECT_EQ(testing::error_of([&] { (void)tool_.execute(input); }),
              "Missing required parameter: command");
    EXPECT_EQ(tool_.safety_tier_for_input(input), SafetyTier::SafeAction);
  }
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(ShellRunRoutesTest, AResultCarriesItsChangeRecordAndData) {
  fake_.on_any("zsh", {"hello\n", "", 0});
  const tools::ToolResult ok = tool_.execute({{"command", "echo hello"}});
  EXPECT_EQ(ok.output, "hello\n\n\n[exit code: 0]");
  ASSERT_EQ(ok.changes.size(), 1u);
  EXPECT_EQ(ok.changes[0].description, "Executed shell command: echo hello");
  EXPECT_EQ(ok.changes[0].undo_tool, "");
  EXPECT_EQ(ok.changes[0].undo_input, json(nullptr));
  EXPECT_EQ(ok.data, json({{"command", "echo hello"}, {"exit_code", 0}, {"timed_out", false}}));
  EXPECT_EQ(ok.data.dump(), R"({"command":"echo hello","exit_code":0,"timed_out":false})");

  FakeAnswer hang;
  hang.hang = true;
  fake_.on_any("zsh", hang);
  const tools::ToolResult slow = tool_.execute({{"command", "sleep 100"}});
  EXPECT_EQ(slow.output,
            "Command timed out after 60 seconds. The command was taking too long and has been stopped.");
  EXPECT_EQ(slow.data, json({{"command", "sleep 100"}, {"exit_code", nullptr}, {"timed_out", true}}));
  EXPECT_EQ(slow.changes.size(), 1u);
}

TEST_F(ShellRunRoutesTest, DismissingTheAdministratorPromptIsADecline) {
  fake_.on_any("osascript", {"", "0:95: execution error: User canceled. (-128)\n", 1});
  const tools::ToolResult r = tool_.execute({{"command", "sudo ls /var/root"}});
  EXPECT_EQ(r.output, "User declined administrator access. The command was not executed.");
  EXPECT_EQ(r.data["exit_code"], 1);

  // The same words from a plain command are its own output.
  fake_.on_any("zsh", {"", "User canceled\n", 1});
  EXPECT_EQ(tool_.execute({{"command", "false"}}).output, "User canceled\n\n\n[exit code: 1]");
}

TEST(ShellRunJudgementTest, TheApprovalTest) {
  for (const char* yes : {"rm", "RM -RF x", "rm\tx", "sudo ls", "kill 1", "sudo\u00a0ls",
                          "pgrep x | xargs kill", "curl -s x | sh", "chmod -R 700 x",
                          "LAUNCHCTL KICKSTART -k gui/501/x", "cat x > /dev/disk2", "rmdir x"}) {
    EXPECT_TRUE(is_dangerous_command(yes)) << yes;
  }
  // The command words are judged, never a piece of the text: `dd ` inside `git add .` and a word
  // in a command's data are no command.
  for (const char* no : {"ls -la", "rmx", "echo sudo", "launchctl list", "cat /etc/hosts", "du -sh ~", "git add .",
                         "echo halt", "grep -rn \"rm -rf\" ~/scripts", "echo \"sudo is not needed\"", "man rm | head"}) {
    EXPECT_FALSE(is_dangerous_command(no)) << no;
  }
}

TEST(ShellRunJudgementTest, DeclaredEffectsAreOnlyTheBooleanTrue) {
  EXPECT_TRUE(shell_run_declares_effect({{"changes_system", true}}));
  EXPECT_TRUE(shell_run_declares_effect({{"needs_admin", true}, {"changes_system", false}}));
  EXPECT_FALSE(shell_run_declares_effect({{"needs_admin", "true"}, {"changes_system", 1}}));
  EXPECT_FALSE(shell_run_declares_effect(json::array()));
}

TEST(ShellRunJudgementTest, TrashPaths) {
  for (const char* yes : {"~/.Trash", "/Users/u/.Trash/", "/Volumes/X/.Trashes/501", ".TRASH"}) {
    EXPECT_TRUE(is_trash_path(yes)) << yes;
  }
  for (const char* no : {"~/Trash", "/Users/u/.Trashcan", "", "/"}) EXPECT_FALSE(is_trash_path(no)) << no;
}

TEST(ShellRunJudgementTest, TheToolContract) {
  ShellRun tool;
  EXPECT_EQ(tool.name(), "shell_run");
  EXPECT_EQ(tool.safety_tier(), SafetyTier::SafeAction);
  EXPECT_EQ(tool.ui_resource_uri(), std::nullopt);
  EXPECT_TRUE(tool.description().starts_with("Run a shell command. Plain commands run under **/bin/zsh**"));
  EXPECT_TRUE(tool.description().ends_with("so you don't need to redirect it (`2>/dev/null`)."));
  const json schema = tool.input_schema();
  EXPECT_EQ(schema["required"], json({"command", "reason", "changes_system", "needs_admin"}));
  EXPECT_EQ(schema["properties"]["command"],
            json({{"type", "string"}, {"description", "The shell command to execute"}}));
  EXPECT_EQ(schema["properties"]["needs_admin"]["type"], "boolean");
  EXPECT_FALSE(schema["properties"].contains("__harness_elevate__"));
}

// --- the result text -------------------------------------------------------------------------

TEST_F(ShellRunTest, OutputErrorStreamAndExitCode) {
  struct Row {
    std::string out, err;
    int code;
    std::string text;
  };
  std::string many;
  for (int i = 1; i <= 12; ++i) many += "e" + std::to_string(i) + "\n";
  const std::vector<Row> rows = {
      {"", "", 3, "(no output, exit code: 3)"},
      {"x", "", 0, "x\n\n[exit code: 0]"},
      {"out\n", "warn\n", 0, "out\n\n--- stderr ---\nwarn\n\n[exit code: 0]"},
      {"", "boom\n", 2, "boom\n\n\n[exit code: 2]"},
      {"", many, 0, "…(earlier stderr trimmed)\ne3\ne4\ne5\ne6\ne7\ne8\ne9\ne10\ne11\ne12\n\n[exit code: 0]"},
      {"", many, 1, many + "\n\n[exit code: 1]"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(debug_quoted(r.out + "|" + r.err));
    EXPECT_EQ(format_shell_result(r.out, r.err, r.code, "cmd", false), r.text);
  }
}

TEST_F(ShellRunTest, PrivacyDenialsNameTheirRecoverySteps) {
  const std::string desktop = format_shell_result(
      "", "ls: /Users/u/Desktop: Operation not permitted", 1, "ls ~/Desktop", false);
  EXPECT_EQ(desktop,
            "ls: /Users/u/Desktop: Operation not permitted\n\n[exit code: 1]\n\n"
            "[macOS privacy (TCC) denial — not a filesystem permission. The user's files are fine; "
            "Tolk isn't allowed to look. Tell them that plainly: do NOT report the location as "
            "empty, and do not guess at its contents or size.\n"
            "1. System Settings → Privacy & Security → Files and Folders → find Tolk → enable the "
            "relevant entry (Desktop, Documents, Downloads, or a cloud provider like Google Drive).\n"
            "2. Ask them to come back and tell you to retry. A Files and Folders grant applies to "
            "the already-running app, so a restart is normally NOT needed — don't send them on one "
            "by default.\n"
            "3. Only if the retry still fails, have them fully quit Tolk (Cmd+Q, not just close the "
            "window) and reopen.\n"
            "The user's earlier choice is remembered: macOS will not ask again just because Tolk "
            "restarts. It stays as-is until they change it in System Settings.]");

  const std::string mail = format_shell_result("", "ls: Mail: Operation not permitted", 1,
                                               "ls ~/Library/Mail", false);
  EXPECT_TRUE(contains(mail, "\n1. System Settings → Privacy & Security → Full Disk Access → enable Tolk.\n"));
  EXPECT_TRUE(contains(mail, "This location is not offered as a Files and Folders toggle"));

  const std::string safari = format_shell_result(
      "", "The domain/default pair of (x, y) does not exist\n", 1,
      "defaults read ~/Library/Containers/com.apple.Safari/Data/Library/Preferences/com.apple.Safari",
      false);
  EXPECT_TRUE(safari.ends_with(
      "\n\n[exit code: 1]\n\n[Possible macOS privacy (TCC) denial. `defaults` prints \"does not "
      "exist\" both for a domain that is missing AND for one it is not allowed to read, and this "
      "path is inside Safari — which is TCC-protected. Do NOT conclude the setting is absent or "
      "report it as unconfigured. Settle it with a direct read of the same path (`ls`): "
      "\"Operation not permitted\" there means privacy, and that result carries the recovery "
      "steps.]"))
      << safari;

  // "does not exist" alone means nothing outside `defaults`; no protected place, no hint.
  EXPECT_EQ(format_shell_result("", "x does not exist", 1, "cat ~/Library/Safari/x", false),
            "x does not exist\n\n[exit code: 1]");
  EXPECT_EQ(format_shell_result("", "Operation not permitted", 1, "ls /private/var/db", false),
            "Operation not permitted\n\n[exit code: 1]");
}

TEST_F(ShellRunTest, TrashFoldersAreNeverSizedFromAListing) {
  const std::string trash(kTrashLine);
  struct Row {
    std::string command, out, shown;
  };
  const std::vector<Row> rows = {
      {"du -sh ~/.Trash", "4.0K\t/Users/u/.Trash\n", trash},
      {"ls ~/.Trash", "", trash},
      {"/usr/bin/du -sh ~/.Trash ~/Documents", "1M\t/Users/u/.Trash\n2M\t/Users/u/Documents\n",
       trash + "\n2M\t/Users/u/Documents"},
      {"ls -la ~/.Trash/", "a\r\nb\n", "a\nb\n" + trash},
      {"echo ~/.Trash", "/Users/u/.Trash\n", "/Users/u/.Trash\n"},
      {"du -sh ~/Documents", "2M\t/Users/u/Documents\n", "2M\t/Users/u/Documents\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.command);
    EXPECT_EQ(format_shell_result(r.out, "", 0, r.command, false), r.shown + "\n\n[exit code: 0]");
  }
}

TEST_F(ShellRunTest, AdministratorHintsFollowTheDenial) {
  const std::string inner =
      "\n\n[tolk] This call RAN WITH ADMINISTRATOR RIGHTS — elevation worked, so do NOT reshape and "
      "re-run the whole thing on the theory that it never elevated. What failed is a `sudo` INSIDE "
      "an already-root command, which has no way to ask for a password. What Tolk cannot tell you "
      "is how far the command got: anything that ran before that point ran AS ROOT and may have "
      "completed. Do not assume nothing happened, and do not clean up, delete, or re-run from the "
      "start on that assumption. READ the state it would have changed first — size the "
      "destination, list the source — then issue only the part that has not run, as its own "
      "shell_run beginning with `sudo`.";
  const std::string no_prompt =
      "\n\n[tolk] `sudo` could not ask for a password here. This is NOT a broken machine, NOT a "
      "missing admin prompt, and NOT something the user must do in Terminal — do not tell them "
      "any of those. Only a command that STARTS with `sudo` gets elevated. Re-issue the "
      "privileged part as its own shell_run beginning with `sudo`, using literal absolute paths, "
      "and keep any unprivileged setup in a separate earlier call so it does not run as root.";
  const std::string no_rights =
      "\n\n[tolk] This failed for lack of ADMINISTRATOR rights, not because the machine is broken "
      "and not because the thing you looked for is absent. Re-running the same command will fail "
      "the same way. Say plainly that this step needs administrator access, and continue with "
      "what you CAN establish without it — do not infer anything about the underlying problem "
      "from this failure.";
  const std::string chain =
      "\n\n[tolk] This ran with administrator rights and contained more than one command, so the "
      "exit code belongs to the whole thing and not to any single command in it. Tolk cannot tell "
      "from this result how far it got — anything that ran before the failure ran AS ROOT and may "
      "have completed. Do not assume nothing happened, and do not clean up, delete, or re-run "
      "from the start on that assumption. Read the state these commands would have changed and "
      "establish what is actually on disk first.";
  struct Row {
    std::string command, err;
    int code;
    bool admin;
    std::string hint;
  };
  const std::string sudo_err = "sudo: a password is required";
  const std::vector<Row> rows = {
      {"sudo cp a b; cat c", sudo_err, 1, true, inner},
      {"cp a b", sudo_err, 1, false, no_prompt},
      {"sudo x", "Access is denied.", 5, true, no_rights},
      {"x", "requires elevation", 1, false, no_rights},
      {"sudo a; b", "failed", 1, true, chain},
      {"sudo a && b", "failed", 1, true, chain},
      {"sudo a\nb", "failed", 1, true, chain},
      {"sudo a | b", "failed", 1, true, ""},
      {"sudo a & b", "failed", 1, true, ""},
      {"sudo echo \"a;b\" 'c&&d' \\;", "failed", 1, true, ""},
      {"sudo echo $(a; b)", "failed", 1, true, ""},
      {"a; b", "failed", 1, false, ""},
      {"sudo a; b", sudo_err, 0, true, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(debug_quoted(r.command));
    const std::string base = r.err + "\n\n[exit code: " + std::to_string(r.code) + "]";
    EXPECT_EQ(format_shell_result("", r.err, r.code, r.command, r.admin), base + r.hint);
  }
}

TEST_F(ShellRunTest, TheFinalCutShortensOnlyTheOutput) {
  const std::string mark = "...\n\n(output truncated at 10000 chars)";
  // The 9984 bytes left beside the exit code line end inside a two-byte character.
  std::string out(9983, 'a');
  for (int i = 0; i < 10; ++i) out += "é";
  const std::string cut = cut_result_text(shell_result_text(out, "", 0, "cmd", false));
  EXPECT_EQ(cut, std::string(9983, 'a') + mark + "\n\n[exit code: 0]");

  // A text within the limit is left alone.
  const ShellText small = shell_result_text("x", "", 0, "cmd", false);
  EXPECT_EQ(cut_result_text(small), small.str());

  // A spilled output of a failed root chain: the notice, the exit code and the hint survive.
  std::string big;
  for (int i = 0; i < 3000; ++i) big += "line " + std::to_string(i) + "\n";
  std::string err;
  for (int i = 0; i < 3000; ++i) err += "error " + std::to_string(i) + "\n";
  const ShellText text = shell_result_text(big, err, 1, "sudo a; b", true);
  const std::string whole = text.str();
  ASSERT_GT(whole.size(), 2 * kShellResultMaxBytes);
  const std::string result = cut_result_text(text);
  EXPECT_LE(result.size(), kShellResultMaxBytes + 2 * mark.size());
  EXPECT_TRUE(is_valid_utf8(result));
  EXPECT_TRUE(result.starts_with("line 0\n"));
  EXPECT_TRUE(contains(result, "[PARTIAL OUTPUT. The COMPLETE output is saved at " +
                                   (root() / "tmp" / "tolk-output-shell_run-").string()));
  EXPECT_TRUE(contains(result, (root() / "tmp" / "tolk-output-shell_stderr-").string()));
  EXPECT_TRUE(contains(result, "\n--- stderr ---\nerror 0\n"));
  EXPECT_TRUE(contains(result, "\n\n[exit code: 1]\n\n[tolk] This ran with administrator rights"));
  EXPECT_TRUE(result.ends_with("establish what is actually on disk first."));
  EXPECT_EQ(seconds_text(60s), "60");
  EXPECT_EQ(seconds_text(250ms), "0.25");
}

// --- real zsh runs ---------------------------------------------------------------------------

// Approved calls, which run as they stand; what nobody approved runs in the box (below).
class RealShellTest : public ShellRunTest {
 protected:
  tools::ToolResult run(const std::string& command, ShellRunLimits limits = {}) {
    return ShellRun(nullptr, limits).execute({{"command", command}, {std::string(kHarnessApprovedKey), true}});
  }
};

TEST_F(RealShellTest, ExitCodesOutputAndTheZshPrelude) {
  struct Row {
    std::string command, text;
    json exit_code;
    bool only_errors = false;  // failed, and wrote only to its error stream
  };
  const std::vector<Row> rows = {
      {"exit 3", "(no output, exit code: 3)", 3},
      {"printf x", "x\n\n[exit code: 0]", 0},
      {"kill -9 $$", "(no output, exit code: -1)", -1},
      // An unmatched glob passes through; `log` is the program, not zsh's builtin.
      {"echo /nonexistent/*.zz", "/nonexistent/*.zz\n\n\n[exit code: 0]", 0},
      {"[[ $(whence -w log) == *builtin* ]] && echo builtin || echo program", "program\n\n\n[exit code: 0]", 0},
      {"echo bad >&2; exit 2", "bad\n\n\n[exit code: 2]", 2, true},
      {"for i in $(seq 1 12); do echo e$i >&2; done; echo out",
       "out\n\n--- stderr ---\n…(earlier stderr trimmed)\ne3\ne4\ne5\ne6\ne7\ne8\ne9\ne10\ne11\ne12"
       "\n\n[exit code: 0]",
       0},
      // Nothing can ask on a terminal: standard input is empty and there is no terminal.
      {"read -r x; echo \"[$x]\"; (true </dev/tty) 2>/dev/null && echo tty || echo no-tty",
       "[]\nno-tty\n\n\n[exit code: 0]", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.command);
    const tools::ToolResult result = run(r.command);
    EXPECT_EQ(result.output, r.text);
    json data{{"command", r.command}, {"exit_code", r.exit_code}, {"timed_out", false}};
    if (r.only_errors) data["only_errors"] = true;
    EXPECT_EQ(result.data, data);
  }
}

TEST_F(RealShellTest, TrashListingIsRewritten) {
  // The child sees the application's real environment, so the test names its folder outright.
  const std::string trash = (home() / ".Trash").string();
  std::filesystem::create_directories(trash);
  EXPECT_EQ(run("ls " + trash).output, std::string(kTrashLine) + "\n\n[exit code: 0]");
  testing::write_file(home() / ".Trash" / "old.txt", "x");
  EXPECT_EQ(run("du -s " + trash).output, std::string(kTrashLine) + "\n\n[exit code: 0]");
}

TEST_F(RealShellTest, ATimedOutCommandStopsWithEverythingItStarted) {
  const std::string pid_file = (root() / "grandchild.pid").string();
  const tools::ToolResult r = run("sleep 30 & echo $! > '" + pid_file + "'; wait", {.plain = 300ms});
  EXPECT_EQ(r.output,
            "Command timed out after 0.3 seconds. The command was taking too long and has been stopped.");
  EXPECT_EQ(r.data["exit_code"], nullptr);
  EXPECT_EQ(r.data["timed_out"], true);
  // A loaded machine can stop the shell before it has started its child: then the run is tried
  // with a longer deadline, since the point is what happens to a child that was started.
  for (const auto longer : {1000ms, 3000ms}) {
    if (std::filesystem::exists(pid_file)) break;
    EXPECT_EQ(run("sleep 30 & echo $! > '" + pid_file + "'; wait", {.plain = longer}).data["timed_out"], true);
  }
  const auto text = read_file(pid_file);
  ASSERT_TRUE(text);
  const pid_t grandchild = static_cast<pid_t>(std::stol(std::string(trim(*text))));
  EXPECT_TRUE(testing::eventually([&] { return testing::process_dead(grandchild); }));
}

// A long output goes to its spill file as it arrives and is shown by its ends; an endless one
// is ended at the cap, and the text says it was cut.
TEST_F(RealShellTest, OutputStreamsToItsSpillFileUpToTheCap) {
  const auto spill_of = [&](const std::string& text, std::string_view label) {
    const std::string head = (root() / "tmp" / "tolk-output-").string() + std::string(label) + "-";
    const std::size_t at = text.find(head);
    if (at == std::string::npos) return std::filesystem::path();
    return std::filesystem::path(text.substr(at, text.find(' ', at) - at));
  };
  struct Row {
    std::string command;
    std::uintmax_t spilled;  // bytes in the spill file
    bool cut;
    json exit_code;
  };
  const std::vector<Row> rows = {
      {"seq 1 100000", 588895, false, 0},
      {"yes", kShellOutputCapBytes, true, -1},
      {"yes 1>&2", kShellOutputCapBytes, true, -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    const tools::ToolResult r = run(row.command);
    EXPECT_EQ(r.data["exit_code"], row.exit_code);
    EXPECT_LE(r.output.size(), kShellResultMaxBytes + 200);
    EXPECT_EQ(contains(r.output, "[Output cut: the command wrote more than 32.0MB, so it was stopped there."), row.cut)
        << r.output.substr(r.output.size() - 600);
    const auto spill = spill_of(r.output, row.command.ends_with(">&2") ? "shell_stderr" : "shell_run");
    ASSERT_FALSE(spill.empty()) << r.output.substr(0, 300);
    EXPECT_EQ(std::filesystem::file_size(spill), row.spilled);
    std::filesystem::remove(spill);
  }
  const tools::ToolResult seq = run("seq 1 100000");
  EXPECT_TRUE(seq.output.starts_with("1\n2\n3\n")) << seq.output.substr(0, 100);
  EXPECT_TRUE(contains(seq.output, "line(s) / "));
  EXPECT_TRUE(contains(seq.output, "\n\n[PARTIAL OUTPUT. The COMPLETE output is saved at "));
}

// In Linux runs the stand-ins answer by name in the shell, as the real programs do on a Mac.
TEST_F(RealShellTest, TheStandInFolderIsOnTheShellsPath) {
  const auto dir = root() / "standins";
  testing::write_file(dir / "dscacheutil", "#!/bin/sh\necho \"flushed $*\"\n");
  std::filesystem::permissions(dir / "dscacheutil", std::filesystem::perms::owner_all);
  ScopedEnv env({{"TOLK_STANDIN_DIR", dir.string()}});
  EXPECT_EQ(run("dscacheutil -flushcache").output, "flushed -flushcache\n\n\n[exit code: 0]");
  ScopedEnv none({{"TOLK_STANDIN_DIR", std::nullopt}});
  EXPECT_TRUE(contains(run("dscacheutil -flushcache").output, "command not found"));
}

TEST_F(RealShellTest, AShellThatCannotStartIsReported) {
  sys_paths::set("zsh", (root() / "no-zsh").string());
  const tools::ToolResult r = run("ls");
  EXPECT_EQ(r.output, "Failed to execute command: " + (root() / "no-zsh").string() +
                          ": No such file or directory");
  EXPECT_EQ(r.data, json({{"command", "ls"}, {"exit_code", nullptr}, {"timed_out", false}}));
  EXPECT_EQ(r.changes.size(), 1u);
}

// A line nobody approved runs in the box: reads work, a change or a private read is stopped
// and the model is told how to ask; with no box to be had nothing runs at all.
TEST_F(ShellRunTest, WhatNobodyApprovedRunsInTheBox) {
  if (!box_support().ready) GTEST_SKIP() << box_support().why;
  testing::write_file(home() / ".ssh/id_ed25519", "PRIVATE-KEY-BODY");
  testing::write_file(home() / "notes.txt", "plain");
  const ShellRun tool;
  const auto unasked = [&](const std::string& command) { return tool.execute({{"command", command}}); };

  const tools::ToolResult read = unasked("cat ~/notes.txt");
  EXPECT_EQ(read.output, "plain\n\n[exit code: 0]");
  EXPECT_FALSE(read.data.contains("box_stopped"));
  const tools::ToolResult touched = unasked("touch ~/made");
  EXPECT_FALSE(std::filesystem::exists(home() / "made"));
  EXPECT_TRUE(contains(touched.output, kBoxStoppedText)) << touched.output;
  EXPECT_EQ(touched.data["box_stopped"], true);
  const tools::ToolResult key = unasked("cat ~/.ssh/id_ed25519");
  EXPECT_FALSE(contains(key.output, "PRIVATE-KEY-BODY")) << key.output;
  // A port of this machine the box keeps closed, however the address is spelt, is not called
  // down; port 9 is closed on loopback whether or not anything would answer there.
  for (const char* url : {"http://127.0.0.1:9/", "http://0x7f000001:9/", "http://localhost:9/"}) {
    SCOPED_TRACE(url);
    const tools::ToolResult local = unasked(std::string("curl -sS --max-time 5 ") + url);
    EXPECT_TRUE(contains(local.output, "this machine's own ports are closed to read-only checks")) << local.output;
  }
  EXPECT_FALSE(contains(unasked("false http://127.0.0.1:443/").output, "ports are closed"));

  const ScopedBoxSupport none({false, "bubblewrap is not installed"});
  const tools::ToolResult refused = unasked("touch ~/made");
  EXPECT_TRUE(refused.output.starts_with("[Not run: ")) << refused.output;
  EXPECT_TRUE(contains(refused.output, "(bubblewrap is not installed)")) << refused.output;
  EXPECT_EQ(refused.data["exit_code"], nullptr);
  EXPECT_FALSE(std::filesystem::exists(home() / "made"));
}

}  // namespace
}  // namespace tolk::platform::macos
