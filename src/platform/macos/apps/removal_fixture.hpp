#pragma once
// The fixture of the removal tools' tests: real files in a temporary HOME, /dev/shm as a second
// file system without a Trash, the platform folders (/Applications, /Library, /Volumes) inside
// the temporary folder, the administrator stand-ins, the test thread running as an ordinary
// user, and the nothing-lost check after every test.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/sys_paths.hpp"
#include "platform/macos/apps/trash.hpp"
#include "tests/support/nothing_lost.hpp"
#include "tolk-tools/types.hpp"
#include "tests/support/temp_env.hpp"
#include "tests/support/test_user.hpp"

namespace tolk::platform::macos::apps {

class RemovalFixture : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    const std::string standins = std::string(TOLK_SOURCE_DIR) + "/standin/macos/";
    for (const char* tool : {"osascript", "chown", "mv", "stat"}) sys_paths::set(tool, standins + tool);
    sys_paths::set("dir:applications", (root() / "Applications").string());
    sys_paths::set("dir:library", (root() / "Library").string());
    sys_paths::set("dir:volumes", (root() / "Volumes").string());
    fs::create_directories(root() / "Applications");
    fs::create_directories(root() / "Library" / "LaunchDaemons");
    fs::create_directories(root() / "Volumes");
    std::string shm = "/dev/shm/tolk-removal-XXXXXX";
    ASSERT_NE(::mkdtemp(shm.data()), nullptr);
    shm_ = shm;
    user_ = std::make_unique<testing::ScopedTestUser>(std::vector<fs::path>{root(), shm_});
    // What root owns on a Mac: the folder that holds root's staging folders.
    make_root_owned_dir(root() / "Library" / "Application Support");
    runner_ = std::make_unique<ScopedProcessRunner>(admin_);
  }

  void TearDown() override {
    runner_.reset();
    user_.reset();  // root again: every file can be read and put back
    const auto lost = nothing_lost_.lost();
    EXPECT_TRUE(lost.empty()) << ::testing::PrintToString(lost);
    const auto not_back = nothing_lost_.restore_all();
    EXPECT_TRUE(not_back.empty()) << ::testing::PrintToString(not_back);
    std::error_code ec;
    std::filesystem::remove_all(shm_, ec);
  }

  // Takes the manifest of every fixture file made so far.
  void track_fixture() {
    nothing_lost_.track(root() / "home");
    nothing_lost_.track(root() / "Applications");
    nothing_lost_.track(root() / "Library");
    nothing_lost_.track(root() / "Volumes");
    nothing_lost_.track(shm_);
    if (auto t = home_trash_folder()) nothing_lost_.watch_trash(*t);
  }
  void record_undos(const std::vector<tools::ChangeRecord>& changes) {
    for (const auto& c : changes) nothing_lost_.add_undo(c.undo_input);
  }

  // A folder owned by root when the test thread runs as the fixture user over root.
  void make_root_owned_dir(const std::filesystem::path& p) {
    if (!testing::as_root([&] { std::filesystem::create_directories(p); })) std::filesystem::create_directories(p);
  }
  // An item root owns; false when this run cannot make one (not root).
  bool make_root_owned_app(const std::filesystem::path& app) {
    return testing::as_root([&] {
      std::filesystem::create_directories(app / "Contents");
      testing::write_file(app / "Contents" / "Info.plist", "<plist/>");
    });
  }
  static uid_t owner_of(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }
  // The thread cannot write where a folder's mode forbids it (an ordinary user's view).
  bool permissions_bind() const { return ::geteuid() != 0; }
  // An osascript that answers as a cancelled password dialog.
  std::string cancelling_osascript() {
    const auto script = root() / "osascript-cancel" / "osascript";
    testing::write_file(script, "#!/bin/sh\nTOLK_STANDIN_ADMIN=cancel exec '" + std::string(TOLK_SOURCE_DIR) +
                                    "/standin/macos/osascript' \"$@\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all | std::filesystem::perms::others_exec |
                                             std::filesystem::perms::others_read);
    return script.string();
  }

  sys_paths::Scoped paths_;
  std::filesystem::path shm_;
  testing::NothingLost nothing_lost_;
  testing::AdminRunner admin_;
  std::unique_ptr<testing::ScopedTestUser> user_;
  std::unique_ptr<ScopedProcessRunner> runner_;
};

}  // namespace tolk::platform::macos::apps
