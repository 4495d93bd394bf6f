/*
 * Tests the table of contents against real files in a temporary knowledge folder, then the record
 * of texts already shown in a session. The table tests write notes, ask for the text and compare
 * it, using repeated calls on the same folder to tell a cached answer from a rebuilt one.
 */
#include "knowledge/toc.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "knowledge/knowledge_seen.hpp"
#include "knowledge/knowledge_test_util.hpp"

namespace tolk::knowledge {
namespace {

namespace fs = std::filesystem;
using TocTest = test::KnowledgeTest;

// Covers the forms a line can take. The 100-character description is cut to 64 under software but
// stays whole for the flat playbook, and step-2.md adds no line because its folder is already
// listed.
TEST_F(TocTest, ListsNotesByCategoryWithSummaries) {
  EXPECT_EQ(knowledge_toc_cached(kd), "");  // only empty category folders
  note("devices/office-printer.md", "---\ndescription: HP LaserJet on the 2nd floor, duplex tray 2\n---\n");
  note("issues/2025-03-07-vpn.md", "# VPN drops after sleep\n");
  note("issues/plain-name.md", "# Plain name\n");  // the title its file name gives
  note("software/long.md", "---\ndescription: " + std::string(100, 'x') + "\n---\n");
  note("playbooks/reset-wifi/playbook.md", "---\ndescription: Forget and rejoin the network\n---\n");
  note("playbooks/reset-wifi/step-2.md", "module");
  note("playbooks/bare/notes.md", "no main file");
  note("playbooks/flat.md", "---\ndescription: " + std::string(100, 'y') + "\n---\n");
  EXPECT_EQ(knowledge_toc_cached(kd),
            "## Knowledge Base\nUse knowledge_search to find files, knowledge_read to read them.\n\n"
            "devices:\n- office-printer — HP LaserJet on the 2nd floor, duplex tray 2\n\n"
            "issues:\n- 2025-03-07-vpn — VPN drops after sleep\n- plain-name\n\n"
            "playbooks:\n- bare\n- flat — " + std::string(100, 'y') + "\n- reset-wifi — Forget and rejoin the network\n\n"
            "software:\n- long — " + std::string(64, 'x'));
}

TEST_F(TocTest, RebuiltWhenATopLevelNoteChangesOnly) {
  note("devices/printer.md", "# Printer\n");
  note("playbooks/reset/playbook.md", "---\ndescription: First\n---\n");
  const std::string first = knowledge_toc_cached(kd);
  note("playbooks/reset/playbook.md", "---\ndescription: Second, longer\n---\n");
  // The old text still being returned proves that the cache answered, since a rebuild would show
  // the second description.
  EXPECT_EQ(knowledge_toc_cached(kd), first);  // below the two levels the fingerprint sees

  // The longer title changes the file's size, so this rebuild does not depend on the clock.
  note("devices/printer.md", "# Laser printer\n");
  EXPECT_NE(knowledge_toc_cached(kd).find("- printer — Laser printer"), std::string::npos);

  // Only the modification time moves: rebuilt as well.
  note("devices/scanner.md", "# Scanner\n");
  (void)knowledge_toc_cached(kd);
  // "# Scanner" and "# Copier!" have the same length, which leaves the size part of the
  // fingerprint as it was.
  tolk::testing::write_file(kd / "devices" / "scanner.md", "# Copier!\n");
  // A full hour ahead keeps the new time distinct even where file times are coarse.
  fs::last_write_time(kd / "devices" / "scanner.md", fs::file_time_type::clock::now() + std::chrono::hours(1));
  EXPECT_NE(knowledge_toc_cached(kd).find("Copier!"), std::string::npos);
}

// Texts recorded outside a session form a group of their own, which session "a" does not see.
TEST(KnowledgeSeenTest, TextsAreFiledUnderTheirSession) {
  KnowledgeSeen seen;
  seen.record("outside any session");
  EXPECT_TRUE(seen.was_shown("outside any session"));
  with_session("a", [&] {
    EXPECT_FALSE(seen.was_shown("outside any session"));
    seen.record("note text");
    EXPECT_TRUE(seen.was_shown("note text"));
    // One trailing space makes it a different text.
    EXPECT_FALSE(seen.was_shown("note text "));
    with_session("b", [&] { EXPECT_FALSE(seen.was_shown("note text")); });
    // Leaving the inner session brings back the outer one, not the state without a session.
    EXPECT_EQ(current_session(), "a");
  });
  EXPECT_EQ(current_session(), std::nullopt);
  EXPECT_NE(KnowledgeSeen::hash("a"), KnowledgeSeen::hash("b"));
}

}  // namespace
}  // namespace tolk::knowledge
