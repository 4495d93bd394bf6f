#include "backend/credentials.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "backend/backend_test_fixture.hpp"
#include "core/ids.hpp"
#include "tests/support/errors.hpp"

namespace tolk::backend {
namespace {

namespace fs = std::filesystem;
using testing::BackendTest;
using tolk::testing::write_file;

unsigned mode_of(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

using tolk::testing::error_of;

using Credentials = BackendTest;

TEST_F(Credentials, ReadingTrimsAndTreatsBlankAsNone) {
  struct Reader {
    const char* file;
    std::function<std::optional<std::string>(const fs::path&)> get;
    const char* error_prefix;
  };
  for (const auto& r : std::vector<Reader>{{kDeviceIdFile, get_device_id, "read device_id: "},
                                           {kDeviceTokenFile, get_device_token, "read device_token: "},
                                           {kSessionFile, get_session_token, "read session: "},
                                           {kFleetTokenFile, get_fleet_token, "read fleet_token: "}}) {
    SCOPED_TRACE(r.file);
    fs::remove_all(data_dir() / r.file);
    EXPECT_EQ(r.get(data_dir()), std::nullopt);
    write_file(data_dir() / r.file, "");
    EXPECT_EQ(r.get(data_dir()), std::nullopt);
    write_file(data_dir() / r.file, " \n\t\u3000\n");  // Unicode white space too
    EXPECT_EQ(r.get(data_dir()), std::nullopt);
    write_file(data_dir() / r.file, "value\r\n");
    EXPECT_EQ(r.get(data_dir()), "value");
    write_file(data_dir() / r.file, "bad \xff");
    EXPECT_EQ(error_of([&] { r.get(data_dir()); }), std::string(r.error_prefix) + "stream did not contain valid UTF-8");
    fs::remove(data_dir() / r.file);
    fs::create_directory(data_dir() / r.file);
    EXPECT_EQ(error_of([&] { r.get(data_dir()); }), std::string(r.error_prefix) + "Is a directory");
    fs::remove(data_dir() / r.file);
  }
}

TEST_F(Credentials, WritesAreTrimmedAndOwnerOnlyFromTheStart) {
  set_session_token(data_dir(), "  sess-1 \n");
  EXPECT_EQ(read(kSessionFile), "sess-1");
  EXPECT_EQ(mode_of(data_dir() / kSessionFile), 0600u);

  // A file that existed with wider bits is narrowed before the secret goes in.
  write_file(data_dir() / kDeviceTokenFile, "old");
  fs::permissions(data_dir() / kDeviceTokenFile, fs::perms(0644));
  set_device_token(data_dir(), "dtok\n");
  EXPECT_EQ(read(kDeviceTokenFile), "dtok");
  EXPECT_EQ(mode_of(data_dir() / kDeviceTokenFile), 0600u);

  auto id = ensure_device_id(data_dir());
  EXPECT_EQ(mode_of(data_dir() / kDeviceIdFile), 0600u);
  EXPECT_EQ(read(kDeviceIdFile), id);  // 36 characters, no line end
  EXPECT_TRUE(is_uuid(id));
  EXPECT_EQ(id.size(), 36u);

  set_fleet_token(data_dir(), " ftok\n");
  EXPECT_EQ(read(kFleetTokenFile), "ftok");
  EXPECT_EQ(mode_of(data_dir() / kFleetTokenFile), 0600u);
  EXPECT_EQ(error_of([&] { set_fleet_token(data_dir(), "f\ntok"); }),
            "fleet device token refused: it holds a control character (U+000A)");
  delete_fleet_token(data_dir());
  EXPECT_FALSE(fs::exists(data_dir() / kFleetTokenFile));

  EXPECT_EQ(error_of([&] { set_session_token(data_dir() / "missing", "x"); }),
            "write session: No such file or directory");
}

TEST_F(Credentials, DeleteAndMarker) {
  delete_session_token(data_dir());  // nothing there: fine
  delete_device_token(data_dir());
  EXPECT_FALSE(is_binding_verified(data_dir()));
  write_file(data_dir() / kBindingVerifiedFile, "");  // any content counts
  EXPECT_TRUE(is_binding_verified(data_dir()));
  set_device_token(data_dir(), "t");
  delete_device_token(data_dir());
  EXPECT_FALSE(exists(kDeviceTokenFile));
  EXPECT_FALSE(is_binding_verified(data_dir()));  // the marker goes with the token
  mark_binding_verified(data_dir());
  EXPECT_EQ(read(kBindingVerifiedFile), "1");
  mark_binding_verified(data_dir() / "missing");  // a failed write is ignored

  fs::create_directories(data_dir() / kSessionFile / "inner");
  EXPECT_EQ(error_of([&] { delete_session_token(data_dir()); }).rfind("delete session: ", 0), 0u);
}

TEST_F(Credentials, DeviceIdIsKeptAndNeverReplaced) {
  write_file(data_dir() / kDeviceIdFile, "existing-id\n");
  EXPECT_EQ(ensure_device_id(data_dir()), "existing-id");
  EXPECT_EQ(read(kDeviceIdFile), "existing-id\n");
}

TEST_F(Credentials, BlankDeviceIdFileLosesEveryRaceThenFails) {
  write_file(data_dir() / kDeviceIdFile, "  \n");
  EXPECT_EQ(error_of([&] { ensure_device_id(data_dir()); }), "write device_id: mint race did not settle");
  EXPECT_EQ(read(kDeviceIdFile), "  \n");  // not replaced
  // No temporary files are left behind.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(data_dir())) entries += (void(e), 1);
  EXPECT_EQ(entries, 1u);
}

TEST_F(Credentials, DeviceIdWriteFailureNamesTheOperation) {
  EXPECT_EQ(error_of([&] { ensure_device_id(data_dir() / "missing"); }),
            "write device_id: No such file or directory");
}

TEST_F(Credentials, ConcurrentMintersGetOneId) {
  for (int round = 0; round < 20; ++round) {
    fs::remove(data_dir() / kDeviceIdFile);
    constexpr int kThreads = 2;
    std::vector<std::string> ids(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < kThreads; ++i)
      ts.emplace_back([&, i] {
        ready++;
        while (ready < kThreads) {
        }
        ids[i] = ensure_device_id(data_dir());
      });
    for (auto& t : ts) t.join();
    ASSERT_EQ(ids[0], ids[1]) << "round " << round;
    EXPECT_EQ(read(kDeviceIdFile), ids[0]);
  }
}

TEST_F(Credentials, MachineHeadersBeforeAndAfterInit) {
  write_file(data_dir() / kDeviceIdFile, "dev-1");
  EXPECT_EQ(machine_headers::app_dir(), std::nullopt);
  EXPECT_FALSE(machine_headers::current());
  auto r = HttpRequest::get("http://127.0.0.1/");
  EXPECT_TRUE(machine_headers::apply(r).headers.empty());

  machine_headers::init(data_dir());
  EXPECT_EQ(machine_headers::app_dir(), data_dir());
  auto h = machine_headers::current();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->device_id, "dev-1");
  EXPECT_EQ(h->device_token, std::nullopt);
  // An unreadable token counts as none.
  fs::create_directory(data_dir() / kDeviceTokenFile);
  EXPECT_EQ(machine_headers::current()->device_token, std::nullopt);
}

TEST_F(Credentials, CurrentAuthPrefersTheSessionButStillMintsTheId) {
  auto a = current_auth(data_dir());
  EXPECT_EQ(a.session_token, std::nullopt);
  ASSERT_TRUE(a.device_id);
  EXPECT_EQ(a.credential(), ConsumerAuth::device(*a.device_id));

  fs::remove(data_dir() / kDeviceIdFile);
  set_session_token(data_dir(), "sess");
  auto b = current_auth(data_dir());
  EXPECT_EQ(b.credential(), ConsumerAuth::session("sess"));
  EXPECT_TRUE(b.device_id);
  EXPECT_TRUE(exists(kDeviceIdFile));

  // Neither: no credential.
  auto none = current_auth(data_dir() / "missing");
  EXPECT_EQ(none.credential(), std::nullopt);
}

}  // namespace
}  // namespace tolk::backend
