// The cloud journal end to end, in one process: notes written by the knowledge tool travel
// through the outbox to the stand-in backend and come back by the restore into an emptied
// folder, by account and by device; a computer whose notes went to a person's account
// offers the sign-in.
#include <gtest/gtest.h>

#include <map>

#include "backend/credentials.hpp"
#include "consumer/device_binding.hpp"
#include "consumer/knowledge_outbox.hpp"
#include "consumer/knowledge_restore.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/time.hpp"
#include "devserver/e2e_fixture.hpp"
#include "devserver/server.hpp"
#include "knowledge/knowledge.hpp"
#include "knowledge/knowledge_seen.hpp"
#include "knowledge/knowledge_tools.hpp"
#include "knowledge/note_sync.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::devserver {
namespace {

namespace fs = std::filesystem;
namespace outbox = ::tolk::consumer::knowledge_outbox;
namespace restore = ::tolk::consumer::knowledge_restore;

class KnowledgeEndToEnd : public testing::DevServerTest {
 protected:
  KnowledgeEndToEnd() {
    ::tolk::backend::machine_headers::init(data_dir());
    ::tolk::consumer::reset_attest_budget();
    kd_ = knowledge::init_knowledge_dir(data_dir());
    // The outbox as start-up connects it, with the flush left to the test.
    knowledge::NoteSync sync;
    sync.enqueue_delete = [](const fs::path& d, std::string_view rel, std::int64_t ms) {
      return outbox::enqueue_delete(d, rel, ms);
    };
    sync.start_flush = [](const fs::path&) {};
    previous_ = knowledge::install_note_sync(std::move(sync));
  }
  ~KnowledgeEndToEnd() override {
    (void)knowledge::install_note_sync(previous_);
    ::tolk::backend::machine_headers::reset();
  }

  void write(const std::string& category, const std::string& name, const std::string& content) {
    knowledge::WriteKnowledgeTool writer(kd_, seen_, nullptr);
    const json input{{"category", category}, {"filename", name}, {"content", content}};
    auto r = writer.execute(input);
    ASSERT_FALSE(r.data.contains("refused")) << r.output;
    // What the tool pipeline does after a saved write, with the flush left to the test.
    for (const auto& record : outbox::written_note_records(input, r.data, now_ms())) outbox::enqueue(data_dir(), record);
  }
  std::map<std::string, std::string> notes() {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(kd_))
      if (e.path().extension() == ".md") out[fs::relative(e.path(), kd_).string()] = *read_file(e.path());
    return out;
  }
  void empty_folder() {
    fs::remove_all(kd_);
    kd_ = knowledge::init_knowledge_dir(data_dir());
  }
  std::string sign_in() {
    std::string token = server_->store().create_session("me@example.com");
    ::tolk::backend::set_session_token(data_dir(), token);
    return token;
  }

  fs::path kd_;
  // One conversation: a note it wrote counts as read when it writes it again.
  std::shared_ptr<knowledge::KnowledgeSeen> seen_ = std::make_shared<knowledge::KnowledgeSeen>();

 private:
  knowledge::NoteSync previous_;
};

TEST_F(KnowledgeEndToEnd, WrittenNotesComeBackIntoAnEmptiedFolderByAccount) {
  sign_in();
  write("devices", "MacBook Pro", "# MacBook Pro\nbattery replaced");
  write("issues", "printer-jam", "# Printer jam\nfirst try");
  write("issues", "printer-jam", "# Printer jam\nfeed tray cleaned");
  write("network", "old-vpn", "# Old VPN");
  knowledge::delete_knowledge_file(kd_, "network/old-vpn.md");
  ASSERT_TRUE(knowledge::queue_deletion(kd_, "network/old-vpn.md"));
  EXPECT_EQ(outbox::queued_len(data_dir()), 5u);

  outbox::flush(data_dir());
  EXPECT_EQ(outbox::queued_len(data_dir()), 0u);

  auto written = notes();
  empty_folder();
  auto r = restore::restore_if_empty(data_dir(), kd_);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.written, 2u);
  EXPECT_EQ(notes(), written);
  EXPECT_EQ(written["issues/printer-jam.md"], "# Printer jam\nfeed tray cleaned");
}

TEST_F(KnowledgeEndToEnd, ADeviceBindsOnItsFirstFlushAndRestoresItsOwnNotes) {
  write("preferences", "language", "# Language\nDutch");
  outbox::flush(data_dir());
  EXPECT_EQ(outbox::queued_len(data_dir()), 0u);
  ASSERT_TRUE(::tolk::backend::get_device_token(data_dir()));

  auto written = notes();
  empty_folder();
  EXPECT_EQ(restore::restore_if_empty(data_dir(), kd_).written, 1u);
  EXPECT_EQ(notes(), written);

  // A token the backend no longer knows: the restore fails and says so.
  ::tolk::backend::set_device_token(data_dir(), "stale");
  empty_folder();
  auto failed = restore::restore_if_empty(data_dir(), kd_);
  EXPECT_EQ(failed.error, "knowledge restore failed: 401 Unauthorized");
}

TEST_F(KnowledgeEndToEnd, AComputerWhoseNotesWentToAnAccountOffersTheSignIn) {
  // The device is bound first, then its user signs in and writes a note to the account.
  auto device_id = ::tolk::backend::ensure_device_id(data_dir());
  ASSERT_TRUE(::tolk::consumer::ensure_binding(data_dir(), device_id, {}));
  sign_in();
  write("issues", "wifi", "# Wi-Fi drops");
  outbox::flush(data_dir());
  ASSERT_TRUE(server_->store().device_claimed(device_id));

  // Signed out on an emptied folder: the device has nothing of its own, and is told whose
  // notes these were.
  ::tolk::backend::delete_session_token(data_dir());
  empty_folder();
  auto offer = restore::restore_if_empty(data_dir(), kd_);
  EXPECT_EQ(offer.written, 0u);
  EXPECT_TRUE(offer.offer_made);
  EXPECT_TRUE(restore::sign_in_offer_pending(data_dir()));

  // Signing in brings the notes back and settles the offer.
  sign_in();
  EXPECT_EQ(restore::restore_if_empty(data_dir(), kd_).written, 1u);
  EXPECT_EQ(notes()["issues/wifi.md"], "# Wi-Fi drops");
  EXPECT_FALSE(fs::exists(data_dir() / restore::kSignInOfferMarker));
}

}  // namespace
}  // namespace tolk::devserver
