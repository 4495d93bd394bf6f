/*
 * Runs a table of device folders and LIBGL_ALWAYS_SOFTWARE values through gl_is_software, building
 * each folder afresh in a temporary directory.
 */
#include "app/web_rendering.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "tests/support/temp_env.hpp"

namespace tolk::app {
namespace {

struct GlCase {
  const char* name;
  std::vector<const char*> nodes;  // files in the device folder; none: the folder is missing
  bool folder;
  const char* libgl_always_software;
  bool software;
};

TEST(WebRendering, SoftwareGlWithoutARenderNode) {
  const GlCase cases[] = {
      {"render node", {"card0", "renderD128"}, true, nullptr, false},
      {"display card only", {"card0"}, true, nullptr, true},
      {"empty folder", {}, true, nullptr, true},
      {"no folder", {}, false, nullptr, true},
      {"software forced", {"renderD128"}, true, "1", true},
      {"software not forced: 0", {"renderD128"}, true, "0", false},
      {"software not forced: empty", {"renderD128"}, true, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const auto dri = tmp.path() / "dri";
    // The folder is made only when the case asks for it, so "no folder" exercises the failed
    // opendir while "empty folder" reads a directory without a matching entry.
    if (c.folder) std::filesystem::create_directory(dri);
    // Empty plain files are enough, since only entry names are compared.
    for (const char* node : c.nodes) testing::write_file(dri / node, "");
    EXPECT_EQ(gl_is_software(dri.c_str(), c.libgl_always_software), c.software);
  }
}

}  // namespace
}  // namespace tolk::app
