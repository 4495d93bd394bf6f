// The knowledge restore: when it pulls, what it writes (and refuses), the markers, and the
// request against a scripted backend.
#include "consumer/knowledge_restore.hpp"

#include <gtest/gtest.h>

#include "consumer/backend_test_fixture.hpp"
#include "consumer/knowledge_outbox.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "knowledge/knowledge.hpp"

namespace tolk::consumer::knowledge_restore {
namespace {

namespace fs = std::filesystem;
using testing::BackendTest;
using testing::reply;
using tolk::testing::write_file;

// Builds a restore answer as JSON text. With a null machine the key is left out altogether, so the
// reader meets an absent key and not a JSON null.
std::string notes_json(const std::vector<std::pair<std::string, std::string>>& notes, bool truncated = false,
                       const char* machine = nullptr) {
  json list = json::array();
  for (const auto& [id, body] : notes) list.push_back({{"doc_id", id}, {"body_md", body}});
  json v{{"notes", list}, {"truncated", truncated}};
  if (machine) v["machine"] = machine;
  return v.dump();
}

class KnowledgeRestoreTest : public BackendTest {
 protected:
  // The log sink captures this object and appends to lines. Members are built in declaration order
  // and destroyed in reverse, so sink_ must stay declared after lines: it is then gone before the
  // vector it writes to.
  KnowledgeRestoreTest() : kd(knowledge::init_knowledge_dir(data_dir())), sink_([this](const std::string& l) {
                             lines.push_back(l);
                           }) {}

  // Stores the two things a restore by device sends: the id that arrives as X-Device-Id and the
  // token that arrives as X-Device-Token.
  void bound_device() {
    write_file(data_dir() / "device_id.txt", "dev-1");
    backend::set_device_token(data_dir(), "tok-1");
  }
  std::optional<std::string> note(const std::string& rel) { return read_file(kd / rel); }
  // Counts files whose name contains ".restore-", the mark of a staging file such as
  // "fresh.md.restore-0". The iterator does not enter linked folders by default, so the count
  // covers only the knowledge folder itself.
  std::size_t staged_leftovers() {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(kd))
      if (e.path().filename().string().find(".restore-") != std::string::npos) ++n;
    return n;
  }

  fs::path kd;
  std::vector<std::string> lines;

 private:
  ScopedLogSink sink_;
};

TEST_F(KnowledgeRestoreTest, WhatCountsAsTheUsersOwnNotes) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    bool has_notes;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, false},
      {"only playbooks", {"playbooks/reset.md"}, false},
      {"only directly in the folder", {"loose.md"}, false},
      {"upper-case extension", {"issues/a.MD"}, false},
      {"a note in a category", {"issues/a.md"}, true},
      {"a note deep below", {"software/x/y/z.md"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, since a note left by an earlier case would turn a later false
    // into true.
    tolk::testing::TempDir dir;
    for (const auto& f : c.files) write_file(dir.path() / f, "x");
    EXPECT_EQ(has_user_notes(dir.path()), c.has_notes);
  }
  // A linked folder is not entered, so a link back up cannot hold the search.
  tolk::testing::TempDir dir;
  // This file would count as a note if the link to its folder were entered: it would be seen as
  // "linked/a.md", a note inside a subfolder. The folder "kb" itself holds no real note, so the
  // answer must be false.
  write_file(dir.path() / "outside" / "a.md", "x");
  fs::create_directories(dir.path() / "kb" / "issues");
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / "kb" / "linked");
  fs::create_directory_symlink(dir.path() / "kb", dir.path() / "kb" / "issues" / "loop");
  EXPECT_FALSE(has_user_notes(dir.path() / "kb"));
}

TEST_F(KnowledgeRestoreTest, DocIdsAreCheckedBeforeAnythingIsWritten) {
  struct Case {
    const char* doc_id;
    bool written;
  };
  // Dots inside a name and letters beyond ASCII (the escaped bytes are a UTF-8 e with acute
  // accent) pass. Refused are "..", on either side of the slash, a space, a semicolon, an empty
  // name and a second slash.
  const std::vector<Case> cases = {
      {"issues/printer_jam.old", true}, {"issues/caf\xC3\xA9-2", true}, {"issues/../x", false},
      {"issues/a b", false},           {"issues/x/y", false},          {"issues/", false},
      {"../issues", false},            {"issues/..", false},           {"issues/a;rm", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc_id);
    // Cleared for each case so that the comparison below proves exactly one refusal line was
    // printed, with the doc id repeated unchanged.
    lines.clear();
    EXPECT_EQ(write_restored(kd, {{c.doc_id, "body"}}), c.written ? 1u : 0u);
    if (!c.written) {
      EXPECT_EQ(lines, std::vector<std::string>{std::string("[knowledge-restore] refused doc_id from server: ") +
                                                c.doc_id});
    }
  }
  // The ".md" is appended to the whole name: "printer_jam.old" becomes "printer_jam.old.md", and
  // the ".old" is not replaced as an extension.
  EXPECT_EQ(note("issues/printer_jam.old.md"), "body");
  EXPECT_FALSE(fs::exists(data_dir() / "x.md"));
  EXPECT_EQ(staged_leftovers(), 0u);
}

TEST_F(KnowledgeRestoreTest, SizeRulesAndTheBudget) {
  // With these limits a body of exactly 10 bytes passes and one of 11 is refused. Two bodies of 10
  // use 20 of the 25 bytes, so a third does not fit.
  ScopedRestoreLimits small({/*note_bytes=*/10, /*budget_bytes=*/25, /*answer_bytes=*/1'000});
  std::string ten(10, 'x');
  auto written = write_restored(kd, {{"issues/a", ten},
                                     {"issues/big", std::string(11, 'x')},  // refused alone, uses no budget
                                     {"issues/b", ten},
                                     {"issues/c", ten},  // 5 bytes left: the loop ends here
                                     {"issues/d", "x"}});
  // Only "a" and "b" are written. The 1-byte "d" would fit in the 5 bytes left, but reaching the
  // ceiling ends the loop and does not merely skip the note that was too large.
  EXPECT_EQ(written, 2u);
  EXPECT_EQ(lines, (std::vector<std::string>{"[knowledge-restore] refused oversize note: issues/big",
                                             "[knowledge-restore] stopped at the local size ceiling"}));
  EXPECT_FALSE(fs::exists(kd / "issues/c.md"));
  EXPECT_FALSE(fs::exists(kd / "issues/d.md"));
}

TEST_F(KnowledgeRestoreTest, NeverOverwritesAndNeverFollowsALink) {
  // Two kinds of occupied target: a regular note here, and below it a symbolic link under a note's
  // name. Both count as existing, so neither is replaced.
  write_file(kd / "issues/kept.md", "mine");
  tolk::testing::TempDir outside;
  write_file(outside.path() / "target.md", "outside");
  fs::create_symlink(outside.path() / "target.md", kd / "issues/linked.md");
  // A stale staging name that is a link: removed, never written through.
  fs::create_symlink(outside.path() / "target.md", kd / "issues/fresh.md.restore-0");
  auto written = write_restored(kd, {{"issues/kept", "server"}, {"issues/linked", "server"}, {"issues/fresh", "new"}});
  EXPECT_EQ(written, 1u);
  EXPECT_EQ(note("issues/kept.md"), "mine");
  // Two links lead to this file, the target name "linked.md" and the stale staging name. Its
  // unchanged text shows that neither was written through.
  EXPECT_EQ(read_file(outside.path() / "target.md"), "outside");
  EXPECT_TRUE(fs::is_symlink(kd / "issues/linked.md"));
  EXPECT_EQ(note("issues/fresh.md"), "new");
  EXPECT_EQ(staged_leftovers(), 0u);
  // A note that already exists is passed over without a log line; lines are printed for refusals,
  // not for this ordinary case.
  EXPECT_TRUE(lines.empty());

  // A category folder that is a link out of the knowledge folder is refused as a path.
  fs::create_directory_symlink(outside.path(), kd / "evil");
  // The doc id "evil/x" is well formed, so it passes the slug check and is stopped only by the
  // later path check. That is why the line says "refused path" and not "refused doc_id".
  EXPECT_EQ(write_restored(kd, {{"evil/x", "b"}}), 0u);
  EXPECT_EQ(lines, std::vector<std::string>{"[knowledge-restore] refused path from server: evil/x"});
  EXPECT_FALSE(fs::exists(outside.path() / "x.md"));
}

TEST_F(KnowledgeRestoreTest, MarkersStateMachine) {
  // A truncated answer that wrote notes: pull again even though notes now exist.
  auto r = settle(data_dir(), kd, true, {{{"issues/a", "1"}, {"issues/b", "2"}, {"issues/c", "3"}}, true, {}});
  // The third argument of settle says whether the restore went by device identity. The payload's
  // fields are the notes, the truncated flag and the machine value, in that order.
  EXPECT_EQ(r.written, 3u);
  EXPECT_TRUE(exists(kIncompleteMarker));
  // The incomplete marker outweighs the three notes now on disk, which would otherwise stop the
  // pull.
  EXPECT_TRUE(needs_pull(data_dir(), kd, false));
  EXPECT_EQ(lines.back(), "[knowledge-restore] restored 3 note(s); server had MORE \u2014 will pull again");
  // The next answer writes nothing new: the marker goes, and local notes stop the pull.
  (void)settle(data_dir(), kd, true, {{{"issues/a", "1"}}, false, {}});
  // The answer held only "issues/a", which exists already, and was not truncated. Nothing was
  // written, and the marker is cleared all the same.
  EXPECT_FALSE(exists(kIncompleteMarker));
  EXPECT_FALSE(needs_pull(data_dir(), kd, false));

  // Claimed by a person, by device, nothing sent: the offer stands until a session exists.
  r = settle(data_dir(), kd, true, {{}, false, std::string(kClaimedByAPerson)});
  EXPECT_TRUE(r.offer_made);
  EXPECT_TRUE(exists(kSignInOfferMarker));
  EXPECT_TRUE(sign_in_offer_pending(data_dir()));
  // A device restore that wrote nothing leaves it; one that wrote notes takes it away.
  r = settle(data_dir(), kd, true, {{}, false, {}});
  EXPECT_FALSE(r.offer_made);
  EXPECT_TRUE(exists(kSignInOfferMarker));
  backend::set_session_token(data_dir(), "sess");
  // The offer marker is still on disk here. The session token alone makes the offer no longer
  // pending.
  EXPECT_FALSE(sign_in_offer_pending(data_dir()));
  EXPECT_TRUE(needs_pull(data_dir(), kd, true));  // signed in with the offer standing
  (void)settle(data_dir(), kd, false, {{}, false, {}});
  // A restore by session takes the offer away even when it wrote nothing, unlike the empty device
  // restore above.
  EXPECT_FALSE(exists(kSignInOfferMarker));
  // With both markers gone the local notes decide again, signed in or not.
  EXPECT_FALSE(needs_pull(data_dir(), kd, true));

  // Dismissed: never pending again.
  backend::delete_session_token(data_dir());
  (void)settle(data_dir(), kd, true, {{}, false, std::string(kClaimedByAPerson)});
  EXPECT_TRUE(sign_in_offer_pending(data_dir()));
  dismiss_sign_in_offer(data_dir());
  // The dismissal is kept in a marker of its own, which outlasts the signed-out state that would
  // otherwise make the offer pending.
  EXPECT_EQ(read(kSignInDismissedMarker), "1");
  EXPECT_FALSE(sign_in_offer_pending(data_dir()));
}

TEST_F(KnowledgeRestoreTest, ByDeviceWritesWhatTheBackendSends) {
  bound_device();
  srv.on("GET", "/knowledge/restore", reply(200, notes_json({{"devices/mac", "# Mac"}, {"issues/vpn", "# VPN"}})));
  auto r = restore_if_empty(data_dir(), kd);
  EXPECT_EQ(r.written, 2u);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(note("devices/mac.md"), "# Mac");
  auto sent = srv.requests_to("/knowledge/restore");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("X-Device-Token"), "tok-1");
  EXPECT_EQ(sent[0].header("X-Device-Id"), "dev-1");
  // No session token is stored, so the device headers are the only identity sent.
  EXPECT_FALSE(sent[0].has_header("Authorization"));
  EXPECT_EQ(lines.back(), "[knowledge-restore] restored 2 note(s) from the cloud journal");
  // Notes exist now: the next restore asks nothing.
  EXPECT_EQ(restore_if_empty(data_dir(), kd).written, 0u);
  // This counts requests to every path, so it also shows that the first restore needed no other
  // call to the backend.
  EXPECT_EQ(srv.requests().size(), 1u);
}

TEST_F(KnowledgeRestoreTest, BySessionSendsNoDeviceToken) {
  bound_device();
  backend::set_session_token(data_dir(), "sess-1");
  srv.on("GET", "/knowledge/restore", reply(200, notes_json({{"issues/a", "x"}})));
  EXPECT_EQ(restore_if_empty(data_dir(), kd).written, 1u);
  auto sent = srv.requests_to("/knowledge/restore");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer sess-1");
  // The device token is stored, yet a session takes precedence and the token stays out of the
  // request.
  EXPECT_FALSE(sent[0].has_header("X-Device-Token"));
}

TEST_F(KnowledgeRestoreTest, NoRequestWhen) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"the outbox holds changes",
       [&] {
         bound_device();
         knowledge_outbox::enqueue(data_dir(), knowledge_outbox::outgoing("issues", "a", "x", 1));
       }},
      // The machine facts cannot be gathered here, so there is no hardware id.
      {"no device token and no hardware id", [&] { write_file(data_dir() / "device_id.txt", "dev-1"); }},
  };
  // The scripted answer would succeed and write a note, so an empty result can only mean that the
  // restore chose not to ask.
  srv.on("GET", "/knowledge/restore", reply(200, notes_json({{"issues/a", "x"}})));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto r = restore_if_empty(data_dir(), kd);
    EXPECT_EQ(r.written, 0u);
    // Deciding not to pull is an ordinary result; the error is kept for a request that failed.
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(srv.requests().empty());
    // Undoes the first case: a leftover outbox or device token would hide the reason the second
    // case tests. The device id file may stay, as that case writes the same value.
    fs::remove(data_dir() / knowledge_outbox::kOutboxFile);
    backend::delete_device_token(data_dir());
  }
}

TEST_F(KnowledgeRestoreTest, AFailedRequestIsReportedAndChangesNothing) {
  bound_device();
  // Set beforehand to show that a failed request leaves the marker alone, so a later restore will
  // still pull.
  write_file(data_dir() / kIncompleteMarker, "1");
  struct Case {
    const char* name;
    tolk::testing::ScriptedResponse answer;
    std::string error;
  };
  // An empty error means the wording is not pinned: for the repeated key the test only requires
  // that some error is reported and that the log line carries the same text.
  const std::vector<Case> cases = {
      {"status", reply(500, "x"), "knowledge restore failed: 500 Internal Server Error"},
      {"note without a body", reply(200, R"({"notes":[{"doc_id":"issues/a"}]})"), "missing field `body_md`"},
      {"a key twice", reply(200, R"({"notes":[],"notes":[]})"), ""},
  };
  // The route is registered once and reads this variable by reference, so assigning a new answer
  // in the loop changes what the backend replies.
  tolk::testing::ScriptedResponse answer;
  srv.on("GET", "/knowledge/restore", [&answer](const tolk::testing::RecordedRequest&) { return answer; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    answer = c.answer;
    auto r = restore_if_empty(data_dir(), kd);
    ASSERT_TRUE(r.error);
    if (!c.error.empty()) {
      EXPECT_EQ(*r.error, c.error);
    }
    EXPECT_EQ(lines, std::vector<std::string>{"[knowledge-restore] skipped: " + *r.error});
    EXPECT_TRUE(exists(kIncompleteMarker));
  }
}

}  // namespace
}  // namespace tolk::consumer::knowledge_restore
