/*
 * Runs load_auth on a temporary data directory prepared file by file, and checks both the
 * credentials returned and what is left on disk, with one test for each outcome: session, device
 * and none.
 */
#include <gtest/gtest.h>

#include "app/model_auth.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::app {
namespace {

namespace fs = std::filesystem;
using consumer::AuthMode;

class LoadAuthTest : public testing::TempEnvTest {
 protected:
  // Puts both legacy files in place before each test, so expect_legacy_gone proves their removal
  // on every path.
  LoadAuthTest() {
    fs::create_directories(data_dir());
    testing::write_file(data_dir() / "proxy.json", "{}");
    testing::write_file(data_dir() / "api_key.txt", "sk-old");
  }
  void expect_legacy_gone() {
    EXPECT_FALSE(fs::exists(data_dir() / "proxy.json"));
    EXPECT_FALSE(fs::exists(data_dir() / "api_key.txt"));
  }
  ScopedEnv env_{{{"TOLK_CONSUMER_URL", "http://127.0.0.1:9"}}};
};

TEST_F(LoadAuthTest, SessionTokenWinsAndNoDeviceIdIsMade) {
  // The blanks and the line feed around the token must not reach the credentials.
  testing::write_file(data_dir() / "session.txt", "  tok-1\n");
  EXPECT_EQ(load_auth(data_dir()), AuthMode::session("http://127.0.0.1:9", "tok-1"));
  EXPECT_FALSE(fs::exists(data_dir() / "device_id.txt"));
  expect_legacy_gone();
}

TEST_F(LoadAuthTest, DeviceIdentityIsMintedWhenThereIsNoSession) {
  auto a = load_auth(data_dir());
  EXPECT_EQ(a.kind, AuthMode::Kind::Device);
  EXPECT_EQ(a.base_url, "http://127.0.0.1:9");
  EXPECT_EQ(read_file(data_dir() / "device_id.txt"), a.device_id);
  EXPECT_FALSE(a.device_token);
  expect_legacy_gone();

  // The second call must reuse the device id minted by the first and only add the token.
  testing::write_file(data_dir() / "device_token.txt", "dt");
  EXPECT_EQ(load_auth(data_dir()), AuthMode::device("http://127.0.0.1:9", a.device_id, "dt"));
}

TEST_F(LoadAuthTest, NoCredentialsWhenNoDeviceIdCanBeHad) {
  fs::create_directories(data_dir() / "device_id.txt");  // neither readable as a file nor replaceable
  EXPECT_EQ(load_auth(data_dir()), AuthMode::none());
  expect_legacy_gone();
}

}  // namespace
}  // namespace tolk::app
