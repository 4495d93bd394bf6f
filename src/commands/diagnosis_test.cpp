// The quick diagnosis commands as the frontend calls them: through the dispatcher, answering
// a JSON text. The answers for fixed probe output are kept under tests/fixtures/diagnosis/,
// where the frontend's own loader reads them back; after a deliberate change, rewrite them:
//   TOLK_WRITE_DIAGNOSIS_FIXTURES=1 build/src/commands/tolk_commands_test --gtest_filter='DiagnosisCommandsTest.*'
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "commands/command_fixture.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/sys_paths.hpp"
#include "diagnosis/probe.hpp"
#include "journal/scans.hpp"
#include "tests/support/fake_process.hpp"

namespace tolk::commands {
namespace {

using tolk::testing::FakeAnswer;
using tolk::testing::FakeProcessRunner;

FakeAnswer out(std::string text) {
  FakeAnswer a;
  a.out = std::move(text);
  return a;
}
FakeAnswer exit_code(int code) {
  FakeAnswer a;
  a.exit_code = code;
  return a;
}
FakeAnswer hang() {
  FakeAnswer a;
  a.hang = true;
  return a;
}

class DiagnosisCommandsTest : public testing::CommandTest {
 protected:
  DiagnosisCommandsTest() {
    auto fixture = [](const char* name) { return FakeProcessRunner::fixture(std::string("diagnosis/") + name); };
    fake_.on("sysctl", {"-n", "hw.ncpu"}, out("8\n"));
    fake_.on("sysctl", {"-n", "hw.memsize"}, out("17179869184\n"));
    fake_.on("sysctl", {"-n", "vm.swapusage"}, out("total = 2048.00M  used = 1024.50M  free = 1023.50M  (encrypted)\n"));
    fake_.on("vm_stat", {}, out(fixture("vm_stat.txt")));
    fake_.on("ps", {"-axo", "%cpu=,comm="}, out(" 3.0 /usr/bin/a\n 1.0 b\n"));
    fake_.on("ps", {"-axo", "rss=,args="}, out("2097152 /Applications/Mail.app/Contents/MacOS/Mail\n"));
    fake_.on("airport", {"-I"}, out("     agrCtlRSSI: -58\n"));
    fake_.on("airport", {"-s"}, out("SSID BSSID RSSI\nHome aa -50\nCafe bb -70\n"));
    fake_.on("route", {"-n", "get", "default"}, out("    gateway: 192.168.1.1\n"));
    fake_.on_any("ping", out("1 packets transmitted, 1 packets received, 0.0% packet loss\n"));
    fake_.on_any("host", out("example.test has address 192.0.2.10\n"));
    fake_.on("fdesetup", {"status"}, out("FileVault is On.\n"));
    fake_.on("socketfilterfw", {"--getglobalstate"}, out("Firewall is disabled. (State = 0)\n"));
    fake_.on("tmutil", {"latestbackup"}, exit_code(1));
    fake_.on("tmutil", {"destinationinfo"}, out("No destinations configured\n"));
    fake_.on("df", {"-k", "/System/Volumes/Data"},
             out("Filesystem 1024-blocks Used Available Capacity iused ifree %iused Mounted on\n"
              "/dev/disk1s2 488245288 300000000 180000000 63% 1 2 0% /System/Volumes/Data\n"));
    sys_paths::set("dir:library", (root() / "Library").string());
    tolk::testing::write_file(home() / "Library/LaunchAgents/com.example.agent.plist", "x");
  }

  // The text a command answered, which must itself hold JSON (or be null).
  ojson answer(const std::string& name, const std::string& problem) { return ok(name, {{"problem", problem}}); }

  sys_paths::Scoped paths_;
  FakeProcessRunner fake_;
  ScopedProcessRunner use_{fake_};
};

TEST_F(DiagnosisCommandsTest, EveryProblemAnswersTheTextOfItsCard) {
  const std::filesystem::path folder = std::filesystem::path(TOLK_SOURCE_DIR) / "tests/fixtures/diagnosis";
  const bool write = std::getenv("TOLK_WRITE_DIAGNOSIS_FIXTURES") != nullptr;
  struct Case {
    std::string command, problem, file;
  };
  const std::vector<Case> cases = {
      {"get_diagnosis", "slow", "slow"},         {"get_diagnosis_partial", "slow", "slow_partial"},
      {"get_diagnosis", "storage", "storage"},   {"get_diagnosis", "wifi", "wifi"},
      {"get_diagnosis", "security", "security"}, {"get_diagnosis", "startup", "startup"},
      {"get_diagnosis", "backup", "backup"},     {"get_diagnosis", "Slow", "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.problem);
    ojson got = answer(c.command, c.problem);
    ASSERT_TRUE(got.is_string());
    const json card = parse_strict(got.get<std::string>());
    EXPECT_EQ(card.at("problem"), c.problem == "Slow" ? "other" : c.problem);
    // What goes over the wire is the JSON of the text, as the frontend receives it.
    const std::string body = got.dump() + "\n";
    const auto path = folder / (c.file + ".json");
    if (write) {
      (void)write_atomic(path, body);
      continue;
    }
    EXPECT_EQ(read_file(path).value_or("<missing>"), body);
  }
}

TEST_F(DiagnosisCommandsTest, ThePartialCardIsOnlyForSlowAndTouchesNothingElse) {
  EXPECT_EQ(answer("get_diagnosis_partial", "wifi"), nullptr);
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(DiagnosisCommandsTest, TheDatabaseIsFreeWhileProbesRun) {
  // A probe that never answers in time: while it runs, the journal stays free for others.
  fake_.on("fdesetup", {"status"}, hang());
  std::atomic<bool> probing{false};
  std::thread other([&] {
    while (fake_.calls().empty()) std::this_thread::yield();
    probing = true;
    auto db = state_->db->lock();
    db->exec("SELECT 1");
  });
  ojson got = answer("get_diagnosis", "security");
  other.join();
  EXPECT_TRUE(probing);
  EXPECT_EQ(parse_strict(got.get<std::string>()).at("rows").at(0).at("status"), "Review");
}

TEST_F(DiagnosisCommandsTest, CachedRowsFeedTheCards) {
  {
    auto db = state_->db->lock();
    journal::ScanRow disk;
    disk.path = "/Users/u/Library/Caches";
    disk.category = "cache";
    disk.key = "Caches";
    disk.value_num = 2097152.0;
    journal::upsert_scan_results(*db, "disk", {disk});
    journal::ScanRow os;
    os.path = "updates.os";
    os.key = "macOS";
    os.value_num = 1.0;
    os.value_text = "pass";
    os.metadata = "";
    journal::upsert_scan_results(*db, "updates", {os});
  }
  const json storage = parse_strict(answer("get_diagnosis", "storage").get<std::string>());
  EXPECT_EQ(storage.at("totalReclaimableGb"), 2.0);
  const json security = parse_strict(answer("get_diagnosis", "security").get<std::string>());
  EXPECT_EQ(security.at("rows").at(1).at("status"), "Up to date");
}

// The stand-ins scripts/run uses, for real: every card comes back, with nothing reaching past
// this machine.
class DiagnosisStandinTest : public testing::CommandTest {
 protected:
  DiagnosisStandinTest() {
    const auto standins = std::filesystem::path(TOLK_SOURCE_DIR) / "standin/macos";
    for (const auto& [key, path] : sys_paths::defaults()) {
      if (key.rfind("dir:", 0) == 0) continue;
      auto standin = standins / std::filesystem::path(path).filename();
      sys_paths::set(key, std::filesystem::is_regular_file(standin) ? standin.string() : "/nonexistent/" + key);
    }
    diagnosis::probe::set_public_targets({"localhost", "127.0.0.1"});
  }
  ~DiagnosisStandinTest() override { diagnosis::probe::set_public_targets({}); }
  sys_paths::Scoped paths_;
};

TEST_F(DiagnosisStandinTest, EveryCardAnswersOnTheStandins) {
  for (const char* problem : {"slow", "storage", "wifi", "security", "startup", "backup", "other"}) {
    SCOPED_TRACE(problem);
    const auto started = std::chrono::steady_clock::now();
    ojson got = ok("get_diagnosis", {{"problem", problem}});
    ASSERT_TRUE(got.is_string());
    const json card = parse_strict(got.get<std::string>());
    EXPECT_EQ(card.at("problem"), problem);
    std::cerr << "[diagnosis] " << problem << ": " << card.at("state") << " in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
              << " ms\n";
  }
}

}  // namespace
}  // namespace tolk::commands
