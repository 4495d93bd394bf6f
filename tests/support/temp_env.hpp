#pragma once
// Every test gets its own HOME and data directory, so nothing leaks between tests or
// touches the developer's own files.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/env.hpp"

namespace tolk::testing {

// A fresh temporary folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Fixture: HOME=<tmp>/home, XDG_DATA_HOME=<tmp>/xdg, TOLK_TEST=1, TOLK_APP_DIR=<tmp>/data,
// TOLK_CONSUMER_URL, TOLK_RELEASE_URL and TOLK_SITE_URL=a closed loopback port (tests that
// talk to a backend name their own).
class TempEnvTest : public ::testing::Test {
 protected:
  TempEnvTest();
  ~TempEnvTest() override;
  const std::filesystem::path& root() const { return tmp_.path(); }
  std::filesystem::path home() const { return tmp_.path() / "home"; }
  std::filesystem::path data_dir() const { return tmp_.path() / "data"; }

 private:
  TempDir tmp_;
  std::unique_ptr<ScopedEnv> env_;
};

// Writes a file, creating its parent folders.
void write_file(const std::filesystem::path& p, const std::string& bytes);

}  // namespace tolk::testing
