// How a call's end is told, from the harness's end and the call's own result; shell results
// are written by the shell tool's own formatter, as the receipt would see them.
#include "agent/step_end.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/macos/shell_run.hpp"

namespace tolk::agent {
namespace {

using harness::CallEnd;

TEST(StepEndTest, EachCallIsToldAsItEnded) {
  using platform::macos::format_shell_result;
  const auto shell = [](std::string_view out, std::string_view err, int code, std::string_view command) {
    json data{{"command", command}, {"exit_code", code}, {"timed_out", false}};
    if (code != 0 && out.empty() && !err.empty()) data["only_errors"] = true;  // as the tool tells it
    return std::pair{data, format_shell_result(out, err, code, command, false)};
  };
  const std::string no_box =
      "[Not run: this command would have run without the user's approval, and Tolk cannot "
      "run commands in its read-only box right now (no bubblewrap). Run it again with "
      "`changes_system: true`, so the user is asked first.]";
  struct Case {
    const char* name;
    std::string tool;
    CallEnd end;
    json data;
    std::string text;
    std::string_view want;
  };
  const auto [found_data, found_text] = shell("a.txt\n", "", 0, "ls ~/Desktop");
  const auto [none_data, none_text] = shell("", "", 1, "grep -r todo ~/Documents");
  const auto [missing_data, missing_text] = shell("", "zsh: command not found: rg\n", 127, "rg todo");
  const auto [piped_data, piped_text] = shell("", "zsh: command not found: rg\n", 1, "rg todo | grep x");
  const auto [perm_data, perm_text] = shell("", "zsh: permission denied: ./run.sh\n", 126, "./run.sh");
  const auto [eperm_data, eperm_text] = shell("", "rm: a: Operation not permitted\n", 1, "rm -f ~/Library/a");
  const auto [err_data, err_text] = shell("", "ls: b: No such file or directory\n", 1, "ls b");
  const auto [answered_data, answered_text] = shell("1c1\n< a\n---\n> b\n", "", 1, "diff a.txt b.txt");
  const auto [rm_data, rm_text] = shell("", "rm: b: Is a directory\n", 1, "rm b");
  const auto [killed_data, killed_text] = shell("part", "", -1, "yes");
  const std::vector<Case> cases = {
      {"a read that listed files", "shell_run", CallEnd::Done, found_data, found_text, "done"},
      {"a search that found nothing", "shell_run", CallEnd::Done, none_data, none_text, "done"},
      {"a read that printed only its complaint", "shell_run", CallEnd::Done, err_data, err_text, "failed"},
      {"a check that answered no on its output", "shell_run", CallEnd::Done, answered_data, answered_text, "done"},
      {"a command that is not there", "shell_run", CallEnd::Done, missing_data, missing_text, "not_found"},
      {"not there, inside a pipeline", "shell_run", CallEnd::Done, piped_data, piped_text, "not_found"},
      {"a script that may not run", "shell_run", CallEnd::Done, perm_data, perm_text, "not_permitted"},
      {"a change the system refused", "shell_run", CallEnd::Failed, eperm_data, eperm_text, "not_permitted"},
      {"a change that failed otherwise", "shell_run", CallEnd::Failed, rm_data, rm_text, "failed"},
      {"killed before its end", "shell_run", CallEnd::Done, killed_data, killed_text, "failed"},
      {"no box to run it in", "shell_run", CallEnd::Done, json{{"command", "ls"}, {"exit_code", nullptr}}, no_box,
       "held_back"},
      {"a shape never run", "shell_run", CallEnd::Done, json{{"blocked", true}, {"command", "sfltool"}},
       "[Blocked: `sfltool` is not available.]", "held_back"},
      {"the administrator prompt dismissed", "shell_run", CallEnd::Failed,
       json{{"command", "sudo rm /x"}, {"exit_code", 1}}, std::string(platform::macos::kDeclinedText), "declined"},
      {"a time-out", "shell_run", CallEnd::Failed, json{{"exit_code", nullptr}, {"timed_out", true}},
       "Command timed out after 60 seconds.", "failed"},
      {"Tolk's own note names no permission error", "shell_run", CallEnd::Done,
       json{{"command", "defaults read x"}, {"exit_code", 1}},
       "Domain x does not exist\n\n[exit code: 1]\n\n[... \"Operation not permitted\" there means privacy ...]",
       "done"},
      {"declined in the dialog", "shell_run", CallEnd::Declined, nullptr, "User denied", "declined"},
      {"stopped by the box", "shell_run", CallEnd::BoxStopped, found_data, found_text, "stopped"},
      {"unanswered", "mac_move_to_trash", CallEnd::Unanswered, nullptr, "", "unanswered"},
      {"held back by the harness", "mac_move_file", CallEnd::HeldBack, nullptr, "", "held_back"},
      {"a tool that refused", "write_knowledge", CallEnd::Done, json{{"refused", "unread_existing"}}, "", "held_back"},
      {"a tool that reported an error", "web_fetch", CallEnd::Done, json{{"error", "fetch_failed"}}, "", "failed"},
      {"a tool with an empty list of refusals", "mac_login_items_disable", CallEnd::Done,
       json{{"refused", json::array()}}, "", "done"},
      {"a change that failed", "mac_clear_app_cache", CallEnd::Failed, json{{"exit_code", 2}}, "", "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(step_end(c.tool, c.end, c.data, c.text), c.want);
  }
}

}  // namespace
}  // namespace tolk::agent
