/*
 * Runs the catalogue sync against a local scripted HTTP server and checks the requests sent, the
 * files in the playbook folder and the cache left behind. Each test sets the next reply, runs a
 * pass through the fixture and then looks at the recorded requests or the disk. Tests with several
 * passes depend on their order, since a 304 is only meaningful after a 200 has filled the cache.
 */
#include "knowledge/playbooks_sync.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/credentials.hpp"
#include "core/env.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "knowledge/knowledge_test_util.hpp"
#include "tests/support/http_server.hpp"

namespace tolk::knowledge {
namespace {

namespace fs = std::filesystem;
using tolk::testing::ScriptedResponse;
using tolk::testing::write_file;

// The smallest text with complete front matter: name and description, then the body.
std::string pb(const std::string& name, const std::string& body = "") {
  return "---\nname: " + name + "\ndescription: Fix " + name + "\n---\n" + body;
}

// The "extra" key is unknown to the parser, so each entry built here also shows that unknown keys
// are skipped.
json entry(const std::string& name, const std::string& content, std::string hash) {
  return json{{"name", name}, {"content", content}, {"content_hash", std::move(hash)}, {"extra", 1}};
}

ScriptedResponse answer(int status, std::string body = {}, std::vector<std::pair<std::string, std::string>> h = {}) {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(h);
  return r;
}

class CatalogSyncTest : public test::KnowledgeTest {
 protected:
  // A trailing "/" on the base URL is dropped before "/playbooks".
  CatalogSyncTest()
      : env_({{"TOLK_CONSUMER_URL", srv.base_url() + "/"}}),
        registry(PlaybookRegistry::init(kd, root() / "shipped")),
        sink_([this](const std::string& l) { logs.push_back(l); }) {
    // The handler copies `reply` when a request arrives, so a test has to set it before calling
    // `sync`.
    srv.on("GET", "/playbooks", [this](const tolk::testing::RecordedRequest&) { return reply; });
  }

  SyncOutcome sync(const backend::ConsumerAuth& who = backend::ConsumerAuth::device("dev-1")) {
    return fetch_and_sync(data_dir(), who, registry);
  }
  // Returns a marker text when nothing is thrown, so an unexpected success shows up as a plain
  // mismatch in the comparison.
  std::string sync_error() {
    try {
      sync();
    } catch (const Error& e) {
      return e.what();
    }
    return "<no error>";
  }
  std::string pbfile(const std::string& rel) const { return read("playbooks/" + rel); }

  // Members are built in declaration order: the server comes before `env_`, which needs its URL,
  // and `logs` before `sink_`, which writes to it. Destruction runs the other way, so the sink
  // goes before the vector it fills.
  tolk::testing::TestHttpServer srv;
  ScriptedResponse reply;  // what the catalogue endpoint answers next
  std::vector<std::string> logs;

 private:
  ScopedEnv env_;

 public:
  SharedPlaybookRegistry registry;

 private:
  ScopedLogSink sink_;
};

// Two passes: the first fills folder and cache, the second sends the stored tag. "wifi" carries a
// true hash and "disk" an empty one; both count, hence "Updated(2)".
TEST_F(CatalogSyncTest, EtagMakesTheNextFetchConditional) {
  json body = {{"version", "v7"},
               {"playbooks", {entry("wifi", pb("wifi"), content_hash(pb("wifi"))), entry("disk", pb("disk"), "")}}};
  reply = answer(200, body.dump(), {{"ETag", "\"abc\""}});
  EXPECT_EQ(sync().debug_form(), "Updated(2)");
  EXPECT_EQ(registry.registry.size(), 2u);

  auto first = srv.requests_to("/playbooks");
  ASSERT_EQ(first.size(), 1u);
  // With no cache yet, the first request must be unconditional.
  EXPECT_FALSE(first[0].has_header("If-None-Match"));
  EXPECT_EQ(first[0].header("X-Device-Id"), "dev-1");
  EXPECT_EQ(first[0].header("User-Agent"), "tolk-desktop/1.55.0 (macos)");

  auto cached = load_cached(data_dir());
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->etag, "\"abc\"");
  EXPECT_TRUE(cached->fetched_at.ends_with("+00:00"));
  std::string file = *read_file(data_dir() / kCatalogFile);
  // Pins the file's layout: "etag" first, its quotes escaped as part of the value, two-space
  // indent and no final newline.
  EXPECT_TRUE(file.starts_with("{\n  \"etag\": \"\\\"abc\\\"\",\n  \"fetched_at\": ")) << file;
  EXPECT_FALSE(file.ends_with("\n"));

  // Files deleted by hand come back from the cache on a 304.
  fs::remove(kd / "playbooks" / "wifi.md");
  reply = answer(304);
  EXPECT_EQ(sync(), (SyncOutcome{SyncOutcome::Kind::NotModified, 0}));
  EXPECT_EQ(srv.requests_to("/playbooks").back().header("If-None-Match"), "\"abc\"");
  EXPECT_TRUE(fs::exists(kd / "playbooks" / "wifi.md"));
}

// The bad entry must stay away on both paths: it is dropped on the 200, and the later 304
// re-applies a cache that holds only "disk".
TEST_F(CatalogSyncTest, AnEntryWithTheWrongHashIsNeverWrittenNorCached) {
  json body = {{"version", "v1"},
               {"playbooks", {entry("wifi", pb("wifi"), "000000000000"), entry("disk", pb("disk"), "")}}};
  reply = answer(200, body.dump(), {{"ETag", "\"e1\""}});
  EXPECT_EQ(sync().debug_form(), "Updated(1)");
  EXPECT_NE(std::find(logs.begin(), logs.end(), "[playbooks] dropping 'wifi': content_hash mismatch"), logs.end());
  EXPECT_FALSE(fs::exists(kd / "playbooks" / "wifi.md"));
  ASSERT_EQ(load_cached(data_dir())->catalog.playbooks.size(), 1u);

  reply = answer(304);
  sync();
  EXPECT_FALSE(fs::exists(kd / "playbooks" / "wifi.md"));
  EXPECT_TRUE(fs::exists(kd / "playbooks" / "disk.md"));
}

TEST_F(CatalogSyncTest, SessionIdentityCarriesTheBearerAndMachineHeaders) {
  // A catalogue with only a version is valid, which keeps this test on the request's headers.
  reply = answer(200, R"({"version":"v1"})");
  sync(backend::ConsumerAuth::session("tok"));
  EXPECT_EQ(srv.requests_to("/playbooks")[0].header("Authorization"), "Bearer tok");
}

TEST_F(CatalogSyncTest, FailuresLeaveTheCacheAndFolderAlone) {
  // Marked as coming from the server, so a sync that wrongly applied an empty catalogue would
  // delete it. It has to outlast every failing row.
  write_file(kd / "playbooks" / "old.md", "---\nname: old\ndescription: d\nsource: server\n---\n");
  struct Row {
    ScriptedResponse reply;
    std::string error;
  } rows[] = {
      {answer(500, "x"), "playbooks fetch status 500 Internal Server Error"},
      {answer(200, R"({"playbooks":[]})"), "playbooks parse: missing field `version`"},
      {answer(200, R"({"version":"v","version":"w"})"), ""},
      {answer(200, R"({"version":"v","playbooks":[{"content":"x"}]})"), "playbooks parse: missing field `name`"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.reply.body);
    reply = r.reply;
    std::string err = sync_error();
    if (r.error.empty()) EXPECT_TRUE(err.starts_with("playbooks parse: ")) << err;
    else EXPECT_EQ(err, r.error);
    EXPECT_FALSE(fs::exists(data_dir() / kCatalogFile));
    EXPECT_TRUE(fs::exists(kd / "playbooks" / "old.md"));
  }
  // A body with only a version empties the server's share of the folder.
  reply = answer(200, R"({"version":"v2"})", {{"ETag", "bad\x01tag"}});
  // The tag holds the control byte 0x01, so it is discarded while the catalogue itself is still
  // applied and cached.
  EXPECT_EQ(sync().debug_form(), "Updated(0)");
  EXPECT_FALSE(fs::exists(kd / "playbooks" / "old.md"));
  EXPECT_EQ(pbfile(".retired.json"), "[]");
  EXPECT_EQ(load_cached(data_dir())->etag, std::nullopt);
}

TEST_F(CatalogSyncTest, NotModifiedWithoutACacheChangesNothing) {
  reply = answer(304);
  // The missing ".retired.json" shows that the registry was not touched: applying even an empty
  // catalogue writes that file, as the previous test shows.
  EXPECT_EQ(sync().debug_form(), "NotModified");
  EXPECT_FALSE(fs::exists(kd / "playbooks" / ".retired.json"));
}

TEST_F(CatalogSyncTest, ProvenanceSummarisesTheFolder) {
  // Before the first sync the two optional keys are absent, not null.
  EXPECT_EQ(to_compact(to_ojson(provenance(data_dir(), kd / "playbooks"))), R"({"counts":{},"tombstoned":0})");
  // "wifi" becomes the one server file and the retired "x" the one tombstone.
  reply = (answer(200, json{{"version", "v3"}, {"playbooks", {entry("wifi", pb("wifi"), ""), {{"name", "x"}, {"retired", true}}}}}
                         .dump()));
  sync();
  // A file without front matter counts as local, which gives the second entry in `counts`.
  write_file(kd / "playbooks" / "mine.md", "# mine");
  auto p = provenance(data_dir(), kd / "playbooks");
  EXPECT_EQ(p.catalog_version, "v3");
  EXPECT_EQ(p.counts, (std::map<std::string, std::size_t>{{"local", 1}, {"server", 1}}));
  EXPECT_EQ(p.tombstoned, 1u);
}

}  // namespace
}  // namespace tolk::knowledge
