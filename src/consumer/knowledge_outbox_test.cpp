// The knowledge outbox: its records, the queue file, and the flush against a scripted backend.
#include "consumer/knowledge_outbox.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "consumer/backend_test_fixture.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"

namespace tolk::consumer::knowledge_outbox {
namespace {

namespace fs = std::filesystem;
using testing::BackendTest;
using testing::reply;
using tolk::testing::write_file;

// Goes through `outgoing`, so test records get the same compartment and slugs as real ones. The id
// must contain a slash, since the text before the first one is the category and the rest the name.
// The fixed default mtime makes two notes with the same id and body equal records.
OutgoingNote note(std::string doc_id, std::string body, std::int64_t mtime = 1) {
  auto slash = doc_id.find('/');
  return outgoing(doc_id.substr(0, slash), doc_id.substr(slash + 1), std::move(body), mtime);
}

TEST(KnowledgeRecords, CompartmentDocIdAndTombstones) {
  auto devices = outgoing("Devices", "HP LaserJet", "# Printer", 7);
  EXPECT_EQ(devices.compartment, "profile");
  EXPECT_EQ(devices.doc_id, "devices/hp-laserjet");
  EXPECT_FALSE(devices.deleted);
  EXPECT_EQ(outgoing("preferences", "x", "b", 0).compartment, "profile");
  EXPECT_EQ(outgoing("issues", "x", "b", 0).compartment, "case");

  // The ".md" ending is not part of the id. An empty `body_md` is still written out, while
  // `content_hash`, which is not set here, leaves no key at all.
  auto tomb = tombstone_from_path("issues/old-vpn.md", 42);
  ASSERT_TRUE(tomb);
  EXPECT_EQ(to_compact(to_json(*tomb)),
            R"({"compartment":"case","doc_id":"issues/old-vpn","body_md":"","mtime":42,"deleted":true})");

  struct Case {
    const char* path;
    std::optional<std::string> doc_id;
  };
  // The path is normalised before its pieces are counted: "journal/../devices/mac.md" comes down
  // to two pieces and passes, while a leading "..", a lone file name or three pieces give no
  // record.
  for (const Case& c : std::vector<Case>{{"issues/printer-jam.md", "issues/printer-jam"},
                                         {"./devices//mac.md", "devices/mac"},
                                         {"journal/../devices/mac.md", "devices/mac"},
                                         {" devices/mac.md ", "devices/mac"},
                                         {"../devices/mac.md", std::nullopt},
                                         {"mac.md", std::nullopt},
                                         {"a/b/c.md", std::nullopt}}) {
    SCOPED_TRACE(c.path);
    auto t = tombstone_from_path(c.path, 1);
    EXPECT_EQ(t ? std::optional(t->doc_id) : std::nullopt, c.doc_id);
    if (t) {
      EXPECT_TRUE(t->deleted && t->body_md.empty());
    }
  }
}

TEST(KnowledgeRecords, FromWriteInput) {
  struct Case {
    const char* name;
    json input;
    std::string path;
    std::optional<std::string> doc_id;
    bool deleted = false;
  };
  // The category comes from the input and only the file name from the written path, so "vpn.md"
  // without a folder still becomes "issues/vpn". Empty content is a deletion, but absent content
  // gives no record.
  const std::vector<Case> cases = {
      {"category from the input, name from the file", {{"category", " Network "}, {"content", "x"}},
       " network/home-wifi.md ", "network/home-wifi"},
      {"path without a folder", {{"category", "issues"}, {"content", "x"}}, "vpn.md", "issues/vpn"},
      {"empty content is a tombstone", {{"category", "issues"}, {"content", ""}}, "issues/a.md", "issues/a", true},
      {"blank category", {{"category", "  "}, {"content", "x"}}, "issues/a.md", std::nullopt},
      {"category not text", {{"category", 3}, {"content", "x"}}, "issues/a.md", std::nullopt},
      {"no content", {{"category", "issues"}}, "issues/a.md", std::nullopt},
      {"no written path", {{"category", "issues"}, {"content", "x"}}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = note_from_write_input(c.input, c.path, 9);
    // Stops the test when presence differs from what is expected, so the dereferences below only
    // meet a record that exists and a case that has an id.
    ASSERT_EQ(r.has_value(), c.doc_id.has_value());
    if (!r) continue;
    EXPECT_EQ(r->doc_id, *c.doc_id);
    EXPECT_EQ(r->deleted, c.deleted);
    EXPECT_EQ(r->mtime, 9);
  }
  // The content is kept exactly as given.
  EXPECT_EQ(note_from_write_input({{"category", "issues"}, {"content", "  # T\n"}}, "issues/t.md", 1)->body_md,
            "  # T\n");
}

TEST(KnowledgeRecords, ASavedWriteQueuesTheNoteThenWhatItMergedAway) {
  const json input{{"category", "devices"}, {"filename", "printer"}, {"content", "merged"}};
  // The merged note comes before the tombstone of the note folded into it, and both carry the
  // mtime of the one write.
  auto records = written_note_records(
      input, json{{"path", "devices/printer.md"}, {"folded_from", "devices/2025-02-11-printer.md"}}, 5);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], outgoing("devices", "printer", "merged", 5));
  EXPECT_EQ(records[1], outgoing("devices", "2025-02-11-printer", "", 5));
  // A null "folded_from" counts as no merge, so only the written note is recorded.
  EXPECT_EQ(written_note_records(input, json{{"path", "devices/printer.md"}, {"folded_from", nullptr}}, 5).size(), 1u);
  // Without a written path there is no record, and no tombstone either.
  EXPECT_TRUE(written_note_records(input, json{{"folded_from", "devices/old.md"}}, 5).empty());
}

TEST(KnowledgeRecords, LineReadingRules) {
  struct Case {
    const char* name;
    std::string line;
    bool readable;
  };
  // A repeated key makes the line unreadable instead of letting one of the two values win.
  // Optional keys may be absent, but a value of the wrong type refuses the line even when the key
  // is optional.
  const std::vector<Case> cases = {
      {"minimal", R"({"compartment":"case","doc_id":"a/b","body_md":"x"})", true},
      {"unknown keys ignored", R"({"x":1,"compartment":"case","doc_id":"a/b","body_md":"x"})", true},
      {"content hash kept", R"({"compartment":"case","doc_id":"a/b","body_md":"x","content_hash":"h"})", true},
      {"a key twice", R"({"compartment":"case","doc_id":"a/b","doc_id":"a/c","body_md":"x"})", false},
      {"no body", R"({"compartment":"case","doc_id":"a/b"})", false},
      {"mtime as text", R"({"compartment":"case","doc_id":"a/b","body_md":"x","mtime":"1"})", false},
      {"deleted as number", R"({"compartment":"case","doc_id":"a/b","body_md":"","deleted":1})", false},
      {"not JSON", "{compartment", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_outgoing_note(c.line).has_value(), c.readable);
  }
  auto kept = parse_outgoing_note(R"({"compartment":"case","doc_id":"a/b","body_md":"x","content_hash":"h"})");
  EXPECT_EQ(to_compact(to_json(*kept)), R"({"compartment":"case","doc_id":"a/b","body_md":"x","content_hash":"h"})");
}

class KnowledgeOutboxTest : public BackendTest {
 protected:
  // Joins id and body as "issues/a@new", in queue order; a tombstone has no body and so ends in a
  // bare "@".
  std::vector<std::string> queued_ids() {
    std::vector<std::string> out;
    for (const auto& n : read_all(data_dir())) out.push_back(n.doc_id + "@" + n.body_md);
    return out;
  }
  // A bound device: its id and token stored, so no enrolment is asked for.
  void bound_device() {
    write_file(data_dir() / "device_id.txt", "dev-1");
    backend::set_device_token(data_dir(), "tok-1");
  }
  // Keeps the order of the request, so the tests can check where a batch begins.
  std::vector<std::string> sent_doc_ids(const tolk::testing::RecordedRequest& r) {
    std::vector<std::string> out;
    const json body = json::parse(r.body);
    for (const auto& d : body["docs"]) out.push_back(d["doc_id"]);
    return out;
  }
};

TEST_F(KnowledgeOutboxTest, QueueKeepsTheNewest500AndDropsUnreadableLines) {
  // One unreadable line, one blank line and one good record: only the last is counted.
  write_file(data_dir() / kOutboxFile, "not json\n\n" + to_compact(to_json(note("a/first", "x"))) + "\n");
  EXPECT_EQ(queued_len(data_dir()), 1u);
  // With "a/first" already queued this makes 501 records, one over the cap, so the oldest leaves
  // and "a/n0" becomes the front. The rewrites also take the unreadable line out of the file.
  for (int i = 0; i < 500; ++i) enqueue(data_dir(), note("a/n" + std::to_string(i), "x"));
  auto all = read_all(data_dir());
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front().doc_id, "a/n0");
  EXPECT_EQ(all.back().doc_id, "a/n499");
  EXPECT_EQ(read(kOutboxFile).find("not json"), std::string::npos);
}

TEST_F(KnowledgeOutboxTest, DeleteQueuesOnlyCategoryNamePaths) {
  EXPECT_TRUE(enqueue_delete(data_dir(), "issues/old-vpn.md", 3));
  EXPECT_FALSE(enqueue_delete(data_dir(), "a/b/c.md", 3));
  EXPECT_EQ(queued_ids(), std::vector<std::string>{"issues/old-vpn@"});
}

TEST_F(KnowledgeOutboxTest, AFailedRewriteIsReportedAndKeepsTheOldFile) {
  enqueue(data_dir(), note("a/kept", "x"));
  // A folder with something in it stands where the temporary file has to go. It can neither be
  // opened for writing nor be removed by a plain remove, so the rewrite fails before the rename.
  fs::create_directories(data_dir() / kOutboxTempFile / "blocker");
  std::vector<std::string> lines;
  {
    // The sink lives only for this one enqueue, so the single line counted below comes from the
    // failed rewrite.
    ScopedLogSink sink([&](const std::string& l) { lines.push_back(l); });
    enqueue(data_dir(), note("a/lost", "x"));
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[warn] knowledge outbox: could not write ", 0), 0u) << lines[0];
  EXPECT_EQ(queued_ids(), std::vector<std::string>{"a/kept@x"});
}

TEST_F(KnowledgeOutboxTest, AnEmptyQueueReadsNoCredentialAndSendsNothing) {
  flush(data_dir());
  // With nothing queued the flush ends before it asks for a credential; otherwise a device id
  // would have been created on the way.
  EXPECT_TRUE(srv.requests().empty());
  EXPECT_FALSE(exists("device_id.txt"));
}

TEST_F(KnowledgeOutboxTest, WithoutAnyCredentialNothingIsSent) {
  fs::create_directories(data_dir() / "device_id.txt");  // no id can be read or created
  enqueue(data_dir(), note("a/b", "x"));
  flush(data_dir());
  EXPECT_TRUE(srv.requests().empty());
  EXPECT_EQ(queued_len(data_dir()), 1u);
}

TEST_F(KnowledgeOutboxTest, BatchesOf100StopAtTheFirstFailure) {
  bound_device();
  for (int i = 0; i < 250; ++i) enqueue(data_dir(), note("issues/n" + std::to_string(i), "x"));
  // The two answers are used in turn: the first batch is accepted and the second refused. Of 250
  // records, n0 to n99 leave, n100 to n199 are sent but stay, and n200 to n249 are not sent, which
  // leaves 150 with n100 in front.
  srv.on("POST", "/knowledge/sync", reply(200, R"({"ok":true})"));
  srv.on("POST", "/knowledge/sync", reply(500, "oops"));
  flush(data_dir());
  auto sent = srv.requests_to("/knowledge/sync");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent_doc_ids(sent[0]).size(), 100u);
  EXPECT_EQ(sent_doc_ids(sent[1]).front(), "issues/n100");
  EXPECT_EQ(sent[0].header("X-Device-Token"), "tok-1");
  EXPECT_EQ(sent[0].header("X-Device-Id"), "dev-1");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  auto left = read_all(data_dir());
  ASSERT_EQ(left.size(), 150u);
  EXPECT_EQ(left.front().doc_id, "issues/n100");
}

TEST_F(KnowledgeOutboxTest, TheSameNoteTwiceIsSentTwiceAndBothLeave) {
  bound_device();
  enqueue(data_dir(), note("issues/a", "one"));
  // The bodies differ, so these are two separate records. The queue does not merge by id, and the
  // backend gets both in one batch, older first.
  enqueue(data_dir(), note("issues/a", "two"));
  srv.on("POST", "/knowledge/sync", reply(200, "{}"));
  flush(data_dir());
  auto sent = srv.requests_to("/knowledge/sync");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0].body),
            json::parse(R"({"docs":[{"compartment":"case","doc_id":"issues/a","body_md":"one","mtime":1},
                                    {"compartment":"case","doc_id":"issues/a","body_md":"two","mtime":1}]})"));
  EXPECT_EQ(queued_len(data_dir()), 0u);
}

TEST_F(KnowledgeOutboxTest, ANoteRewrittenWhileItsOlderRecordIsSentStaysQueued) {
  bound_device();
  enqueue(data_dir(), note("issues/a", "old"));
  // The handler runs while the flush waits for its answer, and its enqueue needs the queue's lock,
  // so this also shows that the lock is free during a request. The new record differs in body and
  // mtime from the delivered one and therefore survives the removal.
  srv.on("POST", "/knowledge/sync", [&](const tolk::testing::RecordedRequest&) {
    enqueue(data_dir(), note("issues/a", "new", 2));
    return reply(200, "{}");
  });
  flush(data_dir());
  EXPECT_EQ(queued_ids(), std::vector<std::string>{"issues/a@new"});
}

TEST_F(KnowledgeOutboxTest, RejectionsByCode) {
  struct Case {
    const char* name;
    tolk::testing::ScriptedResponse answer;
    bool token_kept;
  };
  // Only "device_not_bound" costs the stored token. The record stays queued in every case, and the
  // single request shows that a flush does not retry by itself, not even after dropping the token.
  const std::vector<Case> cases = {
      {"device not bound", reply(401, R"({"error":"device_not_bound"})"), false},
      {"invalid token", reply(401, R"({"error":"invalid_device_token"})"), true},
      {"other code", reply(403, R"({"error":"nope"})"), true},
      {"a success that is not JSON", reply(200, "ok"), true},
  };
  tolk::testing::ScriptedResponse answer;
  // The handler reads `answer` by reference at each request, so one registration serves all cases
  // and each case only assigns its own reply.
  srv.on("POST", "/knowledge/sync", [&answer](const tolk::testing::RecordedRequest&) { return answer; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.clear();
    // Stores the token again, because the first case removes it.
    bound_device();
    // Replaces the whole queue, since the record of the case before is still there; an enqueue
    // would leave two.
    write_all(data_dir(), {note("issues/a", "x")});
    answer = c.answer;
    flush(data_dir());
    EXPECT_EQ(srv.requests_to("/knowledge/sync").size(), 1u);
    EXPECT_EQ(backend::get_device_token(data_dir()).has_value(), c.token_kept);
    EXPECT_EQ(queued_len(data_dir()), 1u);
  }
}

TEST_F(KnowledgeOutboxTest, SyncFailureTexts) {
  srv.on("POST", "/knowledge/sync", reply(500, "not json"));
  // Calls the request directly, without queue or stored credentials. The body is not JSON and so
  // has no error code to read, which leaves the status line as the message.
  auto failure = sync_knowledge(std::nullopt, backend::ConsumerAuth::device("d"), {note("a/b", "x")});
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, SyncFailureKind::Other);
  EXPECT_EQ(failure->message, "knowledge sync failed: 500 Internal Server Error");
  EXPECT_FALSE(srv.requests()[0].has_header("X-Device-Token"));
}

TEST_F(KnowledgeOutboxTest, ASignedInFlushSendsTheSessionWithoutADeviceToken) {
  // No device is bound here: the session alone is enough to send, and it travels as a bearer
  // token.
  backend::set_session_token(data_dir(), "sess-1");
  enqueue(data_dir(), note("issues/a", "x"));
  srv.on("POST", "/knowledge/sync", reply(200, "{}"));
  flush(data_dir());
  auto sent = srv.requests_to("/knowledge/sync");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer sess-1");
  EXPECT_FALSE(sent[0].has_header("X-Device-Token"));
  EXPECT_EQ(queued_len(data_dir()), 0u);
}

TEST_F(KnowledgeOutboxTest, ASecondFlushWhileOneRunsReturnsAtOnce) {
  bound_device();
  enqueue(data_dir(), note("issues/a", "x"));
  // The answer is held back, so the first flush is still sending when the second starts.
  auto slow = reply(200, "{}");
  slow.delay = std::chrono::milliseconds(300);
  srv.on("POST", "/knowledge/sync", slow);
  std::thread first([&] { flush(data_dir()); });
  // Once the request has arrived, the first flush is certainly under way. Without this wait the
  // second call could start first and do the sending itself.
  ASSERT_TRUE(srv.wait_for_requests(1));
  flush(data_dir());  // returns at once; had it sent, the record still queued would go again
  first.join();
  EXPECT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(queued_len(data_dir()), 0u);
}

}  // namespace
}  // namespace tolk::consumer::knowledge_outbox
