#include "core/own_processes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tolk {
namespace {

// A Mac's listing around an app of pid 500: its parent launchd (1), a shell it ran (610)
// with a command under it (611), a web content process launchd started for it (700) with a
// helper of its own (701), and the same kind of process working for another browser (800).
const char* const kListing =
    "    1     0 /sbin/launchd\n"
    "  500     1 /Applications/Tolk.app/Contents/MacOS/Tolk\n"
    "  610   500 /bin/zsh -c sleep 5\n"
    "  611   610 /bin/sleep 5\n"
    "  700     1 /System/Library/Frameworks/WebKit.framework/XPCServices/com.apple.WebKit.WebContent\n"
    "  701   700 /usr/libexec/helper\n"
    "  800     1 /System/Library/Frameworks/WebKit.framework/XPCServices/com.apple.WebKit.WebContent\n"
    "  900   800 /usr/libexec/helper\n"
    "  junk line\n"
    "  950\n";

TEST(OwnProcessesTest, TheAppAndWhatItStartedOrTheSystemRunsForIt) {
  const auto listing = listed_processes(kListing);
  ASSERT_EQ(listing.size(), 8u);
  struct Case {
    const char* name;
    ResponsibleFor responsible_for;
    std::vector<std::int64_t> own;
  };
  const ResponsibleFor none = [](std::int64_t) { return std::nullopt; };
  const ResponsibleFor mac = [](std::int64_t pid) -> std::optional<std::int64_t> {
    return pid == 700 || pid == 701 ? 500 : pid;
  };
  const std::vector<Case> cases = {
      {"children at any depth", none, {500, 610, 611}},
      {"the web view the system runs for the app, with its children", mac, {500, 610, 611, 700, 701}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OwnProcesses own(listing, 500, c.responsible_for);
    for (std::int64_t pid : {1, 500, 610, 611, 700, 701, 800, 900}) {
      SCOPED_TRACE(pid);
      EXPECT_EQ(own.contains(pid), std::find(c.own.begin(), c.own.end(), pid) != c.own.end());
    }
  }
}

TEST(OwnProcessesTest, ParentsThatLoopEnd) {
  const std::vector<ListedProcess> looped = {{500, 1}, {20, 21}, {21, 20}, {22, 500}, {500, 22}};
  const OwnProcesses own(looped, 500, nullptr);
  EXPECT_TRUE(own.contains(22));
  EXPECT_FALSE(own.contains(20));
}

TEST(OwnProcessesTest, ThisProcessUnlessATestSaysOtherwise) {
  EXPECT_EQ(app_pid(), static_cast<std::int64_t>(getpid()));
  {
    ScopedAppPid fixed(500);
    EXPECT_EQ(app_pid(), 500);
    EXPECT_TRUE(OwnProcesses(listed_processes(kListing)).contains(611));
  }
  EXPECT_EQ(app_pid(), static_cast<std::int64_t>(getpid()));
}

}  // namespace
}  // namespace tolk
