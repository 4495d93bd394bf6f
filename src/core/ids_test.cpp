/*
 * Checks the form and distinctness of generated UUIDs, which texts the recogniser accepts, and the
 * length and hex form of byte strings.
 */
#include "core/ids.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tolk {
namespace {

TEST(UuidTest, VersionFourInLowerCaseHyphenatedText) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string u = uuid_v4();
    ASSERT_EQ(u.size(), 36u) << u;
    for (std::size_t k = 0; k < u.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(u[k], '-') << u;
      } else {
        ASSERT_TRUE((u[k] >= '0' && u[k] <= '9') || (u[k] >= 'a' && u[k] <= 'f')) << u;
      }
    }
    // Twelve hex digits and two hyphens come before index 14, so it is the high digit of byte 6.
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    EXPECT_TRUE(is_uuid(u));
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(UuidTest, RecognisesOnlyTheHyphenatedForm) {
  EXPECT_TRUE(is_uuid("123e4567-e89b-12d3-a456-426614174000"));
  EXPECT_TRUE(is_uuid("123E4567-E89B-12D3-A456-426614174000"));
  EXPECT_FALSE(is_uuid(""));
  EXPECT_FALSE(is_uuid("123e4567e89b12d3a456426614174000"));
  EXPECT_FALSE(is_uuid("123e4567-e89b-12d3-a456-42661417400g"));
  EXPECT_FALSE(is_uuid("123e4567-e89b-12d3-a456-4266141740000"));
  // Still 36 characters, but index 18 holds 'a' where a hyphen must be.
  EXPECT_FALSE(is_uuid("123e4567-e89b-12d3a-456-426614174000"));
}

TEST(RandomBytesTest, LengthAndHex) {
  EXPECT_EQ(random_bytes(0).size(), 0u);
  EXPECT_EQ(random_bytes(32).size(), 32u);
  EXPECT_NE(random_bytes(32), random_bytes(32));
  // The explicit length keeps the leading zero byte, which would otherwise end the literal at
  // once.
  EXPECT_EQ(hex_encode(std::string("\x00\x7f\xff", 3)), "007fff");
}

}  // namespace
}  // namespace tolk
