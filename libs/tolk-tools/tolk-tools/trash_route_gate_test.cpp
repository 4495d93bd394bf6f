#include "tolk-tools/trash_route_gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolk::tools::safety {
namespace {

constexpr std::string_view kHome = "/Users/u";
const std::vector<std::string> kNoRoots;

const std::string kTrashRefusal =
    "Refused: putting files into the Trash with a shell command (or `mac_move_file`) breaks Finder's **Put Back**. "
    "The bytes land, but macOS records no origin, so the one undo the user already knows silently does nothing — and "
    "on another volume a plain `mv` copies the bytes ONTO the disk you are trying to empty. Use the "
    "`mac_move_to_trash` tool instead: it records Put Back, picks the correct per-volume Trash, and reports where "
    "each file actually landed. If `mac_move_to_trash` REFUSES a path (a root-owned or system item), do NOT retry "
    "with `sudo` — a root-owned item in a user's Trash cannot be emptied by them, which is strictly worse than "
    "leaving it alone. Tell the user plainly that this item needs a permanent delete, and let them decide.";

// `sh -c '<text>'`, `times` times over, quoted so each level reads back the level below.
std::string nest_sh(std::string text, int times) {
  for (int i = 0; i < times; ++i) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    text = "sh -c " + quoted + "'";
  }
  return text;
}

bool refused(std::string_view command, const std::vector<std::string>& roots = kNoRoots) {
  return !trash_route_gate(command, kHome, roots).allowed();
}

TEST(TrashRouteGate, EdgeCases) {
  struct Case {
    std::string command;
    bool refused;
  };
  const std::vector<Case> cases{
      {"mv a.txt ~/.Trash/", true},
      {"mv ~/.Trash/a.txt ~/Desktop/", false},
      {"cp -R /Volumes/Photos/x /Volumes/Photos/.Trashes/501/", true},
      {"mv /tmp/a /.Trashes/501/", true},
      {"mkdir ~/.Trash/sub", true},
      {"touch ~/.Trash/x", true},
      {"rm ~/.Trash/x", false},
      {"echo x > ~/.Trash/note", true},
      {"ls 2>~/.Trash/err", true},
      {"echo x>~/.Trash/note", true},
      {"sh -c 'mv a ~/.Trash/'", true},
      {"sh -c 'cat a > ~/.Trash/a'", true},
      {"echo 'a > ~/.Trash/a'", false},
      {"mv a ~/.TRASH/", true},
      {"rsync -a /tmp/x /System/Volumes/Data/Users/u/.Trash", true},
      {"ditto a /Volumes/Ext/.Trashes", true},
      {"mv a /Volumes/Ext/x/.Trashes", false},
      {"mv", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(refused(c.command), c.refused) << c.command;
  EXPECT_EQ(trash_route_gate("mv a.txt ~/.Trash/", kHome, kNoRoots),
            ResourceDecision::gated("trash-route", kTrashRefusal));
}

TEST(TrashRouteGate, NestedScriptsStopAtFourLevels) {
  EXPECT_TRUE(refused(nest_sh("mv a ~/.Trash/", 3)));
  EXPECT_FALSE(refused(nest_sh("mv a ~/.Trash/", 4)));
}

TEST(TrashRouteGate, CallerRootsCount) {
  const std::vector<std::string> roots{"/Volumes/Backup/.Trashes/501", ""};
  EXPECT_TRUE(refused("mv a /volumes/backup/.trashes/501/x", roots));
  EXPECT_FALSE(refused("mv a /Volumes/Backup/keep", roots));
  const auto trash = [](std::string path) {
    return !trash_route_gate_paths(std::vector<std::string>{path}, kHome, kNoRoots).allowed();
  };
  EXPECT_TRUE(trash("~/.Trash"));
  EXPECT_FALSE(trash("~/.Trashcan"));
  EXPECT_FALSE(trash(""));
}

TEST(TrashRouteGate, TargetDirectoryOptionNamesTheDestination) {
  EXPECT_TRUE(refused("mv -t ~/.Trash a.txt b.txt"));
  EXPECT_TRUE(refused("cp -Rt ~/.Trash a"));
  EXPECT_TRUE(refused("mv --target-directory=/Users/u/.Trash a"));
  EXPECT_TRUE(refused("ln -s --target-directory ~/.Trash a"));
  EXPECT_FALSE(refused("rsync -avt ~/.Trash/a /tmp/"));  // rsync's -t keeps times
}

TEST(TrashRouteGatePaths, Destinations) {
  EXPECT_EQ(trash_route_gate_paths(std::vector<std::string>{"~/.Trash"}, kHome, kNoRoots).tag, "trash-route");
  EXPECT_TRUE(trash_route_gate_paths(std::vector<std::string>{"~/Documents"}, kHome, kNoRoots).allowed());
  EXPECT_EQ(trash_route_gate_paths(std::vector<std::string>{"/.Trashes/501"}, kHome, kNoRoots).message(),
            kTrashRefusal);
}

}  // namespace
}  // namespace tolk::tools::safety
