#pragma once
// The fixture of the move tests: real files in a temporary HOME under /tmp, a second file
// system in /dev/shm, the ditto stand-in (or a test's own copier around it), and the
// nothing-lost check after every test.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/sys_paths.hpp"
#include "platform/macos/apps/move_engine.hpp"
#include "tests/support/nothing_lost.hpp"
#include "tests/support/temp_env.hpp"
#include "tolk-tools/types.hpp"

namespace tolk::platform::macos::apps {

class MoveFixture : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    sys_paths::set("ditto", standin_ditto());
    std::string shm = "/dev/shm/tolk-moves-XXXXXX";
    ASSERT_NE(::mkdtemp(shm.data()), nullptr);
    shm_ = shm;
  }

  void TearDown() override {
    const auto lost = nothing_lost_.lost();
    EXPECT_TRUE(lost.empty()) << ::testing::PrintToString(lost);
    const auto not_back = nothing_lost_.restore_all();
    EXPECT_TRUE(not_back.empty()) << ::testing::PrintToString(not_back);
    std::error_code ec;
    std::filesystem::remove_all(shm_, ec);
  }

  static std::string standin_ditto() { return std::string(TOLK_SOURCE_DIR) + "/standin/macos/ditto"; }

  // Takes the manifest of every fixture file made so far.
  void track_fixture() {
    nothing_lost_.track(home());
    nothing_lost_.track(shm_);
  }
  void record_undos(const std::vector<tools::ChangeRecord>& changes) {
    for (const auto& c : changes) nothing_lost_.add_undo(c.undo_input);
  }

  // A copier that runs `before`, the ditto stand-in, then `after` (sh text; "$src" is the
  // original, "$dst" the copy being made).
  void use_copier(const std::string& before, const std::string& after) {
    const auto script = root() / "copier" / "ditto";
    testing::write_file(script, "#!/bin/sh\nsrc=; dst=; for a; do src=$dst; dst=$a; done\n" + before + "\n'" +
                                    standin_ditto() +
                                    "' \"$@\" || exit $?\n" + after + "\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    sys_paths::set("ditto", script.string());
  }

  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The staging folders left in a folder.
  static std::vector<std::string> staging_left(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
      if (e.path().filename().string().starts_with(safe_move::kStagingPrefix)) out.push_back(e.path().filename());
    return out;
  }
  static bool exists(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  }

  sys_paths::Scoped paths_;
  std::filesystem::path shm_;
  testing::NothingLost nothing_lost_;
};

}  // namespace tolk::platform::macos::apps
