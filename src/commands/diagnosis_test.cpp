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
#include "scanner/updates.hpp"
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
    fake_.on("ps", {"-axo", std::string(diagnosis::probe::kProcessListingColumns)},
             out("  1 0  3.0 2097152 /Applications/Mail.app/Contents/MacOS/Mail\n  2 1  1.0  1024 /usr/bin/a\n"));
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

// What a card says must hold for the Mac it describes: each case is a common Mac on which a
// card once told the user something untrue.
class DiagnosisTruthTest : public DiagnosisCommandsTest {
 protected:
  json card(const std::string& problem) { return parse_strict(answer("get_diagnosis", problem).get<std::string>()); }
  void store_disk_rows(const std::vector<std::tuple<std::string, std::string, double, bool>>& rows) {
    std::vector<journal::ScanRow> scan_rows;
    for (const auto& [path, category, gb, long_unopened] : rows) {
      journal::ScanRow r;
      r.path = path;
      r.category = category;
      r.key = std::filesystem::path(path).filename().string();
      r.value_num = gb * 1048576.0;
      r.long_unopened = long_unopened;
      scan_rows.push_back(std::move(r));
    }
    auto db = state_->db->lock();
    journal::upsert_scan_results(*db, "disk", scan_rows);
  }
  static std::vector<std::string> hop_statuses(const json& wifi) {
    std::vector<std::string> out;
    for (const auto& hop : wifi.at("hops")) out.push_back(hop.at("status").get<std::string>());
    return out;
  }
  static std::vector<std::pair<std::string, std::string>> label_values(const json& storage) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& row : storage.at("rows"))
      out.emplace_back(row.at("label").get<std::string>(), row.at("value").get<std::string>());
    return out;
  }
};

TEST_F(DiagnosisTruthTest, APingWithNoReplyNeverOutweighsANameThatResolved) {
  struct Case {
    const char* name;
    FakeAnswer route;
    std::vector<std::string> hops;  // mac, wifi, router, dns, internet
  };
  const std::vector<Case> cases = {
      {"the router drops ping", out("    gateway: 192.168.1.1\n"), {"ok", "ok", "ok", "ok", "ok"}},
      {"no route read either", exit_code(1), {"ok", "ok", "unknown", "ok", "ok"}},
  };
  fake_.on_any("ping", exit_code(2));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.on("route", {"-n", "get", "default"}, c.route);
    const json wifi = card("wifi");
    EXPECT_EQ(hop_statuses(wifi), c.hops);
    EXPECT_EQ(wifi.at("state"), "healthy");
    EXPECT_EQ(wifi.at("headline"), (json{{"accent", "connection"}, {"lead", "Your "}, {"tail", " is reachable."}}));
    EXPECT_EQ(wifi.at("cta"), "Find out why");
  }
}

TEST_F(DiagnosisTruthTest, NestedFoldersCountOnceAndTheStorageTotalHoldsEveryRow) {
  // As the disk scanner stores them: each folder's size holds its subfolders', and the walk
  // stores ~/Library, ~/Library/Caches and the folders inside it alike.
  store_disk_rows({
      {"/Users/u/Library", "other", 50, false},
      {"/Users/u/Movies", "other", 20, false},
      {"/Users/u/Movies/Film", "media", 18, false},
      {"/Users/u/Library/Caches", "other", 10, false},
      {"/Users/u/Library/Caches/com.apple.Safari", "cache", 6, false},
      {"/Users/u/Downloads", "download", 5, false},
      {"/Users/u/Library/Caches/Homebrew", "cache", 3, false},
      {"/Users/u/Movies Old", "other", 1, false},
  });
  const json storage = card("storage");
  EXPECT_EQ(label_values(storage), (std::vector<std::pair<std::string, std::string>>{
                                       {"Other large files", "44 GB"},
                                       {"Large media", "18 GB"},
                                       {"System & app caches", "9 GB"},
                                       {"Old downloads", "5 GB"},
                                   }));
  EXPECT_EQ(storage.at("totalReclaimableGb"), 76.0);
  EXPECT_EQ(storage.at("headline").at("accent"), "76 GB");
  // The slow card counts only what rebuilds on its own: the caches.
  EXPECT_EQ(card("slow").at("reclaimableGb"), 9.0);
}

TEST_F(DiagnosisTruthTest, FoldersNotOpenedForNinetyDaysStayOnTheStorageCard) {
  store_disk_rows({
      {"/Users/u/Library/Developer/Xcode/DerivedData", "build_artifact", 4, true},
      {"/Users/u/Library/Caches/com.apple.Safari", "cache", 2, false},
      {"/Users/u/Downloads", "download", 3, true},
  });
  const json storage = card("storage");
  EXPECT_EQ(label_values(storage), (std::vector<std::pair<std::string, std::string>>{
                                       {"Developer build files", "4 GB"},
                                       {"Old downloads", "3 GB"},
                                       {"System & app caches", "2 GB"},
                                   }));
  EXPECT_EQ(storage.at("totalReclaimableGb"), 9.0);
}

TEST_F(DiagnosisTruthTest, AnUpdateCheckThatCouldNotRunIsUnknownOnTheSecurityCard) {
  struct Case {
    const char* name;
    FakeAnswer softwareupdate;
  };
  const std::vector<Case> cases = {
      {"fails without listing anything", exit_code(1)},
      {"hangs", hang()},
      {"cannot start", FakeAnswer{.spawn_error = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.on("softwareupdate", {"-l"}, c.softwareupdate);
    (void)scanner::UpdateScanner().tick(std::chrono::seconds(60), *state_->db);
    const json row = card("security").at("rows").at(1);
    EXPECT_EQ(row, (json{{"detail", "the last update check couldn't run \u2014 it can be checked in the next step"},
                         {"icon", "download"},
                         {"label", "Security updates"},
                         {"status", "Review"},
                         {"tone", "warn"}}));
  }
  // A check that ran and found updates still says so.
  fake_.on("softwareupdate", {"-l"},
           out("Software Update found the following new or updated software:\n"
               "* Label: Safari17.2-17.2\n"));
  (void)scanner::UpdateScanner().tick(std::chrono::seconds(60), *state_->db);
  EXPECT_EQ(card("security").at("rows").at(1).at("status"), "Available");
}

TEST_F(DiagnosisTruthTest, StartupCountsAllThreeLaunchFolders) {
  const auto plist = [](const std::filesystem::path& folder, int n) {
    for (int i = 0; i < n; ++i)
      tolk::testing::write_file(folder / ("com.example.job" + std::to_string(i) + ".plist"), "x");
  };
  // The fixture's home already holds one agent.
  plist(home() / "Library/LaunchAgents", 2);
  plist(root() / "Library/LaunchAgents", 3);
  plist(root() / "Library/LaunchDaemons", 2);
  json slow = card("slow");
  EXPECT_EQ(slow.at("startup"), (json{{"count", 8}, {"measure", "ok"}}));
  plist(root() / "Library/LaunchDaemons", 3);
  slow = card("slow");
  EXPECT_EQ(slow.at("startup"), (json{{"count", 9}, {"measure", "warn"}}));
  EXPECT_EQ(slow.at("state"), "issue");
  // The login-items row still counts what the user's own folder launches.
  EXPECT_EQ(card("security").at("rows").at(2).at("detail"), "3 launch at login \u2014 worth a quick review");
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
