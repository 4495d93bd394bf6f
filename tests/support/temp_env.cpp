#include "tests/support/temp_env.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

#include "core/process.hpp"

namespace tolk::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "tolk-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  // Searchable by others, as the folders above a real home are: as root, the shell box runs
  // its command as an unprivileged identity, which must reach what a test puts here.
  fs::permissions(path_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; open them up so removal succeeds.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

TempEnvTest::TempEnvTest() {
  fs::create_directories(home());
  env_ = std::make_unique<ScopedEnv>(std::map<std::string, std::optional<std::string>>{
      {"HOME", home().string()},
      {"XDG_DATA_HOME", (root() / "xdg").string()},
      {"TOLK_TEST", "1"},
      {"TOLK_APP_DIR", data_dir().string()},
      // A test that forgets to name its stand-in backend reaches a closed loopback port,
      // never the real service.
      {"TOLK_CONSUMER_URL", "http://127.0.0.1:9"},
      {"TOLK_RELEASE_URL", "http://127.0.0.1:9"},
      {"TOLK_SITE_URL", "http://127.0.0.1:9"},
  });
}

// A test that ran the application to its end has ended its children for good; the next
// test of the same process starts its own.
TempEnvTest::~TempEnvTest() { allow_processes_again(); }

void write_file(const fs::path& p, const std::string& bytes) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace tolk::testing
