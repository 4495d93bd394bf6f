#include <gtest/gtest.h>

#include "core/error.hpp"

TEST(ErrorTest, ContextChainReadsOutermostFirst) {
  tolk::Error e = tolk::Error("disk I/O error").context("Failed to insert journal entry");
  EXPECT_STREQ(e.what(), "Failed to insert journal entry: disk I/O error");
  EXPECT_EQ(e.root(), "disk I/O error");
}
