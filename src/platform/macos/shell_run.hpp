#pragma once
// `shell_run`, the agent's general shell. Plain lines run under zsh with a 60-second limit;
// a line starting with `sudo`, or a call the harness approved for elevation, runs as
// administrator (an AppleScript `do shell script ... with administrator privileges`, or
// Authorization Services when the harness asks for the attributed route) with 120 seconds.
// Three shapes are refused before anything runs: `sfltool`, `sudo` part-way through a line,
// and a second `sudo` behind a leading one.
//
// The promises:
// - A change never runs on the model's word alone: the tier of a call is NeedsApproval when
//   the command is dangerous, when the input declares an effect, or when the command changes
//   the machine by the safety library's reading (`is_state_changing`). A declaration of
//   `changes_system: false` never lowers it; a plain read runs without a dialog.
// - The result text is bounded: each stream by `bound_tool_output`, and the whole text at
//   10000 bytes, where only the command's output is shortened and the exit code line, the
//   hints and any spill-file notice are kept.
// - A timed-out command is stopped with everything it started (its whole process group), and
//   no child can ask for a password on a terminal.
// - A plain line the user did not approve runs in the box (shell_box.hpp): it can change
//   nothing, read no private file and reach no other process. Where no box can be had it does
//   not run at all (the harness makes such a call ask before it gets here), and when the box
//   stopped something the result says how to ask instead.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/box.hpp"
#include "platform/bounded_output.hpp"
#include "tolk-tools/tool.hpp"

namespace tolk::platform::macos {

class Authorizer;

// Added to the result of a boxed run that the box stopped: the model re-asks instead of
// retrying.
inline constexpr std::string_view kBoxStoppedText =
    "\n\n[tolk] This ran as a read-only check, in a box where nothing can be changed and no private file "
    "can be read, and something the command tried was stopped there. If it has to change something or read a "
    "private file, run it again with `changes_system: true`, so the user is asked first. Do not retry it "
    "unchanged.";
// What the model reads when no box could be had for a call nobody approved.
inline constexpr std::string_view kNoBoxText =
    "[Not run: this command would have run without the user's approval, and Tolk cannot run commands in its "
    "read-only box right now ({}). Run it again with `changes_system: true`, so the user is asked first.]";

// What the model reads when the user dismissed an administrator prompt.
inline constexpr std::string_view kDeclinedText =
    "User declined administrator access. The command was not executed.";

// Bytes of result text beyond which the command's output is shortened.
inline constexpr std::size_t kShellResultMaxBytes = 10000;
// Bytes of one output stream kept in its spill file; a command that writes more is ended there.
inline constexpr std::size_t kShellOutputCapBytes = 32 * 1024 * 1024;

struct ShellRunLimits {
  std::chrono::milliseconds plain{60'000};
  std::chrono::milliseconds admin{120'000};
  // How long the attributed route waits for the root command before it gives up waiting.
  std::chrono::milliseconds attributed_wait{120'000};
};

// The result text in pieces: output pieces may be shortened by the final cut, the others
// (separators, exit code line, hints, spill notices, fixed texts) are kept whole.
struct ShellText {
  struct Piece {
    std::string text;
    bool output = false;
  };
  std::vector<Piece> pieces;

  static ShellText fixed(std::string text);
  void add(std::string text, bool output = false);
  std::string str() const;
};

struct RunPlan {
  std::string program;
  std::vector<std::string> args;
  std::string command;  // as the model wrote it
  std::chrono::milliseconds limit{};
  bool admin = false;
  // Runs in this box (a call nobody approved); none: as it stands.
  std::optional<BoxSpec> box = std::nullopt;
};

struct [[nodiscard]] RunOutcome {
  ShellText text;
  std::optional<std::int32_t> exit_code;
  bool timed_out = false;
  // A boxed run the box stopped: the data says so, and the person is told it was not done.
  bool box_stopped = false;
  // It failed and wrote only to its error stream (`cat` of a missing file), unlike a search
  // that found nothing (no output at all) or a check that answered on its standard output.
  bool only_errors = false;
};

class ShellRun final : public tools::Tool {
 public:
  // Without an authorizer the process-wide one (default_authorizer) is used.
  explicit ShellRun(std::shared_ptr<Authorizer> authorizer = nullptr, ShellRunLimits limits = {});

  std::string_view name() const override { return "shell_run"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::SafeAction; }
  tools::SafetyTier safety_tier_for_input(const nlohmann::json& input) const override;
  std::optional<std::string> input_error(const nlohmann::json& input) const override;
  tools::ToolResult execute(const nlohmann::json& input) const override;

 private:
  std::shared_ptr<Authorizer> authorizer_;
  ShellRunLimits limits_;
};

// Reserved input keys only the harness sets; each counts only as the JSON value true.
inline constexpr std::string_view kHarnessElevateKey = "__harness_elevate__";
inline constexpr std::string_view kHarnessAttributedKey = "__harness_attributed_elevation__";

// `changes_system` or `needs_admin` is the JSON value true.
bool shell_run_declares_effect(const nlohmann::json& input);
// The shell runner's approval test: `rm` first, a leading `sudo`, a process kill, or one of
// its risky fragments anywhere in the lower-cased line (`dd `, `halt`, `| sh`, ...).
bool is_dangerous_command(std::string_view command);
// The refusal for a shape the runner will not run, or none.
std::optional<std::string> blocked_command_hint(std::string_view command);
// AppleScript source that runs the command (its leading sudo stripped) with administrator
// privileges under /bin/sh: backslashes doubled, then double quotes escaped.
std::string build_admin_osascript(std::string_view command);
// A path with a `.Trash` or `.Trashes` component (ASCII case ignored).
bool is_trash_path(std::string_view path);

RunPlan plain_run_plan(std::string_view command, const ShellRunLimits& limits);
RunPlan admin_run_plan(std::string_view command, const ShellRunLimits& limits);
// Runs the plan's program (no shell of our own, stdin empty, a session of its own) and waits
// at most its limit; at the limit the whole process group is killed. Each output stream goes
// to its spool as it arrives; when one reaches kShellOutputCapBytes the group is killed too,
// and the text says the output was cut.
RunOutcome run_as_subprocess(const RunPlan& plan);
// What the shell's children get on top of the application's environment: in Linux runs, the
// stand-in folder ($TOLK_STANDIN_DIR) first on the PATH.
std::vector<std::pair<std::string, std::optional<std::string>>> shell_environment();

// The result text of a finished command: the Trash rewrite, the bounded streams, the exit
// code, then the privacy hint and the administrator hint.
ShellText shell_result_text(std::string_view out, std::string_view err, std::int32_t exit_code,
                            std::string_view command, bool admin);
// The same for streams that went to spools: the text of `shell_result_text` while both are
// held whole; otherwise a spilled stream shows its ends and its spill file.
ShellText spooled_result_text(platform::OutputSpool& out, platform::OutputSpool& err, std::int32_t exit_code,
                              std::string_view command, bool admin);
std::string format_shell_result(std::string_view out, std::string_view err, std::int32_t exit_code,
                                std::string_view command, bool admin);
// The text unchanged when it fits in `max_bytes`; otherwise its output pieces are shortened
// (at character boundaries, each marked as truncated) so that, with every other piece kept
// whole, the text stays within the limit plus the truncation marks.
std::string cut_result_text(const ShellText& text, std::size_t max_bytes = kShellResultMaxBytes);

// "60", or "0.25" for a limit that is not whole seconds.
std::string seconds_text(std::chrono::milliseconds d);

}  // namespace tolk::platform::macos
