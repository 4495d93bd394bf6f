#include "core/error.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tolk {
namespace {

TEST(ErrorTest, ContextChainReadsOutermostFirst) {
  Error e = Error("disk I/O error").context("Failed to insert journal entry").context("save");
  EXPECT_STREQ(e.what(), "save: Failed to insert journal entry: disk I/O error");
  EXPECT_EQ(e.message(), e.what());
  EXPECT_EQ(e.root(), "disk I/O error");
  EXPECT_EQ(e.chain(), (std::vector<std::string>{"save", "Failed to insert journal entry",
                                                 "disk I/O error"}));
  // Adding context makes a new error; the original is unchanged.
  Error root("x");
  (void)root.context("y");
  EXPECT_STREQ(root.what(), "x");
}

TEST(ErrorTest, WithContextWrapsWhatLeavesTheBody) {
  EXPECT_EQ(with_context("unused", [] { return 7; }), 7);

  try {
    with_context("read session", [] { throw Error("permission denied"); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"read session", "permission denied"}));
  }
  try {
    with_context("parse policy", [] { throw std::runtime_error("bad json"); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "parse policy: bad json");
    EXPECT_EQ(e.root(), "bad json");
  }
  // Nested contexts stack in the order the calls unwind.
  try {
    with_context("outer", [] { with_context("inner", [] { throw Error("root"); }); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "outer: inner: root");
  }
}

}  // namespace
}  // namespace tolk
