/*
 * Runs the three tools against a real folder and database and checks the text the model gets, the
 * JSON data and the files left on disk. One fixture builds the tools with writer and reader
 * sharing one KnowledgeSeen, and swaps the cloud sync for a recorder, so queued deletions can be
 * counted. Tests plant notes with note(), which bypasses the tools and so leaves the text unseen,
 * and then call write, search or the reader. The search tests add four notes and build the index
 * by hand before they start.
 */
#include "knowledge/knowledge_tools.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "knowledge/knowledge_identity.hpp"
#include "knowledge/knowledge_index.hpp"
#include "knowledge/knowledge_test_util.hpp"
#include "knowledge/note_sync.hpp"

namespace tolk::knowledge {
namespace {

namespace fs = std::filesystem;

// The write, search and read tools over one folder and database, as start-up builds them.
class KnowledgeToolsTest : public test::KnowledgeTest {
 protected:
  KnowledgeToolsTest()
      : db(open_db()),
        seen(std::make_shared<KnowledgeSeen>()),
        writer(kd, seen, db),
        searcher(kd, db),
        reader(kd, seen) {
    // The lambdas hold `this`, so the sync that was installed before has to return while the
    // fixture is still alive; the destructor does that. Each queued entry is written as data
    // folder name, colon, path, e.g. 'data:devices/x.md'.
    previous_sync_ = install_note_sync(NoteSync{
        [this](const fs::path& data, std::string_view rel, std::int64_t) {
          queued.push_back(data.filename().string() + ":" + std::string(rel));
          return true;
        },
        [this](const fs::path&) { ++flushes; }});
  }
  ~KnowledgeToolsTest() override { install_note_sync(previous_sync_); }

  tools::ToolResult write(const std::string& category, const std::string& filename, const std::string& content) {
    return writer.execute(json{{"category", category}, {"filename", filename}, {"content", content}});
  }
  tools::ToolResult search(json input) { return searcher.execute(input); }
  // Gives the outermost text of the error chain, so a failure wrapped with context shows the
  // context and not the system's reason.
  std::string error_of(const tools::Tool& tool, const json& input) {
    try {
      (void)tool.execute(input);
    } catch (const Error& e) {
      return e.chain().front();
    }
    return "no error";
  }
  // Files planted right after each other can have times too close to tell apart, so a test that
  // depends on the newest one sets the times itself.
  void set_mtime(const std::string& relative, int seconds_ago) {
    fs::last_write_time(kd / relative, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
  }

  // Members are built in this order, so the database and `seen` exist before the tools that take
  // them.
  std::shared_ptr<journal::SharedDb> db;
  std::shared_ptr<KnowledgeSeen> seen;
  WriteKnowledgeTool writer;
  KnowledgeSearchTool searcher;
  KnowledgeReadTool reader;
  std::vector<std::string> queued;
  int flushes = 0;

 private:
  NoteSync previous_sync_;
};

TEST_F(KnowledgeToolsTest, WriteNamesTheFileBySlugAndIndexesIt) {
  auto r = write("devices", "HP LaserJet Pro M404n", "# Printer\nduplex tray 2\n");
  EXPECT_EQ(r.output, "Saved knowledge file: devices/hp-laserjet-pro-m404n.md");
  EXPECT_EQ(r.data, (json{{"path", "devices/hp-laserjet-pro-m404n.md"}, {"folded_from", nullptr}}));
  EXPECT_EQ(read("devices/hp-laserjet-pro-m404n.md"), "# Printer\nduplex tray 2\n");
  // The lock lasts for this one expression only, so it is not held when the tool locks the
  // database again to reindex.
  auto hits = knowledge_index::search(*db->lock(), "duplex", std::nullopt, 15);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].title, "Printer");

  EXPECT_EQ(write("../../etc", "printer.md", "x").data["path"], "etc/printer-md.md");
  EXPECT_TRUE(exists("etc/printer-md.md"));
}

TEST_F(KnowledgeToolsTest, JournalNotesAreDatedToday) {
  ManualClock clock;
  ScopedClock scoped(clock);
  // The date in the given name is dropped and today's used, and 'Journal' is lowered to 'journal'.
  auto r = write("Journal", "2024-01-05-printer-fix", "day one");
  const std::string path = "journal/" + today_local() + "-printer-fix.md";
  EXPECT_EQ(r.data["path"], path);
  // Written earlier this session, so the same slug the same day replaces it.
  EXPECT_EQ(write("journal", "printer-fix", "day one, later").data["path"], path);
  EXPECT_EQ(read(path), "day one, later");
}

TEST_F(KnowledgeToolsTest, AnUnreadNoteIsRefusedUntilShown) {
  note("devices/printer.md", "# Printer\nold facts\n");
  auto refused = write("devices", "printer", "new facts");
  EXPECT_EQ(refused.output,
            "Refused: devices/printer.md already exists and you have not read it this session. Writing replaces the "
            "whole file, so this would drop what is already there. Its current content follows — merge your update "
            "into it and write again.\n\n---\n# Printer\nold facts\n");
  EXPECT_EQ(refused.data, (json{{"path", "devices/printer.md"},
                                {"refused", "unread_existing"},
                                {"content", "# Printer\nold facts\n"}}));
  EXPECT_EQ(read("devices/printer.md"), "# Printer\nold facts\n");

  // Another conversation has not been shown it either.
  with_session("other", [&] { EXPECT_TRUE(write("devices", "printer", "x").data.contains("refused")); });

  // The refusal showed it: the same call now goes through.
  EXPECT_FALSE(write("devices", "printer", "new facts").data.contains("refused"));
  EXPECT_EQ(read("devices/printer.md"), "new facts");

  // Handoffs are replaced without the check.
  note("handoffs/today.md", "earlier");
  EXPECT_FALSE(write("handoffs", "today", "later").data.contains("refused"));
}

TEST_F(KnowledgeToolsTest, OnlyAWholeReadCountsAsShown) {
  note("devices/printer.md", "l0\nl1\nl2\n");
  (void)reader.execute(json{{"path", "devices/printer.md"}, {"offset", 1}});
  EXPECT_TRUE(write("devices", "printer", "x").data.contains("refused"));

  note("devices/scanner.md", "l0\nl1\n");
  // Read and write have to run in the same session, because what was shown is kept per session.
  with_session("s1", [&] {
    (void)reader.execute(json{{"path", "devices/scanner.md"}});
    EXPECT_FALSE(write("devices", "scanner", "y").data.contains("refused"));
  });
}

TEST_F(KnowledgeToolsTest, TextThatIsNotUtf8CountsAsExisting) {
  // A lone 0xE9 byte is 'é' in Latin-1 but not valid UTF-8.
  note("devices/blob.md", "caf\xe9");
  auto r = write("devices", "blob", "replacement");
  ASSERT_TRUE(r.data.contains("refused"));
  // EF BF BD is U+FFFD, the replacement character. The text is recorded in this form, and the
  // second write compares the same form, which is why it passes.
  EXPECT_EQ(r.data["content"], "caf\xEF\xBF\xBD");
  EXPECT_EQ(read("devices/blob.md"), "caf\xe9");
  EXPECT_FALSE(write("devices", "blob", "replacement").data.contains("refused"));
}

TEST_F(KnowledgeToolsTest, ALinkAtTheTargetIsNeitherFollowedNorReplaced) {
  tolk::testing::write_file(root() / "outside.md", "outside");
  fs::create_symlink(root() / "outside.md", kd / "devices" / "printer.md");
  // Reading through the link fails, so no refusal quotes the outside text; the write then fails on
  // the link itself.
  EXPECT_EQ(error_of(writer, json{{"category", "devices"}, {"filename", "printer"}, {"content", "x"}}),
            "Failed to write devices/printer.md");
  EXPECT_EQ(*read_utf8(root() / "outside.md"), "outside");
  EXPECT_EQ(error_of(reader, json{{"path", "devices/printer.md"}}), "File not found: devices/printer.md");
}

// A category folder swapped for a link to the outside while the tool writes into it, over
// and over: whatever the timing, no write lands outside and no outside text comes back.
TEST_F(KnowledgeToolsTest, AFolderSwappedForALinkNeverLetsAWriteOrReadEscape) {
  const fs::path outside = root() / "outside";
  fs::create_directories(outside);
  tolk::testing::write_file(outside / "x.md", "outside text");
  const fs::path swapped = kd / "swapped";
  std::atomic<bool> stop = false;
  std::thread swapper([&] {
    // Errors are ignored: the tool may create the folder or put a note in it between two steps,
    // and the next round clears up.
    std::error_code ec;
    while (!stop.load()) {
      fs::create_directory(swapped, ec);
      fs::remove_all(swapped, ec);  // a link is removed, never followed
      fs::create_directory_symlink(outside, swapped, ec);
      fs::remove(swapped, ec);
    }
  });
  int escaped = 0;
  for (int i = 0; i < 500; ++i) {
    try {
      const auto r = write("swapped", "x", "inside text");
      // A refusal quotes the note it found, so outside text in the output would mean that a read
      // went through the link. A refusal quoting 'inside text' is an expected outcome.
      if (tolk::contains(r.output, "outside text")) ++escaped;
    } catch (const Error&) {
      // refused: the folder was a link at that moment
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(escaped, 0);
  EXPECT_EQ(read_utf8(outside / "x.md"), "outside text");
  // Only x.md may be there; a second entry would be a write that escaped.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

TEST_F(KnowledgeToolsTest, FoldRenamesTheNewestDatedFile) {
  note("devices/2025-01-02-printer.md", "older");
  note("devices/2025-02-11-printer.md", "newer");
  note("devices/2025-02-11-printer.txt", "not a note");
  note("devices/2025-02-11-printers.md", "another topic");
  // Both dated notes fit the topic 'printer', so the modification time decides, not the date in
  // the name.
  set_mtime("devices/2025-01-02-printer.md", 100);
  set_mtime("devices/2025-02-11-printer.md", 10);
  (void)reader.execute(json{{"path", "devices/2025-02-11-printer.md"}});

  // Reading the dated note above is what lets this through: the check goes by the text shown, not
  // by the path, so the rename does not make it unseen.
  auto r = write("devices", "printer", "merged");
  EXPECT_EQ(r.output,
            "Saved knowledge file: devices/printer.md (folded in the earlier devices/2025-02-11-printer.md — one "
            "file per topic now)");
  EXPECT_EQ(r.data["folded_from"], "devices/2025-02-11-printer.md");
  EXPECT_EQ(read("devices/printer.md"), "merged");
  EXPECT_FALSE(exists("devices/2025-02-11-printer.md"));
  EXPECT_TRUE(exists("devices/2025-01-02-printer.md"));
  EXPECT_TRUE(exists("devices/2025-02-11-printers.md"));
  // A saved write's fold is the harness's to queue.
  EXPECT_TRUE(queued.empty());
}

TEST_F(KnowledgeToolsTest, AFoldThenRefusedIsStillQueuedForCloudSync) {
  note("devices/2025-02-11-printer.md", "dated, never read");
  // The fold happens before the check, so the refused call has already renamed the note. The old
  // name is therefore queued for deletion at this point.
  auto r = write("devices", "printer", "new");
  EXPECT_EQ(r.data["refused"], "unread_existing");
  EXPECT_EQ(r.data["content"], "dated, never read");
  EXPECT_EQ(read("devices/printer.md"), "dated, never read");
  EXPECT_FALSE(exists("devices/2025-02-11-printer.md"));
  EXPECT_EQ(queued, (std::vector<std::string>{"data:devices/2025-02-11-printer.md"}));
  EXPECT_EQ(flushes, 1);
}

TEST_F(KnowledgeToolsTest, AFoldNeverReplacesAFile) {
  note("network/2023-05-05-2024-01-06-wifi.md", "old");
  note("network/2024-01-06-wifi.md", "kept: never overwritten by a fold");
  // One date is stripped for the topic, '2024-01-06-wifi', and a second for the stem, 'wifi'. The
  // 2023 file without its first date fits the topic, but its new name, network/2024-01-06-wifi.md,
  // is taken, so the rename fails, both files stay and the text goes to wifi.md.
  auto r = write("network", "2024-01-05-2024-01-06-wifi", "x");
  EXPECT_EQ(r.data["path"], "network/wifi.md");
  EXPECT_EQ(read("network/2024-01-06-wifi.md"), "kept: never overwritten by a fold");
  EXPECT_TRUE(exists("network/2023-05-05-2024-01-06-wifi.md"));
}

TEST_F(KnowledgeToolsTest, MissingInputsAndTraversalAreErrors) {
  EXPECT_EQ(error_of(writer, json{{"filename", "x"}, {"content", "y"}}), "Missing 'category'");
  EXPECT_EQ(error_of(writer, json{{"category", "x"}, {"filename", 5}, {"content", "y"}}), "Missing 'filename'");
  EXPECT_EQ(error_of(writer, json{{"category", "x"}, {"filename", "x"}}), "Missing 'content'");
  EXPECT_EQ(error_of(reader, json{{"path", 5}}), "Missing 'path'");
  // The path check runs before the read, so an escaping path gets its own message rather than
  // 'File not found'.
  EXPECT_EQ(error_of(reader, json{{"path", "../x.md"}}), "Path traversal rejected: ../x.md");
  EXPECT_EQ(error_of(searcher, json{{"path", "x"}}), "Missing 'pattern'");
  EXPECT_EQ(error_of(searcher, json{{"pattern", "a"}, {"path", "../etc"}}), "Path traversal rejected: ../etc");
  EXPECT_EQ(error_of(reader, json{{"path", "nosuchcat/none.md"}}), "File not found: nosuchcat/none.md");
  EXPECT_FALSE(fs::exists(kd / "nosuchcat"));  // a read makes no folder
}

TEST_F(KnowledgeToolsTest, ReadRanges) {
  note("devices/ten.md", "l0\nl1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9\n");
  note("devices/crlf.md", "a\r\nb\r\n");
  struct Case {
    const char* name;
    json input;
    std::string text;
  } cases[] = {
      {"whole", json{{"path", "devices/crlf.md"}}, "a\r\nb\r\n"},
      {"range joins with LF", json{{"path", "devices/crlf.md"}, {"limit", 5}}, "a\nb"},
      {"middle", json{{"path", "devices/ten.md"}, {"offset", 2}, {"limit", 3}}, "l2\nl3\nl4"},
      {"past the end", json{{"path", "devices/ten.md"}, {"offset", 50}}, ""},
      {"limit 0", json{{"path", "devices/ten.md"}, {"limit", 0}}, ""},
      {"bad offset is 0", json{{"path", "devices/ten.md"}, {"offset", 1.5}, {"limit", 1}}, "l0"},
      {"negative limit is none", json{{"path", "devices/ten.md"}, {"offset", 9}, {"limit", -3}}, "l9"},
      {"huge limit", json{{"path", "devices/ten.md"}, {"offset", 8}, {"limit", UINT64_MAX}}, "l8\nl9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = reader.execute(c.input);
    EXPECT_EQ(r.output, c.text);
    EXPECT_EQ(r.data, (json{{"content", c.text}, {"path", c.input["path"]}}));
  }
}

class KnowledgeSearchTest : public KnowledgeToolsTest {
 protected:
  // The notes are written straight to disk, past the write tool that would have indexed them, so
  // the index is built by hand at the end.
  KnowledgeSearchTest() {
    note("devices/office-printer.md", "# Office printer\nHP LaserJet, duplex tray 2\n");
    note("issues/vpn.md", "# VPN drops\nThe VPN drops after sleep.\nReconnect fixes it.\nError 809 shown.\n");
    note("top.md", "# Top\nloose note with 100% coverage\n");
    // Two folders down, which is deeper than the walk from the top reaches. That is why the full
    // listing counts three files and a search for 'printing' does not bring up this note.
    note("playbooks/reset/playbook.md", "# Reset\nprinter steps\n");
    (void)knowledge_index::reindex(*db->lock(), kd);
  }
};

TEST_F(KnowledgeSearchTest, RankedSearchUsesTheIndexAndItsSynonyms) {
  // No note contains 'printing', so the hit has to come from the index; a plain file walk would
  // find nothing. The heading 'best match first' belongs to the index answer too.
  auto r = search(json{{"pattern", "printing"}});
  EXPECT_EQ(r.output.substr(0, r.output.find('\n')), "1 file(s), best match first:");
  ASSERT_EQ(r.data["results"].size(), 1u);
  EXPECT_EQ(r.data["results"][0]["path"], "devices/office-printer.md");
  EXPECT_NE(r.output.find("- Office printer (`devices/office-printer.md`)\n  › "), std::string::npos);

  auto scoped = search(json{{"pattern", "drops"}, {"path", "issues/"}});
  ASSERT_EQ(scoped.data["results"].size(), 1u);
  EXPECT_EQ(scoped.data["results"][0]["path"], "issues/vpn.md");
}

TEST_F(KnowledgeSearchTest, QueriesAreDataNotSyntax) {
  // FTS5 operators, quotes, column filters and unbalanced brackets are only words or
  // separators here: no syntax error and no changed meaning.
  for (std::string q : {"\"vpn", "vpn NOT sleep", "title:vpn", "vpn)(", "NEAR(vpn sleep)", "vpn*", "^vpn", "-vpn"}) {
    SCOPED_TRACE(q);
    // Any line logged during the search fails the test, so an error that is only logged shows up
    // too.
    ScopedLogSink sink([](const std::string& line) { ADD_FAILURE() << line; });
    // The one VPN note also contains 'sleep', so 'vpn NOT sleep' would find nothing if NOT were
    // obeyed.
    auto hits = knowledge_index::search(*db->lock(), q, std::nullopt, 15);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].path, "issues/vpn.md");
  }
  // A scope is a plain prefix: "%" matches only itself.
  EXPECT_TRUE(knowledge_index::search(*db->lock(), "vpn", std::string("%"), 15).empty());
}

TEST_F(KnowledgeSearchTest, ListingWhenTheIndexFindsNothing) {
  auto all = search(json{{"pattern", "*"}});
  // Each top-level folder gets a heading; a note outside any folder is headed by its own name.
  EXPECT_EQ(all.output,
            "3 file(s):\n### devices\n- Office printer (`devices/office-printer.md`)\n\n### issues\n"
            "- VPN drops (`issues/vpn.md`)\n\n### top.md\n- Top (`top.md`)");
  auto bang = search(json{{"pattern", "!!!"}});
  EXPECT_EQ(bang.output, "No knowledge files match '!!!'.");
  EXPECT_EQ(bang.data, (json{{"results", json::array()}}));
  auto scoped = search(json{{"pattern", "*"}, {"path", "devices/"}});
  // The file walk keeps the scope as given and adds its own slash, hence two.
  EXPECT_EQ(scoped.data["results"][0]["path"], "devices//office-printer.md");
  auto missing = search(json{{"pattern", "x"}, {"path", "newcat/sub"}});
  EXPECT_EQ(missing.output, "Directory not found: newcat/sub");
  // A read-only tool makes no folder, not even one the scope names.
  EXPECT_FALSE(fs::exists(kd / "newcat"));
}

// A note that is a link to a file outside the folder is read by no search mode and by no
// rebuild of the index; reading a missing note makes no folder.
TEST_F(KnowledgeSearchTest, LinkedNotesAreNeverRead) {
  // One link leads to a file and one to a folder; both targets hold the same word, so a hit for it
  // would show that a link was followed.
  tolk::testing::write_file(data_dir() / "outside.md", "# Outside\nsecret-token-42\n");
  fs::create_symlink(data_dir() / "outside.md", kd / "devices" / "linked.md");
  fs::create_directories(data_dir() / "outside-folder");
  tolk::testing::write_file(data_dir() / "outside-folder" / "n.md", "# Far\nsecret-token-42\n");
  fs::create_symlink(data_dir() / "outside-folder", kd / "issues" / "linked-folder");
  (void)knowledge_index::reindex(*db->lock(), kd);
  EXPECT_TRUE(knowledge_index::search(*db->lock(), "secret-token-42", std::nullopt, 15).empty());
  for (const json& input : {json{{"pattern", "secret-token-42"}}, json{{"pattern", "secret-token-42"}, {"output_mode", "content"}},
                            json{{"pattern", "*"}}}) {
    SCOPED_TRACE(input.dump());
    const auto r = search(input);
    // A linked note may be listed by its name, but nothing of what it holds comes back.
    if (input["pattern"] != "*") {
      EXPECT_TRUE(r.data["results"].empty()) << r.output;
    }
    // These headings exist only inside the outside files; seeing one would mean a title was taken
    // from there.
    EXPECT_EQ(r.output.find("Outside"), std::string::npos);
    EXPECT_EQ(r.output.find("Far"), std::string::npos);
  }
  EXPECT_NE(error_of(reader, json{{"path", "newcat/sub/x.md"}}), "no error");
  EXPECT_FALSE(fs::exists(kd / "newcat"));
}

TEST_F(KnowledgeSearchTest, ContentModeShowsWindows) {
  // Context 0 makes each window a single line, so two neighbouring matches give two snippets. The
  // capitals do not matter.
  auto r = search(json{{"pattern", "DROPS"}, {"output_mode", "content"}, {"context", 0}});
  EXPECT_EQ(r.output, "Found 1 matching file(s):\n\n### VPN drops (`issues/vpn.md`)\n  # VPN drops\n"
                      "  The VPN drops after sleep.");
  EXPECT_EQ(r.data["results"][0]["snippets"], (json{"# VPN drops", "The VPN drops after sleep."}));

  // A match on line 0 with context 1 ("two" is no count) covers line 1 too; the scan
  // resumes after the window, so line 1 is not reported again.
  auto merged = search(json{{"pattern", "vpn"}, {"output_mode", "content"}, {"context", "two"}});
  EXPECT_EQ(merged.data["results"][0]["snippets"], (json{"# VPN drops\nThe VPN drops after sleep."}));

  EXPECT_EQ(search(json{{"pattern", "*"}, {"output_mode", "content"}}).output, "No knowledge files match '*'.");
  EXPECT_EQ(search(json{{"pattern", "Nowhere"}, {"output_mode", "content"}}).output,
            "No knowledge files match 'nowhere'.");
}

TEST_F(KnowledgeSearchTest, RebuildFollowsFilesChangedOnDisk) {
  EXPECT_FALSE(knowledge_index::search(*db->lock(), "vpn", std::nullopt, 15).empty());
  fs::remove(kd / "issues" / "vpn.md");
  note("issues/printer-jam.md", "# Jam\npaper stuck in tray\n");
  note("issues/latin1.md", "caf\xe9");
  // Counted are the office printer, the jam note and top.md: latin1.md is not valid UTF-8, and the
  // playbook lies too deep.
  EXPECT_EQ(knowledge_index::reindex(*db->lock(), kd), 3u);
  EXPECT_TRUE(knowledge_index::search(*db->lock(), "vpn", std::nullopt, 15).empty());
  auto hits = knowledge_index::search(*db->lock(), "frozen", std::nullopt, 15);  // synonym of "stuck"
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].path, "issues/printer-jam.md");
  EXPECT_NE(hits[0].snippet.find("stuck"), std::string::npos);
}

}  // namespace
}  // namespace tolk::knowledge
