// The application's playbook seeding and catalogue sync against the stand-in's catalogue,
// which serves the shipped set, in one process.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/client.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "devserver/e2e_fixture.hpp"
#include "devserver/server.hpp"
#include "knowledge/playbook_registry.hpp"
#include "knowledge/playbooks.hpp"
#include "knowledge/playbooks_sync.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::devserver {
namespace {

namespace fs = std::filesystem;
using backend::ConsumerAuth;
using knowledge::PlaybookSource;

class PlaybooksEndToEnd : public testing::DevServerTest {
 protected:
  PlaybooksEndToEnd() {
  }

};

TEST(ShippedPlaybooks, EachIsAPlaybookNamedLikeItsFile) {
  std::size_t seen = 0;
  for (const auto& e : fs::directory_iterator(shipped_playbooks_dir())) {
    // A folder playbook is named by its folder and holds its text in playbook.md; a single file is
    // named by its stem. So wifi-drops/playbook.md gives wifi-drops.
    fs::path main = e.is_directory() ? e.path() / "playbook.md" : e.path();
    std::string slug = e.is_directory() ? e.path().filename().string() : e.path().stem().string();
    if (slug == "TEMPLATE") continue;
    SCOPED_TRACE(slug);
    auto meta = knowledge::parse_frontmatter(read_file(main).value_or(""));
    // Fatal, as the checks below dereference meta.
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->name, slug);
    EXPECT_TRUE(knowledge::is_safe_catalog_name(slug));
    EXPECT_EQ(meta->source, PlaybookSource::Bundled);
    EXPECT_FALSE(knowledge::PlaybookState::from_content(slug, *read_file(main)).steps.empty());
    ++seen;
  }
  // Without this an empty folder would pass, the loop having checked nothing.
  EXPECT_GT(seen, 0u);
}

// Runs two syncs in order on one registry: the first has to change it, the second has to find
// nothing new. Both use the same data folder and device id, so the second can build on what the
// first stored.
TEST_F(PlaybooksEndToEnd, SeedThenSyncThenNotModified) {
  fs::path kd = data_dir() / "knowledge";
  // Seeding puts the shipped files into the knowledge folder before any sync has run, so
  // wifi-drops is still Bundled below.
  knowledge::SharedPlaybookRegistry shared(knowledge::PlaybookRegistry::init(kd, shipped_playbooks_dir()));
  std::map<std::string, PlaybookSource> before;
  for (const auto& m : shared.registry.metas()) before[m.name] = m.source;
  // at() throws for a missing name, which fails the test, whereas operator[] would add the name.
  EXPECT_EQ(before.at("wifi-drops"), PlaybookSource::Bundled);
  EXPECT_FALSE(before.contains("slow-startup-windows"));
  EXPECT_TRUE(fs::exists(kd / "playbooks" / "wifi-drops" / "reset-network-settings.md"));

  auto first = knowledge::fetch_and_sync(data_dir(), ConsumerAuth::device("dev-e2e"), shared);
  EXPECT_EQ(first.kind, knowledge::SyncOutcome::Kind::Updated);
  std::map<std::string, PlaybookSource> after;
  for (const auto& m : shared.registry.metas()) after[m.name] = m.source;
  EXPECT_EQ(after.at("bluetooth-pairing"), PlaybookSource::Server);
  EXPECT_EQ(after.at("slow-computer"), PlaybookSource::Server);
  EXPECT_EQ(after.at("wifi-drops"), PlaybookSource::Bundled);  // folder playbooks stay shipped
  EXPECT_FALSE(after.contains("slow-startup-windows"));

  auto second = knowledge::fetch_and_sync(data_dir(), ConsumerAuth::device("dev-e2e"), shared);
  EXPECT_EQ(second.debug_form(), "NotModified");
  // The map is keyed by name, so a name held twice would make the registry larger than the map.
  EXPECT_EQ(shared.registry.size(), after.size());
}

}  // namespace
}  // namespace tolk::devserver
