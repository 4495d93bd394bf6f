/*
 * Command lines and paths go through the gates only as strings, and the tests compare the returned
 * tag, `allowed()` and `message()` with expected values. `effect_gate` and
 * `persistence_install_detected` are checked against the same rows, so the two have to agree on
 * each of them. `effect_gate_paths` covers moves, and `launch_dir_removal_targets` covers the
 * opposite direction, taking launch files away. The tests share no state and can run in any order.
 */
#include "tolk-tools/persistence_gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolk::tools::safety {
namespace {

// The expected text is compared as a whole, so a wording change in the gate has to be mirrored
// here down to dashes and blank lines. `what` lands directly before the dash, so a phrase that
// needs a closing comma must bring it along.
std::string hold_back_text(std::string_view what) {
  return "Held back: this installs " + std::string(what) +
         " — something that keeps running after the step finishes. Tolk fixes a machine now; it does not leave "
         "things behind on it, and the user consented to the step, not to a mechanism that outlives it.\n\nIf you "
         "reached for this because a command timed out, that is the thing to fix: run it against a narrower target, "
         "split it into steps that each finish, or tell the user plainly that this needs a tool Tolk doesn't have. A "
         "resource limit is not a reason to acquire more privilege.\n\nIf the user genuinely wants a scheduled or "
         "startup item, say so in plain words and let them set it up themselves — do not install it for them.";
}

// `times` interpreter scripts around `text`: `cmd /c` hands on the rest of its line.
std::string nest_cmd(std::string text, int times) {
  // Each turn prepends one wrapper, so 2 gives "cmd /c cmd /c crontab -e". No quoting is needed at
  // any depth, and 0 returns the text unchanged.
  for (int i = 0; i < times; ++i) text = "cmd /c " + text;
  return text;
}

TEST(EffectGate, EdgeCases) {
  struct Case {
    std::string command;
    std::string tag;  // "" for Allow
  };
  // Many rows are near twins that pin one boundary. Copying into a launch folder is held back,
  // copying out of it is not; a redirection inside quotes is plain text for `echo` but a script
  // for `sh -c`. For `sc config`, `disabled` and `demand` pass for Spooler, while `auto`, an empty
  // start value or none at all is held back, and WinDefend is held back even with `disabled`.
  const std::vector<Case> cases{
      {"launchctl load ~/Library/LaunchAgents/com.example.plist", "launch_job"},
      {"launchctl list", ""},
      {"launchctl unload x.plist", ""},
      {"launchctl bootstrap gui/501 /Library/LaunchDaemons/x.plist", "launch_job"},
      // What a command writes counts whatever the program.
      {"launchctl list > ~/Library/LaunchAgents/x.plist", "launch_job"},
      {"launchctl list | tee ~/Library/LaunchAgents/x.plist", "launch_job"},
      {"dd if=a of=/Library/LaunchDaemons/x.plist", "launch_job"},
      {"cp agent.plist ~/Library/LaunchAgents/", "launch_job"},
      {"cp ~/Library/LaunchAgents/a.plist /tmp/", ""},
      {"rm ~/Library/LaunchAgents/a.plist", ""},
      {"cp -t ~/Library/LaunchAgents agent.plist", "launch_job"},
      {"cp a.txt ~/Library/LaunchAgents/readme.txt", ""},
      {"ln -s /tmp/a.plist ~/Library/LaunchAgents", "launch_job"},
      {"echo x > ~/Library/LaunchDaemons/x.plist", "launch_job"},
      {"echo x>~/Library/LaunchDaemons/x.plist", "launch_job"},
      {"sh -c 'echo x > ~/Library/LaunchDaemons/x.plist'", "launch_job"},
      {"echo 'x > ~/Library/LaunchDaemons/x.plist'", ""},
      {"(cp a.plist ~/Library/LaunchAgents/x.plist)", "launch_job"},
      {"crontab -e", "cron"},
      {"crontab jobs.txt", "cron"},
      {"crontab", "cron"},
      {"crontab -l", ""},
      {"crontab -r", ""},
      {"at now + 1 minute", "scheduled_task"},
      {"at -l", ""},
      {"schtasks /create /tn x /tr y /ru SYSTEM", "scheduled_task_elevated"},
      {"schtasks /create /tn x /tr y", "scheduled_task"},
      {"schtasks /query", ""},
      {"sc config WinDefend start= disabled", "service"},
      {"sc config Spooler start= disabled", ""},
      {"sc config Spooler start=demand", ""},
      {"sc config Spooler start= auto", "service"},
      {"sc config Spooler", "service"},
      {"sc config Spooler start=", "service"},
      {"sc config", "service"},
      {"sc create x binPath= y obj= LocalSystem", "service_elevated"},
      {"sc query x", ""},
      {"reg add HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run /v x /d y", "run_key"},
      {"reg add HKCU\\Software\\x", ""},
      {"powershell -Command 'Register-ScheduledTask -TaskName x'", "scheduled_task"},
      {"pwsh -c \"Get-Date; New-Service -Name x\"", "service"},
      {"Register-ScheduledTask;", "scheduled_task"},
      {"echo register-scheduledtasks", ""},
  };
  for (const Case& c : cases) {
    const ResourceDecision d = effect_gate(c.command);
    // Streaming the command names the failing row, and EXPECT lets the remaining rows run after a
    // failure.
    EXPECT_EQ(d.tag, c.tag) << c.command;
    // An empty tag stands for Allow, so detection must be true exactly for the rows that carry a
    // tag.
    EXPECT_EQ(persistence_install_detected(c.command), !c.tag.empty()) << c.command;
  }
}

TEST(EffectGate, MessagesNameTheMechanismAndTheAccount) {
  EXPECT_EQ(effect_gate("launchctl load ~/Library/LaunchAgents/com.example.plist").message(),
            hold_back_text("a launch daemon/agent"));
  // The account becomes part of the phrase and ends in a comma, giving "running as SYSTEM, —
  // something that keeps running".
  EXPECT_EQ(effect_gate("schtasks /create /tn x /tr y /ru SYSTEM").message(),
            hold_back_text("a scheduled task, running as SYSTEM,"));
  EXPECT_EQ(effect_gate("crontab -e").message(), hold_back_text("a cron entry"));
  EXPECT_EQ(effect_gate("reg add HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run /v x").message(),
            hold_back_text("a Windows Run-key autostart entry"));
}

// Both sides of the limit are pinned. With four wrappers the fourth opening reaches `crontab -e`;
// with five, "cmd /c crontab -e" is still left unopened and the command is allowed.
TEST(EffectGate, InterpreterScriptsOpenFourLevelsDeep) {
  EXPECT_EQ(effect_gate(nest_cmd("crontab -e", 4)).tag, "cron");
  EXPECT_TRUE(effect_gate(nest_cmd("crontab -e", 5)).allowed());
}

TEST(EffectGatePaths, LaunchFolderPlists) {
  // The vector behind the span is destroyed at the end of this statement while `d` is read below,
  // so the decision must not depend on it.
  const ResourceDecision d = effect_gate_paths(std::vector<std::string>{"~/Library/LaunchDaemons/com.x.plist"});
  EXPECT_EQ(d.tag, "launch_job");
  // Moves have their own wording, separate from `hold_back_text`, and the path is repeated as
  // given, with "~" unexpanded.
  EXPECT_EQ(d.message(),
            "Held back: this puts a file in ~/Library/LaunchDaemons/com.x.plist, which installs a launch "
            "daemon/agent — something that keeps running after the step finishes. Tolk fixes a machine now; it does "
            "not leave things behind on it. Removing one from there is fine.");
  EXPECT_TRUE(effect_gate_paths(std::vector<std::string>{"~/Library/LaunchDaemons/notes.txt"}).allowed());
  // The first destination is harmless, so the gate has to look beyond it to find the launch
  // folder.
  EXPECT_EQ(effect_gate_paths(std::vector<std::string>{"/tmp/a", "/Library/LaunchAgents/"}).tag, "launch_job");
}

// A launch folder is LaunchDaemons or LaunchAgents anywhere, in any case; installing into one
// means the folder itself or a .plist inside it.
TEST(LaunchFolders, DirAndInstall) {
  const auto held_back = [](std::string path) { return !effect_gate_paths(std::vector<std::string>{path}).allowed(); };
  EXPECT_TRUE(held_back("/Library/LaunchDaemons/"));
  EXPECT_TRUE(held_back("~/Library/LaunchAgents"));
  EXPECT_TRUE(held_back("~/Library/LaunchAgents/a.PLIST"));
  // The last path component decides: `notes` is no .plist, although its parent is named like one.
  EXPECT_FALSE(held_back("~/Library/LaunchAgents/a.plist/notes"));
  // This is allowed because `x` is no .plist, not because of the upper-case folder: the removal
  // lookup below does recognise that folder.
  EXPECT_FALSE(held_back("~/Library/LAUNCHAGENTS/x"));
  EXPECT_EQ(launch_dir_removal_targets("rm ~/Library/LAUNCHAGENTS/x", "/Users/u"),
            std::vector<std::string>{"/Users/u/Library/LAUNCHAGENTS/x"});
  // The folder name must match as a whole component; sharing the beginning "LaunchAgents" is not
  // enough.
  EXPECT_TRUE(launch_dir_removal_targets("rm /Library/LaunchAgentsOld", "/Users/u").empty());
}

TEST(LaunchDirRemovalTargets, EdgeCases) {
  using V = std::vector<std::string>;
  // `/tmp/b` is removed by the same command but lies outside a launch folder, so it is left out of
  // the result.
  EXPECT_EQ(launch_dir_removal_targets("rm ~/Library/LaunchAgents/a.plist /tmp/b", "/Users/u"),
            V{"/Users/u/Library/LaunchAgents/a.plist"});
  // The domain argument `gui/501` is passed over because it is no launch-folder path.
  EXPECT_EQ(launch_dir_removal_targets("launchctl bootout gui/501 ~/Library/LaunchAgents/a.plist", "/Users/u"),
            V{"/Users/u/Library/LaunchAgents/a.plist"});
  // Program names are compared with their case, unlike folder names, so `RM` does not count as a
  // removal.
  EXPECT_EQ(launch_dir_removal_targets("RM ~/Library/LaunchAgents/a.plist", "/Users/u"), V{});
  // Both sides of `&` are read as separate commands, and `sudo` and the options are skipped before
  // the paths are taken.
  EXPECT_EQ(launch_dir_removal_targets("launchctl unload -w /Library/LaunchDaemons/x.plist & "
                                       "sudo rm -f /Library/LaunchDaemons/y.plist",
                                       "/Users/u"),
            (V{"/Library/LaunchDaemons/x.plist", "/Library/LaunchDaemons/y.plist"}));
}

// A command that find runs removes what it names like the same command given on its own;
// find's `{}` placeholder names no path of its own.
TEST(LaunchDirRemovalTargets, CommandsFindRuns) {
  using V = std::vector<std::string>;
  // The rows vary the terminator (`\;`, a quoted `;`, `+`) and the running action. One `find` may
  // carry several `-exec` parts, and each is read. The folder that `find` starts in is no target
  // by itself, and a path containing `{}` is not reported.
  const std::vector<std::pair<std::string, V>> cases = {
      {"find /tmp -maxdepth 0 -exec rm ~/Library/LaunchAgents/a.plist \\;",
       {"/Users/u/Library/LaunchAgents/a.plist"}},
      {"find /tmp -maxdepth 0 -execdir sudo /bin/rm -f ~/Library/LaunchAgents/a.plist ';'",
       {"/Users/u/Library/LaunchAgents/a.plist"}},
      {"find /tmp -ok launchctl bootout gui/501 /Library/LaunchDaemons/x.plist {} +",
       {"/Library/LaunchDaemons/x.plist"}},
      {"find /tmp -exec unlink /Library/LaunchAgents/y.plist \\; -exec rm {} ~/z \\;",
       {"/Library/LaunchAgents/y.plist"}},
      {"find /tmp -exec RM ~/Library/LaunchAgents/a.plist \\;", {}},
      {"find ~/Library/LaunchAgents -name x -exec rm ~/Library/LaunchAgents/{} \\;", {}},
      {"find /tmp -exec cat ~/Library/LaunchAgents/a.plist \\;", {}},
  };
  for (const auto& [command, paths] : cases) {
    SCOPED_TRACE(command);
    EXPECT_EQ(launch_dir_removal_targets(command, "/Users/u"), paths);
  }
}

}  // namespace
}  // namespace tolk::tools::safety
