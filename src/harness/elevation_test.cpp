// Elevation flags from the model's declarations.
#include "harness/elevation.hpp"

#include <gtest/gtest.h>

namespace tolk::harness {
namespace {

// Pins down that only a JSON true declares anything, and which flag and approval combinations add
// a reserved key to the input.
TEST(ElevationTest, DeclarationsOnlyCountAsBooleanTrue) {
  EXPECT_TRUE(declares_effect({{"changes_system", true}}));
  EXPECT_TRUE(declares_effect({{"needs_admin", true}}));
  EXPECT_FALSE(declares_effect({{"needs_admin", "true"}}));
  EXPECT_FALSE(declares_effect({{"changes_system", false}}));
  EXPECT_FALSE(asks_for_admin({{"needs_admin", 1}}));
  EXPECT_FALSE(declares_effect(json::array()));
}

TEST(ElevationTest, RunInputSetsTheReservedKeysOnlyAsAllowed) {
  const json in = {{"command", "ls"}};
  // The braces fill elevate_requested, then attributed_elevation; the last argument is the
  // approval.
  EXPECT_EQ(run_input(in, {true, false}, false), in) << "no dialog, no elevation";
  EXPECT_EQ(run_input(in, {true, false}, true), (json{{"command", "ls"}, {"__harness_elevate__", true}}));
  // The mechanism key does not wait for approval, which is false here.
  EXPECT_EQ(run_input(in, {false, true}, false),
            (json{{"command", "ls"}, {"__harness_attributed_elevation__", true}}));
  EXPECT_EQ(run_input(in, {false, false}, true), in);
  // A JSON string cannot hold keys, so even full permission leaves it alone.
  EXPECT_EQ(run_input(json("ls"), {true, true}, true), json("ls"));
}

}  // namespace
}  // namespace tolk::harness
