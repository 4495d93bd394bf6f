/*
 * Tests the running of a shell command with administrator rights, from the marker that carries its
 * exit code to the text ShellRun returns. The marker tests call the script builder and the parser
 * directly, and the unprivileged tests run real commands under /bin/sh. The rest use
 * ScriptedAuthorizer, which hands out an Auth that records its arguments and hands out a Pipe.
 * Both refer back to the authorizer, so it has to outlive them. Its hooks can block or throw at
 * the prompt or at the first read, which is how the tests reach the timeout and fallback paths.
 */
#include "platform/macos/authorization.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/process.hpp"
#include "core/sys_paths.hpp"
#include "core/text.hpp"
#include "tests/support/child_scripts.hpp"
#include "tests/support/fake_process.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::platform::macos {

// GoogleTest finds this through argument-dependent lookup, which does not look inside the unnamed
// namespace below, so it has to stay out of it.
void PrintTo(const ElevatedOutput& o, std::ostream* os) {
  *os << debug_quoted(o.output) << " exit " << o.exit_code;
}

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Needs exactly 32 lowercase hex digits and the closing colon, so a look-alike such as
// __TOLK_EXIT_00ff__: does not match.
const std::regex kMarkerPattern("__TOLK_EXIT_[0-9a-f]{32}__:");

// The marker is new for each run, so a fake output has to dig it out of the script before it can
// print an exit code after it. Gives an empty string when the script holds none.
std::string marker_in(const std::string& script) {
  std::smatch m;
  return std::regex_search(script, m, kMarkerPattern) ? m.str() : std::string();
}

// Holds a thread until the test lets it go.
class Gate {
 public:
  void open() {
    // The flag changes under the mutex, so a waiter cannot miss it between testing the predicate
    // and going to sleep. There is no way to close the gate again.
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock l(mu_);
    // The predicate covers spurious wakeups and an open() that came before the wait.
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// An authorization service whose every answer the test decides.
class ScriptedAuthorizer final : public Authorizer {
 public:
  OSStatus create_status = kAuthorizationSuccess;
  OSStatus execute_status = kAuthorizationSuccess;
  // When false, execution reports success but leaves the caller's pipe untouched.
  bool give_pipe = true;
  // Has to be above zero, because a read of 0 bytes means the end of the output.
  std::size_t chunk = 4096;  // bytes per read
  // What the root process prints, given the script it was asked to run.
  std::function<std::string(const std::string& script)> output = [](const std::string&) { return ""; };
  // Runs before create_status is looked at, so it can hold up a failing create as well.
  std::function<void()> while_prompting = [] {};  // inside create: the prompt is on screen
  std::function<void()> while_running = [] {};    // first read: the command runs as root

  // Atomic because an attributed run can still be going on another thread while the test polls the
  // counters.
  std::atomic<int> created{0}, released{0}, executed{0};
  std::mutex mu;
  std::string tool;
  std::vector<std::string> args;

  OSStatus create(std::unique_ptr<Authorization>& out) override {
    while_prompting();
    if (create_status != kAuthorizationSuccess) return create_status;
    // Counts successful creates only, so each one is matched by one release when its Auth is
    // destroyed.
    ++created;
    out = std::make_unique<Auth>(*this);
    return kAuthorizationSuccess;
  }

 private:
  class Pipe final : public PrivilegedPipe {
   public:
    Pipe(ScriptedAuthorizer& owner, std::string data) : owner_(owner), data_(std::move(data)) {}
    std::size_t read(char* buf, std::size_t max) override {
      // The hook fires once, on the first read. By then execution has already reported success, so
      // blocking here looks like a command still running, and throwing looks like a pipe that
      // broke.
      if (!started_) {
        started_ = true;
        owner_.while_running();
      }
      // With 7 bytes of data, a chunk of 4 and a large buffer, the reads give 4, 3 and then 0,
      // which ends the output.
      const std::size_t n = std::min({max, owner_.chunk, data_.size() - offset_});
      std::copy_n(data_.data() + offset_, n, buf);
      offset_ += n;
      return n;
    }

   private:
    ScriptedAuthorizer& owner_;
    std::string data_;
    std::size_t offset_ = 0;
    bool started_ = false;
  };

  class Auth final : public Authorization {
   public:
    explicit Auth(ScriptedAuthorizer& owner) : owner_(owner) {}
    // Counting in the destructor lets the tests see that the authorization is given up on failing
    // paths too.
    ~Auth() override { ++owner_.released; }
    OSStatus execute_with_privileges(const std::string& tool, const std::vector<std::string>& args,
                                     std::unique_ptr<PrivilegedPipe>& pipe) override {
      {
        std::lock_guard l(owner_.mu);
        owner_.tool = tool;
        owner_.args = args;
      }
      // Counted before the status is checked, so a refused or cancelled execution shows up here as
      // well.
      ++owner_.executed;
      if (owner_.execute_status != kAuthorizationSuccess) return owner_.execute_status;
      // The script is the second argument, after -c. The whole output is made here, before the
      // first read, so the while_running hook cannot change it.
      if (owner_.give_pipe) pipe = std::make_unique<Pipe>(owner_, owner_.output(args.at(1)));
      return kAuthorizationSuccess;
    }

   private:
    ScriptedAuthorizer& owner_;
  };
};

// The number has to follow the last copy of the run's own marker, on the same line. Without a
// usable number the exit code is -1.
TEST(ElevationMarkerTest, TheLastOwnMarkerGivesTheExitCode) {
  const std::string m = make_exit_marker();
  ASSERT_TRUE(std::regex_match(m, kMarkerPattern)) << m;
  EXPECT_NE(make_exit_marker(), m);
  struct Row {
    std::string text;
    ElevatedOutput parsed;
  };
  // Newlines just before the marker are dropped, but text without a marker keeps its own. An
  // earlier copy of the marker stays in the output. Blanks and one sign are accepted around the
  // number, and the range is that of a 32-bit int: 2147483647 passes, while 2147483648 gives -1.
  const std::vector<Row> rows = {
      {"a\n" + m + "3\n", {"a", 3}},
      {"a\n\n\n\n" + m + "0\n", {"a", 0}},
      {"__TOLK_EXIT_00ff__:7\nb\n" + m + "2\n", {"__TOLK_EXIT_00ff__:7\nb", 2}},
      {m + "1\nx\n" + m + "4\n", {m + "1\nx", 4}},
      {"partial\n", {"partial\n", -1}},
      {m + " 12 \r\n", {"", 12}},
      {m + "+5\n", {"", 5}},
      {m + "-5", {"", -5}},
      {m + "2147483647\n", {"", 2147483647}},
      {m + "-2147483648\n", {"", -2147483647 - 1}},
      {m + "2147483648\n", {"", -1}},
      {m + "99999999999999999999\n", {"", -1}},
      {m + "+-1\n", {"", -1}},
      {m + "x\n", {"", -1}},
      {m + "\n5\n", {"", -1}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(debug_quoted(r.text));
    EXPECT_EQ(parse_elevated_output(r.text, m), r.parsed);
  }
}

// Without the newline before the brace, a trailing comment in the command would swallow it and the
// shell would see an unfinished group. The newline that printf writes first puts the marker on its
// own line even after output that lacks one.
TEST(ElevationMarkerTest, TheScriptEndsTheCommandsLineBeforeItsBrace) {
  EXPECT_EQ(elevation_script("ls # note", "__M__:"),
            "{ ls # note\n} 2>&1; printf '\\n__M__:%d\\n' \"$?\"");
}

// The application's stand-in: the script really runs, as the user, under /bin/sh.
class StandInElevationTest : public testing::TempEnvTest {};

TEST_F(StandInElevationTest, RealRunsRecoverOutputAndExitCode) {
  struct Row {
    std::string command;
    ElevatedOutput result;
  };
  // The exits sit in subshells because the braces run in the script's own shell, where a bare exit
  // would end it before printf. The kill row does just that, so no marker arrives and the result
  // is -1 with the newline kept. "true &" parses because a newline, not a semicolon, follows it.
  const std::vector<Row> rows = {
      {"echo a; (exit 3)", {"a", 3}},
      {"printf 'a\\n\\n\\n'", {"a", 0}},
      {"echo err >&2; (exit 1)", {"err", 1}},
      {"echo x # a trailing comment", {"x", 0}},
      {"true &", {"", 0}},
      {"echo __TOLK_EXIT_0123__:5", {"__TOLK_EXIT_0123__:5", 0}},
      {"echo partial; kill -9 $$", {"partial\n", -1}},
      // No terminal to ask on, whatever terminal the application was started from.
      {"(true </dev/tty) 2>/dev/null || echo no-tty", {"no-tty", 0}},
  };
  UnprivilegedAuthorizer authorizer;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.command);
    std::atomic<bool> started{false};
    const ElevationResult result = run_elevated(authorizer, r.command, started);
    // Even a shell that was killed counts as output with an unknown exit code, not as an elevation
    // error.
    ASSERT_TRUE(std::holds_alternative<ElevatedOutput>(result));
    EXPECT_EQ(std::get<ElevatedOutput>(result), r.result);
    EXPECT_TRUE(started);
  }
}

// Each block has its own authorizer, so the counters start from zero.
TEST(ScriptedElevationTest, ServiceAnswersBecomeOutcomes) {
  using Kind = ElevationError::Kind;
  {
    ScriptedAuthorizer a;
    a.output = [](const std::string& script) { return "é ok\n" + marker_in(script) + "0\n"; };
    // The é takes two bytes in UTF-8, so decoding each read by itself would spoil it.
    a.chunk = 1;  // every character arrives split across reads
    std::atomic<bool> started{false};
    EXPECT_EQ(run_elevated(a, "rm /tmp/x", started), ElevationResult(ElevatedOutput{"é ok", 0}));
    EXPECT_TRUE(started);
    EXPECT_EQ(a.tool, "/bin/sh");
    ASSERT_EQ(a.args.size(), 2u);
    EXPECT_EQ(a.args[0], "-c");
    // Building the script again with the marker found in it proves that the command went in
    // unchanged.
    EXPECT_EQ(a.args[1], elevation_script("rm /tmp/x", marker_in(a.args[1])));
    EXPECT_EQ(a.released, 1);
  }
  {
    ScriptedAuthorizer a;
    a.create_status = -60008;
    std::atomic<bool> started{false};
    EXPECT_EQ(run_elevated(a, "ls", started), ElevationResult(ElevationError{Kind::Failed, -60008}));
    EXPECT_EQ(a.executed, 0);
  }
  {
    ScriptedAuthorizer a;
    std::atomic<bool> started{false};
    // The explicit length keeps the zero byte, where a plain literal would stop after "ls". Such a
    // command is refused after the authorization is created but before anything is executed, hence
    // one release and no execution.
    EXPECT_EQ(run_elevated(a, std::string("ls\0x", 4), started),
              ElevationResult(ElevationError{Kind::Failed, -1}));
    EXPECT_EQ(a.executed, 0);
    EXPECT_EQ(a.released, 1);
  }
  // Only the cancel status becomes Cancelled, and the other one is passed on as Failed with its
  // number. The started flag stays false for both because no command ran.
  for (OSStatus status : {kAuthorizationCanceled, -60031}) {
    ScriptedAuthorizer a;
    a.execute_status = status;
    std::atomic<bool> started{false};
    const Kind kind = status == kAuthorizationCanceled ? Kind::Cancelled : Kind::Failed;
    EXPECT_EQ(run_elevated(a, "ls", started), ElevationResult(ElevationError{kind, status}));
    EXPECT_FALSE(started);
    EXPECT_EQ(a.released, 1);
  }
  {
    ScriptedAuthorizer a;
    // Success without a pipe still counts as started, since the command may be running, but its
    // exit code is unknown.
    a.give_pipe = false;
    std::atomic<bool> started{false};
    EXPECT_EQ(run_elevated(a, "ls", started), ElevationResult(ElevatedOutput{"", -1}));
    EXPECT_TRUE(started);
  }
}

// The attributed route through the tool, as the harness asks for it.
class AttributedRouteTest : public testing::TempEnvTest {
 protected:
  AttributedRouteTest() : scoped_(fake_), sink_([this](const std::string& l) {
    std::lock_guard g(log_mu_);
    log_.push_back(l);
  }) {
    // Gives the fallback route a recognisable answer, so a test can tell from the output which
    // route was taken.
    fake_.on_any("osascript", {"from osascript\n", "", 0});
  }
  // The flag only chooses the route for a command that is to be elevated; it is the leading sudo
  // in the command that asks for elevation.
  tools::ToolResult run(const std::string& command, ShellRunLimits limits = {}) {
    return ShellRun(auth_, limits)
        .execute({{"command", command}, {"__harness_attributed_elevation__", true}});
  }
  std::vector<std::string> log() {
    std::lock_guard g(log_mu_);
    return log_;
  }

  // Shared with ShellRun, because a run it stopped waiting for goes on using the authorizer.
  std::shared_ptr<ScriptedAuthorizer> auth_ = std::make_shared<ScriptedAuthorizer>();
  testing::FakeProcessRunner fake_;
  ScopedProcessRunner scoped_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
  // Declared last, so the mutex and the vector its callback uses are built before it and destroyed
  // after it.
  ScopedLogSink sink_;
};

TEST_F(AttributedRouteTest, TheStrippedCommandRunsAsRootAndIsFormatted) {
  auth_->output = [](const std::string& script) { return "removed\n" + marker_in(script) + "0\n"; };
  const tools::ToolResult r = run("sudo -n rm /tmp/x");
  EXPECT_EQ(r.output, "removed\n\n[exit code: 0]");
  // The result and the change record keep the command as it was given, while the script gets it
  // without "sudo -n".
  EXPECT_EQ(r.data, json({{"command", "sudo -n rm /tmp/x"}, {"exit_code", 0}, {"timed_out", false}}));
  EXPECT_EQ(r.changes.at(0).description, "Executed shell command: sudo -n rm /tmp/x");
  EXPECT_TRUE(auth_->args.at(1).starts_with("{ rm /tmp/x\n} 2>&1; printf '\\n__TOLK_EXIT_"));
  EXPECT_TRUE(fake_.calls().empty());

  // A failed root chain gets the chain hint like the AppleScript route.
  auth_->output = [](const std::string& script) { return "nope\n" + marker_in(script) + "1\n"; };
  EXPECT_TRUE(run("sudo a; b").output.starts_with("nope\n\n[exit code: 1]\n\n[tolk] This ran with administrator rights"));

  // Without a leading sudo (the harness's go-ahead), the command runs as written.
  (void)ShellRun(auth_).execute({{"command", "ls /Library"},
                                 {"__harness_elevate__", true},
                                 {"__harness_attributed_elevation__", true}});
  EXPECT_TRUE(auth_->args.at(1).starts_with("{ ls /Library\n}"));
  // On the plain route the flag changes nothing.
  fake_.on_any("zsh", {});
  (void)ShellRun(auth_).execute({{"command", "ls"}, {"__harness_attributed_elevation__", true}});
  EXPECT_EQ(fake_.calls().size(), 1u);
}

// A cancel is the user's answer, so it must not lead to a second prompt through osascript, and
// nothing is logged.
TEST_F(AttributedRouteTest, CancellingThePromptIsADeclineWithoutARetry) {
  auth_->execute_status = kAuthorizationCanceled;
  const tools::ToolResult r = run("sudo ls /var/root");
  EXPECT_EQ(r.output, "User declined administrator access. The command was not executed.");
  EXPECT_EQ(r.data["exit_code"], -1);
  EXPECT_EQ(r.data["timed_out"], false);
  EXPECT_TRUE(fake_.calls().empty());
  EXPECT_TRUE(log().empty());
}

// Covers both kinds of failure, a status from the service and an exception on the elevation
// thread. Each one logs a warning and runs the command through osascript.
TEST_F(AttributedRouteTest, AFailingServiceFallsBackToTheAdministratorScript) {
  auth_->create_status = -60008;
  tools::ToolResult r = run("sudo ls /var/root");
  // The three newlines are the one osascript printed and the two put before the exit code. The
  // attributed route has already dropped the newline before its marker.
  EXPECT_EQ(r.output, "from osascript\n\n\n[exit code: 0]");
  ASSERT_EQ(fake_.calls().size(), 1u);
  EXPECT_EQ(fake_.calls()[0].args,
            std::vector<std::string>({"-e", "do shell script \"ls /var/root\" with administrator privileges"}));
  EXPECT_EQ(log(), std::vector<std::string>(
                       {"[warn] attributed elevation failed (OSStatus -60008); falling back to osascript"}));

  auth_->create_status = kAuthorizationSuccess;
  // Thrown from the first read, so it has to be caught on the elevation thread; an exception that
  // leaves a std::thread ends the process.
  auth_->while_running = [] { throw std::runtime_error("pipe broke"); };
  r = run("sudo ls /var/root");
  EXPECT_EQ(r.output, "from osascript\n\n\n[exit code: 0]");
  EXPECT_EQ(fake_.calls().size(), 2u);
  EXPECT_EQ(log().back(), "[warn] attributed elevation thread failed (pipe broke); falling back to osascript");
}

// The message depends on whether execution had begun when the wait ran out. A timeout has a null
// exit code, unlike the -1 of a declined prompt.
TEST_F(AttributedRouteTest, AWaitThatGivesUpSaysWhatItSaw) {
  struct Row {
    bool authorized;  // the user has authenticated before the wait gives up
    std::string text;
  };
  const std::vector<Row> rows = {
      {false,
       "Tolk stopped waiting after 0.05 seconds and has NOT observed authorization complete. Three "
       "things are consistent with that and Tolk cannot tell them apart: the prompt may still be "
       "open, the user may have dismissed it, or authorization may have completed just as Tolk "
       "stopped watching. This kind of elevation cannot be force-stopped. Do not re-run it; read "
       "system state first, and if you need the user to act, say what you are unsure of rather "
       "than asserting a prompt is waiting."},
      {true,
       "Tolk stopped waiting after 0.05 seconds. Authorization has already COMPLETED and the "
       "command is running as root right now — there is no administrator prompt on screen. Do "
       "not tell the user one is waiting, and do not ask them to enter anything. Do not re-run "
       "the command either (that stacks a second dialog). Read system state to find out how far "
       "it has got."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.authorized);
    auto auth = std::make_shared<ScriptedAuthorizer>();
    Gate gate;
    (r.authorized ? auth->while_running : auth->while_prompting) = [&gate] { gate.wait(); };
    // The 50 ms limit is the 0.05 seconds in the expected texts.
    const tools::ToolResult result =
        ShellRun(auth, {.attributed_wait = 50ms})
            .execute({{"command", "sudo softwareupdate -i -a"}, {"__harness_attributed_elevation__", true}});
    EXPECT_EQ(result.output, r.text);
    EXPECT_EQ(result.data["exit_code"], nullptr);
    EXPECT_EQ(result.data["timed_out"], true);
    // The root command is left to finish on its own; nothing else is started.
    gate.open();
    // Also keeps the gate alive for the background run, whose hook holds a reference to this
    // iteration's local.
    EXPECT_TRUE(testing::eventually([&] { return auth->released == 1; }));
  }
  EXPECT_TRUE(fake_.calls().empty());
}

}  // namespace
}  // namespace tolk::platform::macos
