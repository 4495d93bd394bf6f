/*
 * Checks the naming helpers and the file operations on the knowledge folder. The first three
 * suites are plain tables over slugify, strip_date_prefix and extract_title and touch no disk. The
 * others run on the KnowledgeTest fixture, plant notes and symbolic links with note() and
 * create_symlink, and then look at what is left on disk as well as at the returned value or the
 * error text.
 */
#include "knowledge/knowledge.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "knowledge/knowledge_identity.hpp"
#include "knowledge/knowledge_test_util.hpp"

namespace tolk::knowledge {
namespace {

namespace fs = std::filesystem;
using test::KnowledgeTest;

TEST(Slugify, Cases) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Office Printer (2nd floor)!", "office-printer-2nd-floor"},
      {"---", "untitled"},
      {"", "untitled"},
      {"Café Übersicht", "café-übersicht"},
      {"printer.md", "printer-md"},
      {"../../etc", "etc"},
      {"HP LaserJet Pro M404n", "hp-laserjet-pro-m404n"},
  };
  // Slashes and dots do not survive: '../../etc' shrinks to 'etc' and 'printer.md' becomes
  // 'printer-md'. Letters outside ASCII stay and are lowercased, and a name with nothing usable,
  // such as '---', becomes 'untitled'.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(slugify(c.in), c.out);
  }
}

TEST(StripDatePrefix, Cases) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"2025-03-07-printer-reset", "printer-reset"}, {"2025-03-printer", "printer"},
      {"2025-03-07", "2025-03-07"},                  {"2025-03-32-x", "32-x"},
      {"2025-13-01-x", "2025-13-01-x"},              {"1999-03-07-x", "1999-03-07-x"},
      {"2025-03-07-", "07-"},                        {"2025-03-", "2025-03-"},
      {"printer", "printer"},
  };
  // The longest valid date goes, as long as something is left after it: in '2025-03-32-x' 32 is no
  // day, so only '2025-03-' is cut and '32-x' stays. '2025-03-07-' would end up empty, so it too
  // loses just year and month. Month 13 or the year 1999 leaves the name whole.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(strip_date_prefix(c.in), c.out);
  }
}

TEST(ExtractTitle, HeadingOrFileName) {
  // The bare '#' has no text and is passed over; the indented heading counts, is trimmed, and wins
  // over the later one.
  EXPECT_EQ(extract_title("#\ntext\n  # Printer  \n# Later", "x.md"), "Printer");
  // A level-two heading is no title, so the file name serves: dashes become spaces and the first
  // letter is raised. That raising can lengthen the text, as the last case shows with 'ß' turning
  // into 'SS'.
  EXPECT_EQ(extract_title("## Setup\n", "office-printer.md"), "Office printer");
  EXPECT_EQ(extract_title("", ".md"), "Untitled");
  EXPECT_EQ(extract_title("", "a.md.md"), "A");
  EXPECT_EQ(extract_title("", "ßig.md"), "SSig");
}

TEST_F(KnowledgeTest, InitCreatesEveryCategory) {
  for (auto c : kCategories) EXPECT_TRUE(fs::is_directory(kd / c)) << c;
}

TEST_F(KnowledgeTest, SafeResolveRefusesEscapesBeforeCreatingAnything) {
  fs::create_directories(root() / "outside");
  fs::create_symlink(root() / "outside", kd / "linked");
  struct Case {
    std::string relative;
    std::string error;
  } cases[] = {
      {"../x.md", "Path traversal rejected: ../x.md"},
      {"/etc/x.md", "Path traversal rejected: /etc/x.md"},
      {"a/../../x.md", "Path traversal rejected: a/../../x.md"},
      {std::string("devices/x\0.md", 13), std::string("Path traversal rejected: devices/x\0.md", 38)},
      // A linked folder pointing out: refused before the folder below it is made.
      {"linked/new/x.md", "Path traversal rejected: linked/new/x.md"},
      {"linked/x.md", "Path traversal rejected: linked/x.md"},
      {"devices/..", "Missing filename"},
  };
  // The NUL case builds its strings with explicit lengths, 13 and 25 + 13 = 38, since a plain
  // literal would end at the NUL.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    try {
      (void)safe_resolve(kd, c.relative);
      ADD_FAILURE() << "resolved";
    } catch (const Error& e) {
      EXPECT_EQ(e.chain().front(), c.error);
    }
  }
  EXPECT_FALSE(fs::exists(root() / "outside" / "new"));
  EXPECT_FALSE(fs::exists(root() / "x.md"));
}

TEST_F(KnowledgeTest, SafeResolveCreatesParentsInside) {
  // 'a' is made on the way although the result lies beside it. Results are compared with the
  // canonical folder because the temporary directory may itself sit behind a link.
  EXPECT_EQ(safe_resolve(kd, "a/../b.md"), fs::canonical(kd) / "b.md");
  EXPECT_TRUE(fs::is_directory(kd / "a"));
  EXPECT_EQ(safe_resolve(kd, "devices/"), fs::canonical(kd) / "devices");
  EXPECT_EQ(safe_resolve(kd, "devices/new/x.md"), fs::canonical(kd) / "devices" / "new" / "x.md");
  EXPECT_TRUE(fs::is_directory(kd / "devices" / "new"));
}

TEST_F(KnowledgeTest, NotesAreNeverWrittenOrReadThroughALink) {
  test::KnowledgeTest::note("../secret.txt", "outside");
  fs::create_symlink(data_dir() / "secret.txt", kd / "devices" / "x.md");
  // Resolving accepts a link as the last component; the refusal comes when the note is opened, as
  // ELOOP.
  fs::path resolved = safe_resolve(kd, "devices/x.md");
  EXPECT_EQ(write_note(resolved, "overwrite").value(), ELOOP);
  std::error_code ec;
  EXPECT_FALSE(read_note(resolved, ec));
  EXPECT_EQ(ec.value(), ELOOP);
  EXPECT_EQ(read_utf8(data_dir() / "secret.txt"), "outside");
}

TEST_F(KnowledgeTest, CollectTakesTwoLevelsSorted) {
  note("top.md", "t");
  note("devices/b.md", "b");
  note("devices/a.md", "a");
  note("devices/notes.txt", "x");
  note("playbooks/reset/playbook.md", "p");
  std::vector<std::string> names;
  for (const auto& [rel, full] : collect_files_under(kd, "")) names.push_back(rel);
  EXPECT_EQ(names, (std::vector<std::string>{"devices/a.md", "devices/b.md", "top.md"}));
  names.clear();
  // Two levels means the folder itself and its direct subfolders, so the playbook two folders down
  // shows up only once the walk starts at 'playbooks'.
  for (const auto& [rel, full] : collect_files_under(kd / "playbooks", "playbooks")) names.push_back(rel);
  EXPECT_EQ(names, (std::vector<std::string>{"playbooks/reset/playbook.md"}));
}

TEST_F(KnowledgeTest, ListTreeGivesEntriesWithOrigins) {
  note("devices/office-printer.md", "---\ndescription: HP on floor 2\nemoji: 🖨\n---\n# Office printer\n");
  note("playbooks/reset-wifi/playbook.md", "---\nname: reset-wifi\ndescription: Rejoin\n---\n");
  note("playbooks/flat.md", "no front matter");
  auto all = list_knowledge_tree(kd, std::nullopt);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(to_compact(to_json(all[0])),
            R"({"category":"devices","filename":"office-printer.md","path":"devices/office-printer.md",)"
            R"("title":"Office printer","source":null,"description":"HP on floor 2","emoji":"🖨"})");
  EXPECT_EQ(all[1].path, "playbooks/flat.md");
  EXPECT_EQ(all[1].source, "local");
  EXPECT_EQ(all[2].path, "playbooks/reset-wifi/playbook.md");
  EXPECT_EQ(all[2].source, "bundled");
  EXPECT_EQ(list_knowledge_tree(kd, std::string("devices")).size(), 1u);
  // An unknown, escaping or nested category gives an empty list, not an exception.
  for (std::string bad : {"nosuch", "../..", "devices/x"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(list_knowledge_tree(kd, bad).empty());
  }
}

TEST_F(KnowledgeTest, DeleteRemovesNotesOnly) {
  note("devices/x.md", "x");
  delete_knowledge_file(kd, "devices/x.md");
  EXPECT_FALSE(exists("devices/x.md"));
  auto message = [&](const std::string& rel) {
    try {
      delete_knowledge_file(kd, rel);
    } catch (const Error& e) {
      return e.chain().front();
    }
    return std::string("deleted");
  };
  EXPECT_EQ(message("devices/x.md"), "File not found: devices/x.md");
  note("playbooks/reset-wifi/playbook.md", "p");
  EXPECT_EQ(message("playbooks/reset-wifi"), "Failed to delete: playbooks/reset-wifi");
}

TEST_F(KnowledgeTest, DeletingAFolderPlaybookTakesItsModules) {
  // Near misses of 'playbooks/vpn': a longer name with the same start, a note beside the folder,
  // and the same folder name in another category.
  const std::vector<std::string> kept = {"playbooks/vpn2/playbook.md", "playbooks/vpn2/step-1.md", "playbooks/vpn.md",
                                         "devices/vpn/playbook.md", "playbooks/other/notes.md"};
  for (const auto& rel : kept) note(rel, "keep");
  note("playbooks/vpn/playbook.md", "# VPN");
  note("playbooks/vpn/step-1.md", "one");
  note("playbooks/vpn/assets/diagram.md", "two");
  // A link inside the folder goes with it; what it points at stays.
  tolk::testing::write_file(data_dir() / "outside.md", "mine");
  fs::create_symlink(data_dir() / "outside.md", kd / "playbooks" / "vpn" / "link.md");
  struct Case {
    std::string path;
    std::vector<std::string> gone;
  } cases[] = {
      // A module alone leaves its playbook in place.
      {"playbooks/vpn/step-1.md", {"playbooks/vpn/step-1.md"}},
      {"playbooks/vpn/playbook.md", {"playbooks/vpn/playbook.md", "playbooks/vpn/assets/diagram.md", "playbooks/vpn"}},
      // Named "playbook.md" outside the playbook folder, or deeper in it: one note only.
      {"devices/vpn/playbook.md", {"devices/vpn/playbook.md"}},
  };
  // The order matters: deleting a missing note throws, so the second case would fail if the first
  // had taken the whole folder.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    delete_knowledge_file(kd, c.path);
    for (const auto& rel : c.gone) EXPECT_FALSE(exists(rel)) << rel;
  }
  EXPECT_TRUE(fs::is_directory(kd / "devices" / "vpn"));
  EXPECT_TRUE(fs::exists(data_dir() / "outside.md"));
  // Nothing beside what was asked for is lost.
  for (const auto& rel : kept) {
    if (rel == "devices/vpn/playbook.md") continue;
    EXPECT_TRUE(exists(rel)) << rel;
  }
}

}  // namespace
}  // namespace tolk::knowledge
