/*
 * Runs the list, read and delete commands by name against a temporary knowledge directory, with ok
 * and err giving the answer or the failure text. The fixture swaps the note-sync hooks for
 * recorders, so a test can see which deletions were queued and when a flush followed. The search
 * index is asked directly to show whether a delete reached it.
 */
#include "commands/knowledge.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/command_fixture.hpp"
#include "knowledge/knowledge.hpp"
#include "knowledge/knowledge_index.hpp"
#include "knowledge/note_sync.hpp"

namespace tolk::commands {
namespace {

namespace fs = std::filesystem;
namespace kb = tolk::knowledge;

class KnowledgeCommandTest : public testing::CommandTest {
 protected:
  KnowledgeCommandTest() {
    state_->knowledge_dir = kb::init_knowledge_dir(data_dir());
    // The first hook's result says whether a deletion record was made, and a flush is expected
    // only after true. The hooks that were installed before are kept for the destructor.
    previous_ = kb::install_note_sync(kb::NoteSync{
        [this](const fs::path&, std::string_view rel, std::int64_t) {
          // Only category/name paths become deletion records, as the outbox decides.
          bool two_parts = std::count(rel.begin(), rel.end(), '/') == 1;
          if (two_parts) queued.emplace_back(rel);
          return two_parts;
        },
        [this](const fs::path& data) { flushed.push_back(data); }});
  }
  // The recorders capture this, so the earlier hooks must be back before the vectors they write to
  // are destroyed.
  ~KnowledgeCommandTest() override { kb::install_note_sync(previous_); }
  void note(const std::string& rel, const std::string& text) {
    tolk::testing::write_file(state_->knowledge_dir / rel, text);
  }
  // Searches the index in the database and not the directory, so a deleted note would still turn
  // up here until a reindex.
  std::vector<std::string> hits(const std::string& query) {
    std::vector<std::string> out;
    for (const auto& h : kb::knowledge_index::search(*state_->db->lock(), query, std::nullopt, 15))
      out.push_back(h.path);
    return out;
  }

  std::vector<std::string> queued;
  std::vector<fs::path> flushed;

 private:
  kb::NoteSync previous_;
};

TEST_F(KnowledgeCommandTest, ListAndRead) {
  note("devices/printer.md", "# Printer\n");
  note("playbooks/reset.md", "---\nname: reset\n---\n");
  auto all = ok("list_knowledge");
  ASSERT_EQ(all.size(), 2u);
  // The plain note under devices has a null source, while the playbook reports "bundled"; devices
  // also sorts ahead of playbooks.
  EXPECT_EQ(all[0]["source"], nullptr);
  EXPECT_EQ(all[1]["source"], "bundled");
  EXPECT_EQ(ok("list_knowledge", json{{"category", "devices"}}).size(), 1u);
  // An unknown category is an empty list, not a failure.
  EXPECT_EQ(ok("list_knowledge", json{{"category", "nosuch"}}), ojson::array());

  EXPECT_EQ(ok("read_knowledge_file", json{{"path", "devices/printer.md"}}), "# Printer\n");
  EXPECT_EQ(err("read_knowledge_file", json{{"path", "../secret.md"}}), "Invalid path: Path traversal rejected: ../secret.md");
  EXPECT_FALSE(fs::exists(data_dir() / "secret.md"));
  EXPECT_EQ(err("read_knowledge_file", json{{"path", "devices/none.md"}}), "Failed to read file: No such file or directory");
}

TEST_F(KnowledgeCommandTest, DeleteRebuildsTheIndexAndQueuesTheDeletion) {
  note("devices/printer.md", "# Printer\nzebra toner\n");
  note("playbooks/reset-wifi/step-2.md", "step");
  (void)kb::knowledge_index::reindex(*state_->db->lock(), state_->knowledge_dir);
  // Without this hit before the delete, the empty result after it would prove nothing.
  ASSERT_EQ(hits("zebra"), (std::vector<std::string>{"devices/printer.md"}));

  EXPECT_EQ(ok("delete_knowledge_file", json{{"path", "devices/printer.md"}}), nullptr);
  EXPECT_TRUE(hits("zebra").empty());
  EXPECT_EQ(queued, (std::vector<std::string>{"devices/printer.md"}));
  EXPECT_EQ(flushed, (std::vector<fs::path>{data_dir()}));

  // A module note: deleted and reindexed, but nothing to queue, so no flush.
  EXPECT_EQ(ok("delete_knowledge_file", json{{"path", "playbooks/reset-wifi/step-2.md"}}), nullptr);
  // The path has two slashes, so the recording hook returns false and the count stays at the one
  // flush from printer.md.
  EXPECT_EQ(flushed.size(), 1u);

  EXPECT_EQ(err("delete_knowledge_file", json{{"path", "devices/x.md"}}), "Failed to delete: File not found: devices/x.md");
  // The path is a directory, not a note. The prefix appears twice because the command puts its own
  // before a library message that already starts with the same words.
  EXPECT_EQ(err("delete_knowledge_file", json{{"path", "playbooks/reset-wifi"}}),
            "Failed to delete: Failed to delete: playbooks/reset-wifi");
}

}  // namespace
}  // namespace tolk::commands
