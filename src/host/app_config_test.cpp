/*
 * Pins the built configuration to literal values, from identity and window to policy text and
 * plugin settings, and checks that validation refuses malformed ones. The tests read the shared
 * object from app_config(), and the failure cases alter a copy of it. Because the expected strings
 * are written out here, a changed version, host or directive has to be changed here too.
 */
#include "host/app_config.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "core/error.hpp"

namespace tolk::host {
namespace {

TEST(AppConfig, IdentityAndTheHiddenMainWindow) {
  const AppConfig& c = app_config();
  EXPECT_EQ(c.product_name, "Tolk");
  EXPECT_EQ(c.version, "1.55.0");
  EXPECT_EQ(c.identifier, "app.tolkhq.desktop");
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Tolk");
  EXPECT_EQ(w.width, 960);
  EXPECT_EQ(w.height, 780);
  EXPECT_EQ(w.min_width, 600);
  EXPECT_EQ(w.min_height, 560);
  EXPECT_FALSE(w.visible);
  EXPECT_TRUE(w.hidden_title);
  EXPECT_EQ(w.background.r, 15);
  EXPECT_EQ(w.background.g, 23);
  EXPECT_EQ(w.background.b, 41);
  EXPECT_EQ(w.background.a, 255);
  // Comparing addresses shows that the lookup returns the stored window itself, not a copy.
  EXPECT_EQ(find_window("main"), &w);
  EXPECT_EQ(find_window("settings"), nullptr);
  EXPECT_FALSE(c.asset_protocol_enabled);
  EXPECT_TRUE(c.asset_protocol_scope.empty());
  EXPECT_NO_THROW(validate_config(c));
}

TEST(AppConfig, PolicyTextHasTheTenDirectivesInOrder) {
  EXPECT_EQ(configured_csp(),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; "
            "img-src 'self' asset: https://asset.localhost data:; "
            "connect-src 'self' ipc: http://ipc.localhost https://analytics.tolkhq.app "
            "https://analytics-assets.tolkhq.app; "
            "object-src 'none'; base-uri 'self'; frame-ancestors 'none'; "
            "frame-src tolksurface: http://tolksurface.localhost");
}

TEST(AppConfig, PluginSettings) {
  const ojson& p = app_config().plugins;
  EXPECT_EQ(p.at("deep-link").dump(), R"({"desktop":{"schemes":["tolk"]},"mobile":[]})");
  const ojson& u = p.at("updater");
  EXPECT_EQ(u.size(), 2u);
  EXPECT_EQ(u.at("endpoints").dump(), R"(["https://releases.tolkhq.app/canary/latest.json"])");
  // The key is the Base64 of a minisign public-key file: a comment line and the key line.
  std::string key = u.at("pubkey").get<std::string>();
  ASSERT_EQ(key.size(), 152u);
  std::string decoded(key.size(), '\0');
  std::size_t len = 0;
  // With no end pointer passed, decoding fails if characters are left over, so the whole key must
  // be Base64. The 152 characters yield at most 114 bytes, which fit the buffer of 152.
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), key.data(),
                              key.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  decoded.resize(len);
  EXPECT_EQ(decoded.rfind("untrusted comment: minisign public key ", 0), 0u);
  EXPECT_EQ(decoded.substr(decoded.find('\n') + 1, 2), "RW");
}

TEST(AppConfig, ValuesThatDoNotParseStopTheStart) {
  AppConfig c = app_config();
  c.version = "1.55";
  EXPECT_THROW(validate_config(c), Error);
  // Restoring the good copy leaves one bad value per case, so the Error can come only from that
  // value.
  c = app_config();
  c.version = "01.55.0";
  EXPECT_THROW(validate_config(c), Error);
  c = app_config();
  c.dev_url = "localhost:1420";
  EXPECT_THROW(validate_config(c), Error);
}

}  // namespace
}  // namespace tolk::host
