#include "core/panic.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/log.hpp"

namespace tolk {
namespace {

// Puts the handler back as it was, whatever the test installed.
class PanicTest : public ::testing::Test {
 protected:
  ~PanicTest() override { set_panic_handler(saved_); }
  PanicHandler saved_ = panic_handler();
};

TEST_F(PanicTest, AHandlerSeesTheSiteAndTheTextThenTheThreadUnwinds) {
  std::vector<PanicInfo> seen;
  set_panic_handler([&](const PanicInfo& info) { seen.push_back(info); });
  const int line = __LINE__ + 1;
  EXPECT_THROW(panic("index out of range"), Panic);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].file.find("panic_test.cpp"), std::string::npos) << seen[0].file;
  EXPECT_EQ(seen[0].line, static_cast<std::uint32_t>(line));
  EXPECT_EQ(seen[0].message, "index out of range");
}

TEST_F(PanicTest, TheDefaultHandlerWritesOneLineAndAFailingHandlerRaisesNothing) {
  std::vector<std::string> lines;
  {
    ScopedLogSink sink([&](const std::string& l) { lines.push_back(l); });
    set_panic_handler(nullptr);
    report_panic({"src/foo", 42, "boom"});
    report_panic({"src/foo", 43, std::nullopt});
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("panicked at src/foo:42: boom"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].substr(lines[1].size() - 10), "src/foo:43");

  // A handler that throws, or panics again while reporting, is contained.
  int calls = 0;
  set_panic_handler([&](const PanicInfo&) {
    ++calls;
    panic("again");
  });
  EXPECT_NO_THROW(report_panic({"f", 1, "x"}));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tolk
