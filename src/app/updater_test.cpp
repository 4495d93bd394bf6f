/*
 * Exercises the updater at two levels. FeedUpdaterTest runs the real feed updater against an HTTP
 * server on this machine, with tar archives signed by keys generated for the run, and checks what
 * ends up in a temporary installation folder. UpdaterLayerTest puts a scripted facility underneath
 * instead, so that the state passed from check to download to install, the progress events, the
 * session record and the relaunch marker can be checked without archives or a network. Its tests
 * call check, download and install in that order, because the steps hand their results on only
 * through the shared pending state. Time there comes from a manual clock, which makes marker ages
 * exact.
 */
#include "app/updater.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "app/fake_sleeper.hpp"
#include "app/headless_app_handle.hpp"
#include "app/minisign.hpp"
#include "app/run_events.hpp"
#include "app/update_fixtures.hpp"
#include "consumer/app_session.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/time.hpp"
#include "host/app_config.hpp"
#include "journal/db.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/temp_env.hpp"
#include "tests/support/errors.hpp"

namespace tolk::app {
namespace {

namespace fs = std::filesystem;
using testing::archive_of;
using testing::MinisignKey;
using testing::release_of;
using testing::ScriptedFacility;
using testing::TarWriter;
using tolk::testing::ScriptedResponse;
using tolk::testing::TempDir;
using tolk::testing::TestHttpServer;
using tolk::testing::write_file;

using tolk::testing::error_of;

// The table covers the places where a plain text comparison would go wrong: 1.100.0 is later than
// 1.55.0 and 1.9.0 earlier, because parts compare as numbers, and rc.10 follows rc.2 for the same
// reason. A numeric pre-release identifier ranks below a textual one, so alpha is later than 1,
// and a longer pre-release outranks its own prefix, so alpha.1 is later than alpha.
TEST(UpdateVersions, NewerMeansLaterInSemanticVersionOrder) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  } cases[] = {
      {"1.55.1", "1.55.0", true},          {"1.56.0", "1.55.0", true},
      {"2.0.0", "1.55.0", true},           {"1.100.0", "1.55.0", true},
      {"1.55.0", "1.55.0", false},         {"1.54.9", "1.55.0", false},
      {"1.9.0", "1.55.0", false},          {"0.99.0", "1.55.0", false},
      {"1.56.0-beta.1", "1.55.0", true},   {"1.55.0-rc.1", "1.55.0", false},
      {"1.55.0+build.7", "1.55.0", false}, {"1.55.0", "1.55.0-rc.1", true},
      {"1.55.0-rc.10", "1.55.0-rc.2", true}, {"1.55.0-alpha", "1.55.0-1", true},
      {"1.55.0-alpha.1", "1.55.0-alpha", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.candidate, c.current), c.newer) << c.candidate;
  // Parsing is strict: a leading v, two or four parts, a leading zero, an empty pre-release or an
  // empty identifier inside one, an empty text and a letter in place of a number all throw rather
  // than count as "not newer".
  for (const char* bad : {"v1.56.0", "1.56", "1.56.0.1", "01.56.0", "1.56.0-", "1.56.0-beta..1", "", "1.56.x"})
    EXPECT_THROW(is_newer_version(bad, "1.55.0"), Error) << bad;
}

TEST(UpdateFeed, OnlyExactlyCanaryPicksTheCanaryFeed) {
  EXPECT_EQ(feed_url("https://r.example", std::nullopt), "https://r.example/desktop/latest.json");
  EXPECT_EQ(feed_url("https://r.example", "canary"), "https://r.example/canary/latest.json");
  // No trimming and no case folding: "canary " with a trailing space and "Canary" both fall back
  // to the desktop feed, as does an empty stored value.
  for (const char* other : {"Canary", "CANARY", "canary ", "desktop", "beta", ""})
    EXPECT_EQ(feed_url("https://r.example", std::string(other)), "https://r.example/desktop/latest.json") << other;
}

TEST(UpdateFeed, DefaultsComeFromTheConfigurationAndTestRunsStayOnThisMachine) {
  auto c = default_feed_config();
  EXPECT_EQ(c.current_version, "1.55.0");
  // A mistyped key in the application configuration would otherwise show up only when a download
  // is verified.
  EXPECT_NO_THROW(minisign::parse_public_key(c.public_key));
  EXPECT_EQ(c.target, update_target());
  EXPECT_FALSE(c.install_dir.empty());
  {
    // With TOLK_TEST set and no release URL given, the origin must be the local development
    // server.
    ScopedEnv env({{"TOLK_TEST", "1"}, {"TOLK_API_URL", std::nullopt}, {"TOLK_RELEASE_URL", std::nullopt}});
    EXPECT_EQ(default_release_origin(), "http://localhost:8788");
  }
  {
    // An explicit TOLK_RELEASE_URL wins over the local default that TOLK_TEST selects.
    ScopedEnv env({{"TOLK_TEST", "1"}, {"TOLK_API_URL", std::nullopt}, {"TOLK_RELEASE_URL", "http://127.0.0.1:9"}});
    EXPECT_EQ(default_release_origin(), "http://127.0.0.1:9");
  }
  {
    ScopedEnv env({{"TOLK_TEST", std::nullopt}, {"TOLK_API_URL", std::nullopt}, {"TOLK_RELEASE_URL", std::nullopt}});
    EXPECT_EQ(default_release_origin(), "https://releases.tolkhq.app");
  }
  {
    // The override also works outside test runs, where it replaces the public release host.
    ScopedEnv env({{"TOLK_TEST", std::nullopt}, {"TOLK_API_URL", std::nullopt},
                   {"TOLK_RELEASE_URL", "http://127.0.0.1:4321"}});
    EXPECT_EQ(default_release_origin(), "http://127.0.0.1:4321");
  }
}

// --- The facility against a feed served on this machine, with archives signed by minisign. ---

class FeedUpdaterTest : public ::testing::Test {
 protected:
  // The keys are made once for the whole suite and only read by the tests. The second one signs
  // archives that the configured public key must reject.
  static void SetUpTestSuite() {
    key_ = new MinisignKey;
    other_ = new MinisignKey;
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }

  // The version and target are fixed so that results don't depend on the build: releases compare
  // against 1.55.0, and the target matches the entry that serve() writes, even on an aarch64
  // machine. The user keeps its default, the effective uid, which owns the temporary folder.
  FeedUpdaterConfig config() const {
    FeedUpdaterConfig c;
    c.current_version = "1.55.0";
    c.public_key = key_->public_key_base64();
    c.target = "linux-x86_64";
    c.install_dir = install_dir();
    c.connect_timeout = 2s;
    c.feed_timeout = 5s;
    c.download_timeout = 5s;
    return c;
  }
  // One level below the temporary directory, because a download puts its file beside the
  // installation. Tests can then list the parent to find leftovers.
  fs::path install_dir() const { return dir_.path() / "Tolk"; }
  std::string feed() const { return server_.base_url() + "/desktop/latest.json"; }

  FeedUpdaterTest() {
    // Without the marker the folder doesn't count as Tolk's own, and check, download and install
    // would all refuse before doing anything.
    write_file(install_dir() / std::string(archive_install::kInstallMarker), "");
    // The handlers look up the response when a request arrives, so a test can change what is
    // served between calls without registering the route again.
    server_.on("GET", "/desktop/latest.json", [this](const auto&) { return answer(feed_); });
    server_.on("GET", "/files/tolk.tar", [this](const auto&) { return answer(archive_response_); });
  }

  // What a download left in its file.
  static std::string contents(const archive_install::ArchiveFile& file) {
    std::string out(file.size(), '\0');
    // Cut down to what was really read, so a short read shows up as a difference instead of being
    // padded with zero bytes.
    out.resize(file.read_at(0, out.data(), out.size()));
    return out;
  }

  static ScriptedResponse reply(int status, std::string body) {
    ScriptedResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  // Returns a copy made under the lock, since requests are answered on the server's thread while
  // the test may be setting the next response.
  ScriptedResponse answer(const ScriptedResponse& r) {
    std::lock_guard l(mu_);
    return r;
  }
  void set_feed(ScriptedResponse r) {
    std::lock_guard l(mu_);
    feed_ = std::move(r);
  }
  void set_archive(ScriptedResponse r) {
    std::lock_guard l(mu_);
    archive_response_ = std::move(r);
  }
  // Publishes a release in the feed and its archive together. The extra "notes" key and the
  // unusable linux-aarch64 entry are there on purpose: the updater has to ignore both and take
  // only its own platform's entry. The signature goes in as given, so callers encode it
  // themselves.
  void serve(const std::string& version, const std::string& archive, const std::string& signature) {
    json doc = {{"version", version},
                {"notes", "fixes"},
                {"platforms",
                 {{"linux-x86_64", {{"url", server_.base_url() + "/files/tolk.tar"}, {"signature", signature}}},
                  {"linux-aarch64", {{"url", "elsewhere"}, {"signature", "x"}}}}}};
    set_feed(reply(200, doc.dump()));
    set_archive(reply(200, archive));
  }

  static MinisignKey* key_;
  static MinisignKey* other_;
  TempDir dir_;
  std::mutex mu_;
  ScriptedResponse feed_ = reply(404, ""), archive_response_ = reply(404, "");
  // Declared after the mutex and the responses, and therefore destroyed before them, because its
  // handlers use them through the captured fixture.
  TestHttpServer server_;
  // Carries the install marker itself. The install replaces the whole folder, so a release without
  // it would leave an installation that refuses the next update.
  const std::string archive_ = TarWriter().marker().dir("bin").file("bin/tolk", "new version", 0755).bytes();
};
MinisignKey* FeedUpdaterTest::key_ = nullptr;
MinisignKey* FeedUpdaterTest::other_ = nullptr;

TEST_F(FeedUpdaterTest, AGoodSignatureInstallsTheNewRelease) {
  write_file(install_dir() / "bin/tolk", "old version");
  // The feed carries the signature as base64 of the signature file's text; tests that build a
  // Release by hand pass the plain text, which is accepted as well.
  serve("1.56.0", archive_, testing::base64(key_->sign(archive_, "tolk 1.56.0")));
  FeedUpdater updater(config());
  auto release = updater.check(feed());
  ASSERT_TRUE(release);
  EXPECT_EQ(release->version, "1.56.0");
  EXPECT_EQ(release->url, server_.base_url() + "/files/tolk.tar");

  std::uint64_t received = 0;
  std::optional<std::uint64_t> announced;
  ArchivePtr archive = updater.download(*release, [&](std::uint64_t n, std::optional<std::uint64_t> total) {
    // The pieces have to add up to the whole archive, while the total is the announced length and
    // not a running count, so the last value seen is enough.
    received += n;
    announced = total;
  });
  ASSERT_TRUE(archive);
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print two binary archives.
  EXPECT_TRUE(contents(*archive) == archive_);
  EXPECT_EQ(received, archive_.size());
  EXPECT_EQ(announced, archive_.size());

  updater.install(*release, *archive);
  EXPECT_EQ(read_file(install_dir() / "bin/tolk"), "new version");
  EXPECT_TRUE(fs::exists(install_dir() / std::string(archive_install::kInstallMarker)));  // the next update works too
  EXPECT_EQ(fs::directory_iterator(dir_.path())->path().filename(), "Tolk");  // the download left nothing beside it
}

TEST_F(FeedUpdaterTest, TamperedArchivesWrongKeysAndChangedCommentsAreRefusedAndNothingIsInstalled) {
  write_file(install_dir() / "bin/tolk", "old version");
  std::string tampered = archive_;
  // Changes one byte of a file's contents and keeps the length, so the archive is still a
  // well-formed tar and only the signature check can notice.
  tampered[tampered.find("new version")] = 'N';
  std::string good_sig = key_->sign(archive_, "tolk 1.56.0");
  std::string comment_changed = good_sig;
  // Both texts are 11 characters long. The signature over the archive stays valid here; what
  // breaks is the one that covers the trusted comment.
  comment_changed.replace(comment_changed.find("tolk 1.56.0"), 11, "tolk 9.99.9");

  struct Case {
    const char* what;
    std::string archive;
    std::string signature;
    std::string error_start;
  } cases[] = {
      {"tampered archive", tampered, good_sig, "signature verification failed: the file does not match"},
      {"wrong key", archive_, other_->sign(archive_), "signature verification failed: signed with key"},
      {"trusted comment changed", archive_, comment_changed,
       "signature verification failed: the trusted comment does not match"},
      {"no signature at all", archive_, "bm9wZQ==", "invalid signature:"},
      // A signature over the whole file cannot be checked while the file streams past.
      {"legacy signature", archive_, key_->sign(archive_, "tolk 1.56.0", true),
       "signature verification failed: a legacy signature covers the whole file at once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve("1.56.0", c.archive, testing::base64(c.signature));
    FeedUpdater updater(config());
    // The check succeeds in all these cases, because it only reads the feed. The signature is
    // first judged during the download.
    auto release = updater.check(feed());
    ASSERT_TRUE(release);
    std::string msg = error_of([&] { updater.download(*release, [](auto, auto) {}); });
    // rfind with position 0 tests for a prefix; the rest of the message isn't pinned down.
    EXPECT_EQ(msg.rfind(c.error_start, 0), 0u) << msg;
    // Handed the archive anyway, the install checks it again and refuses.
    msg = error_of([&] { updater.install(*release, *archive_of(c.archive)); });
    EXPECT_EQ(msg.rfind(c.error_start, 0), 0u) << msg;
    EXPECT_EQ(read_file(install_dir() / "bin/tolk"), "old version");
  }
  std::vector<std::string> left;
  // Looks at the folder after all the refused downloads and installs together, so a temporary file
  // left by any of them would appear beside "Tolk".
  for (const auto& e : fs::directory_iterator(dir_.path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"Tolk"});
}

TEST_F(FeedUpdaterTest, ADowngradeOrTheSameVersionIsNoUpdate) {
  for (const char* version : {"1.55.0", "1.54.9", "1.55.0-rc.3", "0.9.0"}) {
    SCOPED_TRACE(version);
    // The archive is correctly signed, so the version alone is what makes the check answer "no
    // update".
    serve(version, archive_, testing::base64(key_->sign(archive_)));
    EXPECT_EQ(FeedUpdater(config()).check(feed()), std::nullopt);
  }
  // Deciding that there is no update must not cost a download.
  EXPECT_TRUE(server_.requests_to("/files/tolk.tar").empty());
}

TEST_F(FeedUpdaterTest, AQuitCancelsADownloadThatStalled) {
  // The server's thread may still be leaving the handler after the test body ends, so what it
  // waits on is shared with it rather than living on the test's stack.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool arrived = false, answer_now = false;
  };
  const auto gate = std::make_shared<Gate>();
  // Holds the request open until the test lets it go. Waiting on the condition variable releases
  // the gate's mutex, which is what allows the test to see the arrival and later set answer_now.
  // The handler captures only the gate, and reply is static, so nothing of the fixture is needed
  // when it finally answers.
  server_.on("GET", "/files/stalled.tar", [gate](const auto&) {
    std::unique_lock l(gate->m);
    gate->arrived = true;
    gate->cv.notify_all();
    gate->cv.wait(l, [&] { return gate->answer_now; });
    return reply(200, "late");
  });
  std::atomic<bool> quitting{false};
  auto c = config();
  // Far longer than the two seconds allowed below, so a timeout can't be mistaken for the
  // cancellation.
  c.download_timeout = 1h;
  c.cancelled = [&] { return quitting.load(); };
  const Release r{"2.0.0", server_.base_url() + "/files/stalled.tar", key_->sign(archive_)};
  // The download blocks, so it runs on its own thread. A future from std::async waits for its task
  // when destroyed, and it is declared after the flag, configuration and release that the task
  // refers to, so those outlive the task.
  auto error = std::async(std::launch::async,
                          [&] { return error_of([&] { FeedUpdater(c).download(r, [](auto, auto) {}); }); });
  // Answered only once the test is over, whatever happened.
  struct AnswerAtEnd {
    std::shared_ptr<Gate> gate;
    ~AnswerAtEnd() {
      std::lock_guard l(gate->m);
      gate->answer_now = true;
      gate->cv.notify_all();
    }
  } answer_at_end{gate};
  {
    std::unique_lock l(gate->m);
    // Makes sure the request has reached the server before the quit. Otherwise the test could pass
    // by cancelling a download that had not started.
    ASSERT_TRUE(gate->cv.wait_for(l, 5s, [&] { return gate->arrived; }));
  }
  quitting = true;
  ASSERT_EQ(error.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(error.get(), "update download failed: request cancelled: " + r.url);
}

// The feed cases get further into the document one by one: status, syntax, version, platform
// entry, URL, signature. A repeated key is an error and not resolved in favour of one value: with
// "version" given as 1.0.0 and then 9.0.0, a lenient reader would pick one silently. Text after
// the document is refused too.
TEST_F(FeedUpdaterTest, FeedAndDownloadFailuresSayWhatWentWrong) {
  struct Case {
    const char* what;
    ScriptedResponse feed;
    std::string error;
  } cases[] = {
      {"missing feed", reply(404, "no"), "update check failed: 404 Not Found"},
      {"not JSON", reply(200, "<html>"), "invalid update feed: [json.exception.parse_error.101] parse error"},
      {"a key twice", reply(200, R"({"version":"1.0.0","version":"9.0.0","platforms":{}})"),
       "invalid update feed: duplicate key \"version\""},
      {"text after the document", reply(200, R"({"version":"9.0.0"} {"version":"1.0.0"})"),
       "invalid update feed: [json.exception.parse_error.101] parse error"},
      {"no version", reply(200, R"({"platforms":{}})"), "invalid update feed: no version"},
      {"bad version", reply(200, R"({"version":"v2"})"), "invalid update feed: invalid version \"v2\""},
      {"no entry for us", reply(200, R"({"version":"2.0.0","platforms":{"mac":{}}})"),
       "invalid update feed: no release for linux-x86_64"},
      {"no url", reply(200, R"({"version":"2.0.0","platforms":{"linux-x86_64":{"signature":"s"}}})"),
       "invalid update feed: no download URL for linux-x86_64"},
      {"no signature", reply(200, R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"u"}}})"),
       "invalid update feed: no signature for linux-x86_64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_feed(c.feed);
    std::string msg = error_of([&] { FeedUpdater(config()).check(feed()); });
    EXPECT_EQ(msg.rfind(c.error, 0), 0u) << msg;
  }

  auto small = config();
  // Tar data comes in blocks of 512 bytes, so the archive is certain to exceed 100.
  small.max_archive_bytes = 100;
  set_archive(reply(500, ""));
  Release r{"2.0.0", server_.base_url() + "/files/tolk.tar", key_->sign(archive_)};
  EXPECT_EQ(error_of([&] { FeedUpdater(config()).download(r, [](auto, auto) {}); }),
            "update download failed: 500 Internal Server Error");
  set_archive(reply(200, archive_));
  // The same response that the normal configuration would accept, so only the size limit can cause
  // this error.
  EXPECT_EQ(error_of([&] { FeedUpdater(small).download(r, [](auto, auto) {}); }),
            "update download failed: the update archive is larger than 100 bytes");

  // Expects a connection failure, whose wording depends on the system, so only the prefix is
  // compared.
  std::string refused = error_of([&] { FeedUpdater(config()).check("http://127.0.0.1:1/desktop/latest.json"); });
  EXPECT_EQ(refused.rfind("update check failed: ", 0), 0u) << refused;
}

// Each case breaks one condition for replacing a folder and expects the same exact text from
// check, download and install, since any of the three can be called on its own.
TEST_F(FeedUpdaterTest, OnlyTheApplicationsOwnFolderIsEverReplaced) {
  serve("1.56.0", archive_, testing::base64(key_->sign(archive_)));
  const Release release{"1.56.0", server_.base_url() + "/files/tolk.tar", key_->sign(archive_)};
  const uid_t me = ::geteuid();
  // A folder of another user: as root, one handed to uid 4242; otherwise ours, seen as someone else.
  fs::path theirs = dir_.path() / "Theirs";
  // The marker is present, so ownership is the only thing left to object to.
  write_file(theirs / std::string(archive_install::kInstallMarker), "");
  // An ordinary user can't give a folder away, so the configured user is changed instead: with uid
  // 1000 the folder belongs to 1000, the updater is told it acts for 1001, and the message names
  // 1000. Root hands the folder to 4242 and acts as 0. If that chown fails, the first arrangement
  // still holds, with owner 0 and user 1.
  uid_t theirs_owner = me, theirs_user = me + 1;
  // A group of -1 tells chown to leave the group as it is.
  if (me == 0 && ::chown(theirs.c_str(), 4242, static_cast<gid_t>(-1)) == 0) theirs_owner = 4242, theirs_user = 0;
  fs::create_directories(dir_.path() / "bin");
  write_file(dir_.path() / "bin/other-tool", "#!/bin/sh\n");
  // Points to an installation that would qualify, so the refusal must come from the path being a
  // link and not from what it leads to.
  fs::create_directory_symlink(install_dir(), dir_.path() / "Link");

  const std::string off = "updates are turned off here: ";
  // The two /usr/bin cases differ only in the user. For anyone but root the folder is a system
  // folder and the message advises the package manager; for root the ownership matches, and the
  // missing marker is what prevents the replacement.
  struct Case {
    const char* what;
    fs::path dir;
    uid_t user;
    std::string error;
  } cases[] = {
      {"a system folder", "/usr/bin", me == 0 ? uid_t{4242} : me,
       off + "/usr/bin is a system folder owned by root; update Tolk through the system's package manager"},
      {"a system folder while running as root", "/usr/bin", 0,
       off + "/usr/bin is not a folder of Tolk's own (it has no .tolk-install), so it is never replaced"},
      {"a folder shared with other programs", dir_.path() / "bin", me,
       off + (dir_.path() / "bin").string() + " is not a folder of Tolk's own (it has no .tolk-install), so it is never replaced"},
      {"a folder of another user", theirs, theirs_user,
       off + theirs.string() + " belongs to another user (uid " + std::to_string(theirs_owner) + ")"},
      {"a link to the installation", dir_.path() / "Link", me,
       off + (dir_.path() / "Link").string() + " is a link, not the installation folder itself"},
      {"no folder at all", "", me, off + "the installation folder is unknown"},
      {"the root folder", "/", me, off + "the installation folder is unknown"},
  };
  // Counts the entries so that a file unpacked into or removed from the system folder would be
  // noticed afterwards.
  const auto usr_bin_before = std::distance(fs::directory_iterator("/usr/bin"), fs::directory_iterator());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cfg = config();
    cfg.install_dir = c.dir;
    cfg.user = c.user;
    FeedUpdater updater(cfg);
    EXPECT_EQ(error_of([&] { updater.check(feed()); }), c.error);
    EXPECT_EQ(error_of([&] { updater.download(release, [](auto, auto) {}); }), c.error);
    EXPECT_EQ(error_of([&] { updater.install(release, *archive_of(archive_)); }), c.error);
  }
  // Refused before any request, and nothing was touched.
  EXPECT_TRUE(server_.requests_to("/desktop/latest.json").empty());
  // The download was given a complete release with a working URL, so the absence of requests shows
  // that the folder is examined before the network is used.
  EXPECT_TRUE(server_.requests_to("/files/tolk.tar").empty());
  EXPECT_EQ(std::distance(fs::directory_iterator("/usr/bin"), fs::directory_iterator()), usr_bin_before);
  EXPECT_EQ(read_file(dir_.path() / "bin/other-tool"), "#!/bin/sh\n");
}

// --- The application's layer over a scripted facility. ---

class UpdaterLayerTest : public tolk::testing::TempEnvTest {
 protected:
  UpdaterLayerTest() {
    fs::create_directories(data_dir());
    fs::copy_file(template_db(), data_dir() / "journal.db");
    state_.db = std::make_shared<SharedDb>(journal::init_db((data_dir() / "journal.db").string()));
    state_.app_data_dir = data_dir();
  }
  // Creating the schema takes a while; each test starts from a copy of one fresh file.
  static fs::path template_db() {
    // Both statics are set up once, on first use. The directory has to be static as well: it is
    // what keeps the template file on disk for the tests that come later.
    static TempDir dir;
    static fs::path path = [] {
      auto p = dir.path() / "journal.db";
      journal::init_db(p.string());
      return p;
    }();
    return path;
  }
  // Holds the database lock only until it returns, so the check that follows can read the setting.
  void store(const std::string& key, const std::string& value) {
    auto conn = state_.db->lock();
    journal::set_setting(*conn, key, value);
  }
  // Returns the events of the whole test so far, not just those of the last download.
  std::vector<json> progress() const {
    std::vector<json> out;
    for (const auto& e : app_.emitted())
      if (e.event == "updater-progress") out.push_back(e.payload);
    return out;
  }

  // The "now" of these tests. The marker timestamps further down are chosen relative to
  // 1700000000.
  ManualClock clock_{from_unix_secs(1'700'000'000)};
  ScopedClock scoped_clock_{clock_};
  AppState state_;
  HeadlessAppHandle app_;
  std::shared_ptr<ScriptedFacility> facility_ = std::make_shared<ScriptedFacility>();
  PendingUpdate pending_{facility_, "https://releases.example"};
  // Filled from inside a scripted install, because the announcement is withdrawn again by the time
  // a failed install returns.
  std::optional<consumer::app_session::ExitRecord> announced_during_install_;
};

TEST_F(UpdaterLayerTest, TheStoredChannelPicksTheFeedAndAnUnreadableOneReadsAsDesktop) {
  facility_->release = release_of("1.56.0");
  EXPECT_EQ(updater_check(state_, pending_), "1.56.0");
  store("release_channel", "canary");
  updater_check(state_, pending_);
  store("release_channel", "Canary");
  updater_check(state_, pending_);
  {
    // The block gives the database lock back before the next check needs to read the channel.
    auto conn = state_.db->lock();
    // With the table gone, reading the channel fails. That must lead to the desktop feed and not
    // to a failed check.
    conn->exec("DROP TABLE settings");
  }
  updater_check(state_, pending_);
  EXPECT_EQ(facility_->feeds, (std::vector<std::string>{"https://releases.example/desktop/latest.json",
                                                        "https://releases.example/canary/latest.json",
                                                        "https://releases.example/desktop/latest.json",
                                                        "https://releases.example/desktop/latest.json"}));
}

TEST_F(UpdaterLayerTest, AnUnparsableFeedUrlIsRefusedBeforeAnyCheck) {
  // The space in the host makes the URL invalid. The facility is shared with the fixture, so its
  // list of feeds shows whether it was asked at all.
  PendingUpdate broken(facility_, "https://exa mple.com");
  std::string msg = error_of([&] { updater_check(state_, broken); });
  EXPECT_EQ(msg.rfind("bad updater url: ", 0), 0u) << msg;
  EXPECT_TRUE(facility_->feeds.empty());
}

TEST_F(UpdaterLayerTest, ACheckReplacesWhatWasFoundAndAFailedOneLeavesItAlone) {
  facility_->release = release_of("1.56.0");
  updater_check(state_, pending_);
  updater_download(app_, pending_);
  ASSERT_TRUE(pending_.inner.bytes);

  facility_->check_error = "update check failed: 503 Service Unavailable";
  EXPECT_EQ(error_of([&] { updater_check(state_, pending_); }), "update check failed: 503 Service Unavailable");
  // A failed check says nothing about the release found earlier, so that release and its finished
  // download remain installable.
  EXPECT_EQ(pending_.inner.update->version, "1.56.0");
  EXPECT_TRUE(pending_.inner.bytes);

  facility_->check_error.reset();
  // "No newer release" is a successful answer and clears both. Keeping the bytes would leave an
  // archive with no release to go with it.
  facility_->release.reset();
  EXPECT_EQ(updater_check(state_, pending_), std::nullopt);
  EXPECT_FALSE(pending_.inner.update);
  EXPECT_FALSE(pending_.inner.bytes);
}

// The step is 262144 bytes. Four pieces of 100 KiB give nothing at 100 and 200, an event at 300
// KiB with a null total, nothing at 400, and then the closing event, which reports the 400 KiB
// received as the total. With 256 KiB, 1 byte and 256 KiB there are events after the first and
// third pieces, and the closing one repeats the third. A 1000-byte download gets only the closing
// event.
TEST_F(UpdaterLayerTest, ProgressComesEvery256KiBAndOnceMoreAtTheEnd) {
  constexpr std::uint64_t KiB = 1024;
  struct Case {
    const char* what;
    std::vector<std::uint64_t> chunks;
    std::optional<std::uint64_t> total;
    std::vector<json> events;
  } cases[] = {
      {"small", {1000}, 1000, {{{"downloaded", 1000}, {"total", 1000}}}},
      {"no length", {100 * KiB, 100 * KiB, 100 * KiB, 100 * KiB}, std::nullopt,
       {{{"downloaded", 300 * KiB}, {"total", nullptr}}, {{"downloaded", 400 * KiB}, {"total", 400 * KiB}}}},
      {"with length", {256 * KiB, 1, 256 * KiB}, 512 * KiB + 1,
       {{{"downloaded", 256 * KiB}, {"total", 512 * KiB + 1}},
        {{"downloaded", 512 * KiB + 1}, {"total", 512 * KiB + 1}},
        {{"downloaded", 512 * KiB + 1}, {"total", 512 * KiB + 1}}}},
  };
  facility_->release = release_of("1.56.0");
  // One check serves all three downloads, since downloading doesn't use up the release that was
  // found.
  updater_check(state_, pending_);
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    facility_->chunks = c.chunks;
    facility_->total = c.total;
    updater_download(app_, pending_);
    auto events = progress();
    // Skips the events of earlier cases, because the handle keeps collecting them across
    // downloads.
    EXPECT_EQ(std::vector<json>(events.begin() + static_cast<std::ptrdiff_t>(seen), events.end()), c.events);
    seen = events.size();
    // Each download replaces the bytes of the one before.
    std::uint64_t sum = 0;
    for (auto n : c.chunks) sum += n;
    EXPECT_EQ(pending_.inner.bytes->size(), sum);
  }
}

TEST_F(UpdaterLayerTest, InstallNeedsACheckAndADownloadOfThatCheck) {
  EXPECT_EQ(error_of([&] { updater_download(app_, pending_); }), "no pending update to download");
  // The missing release is reported before the missing archive, so the user is told which step
  // comes first.
  EXPECT_EQ(error_of([&] { install_core(app_, pending_, true); }), "no pending update to install");
  facility_->release = release_of("1.56.0");
  updater_check(state_, pending_);
  EXPECT_EQ(error_of([&] { install_core(app_, pending_, true); }), "update not downloaded yet");
  updater_download(app_, pending_);
  updater_check(state_, pending_);  // a new check drops the downloaded bytes
  // Holds even though the second check found the same version again: bytes belong to the check
  // they were downloaded for.
  EXPECT_EQ(error_of([&] { install_core(app_, pending_, true); }), "update not downloaded yet");
  EXPECT_TRUE(facility_->installs.empty());
  EXPECT_FALSE(app_.restart_requested());
}

TEST_F(UpdaterLayerTest, AFailedInstallKeepsTheDownloadForARetryAndASuccessRestartsWithTheMarker) {
  facility_->release = release_of("1.56.0");
  updater_check(state_, pending_);
  updater_download(app_, pending_);
  facility_->install_error = "update install failed: disk full";
  EXPECT_EQ(error_of([&] { install_core(app_, pending_, true); }), "update install failed: disk full");
  EXPECT_TRUE(pending_.inner.update && pending_.inner.bytes);
  EXPECT_FALSE(app_.restart_requested());
  // A marker left behind by a failed install would bring the window forward at the next start,
  // although nothing was updated.
  EXPECT_FALSE(fs::exists(data_dir() / "relaunched_after_update"));

  facility_->install_error.reset();
  // Works without another check or download, from the bytes that were kept. The headless handle
  // only records the restart request, so control comes back here.
  install_core(app_, pending_, true);
  // The failed attempt is counted as well: one that failed and one that succeeded.
  EXPECT_EQ(facility_->installs.size(), 2u);
  EXPECT_TRUE(app_.restart_requested());
  EXPECT_EQ(read_file(data_dir() / "relaunched_after_update"), "1700000000");
}

TEST_F(UpdaterLayerTest, TheRunAnnouncesTheUpdateAndAFailedInstallWithdrawsIt) {
  (void)consumer::app_session::begin(data_dir(), "1.55.0");
  facility_->release = release_of("1.56.0");
  updater_check(state_, pending_);
  updater_download(app_, pending_);
  facility_->install_error = "update install failed: disk full";
  // Reads the session record from disk in the middle of the install, which shows that the
  // announcement is written before the files are replaced and not after.
  facility_->during_install = [&] { announced_during_install_ = consumer::app_session::read_session(data_dir())->update_pending; };
  EXPECT_EQ(error_of([&] { install_core(app_, pending_, false); }), "update install failed: disk full");
  ASSERT_TRUE(announced_during_install_);
  EXPECT_EQ(announced_during_install_->reason, "update_relaunch");
  // Withdrawn after the failure; otherwise the record would still announce an update relaunch that
  // isn't coming.
  EXPECT_FALSE(consumer::app_session::read_session(data_dir())->update_pending);

  facility_->install_error.reset();
  install_core(app_, pending_, false);
  // After a success the announcement stays, so the next start can find it.
  EXPECT_TRUE(consumer::app_session::read_session(data_dir())->update_pending);
}

TEST_F(UpdaterLayerTest, InstallsWithoutTheMarkerFlagWriteNoMarker) {
  facility_->release = release_of("1.56.0");
  updater_check(state_, pending_);
  updater_download(app_, pending_);
  install_core(app_, pending_, false);
  EXPECT_TRUE(app_.restart_requested());
  EXPECT_FALSE(fs::exists(data_dir() / "relaunched_after_update"));
}

// Against the fixed clock 1699999880 is exactly 120 seconds old and still counts, while 1699999879
// is 121 and doesn't. A time in the future has a negative age and passes the limit. Surrounding
// whitespace and a plus sign are tolerated; empty or non-numeric text counts as no marker.
TEST_F(UpdaterLayerTest, TheMarkerCountsOnlyWhenAtMost120SecondsOldAndIsAlwaysRemoved) {
  struct Case {
    const char* content;
    bool fresh;
  } cases[] = {
      {"1699999879", false},  // 121 s
      {"1699999880", true},   // 120 s
      {"not a number", false},
      {"", false},
      {"1700000100", true},  // written in the future
      {" 1699999990\n", true},
      {"+1699999990", true},
  };
  fs::path marker = data_dir() / "relaunched_after_update";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(marker, c.content);
    EXPECT_EQ(take_relaunch_marker(data_dir()), c.fresh);
    // Removed even when stale or unreadable, so one marker can affect at most one start.
    EXPECT_FALSE(fs::exists(marker));
  }
  EXPECT_FALSE(take_relaunch_marker(data_dir()));
  mark_relaunch();
  // Repeats the boundary with a marker written by mark_relaunch itself, so the writer's format and
  // the reader are checked together.
  clock_.advance(120s);
  EXPECT_TRUE(take_relaunch_marker(data_dir()));
}

TEST_F(UpdaterLayerTest, ReadyBringsTheWindowForwardOnlyAfterAFreshMarker) {
  // A handle of its own, because handle_run_event takes a shared pointer and the fixture's handle
  // is a plain member.
  auto app = std::make_shared<HeadlessAppHandle>();
  auto focus_requests = [&] {
    auto calls = app->calls();
    return std::count(calls.begin(), calls.end(), "set_window_focus main");
  };
  {
    Background background(std::make_shared<FakeSleeper>());
    handle_run_event(app, {RunEventKind::Ready}, background);
    background.stop();
  }
  EXPECT_EQ(focus_requests(), 0);
  mark_relaunch();
  {
    Background background(std::make_shared<FakeSleeper>());
    handle_run_event(app, {RunEventKind::Ready}, background);
    // The focus request may come from a background thread, so this polls for up to 500 times 2 ms,
    // about a second, and stops as soon as it appears.
    for (int i = 0; i < 500 && focus_requests() == 0; ++i) std::this_thread::sleep_for(2ms);
    background.stop();
  }
  EXPECT_GE(focus_requests(), 1);
  // Handling Ready used the marker up, so a further start would not take the focus again.
  EXPECT_FALSE(fs::exists(data_dir() / "relaunched_after_update"));
}

}  // namespace
}  // namespace tolk::app
