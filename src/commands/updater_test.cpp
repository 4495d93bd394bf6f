/*
 * Runs the update commands through the dispatcher and checks both their answers and what they
 * leave in the settings table. Most tests use a scripted facility whose release and install error
 * they set between calls. The last one uses the real feed updater against a local HTTP server and
 * a folder on disk, so checking, downloading, verifying and installing are covered together.
 */
#include "commands/updater.hpp"

#include <gtest/gtest.h>

#include "app/update_fixtures.hpp"
#include "app/update_watchdog.hpp"
#include "app/updater.hpp"
#include "commands/command_fixture.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "tests/support/http_server.hpp"

namespace tolk::commands {
namespace {

namespace fs = std::filesystem;
using app::testing::release_of;
using app::testing::ScriptedFacility;

class UpdaterCommands : public testing::CommandTest {
 protected:
  // The commands fetch both objects from the app state by type, so they have to be registered
  // before a test dispatches anything.
  UpdaterCommands() {
    app_->state().manage(pending_, "PendingUpdate");
    app_->state().manage(health_, "BootHealth");
  }
  // This helper and the next one hold the database lock only for their own call, so a command
  // dispatched afterwards can take it.
  std::optional<std::string> stored(const std::string& key) {
    auto conn = state_->db->lock();
    return journal::get_setting(*conn, key);
  }
  void store(const std::string& key, const std::string& value) {
    auto conn = state_->db->lock();
    journal::set_setting(*conn, key, value);
  }

  // Declared before pending_, which is built from it. Both share the one object, so a release or
  // error set here by a test is what the next command sees.
  std::shared_ptr<ScriptedFacility> facility_ = std::make_shared<ScriptedFacility>();
  std::shared_ptr<app::PendingUpdate> pending_ =
      std::make_shared<app::PendingUpdate>(facility_, "https://releases.example");
  // The fixture keeps its own pointer so that a test can read the state after the command has
  // signalled.
  std::shared_ptr<app::BootHealth> health_ = std::make_shared<app::BootHealth>();
};

TEST_F(UpdaterCommands, EveryUpdateCommandIsInTheTable) {
  for (const char* name : {"updater_check", "updater_download", "updater_install", "frontend_healthy",
                           "get_release_channel", "set_release_channel", "get_auto_update_enabled",
                           "set_auto_update_enabled", "get_auto_update_prompted", "set_auto_update_prompted",
                           "get_last_update_attempt", "set_last_update_attempt", "open_settings_pane",
                           "available_settings_panes", "open_trash", "share_text", "system_restart"})
    EXPECT_TRUE(dispatcher_.knows(name)) << name;
}

TEST_F(UpdaterCommands, PreferencesReadByExactComparisonAndChannelsAreReturnedAsStored) {
  // Nothing is stored yet, so these four are the defaults for a missing row.
  EXPECT_EQ(ok("get_release_channel"), "desktop");
  EXPECT_EQ(ok("get_auto_update_enabled"), true);
  EXPECT_EQ(ok("get_auto_update_prompted"), false);
  EXPECT_EQ(ok("get_last_update_attempt"), nullptr);

  // Pairs the raw text in the settings table with the answer its getter must give. For example
  // "FALSE" still reads as true, because only "false" matches, and "beta" is returned although the
  // setter would refuse it.
  struct Case {
    const char* getter;
    const char* key;
    const char* stored;
    ojson reads;
  } cases[] = {
      {"get_release_channel", "release_channel", "beta", "beta"},
      {"get_release_channel", "release_channel", "Canary", "Canary"},
      {"get_auto_update_enabled", "auto_update_enabled", "false", false},
      {"get_auto_update_enabled", "auto_update_enabled", "False", true},
      {"get_auto_update_enabled", "auto_update_enabled", "FALSE", true},
      {"get_auto_update_enabled", "auto_update_enabled", "", true},
      {"get_auto_update_prompted", "auto_update_prompted", "true", true},
      {"get_auto_update_prompted", "auto_update_prompted", "True", false},
      {"get_last_update_attempt", "last_update_attempt", "", ""},
      {"get_last_update_attempt", "last_update_attempt", "1.56.0|1700000000000", "1.56.0|1700000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.getter) + " with '" + c.stored + "'");
    // Writes straight to the table, since the setters could not produce several of these texts.
    store(c.key, c.stored);
    EXPECT_EQ(ok(c.getter), c.reads);
  }
}

TEST_F(UpdaterCommands, SettersStoreTheirTextsAndABadChannelStoresNothing) {
  EXPECT_EQ(ok("set_release_channel", {{"channel", "canary"}}), nullptr);
  EXPECT_EQ(stored("release_channel"), "canary");
  // None of these equals "canary" or "desktop" exactly, and after each refusal the channel stored
  // above must still be there.
  for (const char* bad : {"Desktop", "CANARY", "beta", ""}) {
    EXPECT_EQ(err("set_release_channel", {{"channel", bad}}), std::string("Invalid release channel: ") + bad);
    EXPECT_EQ(stored("release_channel"), "canary");
  }
  EXPECT_EQ(ok("set_release_channel", {{"channel", "desktop"}}), nullptr);
  EXPECT_EQ(stored("release_channel"), "desktop");

  for (bool v : {false, true}) {
    EXPECT_EQ(ok("set_auto_update_enabled", {{"enabled", v}}), nullptr);
    EXPECT_EQ(stored("auto_update_enabled"), v ? "true" : "false");
  }
  EXPECT_EQ(ok("set_auto_update_prompted"), nullptr);
  EXPECT_EQ(stored("auto_update_prompted"), "true");
  // The attempt is free text: the setter checks no format, and the getter returns it unchanged.
  EXPECT_EQ(ok("set_last_update_attempt", {{"value", "anything at all"}}), nullptr);
  EXPECT_EQ(ok("get_last_update_attempt"), "anything at all");
}

TEST_F(UpdaterCommands, StoreFailuresAreReportedWithTheStoresMessage) {
  // Without the table both reads and writes throw, which reaches the error branch of each helper.
  sql("DROP TABLE settings");
  for (const char* getter : {"get_release_channel", "get_auto_update_enabled", "get_auto_update_prompted",
                             "get_last_update_attempt"})
    EXPECT_EQ(err(getter).rfind("Failed to get setting: ", 0), 0u) << getter;
  EXPECT_EQ(err("set_auto_update_prompted").rfind("Failed to save setting: ", 0), 0u);
  // The channel is checked before the store is used, so this message is the same with the table
  // gone.
  EXPECT_EQ(err("set_release_channel", {{"channel", "Beta"}}), "Invalid release channel: Beta");
}

// The order of calls is the test: each one moves the same pending update a step on, from nothing
// found to found, downloaded and installed.
TEST_F(UpdaterCommands, CheckDownloadAndInstallAnswerTheFrontend) {
  EXPECT_EQ(err("updater_install"), "no pending update to install");
  EXPECT_EQ(err("updater_download"), "no pending update to download");
  // The facility has no release yet, so the check succeeds with null.
  EXPECT_EQ(ok("updater_check"), nullptr);
  facility_->release = release_of("1.56.0");
  EXPECT_EQ(ok("updater_check"), "1.56.0");
  // A successful check alone is not enough to install.
  EXPECT_EQ(err("updater_install"), "update not downloaded yet");
  EXPECT_EQ(ok("updater_download"), nullptr);
  facility_->install_error = "update install failed: disk full";
  EXPECT_EQ(err("updater_install"), "update install failed: disk full");
  // The next install succeeds without another download, so a failed install must keep the
  // downloaded update.
  facility_->install_error.reset();
  EXPECT_EQ(ok("updater_install"), nullptr);  // a real host never gets here: it restarted
  EXPECT_TRUE(app_->restart_requested());
  EXPECT_TRUE(fs::exists(data_dir() / "relaunched_after_update"));
}

TEST_F(UpdaterCommands, FrontendHealthyWakesTheWatchdogAndResetsTheCount) {
  // Any count other than 0 would do; it makes the reset visible.
  store("unhealthy_boot_count", "4");
  EXPECT_EQ(ok("frontend_healthy"), nullptr);
  EXPECT_TRUE(health_->healthy());
  EXPECT_EQ(stored("unhealthy_boot_count"), "0");

  // Second half: the reset now fails, yet the command must still answer null and leave exactly one
  // log line.
  sql("DROP TABLE settings");
  std::vector<std::string> lines;
  {
    // The inner block ends the capture before the lines are checked.
    ScopedLogSink sink([&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(ok("frontend_healthy"), nullptr);
  }
  ASSERT_EQ(lines.size(), 1u);
  // A search that may only match at position 0 is a test for the prefix; the store's own message
  // follows it.
  EXPECT_EQ(lines[0].rfind("[watchdog] healthy signal received but counter reset failed: ", 0), 0u) << lines[0];
}

// The whole way from the frontend: a feed on this machine, an archive signed by minisign,
// installed over a real folder.
TEST_F(UpdaterCommands, AnUpdateFromTheFeedIsCheckedDownloadedVerifiedAndInstalled) {
  app::testing::MinisignKey key;
  tolk::testing::TestHttpServer server;
  // The program file holds just its version, so reading it later tells which version is installed.
  std::string archive = app::testing::TarWriter().marker().dir("bin").file("bin/tolk", "1.56.0", 0755).bytes();
  // The entry is keyed by this machine's update target, and the signature covers the exact archive
  // bytes served below.
  json feed = {{"version", "1.56.0"},
               {"platforms",
                {{app::update_target(),
                  {{"url", server.base_url() + "/files/tolk.tar"},
                   {"signature", app::testing::base64(key.sign(archive, "tolk 1.56.0"))}}}}}};
  // Only the canary path is served, so the check finds the feed only if it uses the stored
  // channel.
  server.on("GET", "/canary/latest.json", [&](const auto&) {
    tolk::testing::ScriptedResponse r;
    r.body = feed.dump();
    return r;
  });
  server.on("GET", "/files/tolk.tar", [&](const auto&) {
    tolk::testing::ScriptedResponse r;
    r.body = archive;
    return r;
  });

  // Sets up the existing installation: an older program file and the install marker, which the
  // archive carries too.
  fs::path installed = root() / "opt/Tolk";
  tolk::testing::write_file(installed / "bin/tolk", "1.55.0");
  tolk::testing::write_file(installed / std::string(app::archive_install::kInstallMarker), "");
  app::FeedUpdaterConfig config;
  config.current_version = "1.55.0";
  config.public_key = key.public_key_base64();
  config.target = app::update_target();
  config.install_dir = installed;
  // A second app handle is needed because the fixture's own holds the scripted facility. It shares
  // the fixture's AppState, and with it the database, but has its own PendingUpdate.
  auto real = std::make_shared<app::HeadlessAppHandle>();
  real->state().manage(state_, "AppState");
  real->state().manage(std::make_shared<app::PendingUpdate>(std::make_shared<app::FeedUpdater>(config),
                                                            server.base_url()),
                       "PendingUpdate");
  // Dispatches against the second handle and blocks until the answer callback fulfils the promise.
  // The callback holds a share of the promise, which keeps it alive until then.
  auto call_on = [&](const std::string& name) {
    auto p = std::make_shared<std::promise<CommandAnswer>>();
    auto f = p->get_future();
    app::CommandCall c{name, json::object(), [p](CommandAnswer a) { p->set_value(std::move(a)); }, real};
    EXPECT_TRUE(dispatcher_.dispatch(c));
    return f.get();
  };

  store("release_channel", "canary");
  EXPECT_EQ(call_on("updater_check").value, "1.56.0");
  EXPECT_TRUE(call_on("updater_download").ok);
  ASSERT_FALSE(real->emitted().empty());
  // The last progress event must report the full size on both sides.
  EXPECT_EQ(real->emitted().back().payload,
            (json{{"downloaded", archive.size()}, {"total", archive.size()}}));
  // Downloading must leave the installed folder alone; only the install step below replaces the
  // file.
  EXPECT_EQ(read_file(installed / "bin/tolk"), "1.55.0");
  auto install = call_on("updater_install");
  EXPECT_TRUE(install.ok) << install.error;
  EXPECT_EQ(read_file(installed / "bin/tolk"), "1.56.0");
  EXPECT_TRUE(real->restart_requested());
}

}  // namespace
}  // namespace tolk::commands
