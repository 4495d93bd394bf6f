/*
 * Checks the desktop commands against scripted process runners, so what would be run is compared
 * as text and a single test starts a real child. The fixture replaces real pauses by a record of
 * them, and tests put their own runner, call table and environment in place through scoped
 * objects. Openers and the restart finish on background threads that point to the test's runner,
 * so a test has to wait for them before it reads the records or lets the runner go. Two further
 * groups use threads of their own, to show that a waiting Trash call leaves other commands free
 * and that sharing happens on the main thread.
 */
#include "commands/system.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <condition_variable>
#include <deque>

#include "commands/command_fixture.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/sys_paths.hpp"
#include "tests/support/fake_process.hpp"
#include "tests/support/errors.hpp"

namespace tolk::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolk::testing::FakeAnswer;
using tolk::testing::FakeProcessRunner;
using tolk::testing::write_file;

using tolk::testing::error_of;

// Answers calls in order from a script (the same program may answer differently each
// time) and records each call as "program arg ...".
class SequenceRunner final : public ProcessRunner {
 public:
  explicit SequenceRunner(std::deque<FakeAnswer> script) : script_(std::move(script)) {}
  ProcessResult run(const ProcessSpec& spec) override {
    // Openers call in from threads of their own. One lock over the whole call keeps `calls` and
    // `timeouts` at matching indexes and hands out each scripted answer once.
    std::lock_guard l(mu_);
    std::string line = spec.program;
    for (const auto& a : spec.args) line += " " + a;
    calls.push_back(line);
    timeouts.push_back(spec.timeout);
    ProcessResult r;
    // When the script has run out, further calls get the default answer, the same one works()
    // gives. A surplus call therefore does not fail by itself and shows only in `calls`.
    FakeAnswer a = script_.empty() ? FakeAnswer{} : script_.front();
    if (!script_.empty()) script_.pop_front();
    // The first flag that is set decides, so an exit code is looked at only when none of the three
    // is.
    if (a.spawn_error) {
      r.outcome = ProcessOutcome::SpawnFailed;
      r.error = "posix_spawn: No such file or directory";
    } else if (a.hang) {
      r.outcome = ProcessOutcome::TimedOut;
    } else if (a.signal) {
      r.outcome = ProcessOutcome::Signaled;
      r.signal = a.signal;
      r.err = a.err;
    } else {
      r.outcome = ProcessOutcome::Exited;
      r.exit_code = a.exit_code;
      r.out = a.out;
      r.err = a.err;
    }
    return r;
  }
  // Tests read these without the lock, so no child may still be on its way at that point.
  std::vector<std::string> calls;
  std::vector<std::optional<std::chrono::nanoseconds>> timeouts;

 private:
  std::mutex mu_;
  std::deque<FakeAnswer> script_;
};

FakeAnswer works() { return {}; }
// The default code of 1 is where "exited Some(1)" in the expected texts comes from.
FakeAnswer fails(std::string err, int code = 1) {
  FakeAnswer a;
  a.err = std::move(err);
  a.exit_code = code;
  return a;
}
FakeAnswer cannot_start() {
  FakeAnswer a;
  a.spawn_error = true;
  return a;
}
// The runner reports TimedOut at once, so no test waits for the real deadline.
FakeAnswer hangs() {
  FakeAnswer a;
  a.hang = true;
  return a;
}

class SystemCommands : public testing::CommandTest {
 protected:
  // A fixed path makes the expected command lines the same on every machine.
  SystemCommands() { sys_paths::set("osascript", "/usr/bin/osascript"); }
  // A background body may still call the pause function, which writes into this fixture, so it has
  // to end before the members do. Runners local to a test are gone by now, so tests that start
  // such bodies with one also wait themselves.
  ~SystemCommands() override { EXPECT_TRUE(wait_for_detached_children(5s)); }

  std::string home_str() const { return home().string(); }

  sys_paths::Scoped paths_;
  // Declared before pause_ so that it outlives the function that writes to it. It has no lock, and
  // the restart writes to it from another thread, so it is read only after waiting.
  std::vector<std::chrono::milliseconds> pauses_;
  ScopedPause pause_{[this](std::chrono::milliseconds d) { pauses_.push_back(d); }};
};

// --- Settings panes. ---

TEST_F(SystemCommands, ThePaneListIsRootThenTheBundlesPresentInTableOrder) {
  fs::path folder = root() / "Extensions";
  fs::create_directories(folder);
  // An empty folder and one that does not exist give the same list, without an error.
  EXPECT_EQ(settings_links::scan_settings_panes(folder), std::vector<std::string>{"root"});
  EXPECT_EQ(settings_links::scan_settings_panes(root() / "missing"), std::vector<std::string>{"root"});

  // A bundle in the shape of a folder; the next two are a plain file and a link.
  write_file(folder / "Wi-Fi.appex/Contents/Info.plist", "");
  write_file(folder / "DateAndTime Extension.appex", "");  // any kind of entry counts
  // The target is never made, so a check that followed the link would lose "login-items".
  fs::create_symlink(folder / "gone", folder / "LoginItems.appex");
  write_file(folder / "Unknown.appex", "");
  // The entries were made as wifi, date-time, login-items, and come back in the order of the
  // table. The bundle that has no row is left out.
  EXPECT_EQ(settings_links::scan_settings_panes(folder),
            (std::vector<std::string>{"root", "login-items", "date-time", "wifi"}));

  // Computed once per process: the command answers the same list every time.
  auto first = ok("available_settings_panes");
  // This list comes from the folder in the platform table, not from the one made above, so only
  // its first entry is certain.
  EXPECT_EQ(first.at(0), "root");
  EXPECT_EQ(ok("available_settings_panes"), first);
  // The same address twice shows that the list is kept and not built again.
  EXPECT_EQ(&settings_links::resolvable(), &settings_links::resolvable());
}

TEST_F(SystemCommands, PanesOpenByTheirExtensionOnlyWhenThisMacHasThem) {
  // `open` is looked up on PATH.
  fs::path bin = root() / "bin";
  write_file(bin / "open", "#!/bin/sh\n");
  // Without the execute right the lookup would pass the file by. The script itself never runs, as
  // the runner only records.
  fs::permissions(bin / "open", fs::perms(0755));
  ScopedEnv path({{"PATH", bin.string()}});
  SequenceRunner runner({});
  ScopedProcessRunner scoped(runner);

  auto calls = mac_desktop_calls();
  std::vector<std::string> only_root{"root"}, with_wifi{"root", "wifi"};
  // Refers to the caller's vector without copying it, so the vector has to outlive the returned
  // function.
  auto from = [](const std::vector<std::string>& l) {
    return [&l]() -> const std::vector<std::string>& { return l; };
  };
  std::string open = (bin / "open").string();

  settings_links::open_settings_pane_in(calls, "root", from(only_root));
  settings_links::open_settings_pane_in(calls, "wifi", from(with_wifi));
  // "printers" has a row in the table; it is refused because the given list lacks it.
  EXPECT_EQ(error_of([&] { settings_links::open_settings_pane_in(calls, "printers", from(only_root)); }),
            "No settings pane available for: printers");
  // Ids are compared with their case, so neither "WiFi" nor "Wifi" finds "wifi".
  EXPECT_EQ(error_of([&] { settings_links::open_settings_pane_in(calls, "WiFi", from(with_wifi)); }),
            "No settings pane available for: WiFi");
  EXPECT_EQ(error_of([&] { settings_links::open_settings_pane_in(calls, "Wifi", from(with_wifi)); }),
            "No settings pane available for: Wifi");
  EXPECT_TRUE(wait_for_detached_children(5s));
  // Each opener is reaped on a thread of its own, so they may reach the runner in any order.
  std::sort(runner.calls.begin(), runner.calls.end());
  EXPECT_EQ(runner.calls, (std::vector<std::string>{
                              open + " -b com.apple.systempreferences",
                              open + " x-apple.systempreferences:com.apple.wifi-settings-extension"}));

  // No "open" is to be found in this folder, so the lookup fails on this thread and no background
  // body is started.
  ScopedEnv no_open({{"PATH", (root() / "empty").string()}});
  EXPECT_EQ(error_of([&] { settings_links::open_settings_pane_in(calls, "root", from(only_root)); }),
            "Failed to open settings: No such file or directory");
}

TEST_F(SystemCommands, TheCommandOpensThroughTheDesktopsOpenerAndReapsIt) {
  // A real child: it is reaped on its own thread although the command does not wait.
  sys_paths::set("gio", "/bin/true");
  EXPECT_EQ(ok("open_settings_pane", {{"pane", "root"}}), nullptr);
  EXPECT_TRUE(wait_for_detached_children(5s));
  int status = 0;
  // With WNOHANG, 0 would mean a child still running and a positive number one that nobody had
  // reaped. Only -1 with ECHILD says that no child is left.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  // The path holds a slash, so it is tested directly and PATH plays no part.
  sys_paths::set("gio", (root() / "no-gio").string());
  EXPECT_EQ(err("open_settings_pane", {{"pane", "root"}}), "Failed to open settings: No such file or directory");
  // The opener is still missing here, yet the text is about the pane: the list is checked before
  // the program is looked up.
  EXPECT_EQ(err("open_settings_pane", {{"pane", "printers"}}), "No settings pane available for: printers");

  auto stand_in = linux_desktop_calls();
  auto open = stand_in.open({"x-apple.systempreferences:com.apple.wifi-settings-extension"});
  EXPECT_EQ(open.args, (std::vector<std::string>{"open", "x-apple.systempreferences:com.apple.wifi-settings-extension"}));
}

// --- The Trash. ---

struct TrashCase {
  const char* what;
  std::deque<FakeAnswer> script;
  std::vector<std::string> calls;  // "osascript" for a Trash window attempt
  std::vector<std::chrono::milliseconds> pauses;
  std::string result;  // the JSON answer, or the error text
};

TEST_F(SystemCommands, OpenTrashRetriesFallsBackAndReportsABlockedAutomation) {
  const std::string osa = "/usr/bin/osascript -e tell application \"Finder\"\nopen trash\nactivate\nend tell";
  const std::string launch = "/usr/bin/open -a Finder";
  const std::string folder = "/usr/bin/open " + home_str() + "/.Trash";
  const std::string refused = "execution error: Not authorized to send Apple events to Finder. (-1743)";
  // The first case below ends its stderr with a newline that is absent here, so it also checks the
  // trimming.
  const std::string first = "osascript exited Some(1): " + refused;
  // Sets its keys in the same order as to_json, because the two dumps are compared as text.
  auto json_of = [](const char* method, bool blocked, std::optional<std::string> detail) {
    ojson j = ojson::object();
    j["method"] = method;
    j["automationBlocked"] = blocked;
    j["detail"] = detail ? ojson(*detail) : ojson(nullptr);
    return j.dump();
  };
  // After a first failure that is not a refusal, the second answer goes to the file manager
  // launch. In "works on the second retry" the window fails, the launch works, the window fails
  // after 250 ms and works after 500 ms. In "four failures" the "x" belongs to the launch, so it
  // changes nothing, and "y", "z" and "w" are the three retries.
  TrashCase cases[] = {
      {"first attempt works", {works()}, {osa}, {}, json_of("finder", false, std::nullopt)},
      {"automation refused", {fails(refused + "\n"), works()}, {osa, folder}, {}, json_of("folder", true, first)},
      {"automation refused, other wording", {fails("Not authorized to send Apple events to Finder."), works()},
       {osa, folder}, {},
       json_of("folder", true, "osascript exited Some(1): Not authorized to send Apple events to Finder.")},
      {"works on the second retry", {fails("Finder got an error: busy (-10810)"), works(), fails("still busy"), works()},
       {osa, launch, osa, osa}, {250ms, 500ms}, json_of("finder", false, std::nullopt)},
      {"four failures, folder works",
       {fails("Finder got an error (-600)"), fails("x"), fails("y"), fails("z"), fails("w"), works()},
       {osa, launch, osa, osa, osa, folder}, {250ms, 500ms, 750ms},
       json_of("folder", false, "osascript exited Some(1): Finder got an error (-600)")},
      {"osascript missing", {cannot_start(), works(), cannot_start(), cannot_start(), cannot_start(), works()},
       {osa, launch, osa, osa, osa, folder}, {250ms, 500ms, 750ms},
       json_of("folder", false, "failed to launch osascript: posix_spawn: No such file or directory")},
      {"killed by a signal", {[] { FakeAnswer a; a.signal = 9; a.err = " gone "; return a; }(), works()},
       {osa, launch, osa}, {250ms}, json_of("finder", false, std::nullopt)},
      {"fallback cannot start", {fails(refused), cannot_start()}, {osa, folder}, {},
       first + "; folder fallback also failed to launch: posix_spawn: No such file or directory"},
      {"fallback fails", {fails(refused), fails("  The file does not exist.\n")}, {osa, folder}, {},
       first + "; folder fallback also failed: The file does not exist."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    SequenceRunner runner(c.script);
    ScopedProcessRunner scoped(runner);
    ScopedDesktopCalls mac(mac_desktop_calls());
    // The record belongs to the fixture, so without this a case would also see the pauses of the
    // cases before it.
    pauses_.clear();
    auto answer = call("open_trash");
    ASSERT_TRUE(answer);
    // The expected string is either the JSON or the error text, so this one comparison also tells
    // a success from a failure.
    EXPECT_EQ(answer->ok ? answer->value.dump() : answer->error, c.result);
    EXPECT_EQ(runner.calls, c.calls);
    EXPECT_EQ(pauses_, c.pauses);
    // Every Trash window attempt has the 30 s deadline; the other calls wait to the end.
    for (std::size_t i = 0; i < runner.calls.size(); ++i)
      EXPECT_EQ(runner.timeouts[i], runner.calls[i] == osa ? std::optional<std::chrono::nanoseconds>(30s) : std::nullopt);
  }
}

TEST_F(SystemCommands, AnAttemptThatNeverEndsTimesOutAndWithoutHomeThereIsNoFallback) {
  // The second answer is for the file manager launch and the other four are for the window: one
  // attempt and three retries, which makes the five calls counted below.
  SequenceRunner runner({hangs(), works(), hangs(), hangs(), hangs()});
  ScopedProcessRunner scoped(runner);
  ScopedDesktopCalls mac(mac_desktop_calls());
  ScopedEnv no_home({{"HOME", std::nullopt}});
  EXPECT_EQ(err("open_trash"),
            "osascript timed out after 30s; and $HOME is unset, so the folder fallback is unavailable");
  EXPECT_EQ(runner.calls.size(), 5u);  // nothing after the last retry
}

TEST_F(SystemCommands, OnLinuxTheDesktopsOpenerShowsTheTrash) {
  sys_paths::set("gio", "/usr/bin/gio");
  // An XDG_DATA_HOME from the surroundings would move the Trash away from the folder expected
  // below.
  ScopedEnv no_data_home({{"XDG_DATA_HOME", std::nullopt}});
  // The Linux table has no file manager to launch, so all four failures go to window attempts and
  // the fifth answer to the folder.
  SequenceRunner runner({fails("gio: trash:///: Operation not supported"), fails("no"), fails("no"), fails("no"), works()});
  ScopedProcessRunner scoped(runner);
  EXPECT_EQ(ok("open_trash").dump(),
            R"({"method":"folder","automationBlocked":false,"detail":"gio exited Some(1): gio: trash:///: Operation not supported"})");
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"/usr/bin/gio open trash:///", "/usr/bin/gio open trash:///",
                                                    "/usr/bin/gio open trash:///", "/usr/bin/gio open trash:///",
                                                    "/usr/bin/gio open " + home_str() + "/.local/share/Trash/files"}));
}

TEST_F(SystemCommands, OnLinuxAMissingTrashIsMadeTheFreedesktopWay) {
  sys_paths::set("gio", "/usr/bin/gio");
  const fs::path elsewhere = home() / "data";
  fs::create_directories(home() / "blocked");
  // For this file mkdir says EEXIST, which is let pass, and for "Trash" below it ENOTDIR, which is
  // the reason in the expected text.
  write_file(home() / "blocked" / "share", "a file where a folder should be");
  struct Case {
    const char* what;
    std::optional<std::string> data_home;
    fs::path trash;       // where the Trash is made
    std::string result;   // the error, or empty for success
  };
  const std::string first = "gio exited Some(1): unsupported";
  const std::vector<Case> cases = {
      {"default place", std::nullopt, home() / ".local/share/Trash", ""},
      {"XDG_DATA_HOME", elsewhere.string(), elsewhere / "Trash", ""},
      {"a relative XDG_DATA_HOME is ignored", "relative/share", home() / ".local/share/Trash", ""},
      {"cannot be made", (home() / "blocked" / "share").string(), {},
       first + "; folder fallback also failed: could not create the Trash folder " + home_str() +
           "/blocked/share/Trash/files: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has to make its own folders. Otherwise the relative path case would pass on the
    // Trash left by the default one.
    fs::remove_all(home() / ".local");
    ScopedEnv data_home({{"XDG_DATA_HOME", c.data_home}});
    SequenceRunner runner({fails("unsupported"), fails("no"), fails("no"), fails("no"), works()});
    ScopedProcessRunner scoped(runner);
    auto answer = call("open_trash");
    ASSERT_TRUE(answer);
    if (!c.result.empty()) {
      EXPECT_EQ(answer->error, c.result);
      EXPECT_EQ(runner.calls.size(), 4u);  // the folder is never opened
      continue;
    }
    EXPECT_TRUE(answer->ok) << answer->error;
    EXPECT_EQ(runner.calls.back(), "/usr/bin/gio open " + (c.trash / "files").string());
    // The empty name stands for the Trash folder itself, so its mode is checked along with the two
    // inside.
    for (const char* sub : {"", "files", "info"}) {
      fs::path p = c.trash / sub;
      EXPECT_TRUE(fs::is_directory(p)) << p;
      // Exactly 0700 is asked for: a right for the group or for others fails the test, and so does
      // a missing one for the owner.
      EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
    }
  }
  // An opener that fails on the folder is a failure, never a success.
  SequenceRunner runner({fails("unsupported"), fails("no"), fails("no"), fails("no"), fails("no such folder")});
  ScopedProcessRunner scoped(runner);
  EXPECT_EQ(err("open_trash"), first + "; folder fallback also failed: no such folder");
}

// Holds every child until released, so a command stays busy.
class BlockingRunner final : public ProcessRunner {
 public:
  ProcessResult run(const ProcessSpec&) override {
    std::unique_lock l(mu_);
    ++running_;
    // wait_running and the blocked children share one condition variable, so all are woken and
    // each checks its own condition.
    cv_.notify_all();
    // Waiting gives up the lock, so further children can get in and be blocked as well.
    cv_.wait(l, [this] { return released_; });
    ProcessResult r;
    r.outcome = ProcessOutcome::Exited;
    r.exit_code = 0;
    return r;
  }
  bool wait_running(std::chrono::milliseconds limit) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [this] { return running_ > 0; });
  }
  void release() {
    std::lock_guard l(mu_);
    // Never set back, so a child that starts after the release goes straight through.
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Counts starts and is never lowered; wait_running thus asks whether a child has begun, not
  // whether one is still held.
  int running_ = 0;
  bool released_ = false;
};

TEST_F(SystemCommands, AWaitingOpenTrashLeavesTheCommandWorkersFree) {
  BlockingRunner runner;
  ScopedProcessRunner scoped(runner);
  // Fill both workers of the fixture's pool with waiting Trash calls, then ask for more.
  std::vector<std::future<CommandAnswer>> more;
  for (int i = 0; i < 3; ++i) {
    // Shared so that the reply lambda, which holds the promise, can be copied.
    auto q = std::make_shared<std::promise<CommandAnswer>>();
    more.push_back(q->get_future());
    app::CommandCall c{"open_trash", json::object(), [q](CommandAnswer a) { q->set_value(std::move(a)); }, app_};
    ASSERT_TRUE(dispatcher_.dispatch(c));
  }
  // Makes sure that a Trash call really is waiting inside its child; without it the next check
  // could pass before anything was blocked.
  ASSERT_TRUE(runner.wait_running(5s));
  // Sent from another thread, so that if no worker were free the wait below would report it after
  // 5 s instead of this test getting stuck in ok().
  auto version = std::async(std::launch::async, [this] { return ok("get_app_version"); });
  EXPECT_EQ(version.wait_for(5s), std::future_status::ready);
  // Has to come before the get() calls, since the Trash commands answer only when their children
  // end.
  runner.release();
  for (auto& f : more) EXPECT_TRUE(f.get().ok);
  EXPECT_EQ(version.get(), "1.55.0");
}

// --- Share sheet and restart. ---

TEST_F(SystemCommands, ShareTextIsFalseWithoutAMainWindowAndOnADesktopWithoutShareSheet) {
  app_->remove_window("main");
  EXPECT_EQ(ok("share_text", {{"text", "hello"}}), false);
  EXPECT_EQ(app_->run_posted(), 0u);  // nothing was asked of the main thread

  app_->add_window("main");
  // Needs no lock for the share line, which is logged inside run_posted, on this very thread.
  std::vector<std::string> lines;
  ScopedLogSink sink([&](const std::string& l) { lines.push_back(l); });
  // The command blocks until its task has run, so it gets a thread of its own while this one plays
  // the main thread.
  auto answer = std::async(std::launch::async, [this] { return ok("share_text", {{"text", "hello"}}); });
  // The picker is the main thread's business.
  while (answer.wait_for(1ms) != std::future_status::ready) app_->run_posted();
  EXPECT_EQ(answer.get(), false);
  EXPECT_EQ(lines, std::vector<std::string>{"[info] share_text: this desktop has no share sheet"});

  auto calls = linux_desktop_calls();
  std::string shared;
  // Only the share function differs from the Linux table; returning true shows that its result
  // reaches the answer.
  calls.share = [&](app::AppHandle&, const std::string& text) {
    shared = text;
    return true;
  };
  ScopedDesktopCalls scoped(calls);
  answer = std::async(std::launch::async, [this] { return ok("share_text", {{"text", "héllo"}}); });
  while (answer.wait_for(1ms) != std::future_status::ready) app_->run_posted();
  EXPECT_EQ(answer.get(), true);
  // The accented letter takes more than one byte in UTF-8, so this also shows that the text
  // arrives unchanged.
  EXPECT_EQ(shared, "héllo");

  // Once the main loop has ended the task is dropped, which closes the channel.
  app_->close_main_queue();
  // Called straight from this thread, with nobody running posted tasks: it returns only because
  // the dropped task breaks the promise.
  EXPECT_EQ(ok("share_text", {{"text", "late"}}), false);
}

TEST_F(SystemCommands, SystemRestartAnswersAtOnceAndReportsFailuresOnlyAsLines) {
  std::vector<std::string> lines;
  std::mutex lines_mu;
  ScopedLogSink sink([&](const std::string& l) {
    // The restart logs from its background thread, so writing and reading the lines both take this
    // lock.
    std::lock_guard g(lines_mu);
    lines.push_back(l);
  });
  // Runs one restart against a script and gives back the log lines with the command lines. Every
  // use also checks that the command answers null and that the pause was asked for.
  auto restart_lines = [&](std::deque<FakeAnswer> script) {
    SequenceRunner runner(std::move(script));
    ScopedProcessRunner scoped(runner);
    {
      // Let go before the command runs: the sink takes the same mutex, so holding it would block
      // the background thread in its logging.
      std::lock_guard g(lines_mu);
      lines.clear();
    }
    pauses_.clear();
    EXPECT_EQ(ok("system_restart"), nullptr);
    // The background thread holds a pointer to the local runner, so it has to be done before this
    // function returns.
    EXPECT_TRUE(wait_for_detached_children(5s));
    // The delay of 2 s is recorded even where no restart is allowed, because the pause comes
    // before that question.
    EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>{2000ms});
    std::lock_guard g(lines_mu);
    return std::make_pair(lines, runner.calls);
  };

  {
    ScopedDesktopCalls mac(mac_desktop_calls());
    auto missing = restart_lines({cannot_start()});
    EXPECT_EQ(missing.second, std::vector<std::string>{
                                  "/usr/bin/osascript -e tell application \"System Events\" to restart"});
    EXPECT_EQ(missing.first, std::vector<std::string>{
                                 "[warn] system_restart: failed to launch osascript: posix_spawn: No such file or directory"});
    // The newline at the end stays, as the restart does not trim what the child wrote.
    EXPECT_EQ(restart_lines({fails("execution error: not allowed\n")}).first,
              std::vector<std::string>{"[warn] system_restart: osascript exited Some(1): execution error: not allowed\n"});
    EXPECT_TRUE(restart_lines({works()}).first.empty());
  }

  // Here: only with the explicit switch, and never in a test run.
  auto not_allowed = restart_lines({});
  // The Mac table ended with its block, so the Linux one is asked here; it gives no call, and the
  // single line says so.
  EXPECT_TRUE(not_allowed.second.empty());
  EXPECT_EQ(not_allowed.first.size(), 1u);
  {
    ScopedEnv env({{"TOLK_ALLOW_SYSTEM_RESTART", std::string("1")}});
    // The switch alone does not help while TOLK_TEST is set.
    EXPECT_TRUE(restart_lines({}).second.empty());
  }
  // Here nullopt removes TOLK_TEST, so both conditions for a restart are met.
  ScopedEnv env({{"TOLK_ALLOW_SYSTEM_RESTART", "1"}, {"TOLK_TEST", std::nullopt}});
  sys_paths::set("systemctl", "/usr/bin/systemctl");
  // Only the scripted runner stands between this call and a real reboot, so it must be in place
  // whenever this is run.
  EXPECT_EQ(restart_lines({works()}).second, std::vector<std::string>{"/usr/bin/systemctl reboot"});
}

}  // namespace
}  // namespace tolk::commands
