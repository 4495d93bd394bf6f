// The golden app-view card, shared with the frontend's tests as a file under
// tests/fixtures/cards/: the exact payload text the core stores for a startup-items inventory
// that rendered its view, followed by one line feed. Fails when the payload drifts from its
// file. After a deliberate change, rewrite it and review the diff:
//   TOLK_WRITE_CARD_FIXTURES=1 build/src/agent/tolk_agent_test --gtest_filter='AppCardFixtureTest.*'
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "agent/history_rewrite.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"

#ifndef TOLK_SOURCE_DIR
#define TOLK_SOURCE_DIR "."
#endif

namespace tolk::agent {
namespace {

TEST(AppCardFixtureTest, LoginItemsPayloadMatchesTheSharedFile) {
  // Names and paths carry markup on purpose: the picker must show them as text.
  const json data = json::parse(R"({
    "rows":[
      {"id":"li-1","name":"Zoom","path":"/Applications/zoom.us.app","kind":"login_item","safe_to_disable":true},
      {"id":"la-2","name":"<b>Updater</b>","path":"~/Library/LaunchAgents/com.example.updater.plist","kind":"launch_agent","safe_to_disable":true},
      {"id":"ld-3","name":"Backup helper","path":"/Library/LaunchDaemons/com.example.backup.plist","kind":"launch_daemon","safe_to_disable":true},
      {"id":"ld-4","name":"Window server","path":"/System/Library/LaunchDaemons/com.apple.WindowServer.plist","kind":"launch_daemon","safe_to_disable":false},
      {"id":"bt-5","name":"Menu helper","path":"","kind":"background_task","safe_to_disable":true}
    ],
    "unreadable":["~/Library/LaunchAgents/broken.plist"]})");
  const std::optional<std::string> payload = app_payload("ui://tolk/login-items", "mac_login_items_list", data);
  ASSERT_TRUE(payload);

  const auto path = std::filesystem::path(TOLK_SOURCE_DIR) / "tests" / "fixtures" / "cards" / "app_login_items.json";
  const char* write = std::getenv("TOLK_WRITE_CARD_FIXTURES");
  if (write && std::string(write) == "1") {
    std::ofstream(path, std::ios::binary) << *payload << '\n';
    return;
  }
  auto stored = read_file(path);
  ASSERT_TRUE(stored) << "missing fixture " << path;
  EXPECT_EQ(*stored, *payload + "\n");
}

}  // namespace
}  // namespace tolk::agent
